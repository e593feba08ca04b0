// Verification of the signed capability tokens that authorise a masked scan.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "build_config.hpp"

namespace zelo {

// Why a token was refused. Callers tell only Expired apart from the rest.
enum class CapabilityError : std::uint8_t { Expired, Invalid, Malformed, BadSignature };

// The facts of an accepted token, each the claim of the same name.
struct VerifiedCapability {
  std::uint64_t branch_id = 0;
  std::string challenge;
  std::uint64_t clinic_id = 0;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string jti;
  std::string sub;
};

// Holds one validated Ed25519 public key; immutable, so it can be shared by
// every request at once without a lock.
class CapabilityVerifier {
 public:
  // An Ed25519 public key as 43 characters of strict unpadded base64url that
  // decode to a valid curve point.
  static std::optional<CapabilityVerifier> from_public_key_b64(std::string_view key);

  // The key built into this program. Inline so that only code that calls it
  // needs the generated key object (zelo_embedded_key) at link time.
  static std::optional<CapabilityVerifier> embedded() { return from_public_key_b64(build::capability_public_key()); }

  // Decides whether `token` permits one masked scan requested from
  // `expected_origin` at `now` (seconds since the Unix epoch). No side effects.
  std::expected<VerifiedCapability, CapabilityError> verify(std::string_view token, std::string_view expected_origin,
                                                            std::int64_t now) const;

 private:
  explicit CapabilityVerifier(const std::array<std::uint8_t, 32>& key) noexcept : public_key_(key) {}
  std::array<std::uint8_t, 32> public_key_;
};

// Strict unpadded base64url (RFC 4648 section 5): the URL-safe alphabet only,
// no "=", no length of 1 mod 4, and zero unused bits in the last character.
// Writes the bytes to the front of `out` and gives their count; nothing when
// the text is not strict base64url or its bytes do not fit `out`.
std::optional<std::size_t> decode_base64url(std::string_view text, std::span<unsigned char> out) noexcept;

// 43 characters of strict unpadded base64url that decode to 32 bytes.
bool is_challenge(std::string_view text) noexcept;
// The hyphenated 36-character UUID shape, hexadecimal digits in either case.
bool is_uuid(std::string_view text) noexcept;

}  // namespace zelo
