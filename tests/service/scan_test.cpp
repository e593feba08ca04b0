/*
 * Drives POST /v1/scan through the in-process router and checks which requests spend a challenge,
 * which leave it usable, and which refusal each one gets. The usual path is issue() for a
 * challenge, token_for() to sign it at the harness clock, and scan() to present it as a bearer
 * token. Refusals are compared as whole strings with bodies built by envelope(), so wording and
 * key order both count. The fixture's harness holds the state the steps share: the settable clock,
 * the scripted card backend with its call log, and the router with its challenges.
 */
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "masked.hpp"
#include "service_fixture.hpp"
#include "token_signer.hpp"

namespace zelo::service::testing {
namespace {

// Plain concatenation with no JSON escaping, so neither argument may contain a quote, a backslash
// or a control character.
std::string envelope(std::string_view code, std::string_view message) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

const std::string required_body = envelope("capability_required", "a product scan capability is required");
const std::string invalid_body = envelope("capability_invalid", "the product scan capability is invalid");
const std::string expired_body = envelope("capability_expired", "the product scan capability has expired");
// One body covers a used, a purged and a never issued challenge, so the reply alone does not tell
// these cases apart.
const std::string replayed_body =
    envelope("capability_replayed", "the product scan capability was already used or is no longer active");

// Serves both as the scripted card result and as the expected value, so a field added here is
// checked in the response without further edits.
MaskedScanSummary sample_summary() {
  MaskedScanSummary summary;
  summary.reader_name = "Reader A";
  summary.citizen_id_checksum_valid = true;
  summary.thai_name_present = true;
  summary.english_name_present = true;
  summary.english_middle_name_present = true;
  summary.address_present = true;
  summary.issuer_present = true;
  summary.dates_valid = true;
  return summary;
}

class ScanTest : public ::testing::Test {
 protected:
  // The scripted backend starts out answering reader_not_found; without this line a valid scan
  // would end in a card error.
  ScanTest() { harness.backend->scan_result = sample_summary(); }

  // Uses EXPECT because gtest's ASSERT macros only work in functions returning void. After a bad
  // status the parse or at() may still throw, which also fails the test.
  std::string issue(std::string_view origin = production) {
    const Response response = harness.call(web_request(http::verb::post, "/v1/challenge", origin));
    EXPECT_EQ(response.result_int(), 200);
    return std::string(boost::json::parse(response.body()).as_object().at("challenge").as_string());
  }

  // The signing time is read from harness.now at the moment of the call, so the order of clock
  // changes and token_for() calls matters in the expiry tests.
  std::string token_for(std::string_view challenge, std::string_view origin = production) {
    return zelo::test::sign_valid_token(origin, challenge, harness.now);
  }

  // nullopt sends no Authorization field at all, while an empty string sends the field with an
  // empty value; the two are separate cases below.
  static Request scan_request(std::optional<std::string_view> authorization, std::string_view origin = production) {
    Request request = web_request(http::verb::post, "/v1/scan", origin);
    if (authorization) request.insert(http::field::authorization, *authorization);
    return request;
  }

  Response scan(const std::string& token, std::string_view origin = production) {
    return harness.call(scan_request("Bearer " + token, origin));
  }

  // Adds 1 for each "masked_scan" entry. The backend logs a call before it runs on_call, so a read
  // still blocked on a gate is already counted.
  std::size_t card_reads() {
    std::size_t reads = 0;
    for (const auto& call : harness.backend->calls()) reads += call == "masked_scan";
    return reads;
  }

