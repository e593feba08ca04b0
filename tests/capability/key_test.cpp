// Loading the public key, the built-in key, and the Ed25519 primitive itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "build_config.hpp"
#include "capability.hpp"
#include "dev_signing_key.hpp"
#include "token_signer.hpp"

namespace zelo {
namespace {

std::string from_hex(std::string_view hex) {
  std::string bytes(hex.size() / 2, '\0');
  sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(), hex.size(), nullptr, nullptr,
                 nullptr);
  return bytes;
}

std::string from_base64url(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                    &size, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return bytes.substr(0, size);
}

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The order-2 point (0, -1).
const std::string order_2_point = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

// The development key plus the order-2 point: on the curve, not in the
// prime-order subgroup.
std::string mixed_order_point() {
  if (sodium_init() < 0) return {};
  std::string sum(32, '\0');
  crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(sum.data()), bytes_of(from_base64url(test::dev_public_key_b64)),
                          bytes_of(order_2_point));
  return test::base64url(sum);
}

TEST(PublicKey, AcceptsUnpaddedBase64urlOfValidPoints) {
  EXPECT_TRUE(CapabilityVerifier::from_public_key_b64(test::dev_public_key_b64));
  EXPECT_TRUE(CapabilityVerifier::from_public_key_b64(test::TokenSigner::random_key().public_key_b64()));
}

TEST(PublicKey, RefusesEverythingElse) {
  const std::string dev(test::dev_public_key_b64);
  ASSERT_EQ(dev.size(), 43u);
  ASSERT_EQ(dev.back(), 'Y');  // its two unused low bits are zero
  std::string standard_alphabet = dev;
  standard_alphabet[11] = '+';
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"42 characters", dev.substr(0, 42)},
      {"44 characters", dev + "A"},
      {"padded", dev + "="},
      {"non-canonical final character", dev.substr(0, 42) + "Z"},
      {"standard alphabet", standard_alphabet},
      {"white space", dev.substr(0, 42) + " "},
      // y = 2 has no x on the curve.
      {"not a curve point", test::base64url(std::string("\x02") + std::string(31, '\0'))},
      // The neutral element and (0, -1) decode but have small order: no
      // private key has such a public key, and no token could verify under it.
      {"small-order point", test::base64url(std::string("\x01") + std::string(31, '\0'))},
      {"order-2 point", test::base64url(order_2_point)},
      {"mixed-order point", mixed_order_point()},
      // y = p, a non-canonical encoding of y = 0.
      {"non-canonical point",
       test::base64url(from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
      // y = p + 1, a non-canonical encoding of the neutral element.
      {"non-canonical neutral element",
       test::base64url(from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
      // x = 0 with the sign bit set: y = 1 and y = -1.
      {"negative zero x, y = 1", test::base64url(std::string("\x01") + std::string(30, '\0') + "\x80")},
      {"negative zero x, y = -1",
       test::base64url(from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"))},
  };
  for (const auto& [why, key] : refused) {
    EXPECT_FALSE(CapabilityVerifier::from_public_key_b64(key)) << why;
  }
}

TEST(PublicKey, EmbeddedKeyLoads) {
  const auto verifier = CapabilityVerifier::embedded();
  ASSERT_TRUE(verifier);
  if (build::capability_public_key() != test::dev_public_key_b64) {
    GTEST_SKIP() << "this build embeds a key other than the development key";
  }
  const std::string token =
      test::sign_valid_token(build::production_web_origin, test::base64url(std::string(32, 'c')), 1000);
  EXPECT_TRUE(verifier->verify(token, build::production_web_origin, 1000));
}

// RFC 8032 section 7.1, TEST 1 to 3: the libsodium calls the verifier relies
// on follow the standard, including the empty message.
struct Rfc8032Vector {
  std::string_view seed, public_key, message, signature;
};
constexpr Rfc8032Vector rfc8032_vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Rfc8032, TestVectorsVerifyAndAFlippedBitDoesNot) {
  ASSERT_GE(sodium_init(), 0);
  for (const auto& vector : rfc8032_vectors) {
    const std::string public_key = from_hex(vector.public_key);
    const std::string message = from_hex(vector.message);
    std::string signature = from_hex(vector.signature);
    SCOPED_TRACE(vector.public_key);

    unsigned char derived_public[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(derived_public, secret, bytes_of(from_hex(vector.seed)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(derived_public), sizeof derived_public), public_key);
    EXPECT_TRUE(CapabilityVerifier::from_public_key_b64(test::base64url(public_key)));

    EXPECT_EQ(crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), bytes_of(public_key)),
              0);
    signature[5] ^= 0x10;
    EXPECT_NE(crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), bytes_of(public_key)),
              0);
  }
}

}  // namespace
}  // namespace zelo
