// Signs token text with the development key, so that fuzzed JSON gets past
// the signature check and reaches the readers behind it.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capability.hpp"
#include "dev_signing_key.hpp"

namespace zelo::fuzz {

// Key pair derived from the fixed development seed, so each run signs with the same key. A failure
// aborts, as no token could be signed without it.
struct DevKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  DevKey() {
    // Returns 1 when the library is already initialised, so only negative values count as failure.
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    const auto seed_text = zelo::test::dev_private_seed_b64;
    if (sodium_base642bin(seed, sizeof seed, seed_text.data(), seed_text.size(), nullptr, nullptr, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
      std::abort();
    }
    crypto_sign_seed_keypair(public_key, secret_key, seed);
  }
};

inline const DevKey& dev_key() {
  static const DevKey key;
  return key;
}

// Takes its public key from a separate constant, not from dev_key(); tokens verify only while that
// constant and the seed belong together.
inline const CapabilityVerifier& dev_verifier() {
  static const auto loaded = CapabilityVerifier::from_public_key_b64(zelo::test::dev_public_key_b64);
  if (!loaded) std::abort();
  return *loaded;
}

inline std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating NUL, which is trimmed here: one byte needs a buffer
  // of 3 and leaves 2 characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The signature covers the encoded text "header.claims", dot included, and is appended as a third
// part. Neither input is checked, so malformed JSON is signed like any other.
inline std::string signed_token(std::string_view header, std::string_view claims) {
  std::string token = base64url(header) + "." + base64url(claims);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                       dev_key().secret_key);
  return token + "." + base64url(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

}  // namespace zelo::fuzz