  RouterHarness harness;
};

TEST_F(ScanTest, ScansOnceThenTheTokenIsSpent) {
  const std::string token = token_for(issue());
  const Response first = scan(token);
  EXPECT_EQ(first.result_int(), 200);
  // Comparing text rather than parsed JSON also pins the order of the keys and the absence of
  // extra whitespace.
  EXPECT_EQ(first.body(), R"({"ok":true,"scan":)" + boost::json::serialize(to_json(sample_summary())) + "}");
  EXPECT_EQ(header(first, "access-control-allow-origin"), std::string(production));

  const Response again = scan(token);
  EXPECT_EQ(again.result_int(), 409);
  EXPECT_EQ(again.body(), replayed_body);
  // Still one read after two scans: the replay was refused before it reached the backend.
  EXPECT_EQ(card_reads(), 1u);
}

TEST_F(ScanTest, ResponseHoldsOnlyOkAndTheSummary) {
  const auto body = boost::json::parse(scan(token_for(issue())).body()).as_object();
  // ASSERT stops the test here if an entry is missing, since std::next below must not step to the
  // end and be dereferenced.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin()->key(), "ok");
  EXPECT_EQ(std::next(body.begin())->key(), "scan");
  EXPECT_EQ(body.at("scan").as_object(), to_json(sample_summary()));
}

TEST_F(ScanTest, CardErrorStillConsumesTheChallenge) {
  harness.backend->scan_result = std::unexpected(BridgeError::reader_not_found());
  const std::string token = token_for(issue());
  const Response failed = scan(token);
  EXPECT_EQ(failed.result_int(), 409);
  EXPECT_EQ(failed.body(), envelope("reader_not_found", "no card reader is available"));
  // The card error and the replay both answer 409, so only the body shows that the second attempt
  // was stopped by the spent challenge.
  EXPECT_EQ(scan(token).body(), replayed_body);
  EXPECT_EQ(card_reads(), 1u);
}

TEST_F(ScanTest, BearerFormsThatAreNoCapability) {
  const std::string token = token_for(issue());
  // The rows built on the token use a valid one, so it is the scheme's case, the separator or the
  // trailing control byte that gets them refused.
  const std::vector<std::optional<std::string>> forms = {
      std::nullopt,          "",          "bearer " + token, "BEARER " + token, "Bearer",
      "Bearer ",             "Basic abc", "Bearer\t" + token, token,             "Bearer " + token + "\x01",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.value_or("<absent>"));
    const Response response = harness.call(scan_request(form));
    EXPECT_EQ(response.result_int(), 401);
    EXPECT_EQ(response.body(), required_body);
  }
  // Two spaces: the form passes and the token, now starting with a space, fails verification.
  const Response spaced = harness.call(scan_request("Bearer  " + token));
  EXPECT_EQ(spaced.body(), invalid_body);
  EXPECT_EQ(card_reads(), 0u);
  EXPECT_EQ(scan(token).result_int(), 200);  // nothing above touched the challenge
}

TEST_F(ScanTest, RefusedTokensLeaveTheChallengeInPlace) {
  const std::string challenge = issue();
  // body refers to the constants at the top, which outlive the rows.
  struct Row {
    const char* name;
    std::string token;
    const std::string& body;
  };
  // A freshly generated key, so the claims are valid but the signature does not match the public
  // key the harness verifies with.
  const auto stranger = zelo::test::TokenSigner::random_key();
  const std::vector<Row> rows = {
      {"malformed", "abc", invalid_body},
      {"foreign_key", stranger.sign(zelo::test::default_header_json(),
                                    zelo::test::valid_claims_json(production, challenge, harness.now)),
       invalid_body},
      {"origin_claim_for_demo", token_for(challenge, demo), invalid_body},
      {"expired", zelo::test::sign_valid_token(production, challenge, harness.now - 60), expired_body},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Response response = scan(row.token);
    EXPECT_EQ(response.result_int(), 401);
    EXPECT_EQ(response.body(), row.body);
  }
  EXPECT_EQ(card_reads(), 0u);
  // All rows but the malformed one were signed over this same challenge, so success here proves
  // that none of those refusals consumed it.
  EXPECT_EQ(scan(token_for(challenge)).result_int(), 200);
}

TEST_F(ScanTest, ExpiredTokenIsExpiredEvenOnceItsChallengeIsSpent) {
  const std::string challenge = issue();
  // This token is both 60 seconds old and, after the next line, tied to a spent challenge.
  // Expecting the expired body fixes which of the two reasons is reported.
  const std::string old_token = zelo::test::sign_valid_token(production, challenge, harness.now - 60);
  ASSERT_EQ(scan(token_for(challenge)).result_int(), 200);
  EXPECT_EQ(scan(old_token).body(), expired_body);
}

TEST_F(ScanTest, ChallengeNeverIssuedIsReplayed) {
  // Correctly signed, but over a value that issue() did not hand out, so only the challenge lookup
  // can refuse it.
  const Response response = scan(token_for(std::string(43, 'A')));
  EXPECT_EQ(response.result_int(), 409);
  EXPECT_EQ(response.body(), replayed_body);
}

TEST_F(ScanTest, ChallengeOfTheOtherOriginIsInvalidAndStaysUsable) {
  const std::string challenge = issue(production);
  // The token's origin claim agrees with the request's origin here; what differs is the origin the
  // challenge was issued to. The origin_claim_for_demo row above covers the opposite mismatch.
  const Response crossed = scan(token_for(challenge, demo), demo);
  EXPECT_EQ(crossed.result_int(), 401);
  EXPECT_EQ(crossed.body(), invalid_body);
  EXPECT_EQ(header(crossed, "access-control-allow-origin"), std::string(demo));
  EXPECT_EQ(scan(token_for(challenge, production), production).result_int(), 200);

  const std::string demo_challenge = issue(demo);
  EXPECT_EQ(scan(token_for(demo_challenge, production), production).body(), invalid_body);
  EXPECT_EQ(scan(token_for(demo_challenge, demo), demo).result_int(), 200);
}

TEST_F(ScanTest, ChallengeIsPurgedAtItsExpiry) {
  const std::string challenge = issue();
  // With issue at second 0, this token is signed at second 89 and both scans run at second 90.
  // Each token is at most one second old, so the refusal comes from the challenge's age.
  harness.now += 89;
  const std::string late_but_live = token_for(challenge);
  harness.now += 1;
  // A fresh, valid token cannot revive a purged challenge.
  EXPECT_EQ(scan(token_for(challenge)).body(), replayed_body);
  EXPECT_EQ(scan(late_but_live).body(), replayed_body);

  const std::string next = issue();
  // The other side of the boundary: at 89 seconds the challenge still works.
  harness.now += 89;
  EXPECT_EQ(scan(token_for(next)).result_int(), 200);
}

TEST_F(ScanTest, BoundaryRulesComeFirst) {
  const std::string token = token_for(issue());
  // The Authorization value "x" would earn a 401 by itself, so the 403 shows that the missing
  // origin is judged first.
  Request no_origin = make_request(http::verb::post, "/v1/scan",
                                   {{"Host", host}, {"X-Zelo-Card-Bridge-Version", "1"}, {"Authorization", "x"}});
  EXPECT_EQ(harness.call(std::move(no_origin)).result_int(), 403);
  // Carries a good token and is still refused; the final scan shows that the refusal left the
  // challenge unspent.
  Request setup = setup_request(http::verb::post, "/v1/scan");
  setup.set(http::field::authorization, "Bearer " + token);
  const Response refused = harness.call(std::move(setup));
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), envelope("setup_operation_not_allowed", "the setup page cannot perform identity-field scans"));
  EXPECT_EQ(scan(token).result_int(), 200);
}

