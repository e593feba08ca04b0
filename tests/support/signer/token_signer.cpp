/*
 * Builds signed capability tokens as text from a header, a claims object and an Ed25519 key pair.
 * Both JSON texts are base64url-encoded and joined with a dot, and the signature is computed over
 * that encoded text, then appended as a third segment. Both ways of getting a key pair initialise
 * libsodium first, and signing relies on that. JSON is assembled by hand and never parsed, so
 * malformed input is signed as readily as valid input.
 */
#include "token_signer.hpp"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "build_config.hpp"
#include "dev_signing_key.hpp"

namespace zelo::test {
namespace {

void ensure_sodium() {
  // sodium_init returns 1 when already initialised, so only a negative result is failure. The
  // static keeps the first result, so a failure makes each later call throw too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

std::string number_text(std::int64_t value) {
  // The longest int64 text is 20 characters, sign included, so to_chars cannot run out of room. It
  // writes no terminator, hence the end pointer below.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// JSON string literal; test inputs are plain ASCII, so only quote and backslash need escaping.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string base64url(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 32 bytes need 44 here, and the resize below
  // leaves 43 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TokenSigner::TokenSigner() {
  ensure_sodium();
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t seed_size = 0;
  // Shorter text can decode without error, so the decoded size is checked as well.
  if (sodium_base642bin(seed, sizeof seed, dev_private_seed_b64.data(), dev_private_seed_b64.size(), nullptr,
                        &seed_size, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      seed_size != sizeof seed) {
    throw std::runtime_error("development signing seed is not 32 bytes of base64url");
  }
  crypto_sign_seed_keypair(public_key_, secret_key_, seed);
  sodium_memzero(seed, sizeof seed);
}

// Both pointers must address full-length keys, 32 and 64 bytes, as the copies take their sizes
// from the members.
TokenSigner::TokenSigner(const unsigned char* public_key, const unsigned char* secret_key) {
  std::memcpy(public_key_, public_key, sizeof public_key_);
  std::memcpy(secret_key_, secret_key, sizeof secret_key_);
}

TokenSigner TokenSigner::random_key() {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return TokenSigner(pk, sk);
}

std::string TokenSigner::signature_of(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_);
  return base64url(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature));
}

std::string TokenSigner::sign(std::string_view header_json, std::string_view claims_json,
                              std::optional<std::string_view> signature_segment) const {
  std::string token = base64url(header_json) + "." + base64url(claims_json);
  // An empty but present segment still counts as given, and yields a token ending in a dot.
  const std::string signature = signature_segment ? std::string(*signature_segment) : signature_of(token);
  return token + "." + signature;
}

std::string TokenSigner::public_key_b64() const {
  return base64url(std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_));
}

std::string default_header_json() {
  return R"({"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1","typ":"ZELO-CAPABILITY"})";
}

std::string valid_claims_json(std::string_view origin, std::string_view challenge, std::int64_t now) {
  std::string json = "{";
  json += "\"iss\":" + quoted(zelo::build::production_web_origin);
  json += ",\"aud\":" + quoted(zelo::build::product_identifier);
  json += ",\"operation\":\"thai_id.masked_scan\"";
  json += ",\"protocol_version\":1";
  json += ",\"origin\":" + quoted(origin);
  json += ",\"branch_id\":7";
  json += ",\"clinic_id\":9";
  json += ",\"iat\":" + number_text(now);
  // With now = 1000 this writes iat 1000 and exp 1060; now must stay at least 60 below the int64
  // maximum.
  json += ",\"exp\":" + number_text(now + 60);
  json += ",\"sub\":" + quoted(valid_sub);
  json += ",\"jti\":" + quoted(valid_jti);
  json += ",\"challenge\":" + quoted(challenge);
  return json + "}";
}

std::string sign_valid_token(std::string_view origin, std::string_view challenge, std::int64_t now) {
  // The key pair is derived once, on first use, then shared by later calls; sign is const and
  // leaves it unchanged.
  static const TokenSigner dev_signer;
  return dev_signer.sign(default_header_json(), valid_claims_json(origin, challenge, now));
}

}  // namespace zelo::test
