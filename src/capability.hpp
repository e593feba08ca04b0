// Verification of the signed capability tokens that authorise a masked scan.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelo {

enum class CapabilityError : std::uint8_t { Expired, Invalid, Malformed, BadSignature };

struct VerifiedCapability {
  std::uint64_t branch_id = 0;
  std::string challenge;
  std::uint64_t clinic_id = 0;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string jti;
  std::string sub;
};

class CapabilityVerifier {
 public:
  // An Ed25519 public key as 43 characters of unpadded base64url.
  static std::optional<CapabilityVerifier> from_public_key_b64(std::string_view key);
  // The key built into this program.
  static std::optional<CapabilityVerifier> embedded();

  std::expected<VerifiedCapability, CapabilityError> verify(std::string_view token, std::string_view expected_origin,
                                                            std::int64_t now) const;

 private:
  explicit CapabilityVerifier(const std::array<std::uint8_t, 32>& key) noexcept : public_key_(key) {}
  std::array<std::uint8_t, 32> public_key_;
};

bool is_challenge(std::string_view text) noexcept;
bool is_uuid(std::string_view text) noexcept;

}  // namespace zelo
