/*
 * Tests the seconds clock, the challenge store, the random draw and the endpoint that joins them.
 * Issuing purges expired entries, refuses when 128 are live, draws up to four times for an unused
 * value and stores it with its origin and an expiry 90 seconds ahead. The tests steer this by
 * setting harness.now and by swapping harness.random for sources that count their draws.
 */
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "capability.hpp"
#include "service_fixture.hpp"
#include "token_signer.hpp"

namespace zelo::service::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();

std::string envelope(std::string_view code, std::string_view message) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

// Distinct bytes on every draw.
RandomSource counting_random(int& draws) {
  // The counter is captured by reference and must outlive the source. The count overwrites the
  // first bytes of a zeroed buffer, so the span must hold at least an int.
  return [&draws](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    const int n = ++draws;
    std::memcpy(out.data(), &n, sizeof n);
    return true;
  };
}

// The same bytes on every draw.
RandomSource fixed_random(int& draws, std::uint8_t byte = 0) {
  return [&draws, byte](std::span<std::uint8_t> out) {
    ++draws;
    std::fill(out.begin(), out.end(), byte);
    return true;
  };
}

RandomSource failing_random(int& draws) {
  // Reports failure and leaves the buffer untouched, so its contents must not be used.
  return [&draws](std::span<std::uint8_t>) {
    ++draws;
    return false;
  };
}

Response issue(RouterHarness& harness, std::string_view origin = production) {
  return harness.call(web_request(http::verb::post, "/v1/challenge", origin));
}

std::string challenge_of(const Response& response) {
  // Both at and as_string throw on a missing member or wrong type, so a refused request fails the
  // test here.
  return std::string(boost::json::parse(response.body()).as_object().at("challenge").as_string());
}

const std::string capacity_body =
    envelope("challenge_capacity_reached", "the bridge cannot issue another capability challenge yet");
const std::string failure_body = envelope("service_failure", "the bridge could not complete the local operation");

// ---- The clock -------------------------------------------------------------

TEST(ServiceClock, WholeSecondsSaturatingAtBothEnds) {
  // Times before the epoch become 0 and fractions are cut off, so 1999 ms gives 1.
  EXPECT_EQ(whole_unix_seconds(-1s), 0);
  EXPECT_EQ(whole_unix_seconds(-1ns), 0);
  EXPECT_EQ(whole_unix_seconds(0s), 0);
  EXPECT_EQ(whole_unix_seconds(999ms), 0);
  EXPECT_EQ(whole_unix_seconds(1999ms), 1);
  EXPECT_EQ(whole_unix_seconds(std::chrono::nanoseconds(int64_max)), int64_max / 1'000'000'000);
  // Turning this many hours into seconds multiplies by 3600 and would overflow, so the range must
  // be checked before the conversion.
  EXPECT_EQ(whole_unix_seconds(std::chrono::hours(int64_max)), int64_max);
  EXPECT_EQ(whole_unix_seconds(std::chrono::duration<double>(1e300)), int64_max);
  EXPECT_EQ(whole_unix_seconds(std::chrono::duration<double>(-1e300)), 0);

  const std::int64_t before = std::time(nullptr);
  const std::int64_t now = unix_seconds_now();
  EXPECT_GE(now, before);
  // Two seconds of slack cover a tick between the two clock reads.
  EXPECT_LE(now, before + 2);
}

TEST(ServiceClock, ExpirySaturates) {
  EXPECT_EQ(saturating_add(10, 90), 100);
  // The plain sum would overflow a signed integer, so the result stops at the limit.
  EXPECT_EQ(saturating_add(int64_max - 1, 90), int64_max);
  EXPECT_EQ(saturating_add(std::numeric_limits<std::int64_t>::min(), -1), std::numeric_limits<std::int64_t>::min());
}

// ---- The store and the draw ---------------------------------------------

TEST(ChallengeStore, PurgeRemovesEntriesAtTheirExpirySecond) {
  ChallengeStore store;
  store.insert("a", {production, 100});
  store.insert("b", {demo, 101});
  // An entry goes once its expiry is no later than the given time: at 99 both stay, at 100 only b,
  // which expires at 101, is left.
  store.purge_expired(99);
  EXPECT_EQ(store.size(), 2u);
  store.purge_expired(100);
  EXPECT_FALSE(store.contains("a"));
  ASSERT_NE(store.find("b"), nullptr);
  EXPECT_EQ(store.find("b")->origin, demo);
  store.remove("b");
  // Removing an unknown key does nothing.
  store.remove("missing");
  EXPECT_EQ(store.size(), 0u);
}

TEST(CreateUniqueChallenge, EncodesThirtyTwoBytesAsUnpaddedBase64Url) {
  int draws = 0;
  const ChallengeStore store;
  const auto zeros = create_unique_challenge(store, fixed_random(draws, 0x00));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::string(43, 'A'));
  const auto ones = create_unique_challenge(store, fixed_random(draws, 0xFF));
  ASSERT_TRUE(ones);
  // The 256 bits fill 42 characters of 6 bits and leave 4 over. Padded with two zero bits, those
  // four ones make 111100, which is 60, the digit 8.
  EXPECT_EQ(*ones, std::string(42, '_') + "8");
  EXPECT_TRUE(is_challenge(*zeros));
  EXPECT_TRUE(is_challenge(*ones));
}

