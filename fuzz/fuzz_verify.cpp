// Fuzzes token verification. The first input byte picks what the rest is:
//   0  a token, verified as it stands (wire form, decoding, signature);
//   1  header and claims JSON separated by a NUL byte, signed here with the
//      development key so the JSON reader and the claim checks are reached;
//   2  text for the base64url decoder, compared with libsodium's (which
//      is laxer on bytes beyond ASCII).
// Any accepted token must satisfy every claim requirement.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "capability.hpp"
#include "dev_token.hpp"

namespace {

constexpr std::int64_t now = 1'767'225'600;

void check_verify(std::string_view token) {
  const std::string_view origin = zelo::build::production_web_origin;
  const auto result = zelo::fuzz::dev_verifier().verify(token, origin, now);
  // No per-token state: the same question gets the same answer.
  const auto again = zelo::fuzz::dev_verifier().verify(token, origin, now);
  if (result.has_value() != again.has_value() || (!result && result.error() != again.error())) std::abort();
  if (!result) return;
  const bool acceptable = result->exp > now && result->iat <= now + 5 && result->exp > result->iat &&
                          result->exp - result->iat <= 60 && result->branch_id != 0 && result->clinic_id != 0 &&
                          zelo::is_uuid(result->sub) && zelo::is_uuid(result->jti) &&
                          zelo::is_challenge(result->challenge);
  if (!acceptable) std::abort();
}

void check_decoder(std::string_view text) {
  unsigned char ours[64];
  unsigned char theirs[64];
  std::size_t their_size = 0;
  const auto our_size = zelo::decode_base64url(text, ours);
  const bool their_ok = sodium_base642bin(theirs, sizeof theirs, text.data(), text.size(), nullptr, &their_size,
                                          nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0;
  // libsodium 1.0.18 reads every byte from 0x80 up as "_"; ours refuses them.
  const bool beyond_ascii = std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  if (beyond_ascii) {
    if (our_size) std::abort();
    return;
  }
  if (our_size.has_value() != their_ok) std::abort();
  if (our_size && (*our_size != their_size || std::memcmp(ours, theirs, their_size) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      check_verify(rest);
      break;
    case 1: {
      const auto split = rest.find('\0');
      if (split == std::string_view::npos) return 0;
      check_verify(zelo::fuzz::signed_token(rest.substr(0, split), rest.substr(split + 1)));
      break;
    }
    default:
      check_decoder(rest);
      break;
  }
  return 0;
}
