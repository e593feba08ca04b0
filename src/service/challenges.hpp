// One-time scan challenges: the store that outlives requests, how challenge
// texts are drawn, and the service clock that dates them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelo::service {

// Fills the span from the operating system's random source; false on failure.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

bool os_random_bytes(std::span<std::uint8_t> out) noexcept;  // getentropy

// Whole seconds since the Unix epoch, fraction dropped; 0 before the epoch,
// the largest signed 64-bit value beyond it.
template <class Rep, class Period>
std::int64_t whole_unix_seconds(std::chrono::duration<Rep, Period> since_epoch) noexcept {
  if (since_epoch <= since_epoch.zero()) return 0;
  constexpr auto ceiling = std::numeric_limits<std::int64_t>::max();
  // Compared in a wide floating type first, so no conversion below can overflow.
  if (std::chrono::duration<long double>(since_epoch).count() >= static_cast<long double>(ceiling)) return ceiling;
  return std::chrono::floor<std::chrono::duration<std::int64_t>>(since_epoch).count();
}

std::int64_t unix_seconds_now() noexcept;

inline constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

inline constexpr std::int64_t challenge_lifetime_seconds = 90;
inline constexpr std::size_t challenge_random_bytes = 32;
inline constexpr std::size_t challenge_text_length = 43;  // 32 bytes as unpadded base64url

struct IssuedChallenge {
  // The bridge's own copy of the allowed origin: always one of the
  // build-time origins, so a view of it never dangles.
  std::string_view origin;
  std::int64_t expires_at = 0;
};

// The live challenges of this process. Reached only under the `challenges`
// lock of the service state.
class ChallengeStore {
 public:
  static constexpr std::size_t capacity = 128;

  // An entry expires at the second `expires_at` itself.
  void purge_expired(std::int64_t now);
  std::size_t size() const noexcept { return entries_.size(); }
  bool contains(std::string_view challenge) const;
  void insert(std::string challenge, IssuedChallenge entry);
  const IssuedChallenge* find(std::string_view challenge) const;
  void remove(std::string_view challenge);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, IssuedChallenge, Hash, std::equal_to<>> entries_;
};

// A fresh challenge text that is not yet a key of the store: at most four
// draws; a failing random source ends the attempt at once.
std::optional<std::string> create_unique_challenge(const ChallengeStore& store, const RandomSource& random);

}  // namespace zelo::service