TEST_F(ScanTest, ChallengeIsConsumedBeforeTheCardIsReadAndNoLockIsHeldMeanwhile) {
  Gate gate;
  // on_call runs on a pool thread, so the gate holds up the card read while the io_context stays
  // free to serve other requests.
  harness.backend->on_call = [&gate](const std::string&) { gate.pass(); };
  const std::string token = token_for(issue());
  auto first = harness.start(scan_request("Bearer " + token));
  // start() only queues the coroutine. Pumping until the gate has a waiter makes sure the scan is
  // inside the card read before the checks begin.
  ASSERT_TRUE(harness.pump_until([&] { return gate.someone_waiting(); }));

  // During the card read: challenges is free, and the token is already spent.
  EXPECT_EQ(harness.call(web_request(http::verb::post, "/v1/challenge")).result_int(), 200);
  EXPECT_EQ(scan(token).body(), replayed_body);
  EXPECT_FALSE(first->done);

  // Must come before finish(), which would otherwise pump until its five-second limit with the
  // read still blocked.
  gate.open();
  EXPECT_EQ(harness.finish(first).result_int(), 200);
}

TEST_F(ScanTest, WaitingForTheCardLockTheChallengeIsAlreadySpent) {
  Gate gate;
  // Blocks the readers call alone, so the queued scan can read the card without a gate of its own
  // once its turn comes.
  harness.backend->on_call = [&gate](const std::string& call) {
    if (call == "observations") gate.pass();
  };
  auto reading = harness.start(web_request(http::verb::get, "/v1/readers"));
  ASSERT_TRUE(harness.pump_until([&] { return gate.someone_waiting(); }));

  const std::string token = token_for(issue());
  auto queued = harness.start(scan_request("Bearer " + token));
  // poll() runs the handlers that are ready and returns without waiting, which carries the queued
  // scan as far as its wait for the card.
  harness.io.poll();
  EXPECT_EQ(scan(token).body(), replayed_body);
  EXPECT_FALSE(queued->done);

  // Releasing the readers call lets the queued scan proceed. Its 200 shows that the refused replay
  // did not disturb the request that spent the challenge.
  gate.open();
  EXPECT_EQ(harness.finish(reading).result_int(), 200);
  EXPECT_EQ(harness.finish(queued).result_int(), 200);
}

}  // namespace
}  // namespace zelo::service::testing