TEST(CreateUniqueChallenge, GivesUpAfterFourCollisions) {
  int draws = 0;
  ChallengeStore store;
  // This is the encoding of 32 zero bytes, so each draw of the fixed source collides with it.
  store.insert(std::string(43, 'A'), {production, 100});
  EXPECT_FALSE(create_unique_challenge(store, fixed_random(draws)));
  EXPECT_EQ(draws, 4);
}

TEST(CreateUniqueChallenge, TakesTheFirstFreshDraw) {
  int draws = 0;
  ChallengeStore store;
  store.insert(std::string(43, 'A'), {production, 100});
  RandomSource collide_twice = [&draws](std::span<std::uint8_t> out) {
    // The counter rises before the comparison, so draws 1 and 2 collide and draw 3 is new.
    std::fill(out.begin(), out.end(), ++draws <= 2 ? 0 : 0xFF);
    return true;
  };
  EXPECT_EQ(create_unique_challenge(store, collide_twice), std::string(42, '_') + "8");
  EXPECT_EQ(draws, 3);
}

TEST(CreateUniqueChallenge, StopsAtTheFirstRandomFailure) {
  int draws = 0;
  // A failing source is not retried; only collisions are.
  EXPECT_FALSE(create_unique_challenge(ChallengeStore{}, failing_random(draws)));
  EXPECT_EQ(draws, 1);
}

// ---- Issuance ---------------------------------------------------------------

TEST(IssueChallenge, AnswersMembersInOrder) {
  RouterHarness harness;
  int draws = 0;
  harness.random = fixed_random(draws);
  const Response response = issue(harness);
  EXPECT_EQ(response.result_int(), 200);
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(response.body(), R"({"ok":true,"challenge":")" + std::string(43, 'A') + R"(","expires_at":)" +
                                 std::to_string(RouterHarness::start_time + 90) +
                                 R"(,"operation":"thai_id.masked_scan","protocol_version":1})");
  EXPECT_EQ(header(response, "access-control-allow-origin"), std::string(production));
}

