// Signs capability tokens for tests, so tests can present the bridge with
// exactly the token text they need: any header or claims text (valid or not),
// optionally with a forged signature segment.
//
//   zelo::test::TokenSigner signer;                       // the development key
//   auto token = signer.sign(zelo::test::default_header_json(),
//                            zelo::test::valid_claims_json(origin, challenge, now));
//   auto quick = zelo::test::sign_valid_token(origin, challenge, now);
//
// The development key is the default build key, so tokens signed with it
// verify against CapabilityVerifier::embedded() of a development build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelo::test {

// Unpadded base64url of arbitrary bytes.
std::string base64url(std::string_view bytes);

class TokenSigner {
 public:
  // Signs with the development key from dev_signing_key.hpp.
  TokenSigner();
  // Signs with a freshly generated key, unknown to any verifier.
  static TokenSigner random_key();

  // "<b64url(header)>.<b64url(claims)>.<signature>", where the signature
  // segment is the Ed25519 signature of the first two segments, or
  // `signature_segment` verbatim when given.
  std::string sign(std::string_view header_json, std::string_view claims_json,
                   std::optional<std::string_view> signature_segment = std::nullopt) const;

  // The Ed25519 signature of `message`, as unpadded base64url.
  std::string signature_of(std::string_view message) const;

  // This signer's public key as 43 characters of unpadded base64url.
  std::string public_key_b64() const;

 private:
  TokenSigner(const unsigned char* public_key, const unsigned char* secret_key);
  unsigned char public_key_[32];
  unsigned char secret_key_[64];
};

// The one acceptable header: {"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1","typ":"ZELO-CAPABILITY"}.
std::string default_header_json();

// Claims that pass every check for a scan from `origin` at `now`: the build's
// issuer, audience and operation, protocol_version 1, branch_id 7, clinic_id 9,
// iat = now, exp = now + 60 and fixed sub/jti UUIDs. Members appear in this
// order, each as "name":value with no white space:
//   iss aud operation protocol_version origin branch_id clinic_id iat exp sub jti challenge
std::string valid_claims_json(std::string_view origin, std::string_view challenge, std::int64_t now);

// The sub and jti written by valid_claims_json.
inline constexpr std::string_view valid_sub = "6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f";
inline constexpr std::string_view valid_jti = "0e9d8c7b-6a59-4847-b635-24130f1e2d3c";

// A valid token signed with the development key.
std::string sign_valid_token(std::string_view origin, std::string_view challenge, std::int64_t now);

}  // namespace zelo::test
