// The development capability key pair. Its public half is the default
// ZELO_CAPABILITY_PUBLIC_KEY of a development build; this private half exists
// only here, for tests that sign tokens. Release builds use the maker's key.
#pragma once
#include <string_view>

namespace zelo::test {
inline constexpr std::string_view dev_public_key_b64 = "1yfRDQ9IzIAhM21XVhn87XQTA-kCSLC_42PtRFW038Y";
// Ed25519 seed (RFC 8032 private key), unpadded base64url.
inline constexpr std::string_view dev_private_seed_b64 = "lqueGh8A4p5jD4jM91jBIZEu0V60ep_rh8b5mEEByWc";
}  // namespace zelo::test