TEST(IssueChallenge, DrawsDistinctChallengesFromTheSystemSource) {
  // The random source is left as the harness set it up.
  RouterHarness harness;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string challenge = challenge_of(issue(harness, i % 2 ? demo : production));
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(is_challenge(challenge));
    seen.insert(challenge);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(IssueChallenge, ExpiresAtSaturates) {
  RouterHarness harness;
  // Ten seconds below the limit, so adding the 90 second lifetime would overflow.
  harness.now = int64_max - 10;
  const auto body = boost::json::parse(issue(harness).body()).as_object();
  EXPECT_EQ(body.at("expires_at").as_int64(), int64_max);
}

TEST(IssueChallenge, CapacityOf128RecoversWhenEntriesExpire) {
  RouterHarness harness;
  int draws = 0;
  harness.random = counting_random(draws);
  // All are issued at the same harness time and so expire in the same second.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(issue(harness).result_int(), 200) << i;
  const Response full = issue(harness);
  EXPECT_EQ(full.result_int(), 503);
  EXPECT_EQ(full.body(), capacity_body);
  EXPECT_EQ(header(full, "access-control-allow-origin"), std::string(production));
  EXPECT_EQ(draws, 128);  // a full store draws nothing

  harness.now += 89;  // still live one second before expiry
  EXPECT_EQ(issue(harness).result_int(), 503);
  harness.now += 1;  // expires_at reached: all 128 purged
  EXPECT_EQ(issue(harness).result_int(), 200);
}

TEST(IssueChallenge, CapacityRecoversWhenOneIsConsumed) {
  RouterHarness harness;
  harness.backend->scan_result = MaskedScanSummary{"Reader A"};
  std::string first;
  for (int i = 0; i < 128; ++i) {
    const Response response = issue(harness);
    ASSERT_EQ(response.result_int(), 200);
    if (i == 0) first = challenge_of(response);
  }
  EXPECT_EQ(issue(harness).result_int(), 503);
  Request scan = web_request(http::verb::post, "/v1/scan");
  // The token is signed for the origin, challenge and time of the first issue, so the scan
  // succeeds and uses up that one entry.
  scan.set(http::field::authorization, "Bearer " + zelo::test::sign_valid_token(production, first, harness.now));
  ASSERT_EQ(harness.call(std::move(scan)).result_int(), 200);
  EXPECT_EQ(issue(harness).result_int(), 200);
  // Exactly one slot had come free, and the line above filled it.
  EXPECT_EQ(issue(harness).result_int(), 503);
}

TEST(IssueChallenge, RandomFailureIsServiceFailureAndInsertsNothing) {
  RouterHarness harness;
  int draws = 0;
  harness.random = counting_random(draws);
  // Stops one short of capacity, so a slot wrongly taken by the failure would show.
  for (int i = 0; i < 127; ++i) ASSERT_EQ(issue(harness).result_int(), 200);

  int failed_draws = 0;
  harness.random = failing_random(failed_draws);
  const Response failed = issue(harness);
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(), failure_body);
  EXPECT_EQ(failed_draws, 1);

  // Room for exactly one more: the failure took no slot.
  harness.random = counting_random(draws);
  // The counter goes on from 127, so this draw cannot repeat a stored value.
  EXPECT_EQ(issue(harness).result_int(), 200);
  EXPECT_EQ(issue(harness).result_int(), 503);
}

TEST(IssueChallenge, FourCollisionsAreServiceFailure) {
  RouterHarness harness;
  int draws = 0;
  harness.random = fixed_random(draws);
  EXPECT_EQ(issue(harness).result_int(), 200);
  const Response collided = issue(harness);
  EXPECT_EQ(collided.result_int(), 500);
  EXPECT_EQ(collided.body(), failure_body);
  // One draw for the first challenge, then four collisions for the second.
  EXPECT_EQ(draws, 1 + 4);
}

TEST(IssueChallenge, OnlyWebApplicationOriginsMayAsk) {
  RouterHarness harness;
  // Loopback without the setup flag, no origin at all and setup mode are each refused, so only the
  // web origins get a challenge.
  EXPECT_EQ(issue(harness, loopback).result_int(), 403);
  EXPECT_EQ(harness.call(make_request(http::verb::post, "/v1/challenge", {{"Host", host}, {"X-Zelo-Card-Bridge-Version", "1"}}))
                .result_int(),
            403);
  EXPECT_EQ(harness.call(setup_request(http::verb::post, "/v1/challenge")).result_int(), 403);
  EXPECT_EQ(issue(harness, demo).result_int(), 200);
}

}  // namespace
}  // namespace zelo::service::testing
