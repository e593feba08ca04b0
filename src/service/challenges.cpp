/*
 * Draws one-time challenge texts and keeps the issued ones in a map keyed by that text until they
 * are purged or removed. create_unique_challenge only reads the store; the caller inserts the
 * result, so one lock must cover both steps. The store does not look at the clock: callers pass
 * the time and purge expired entries themselves.
 */
#include "service/challenges.hpp"

#include <array>
#include <cerrno>

#include <sodium.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

namespace zelo::service {

bool os_random_bytes(std::span<std::uint8_t> out) noexcept {
  // getentropy serves at most 256 bytes per call.
  while (!out.empty()) {
    // A span of 300 bytes takes two calls, 256 and then 44; an empty span succeeds without a call.
    const std::size_t chunk = out.size() < 256 ? out.size() : 256;
    if (getentropy(out.data(), chunk) != 0) return false;
    out = out.subspan(chunk);
  }
  return true;
}

std::int64_t unix_seconds_now() noexcept {
  return whole_unix_seconds(std::chrono::system_clock::now().time_since_epoch());
}

void ChallengeStore::purge_expired(std::int64_t now) {
  // With now at 1090, an entry with expires_at 1090 goes and one with 1091 stays.
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

bool ChallengeStore::contains(std::string_view challenge) const { return entries_.find(challenge) != entries_.end(); }

void ChallengeStore::insert(std::string challenge, IssuedChallenge entry) {
  entries_.insert_or_assign(std::move(challenge), entry);
}

const IssuedChallenge* ChallengeStore::find(std::string_view challenge) const {
  const auto it = entries_.find(challenge);
  return it == entries_.end() ? nullptr : &it->second;
}

void ChallengeStore::remove(std::string_view challenge) {
  if (const auto it = entries_.find(challenge); it != entries_.end()) entries_.erase(it);
}

namespace {

std::optional<std::string> draw_challenge(const RandomSource& random) {
  std::array<std::uint8_t, challenge_random_bytes> bytes{};
  if (!random || !random(bytes)) return std::nullopt;
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating zero, 44 for 32 bytes, so the returned text takes
  // the first 43 characters.
  std::array<char, sodium_base64_ENCODED_LEN(challenge_random_bytes, variant)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), variant);
  return std::string(encoded.data(), challenge_text_length);
}

}  // namespace

std::optional<std::string> create_unique_challenge(const ChallengeStore& store, const RandomSource& random) {
  constexpr int attempts = 4;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto challenge = draw_challenge(random);
    if (!challenge) return std::nullopt;
    if (!store.contains(*challenge)) return challenge;
  }
  return std::nullopt;
}

}  // namespace zelo::service
