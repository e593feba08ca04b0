// The web team's examples against the real thing: tokens from
// examples/token-issuer.mjs checked by the bridge's verifier, and the whole
// browser flow (challenge, token, scan) against `zelo-card-bridge serve` with a
// virtual card behind a private pcscd.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bench_test.hpp"
#include "build_config.hpp"
#include "capability.hpp"
#include "dev_signing_key.hpp"
#include "http_client.hpp"
#include "pcscd.hpp"
#include "privacy.hpp"
#include "process.hpp"
#include "virtual_card.hpp"

namespace {

using zelo::bench::HttpClient;
using zelo::bench::HttpHeaders;
using zelo::bench::Process;
using zelo::bench::ProcessResult;

const std::string node_binary = ZELO_NODE;
// Joined from adjacent string literals at compile time, so ZELO_SOURCE_DIR has to be defined as a
// literal.
const std::string issuer_script = ZELO_SOURCE_DIR "/examples/token-issuer.mjs";
const std::string browser_flow_script = ZELO_SOURCE_DIR "/tests/install/browser_flow.mjs";
const std::string production_origin{zelo::build::production_web_origin};
const std::string demo_origin{zelo::build::demo_web_origin};

// A macro, not a function, because GTEST_SKIP returns from the function it stands in. It therefore
// fits only functions that return void, such as a test body or SetUp.
#define ZELO_REQUIRE_NODE()                                              \
  do {                                                                   \
    if (node_binary.empty()) GTEST_SKIP() << "node is not installed";    \
  } while (false)

// Runs node with the development key and this build's issuer and audience.
ProcessResult run_node(std::vector<std::string> args) {
  // Starting through env sets the three variables for the node child alone and leaves this
  // process's environment as it was. The caller's arguments follow node_binary, so the first of
  // them must be the script's path.
  std::vector<std::string> argv{
      "env",
      "ZELO_CAPABILITY_PRIVATE_KEY=" + std::string{zelo::test::dev_private_seed_b64},
      "ZELO_PRODUCTION_WEB_ORIGIN=" + production_origin,
      "ZELO_PRODUCT_IDENTIFIER=" + std::string{zelo::build::product_identifier},
      node_binary,
  };
  argv.insert(argv.end(), args.begin(), args.end());
  Process process{std::move(argv)};
  return process.wait(std::chrono::seconds(20));
}

// Returns the token without its line end, or an empty string when the output does not end in one.
// The EXPECT checks do not stop the caller, so it has to cope with an empty token. A given iat
// fixes the issue time, for tests that check exact limits.
std::string issue_token(const std::string& origin, const std::string& challenge, std::optional<std::int64_t> iat = {}) {
  std::vector<std::string> args{issuer_script, "--origin", origin, "--challenge", challenge, "--branch-id", "12",
                                "--clinic-id", "3"};
  if (iat) {
    args.push_back("--iat");
    args.push_back(std::to_string(*iat));
  }
  auto result = run_node(std::move(args));
  EXPECT_EQ(result.exit_status, 0) << zelo::bench::describe(result) << ": " << result.err;
  EXPECT_EQ(result.err, "");
  // The test for empty output comes first because back() on an empty string is undefined.
  if (result.out.empty() || result.out.back() != '\n') return {};
  return result.out.substr(0, result.out.size() - 1);
}

// Read from the system clock, whose epoch is that of the token's iat and exp; a steady clock has
// no such fixed epoch.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- the issuer's tokens under the bridge's own verifier (no service needed) ---

TEST(IssuerTokens, PassTheBridgeVerifierFromEitherOrigin) {
  ZELO_REQUIRE_NODE();
  auto verifier = zelo::CapabilityVerifier::from_public_key_b64(zelo::test::dev_public_key_b64);
  ASSERT_TRUE(verifier);
  const std::string challenge = "3KdnYRvUVxpn5HEi1N9gbkHroQNKnYvkK98_l10K_lc";
  for (const auto& origin : {production_origin, demo_origin}) {
    SCOPED_TRACE(origin);
    // Taken once and handed to both issuer and verifier, so the time node needs to start cannot
    // shift the limits checked below.
    const auto iat = now_seconds();
    const auto token = issue_token(origin, challenge, iat);

    auto verified = verifier->verify(token, origin, iat);
    ASSERT_TRUE(verified) << "refused as " << static_cast<int>(verified.error());
    EXPECT_EQ(verified->challenge, challenge);
    EXPECT_EQ(verified->branch_id, 12u);
    EXPECT_EQ(verified->clinic_id, 3u);
    EXPECT_EQ(verified->iat, iat);
    EXPECT_EQ(verified->exp, iat + 60);
    EXPECT_TRUE(zelo::is_uuid(verified->sub));
    EXPECT_TRUE(zelo::is_uuid(verified->jti));

    // The token lives its full 60 s and is bound to the origin it names.
    EXPECT_TRUE(verifier->verify(token, origin, iat + 59));
    // The expiry second itself is already too late: with iat 1000 and exp 1060, a check at 1059
    // passes and one at 1060 is Expired.
    EXPECT_EQ(verifier->verify(token, origin, iat + 60).error(), zelo::CapabilityError::Expired);
    const auto& other = origin == production_origin ? demo_origin : production_origin;
    // Checked at iat, when the token is still fresh, so the refusal comes from the origin and not
    // from the time.
    EXPECT_EQ(verifier->verify(token, other, iat).error(), zelo::CapabilityError::Invalid);
  }
}

// --- the flow against the running bridge ---

const std::string expected_scan_body =
    R"({"ok":true,"scan":{"schema_version":1,"reader_name":"Bench Reader 00 00","citizen_id_checksum_valid":true,)"
    R"("thai_name_present":true,"english_name_present":true,"thai_middle_name_present":true,)"
    R"("english_middle_name_present":true,"address_present":true,"issuer_present":true,"dates_valid":true}})";

// Runs the bridge against a private pcscd with one virtual card. The members are declared in the
// order they are started, so they are destroyed in reverse: the client first, then the service,
// the card and pcscd.
class IssuerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELO_REQUIRE_BENCH();
    ZELO_REQUIRE_NODE();
    pcscd_.emplace("Bench Reader");
    card_.emplace(pcscd_->port(0));
    // The service starts only after pcscd reports the card, so a test's first scan cannot run
    // ahead of the insertion.
    ASSERT_TRUE(pcscd_->wait_for_card(0, true));
    serve_.emplace(std::vector<std::string>{ZELO_BINARY, "serve"});
    ASSERT_TRUE(zelo::bench::wait_for_listener(48653)) << serve_->err_so_far();
  }

  void TearDown() override {
    // TearDown also runs after SetUp was skipped or failed, and then there may be no service to
    // stop. Once serve_ is set, card_ is set too, so the identity check below can use it.
    if (!serve_) return;
    serve_->signal(SIGTERM);
    auto stopped = serve_->wait(std::chrono::seconds(10));
    EXPECT_EQ(stopped.exit_status, 0) << zelo::bench::describe(stopped);
    EXPECT_EQ(stopped.out + stopped.err, "");
    EXPECT_TRUE(zelo::bench::reveals_no_identity(stopped.out + stopped.err, card_->identity()));
  }

  static HttpHeaders web_headers(const std::string& origin) {
    return {{"Host", "127.0.0.1:48653"}, {"Origin", origin}, {"X-Zelo-Card-Bridge-Version", "1"}};
  }

  // Returns a value, so it cannot use ASSERT; a failed request is recorded and gives an empty
  // string, which the caller must check. A body that is not JSON, or has no challenge, throws, and
  // GoogleTest reports that as a failure.
  std::string challenge_for(const std::string& origin) {
    auto response = client_.request("POST", "/v1/challenge", web_headers(origin));
    EXPECT_TRUE(response) << response.error();
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << response->body;
    auto body = boost::json::parse(response->body).as_object();
    return std::string{body.at("challenge").as_string()};
  }

  // A request that fails is recorded here and gives a default response, so the caller's own checks
  // still run.
  zelo::bench::HttpResponse scan(const std::string& origin, const std::string& token) {
    auto headers = web_headers(origin);
    headers.emplace_back("Authorization", "Bearer " + token);
    auto response = client_.request("POST", "/v1/scan", headers);
    EXPECT_TRUE(response) << response.error();
    return response ? *response : zelo::bench::HttpResponse{};
  }

  std::optional<zelo::bench::Pcscd> pcscd_;
  std::optional<zelo::bench::VirtualCard> card_;
  std::optional<Process> serve_;
  HttpClient client_;
};

TEST_F(IssuerFlow, TokenFromTheExampleIssuerUnlocksExactlyOneScan) {
  const auto challenge = challenge_for(production_origin);
  ASSERT_FALSE(challenge.empty());
  const auto token = issue_token(production_origin, challenge);
  ASSERT_FALSE(token.empty());

  auto first = scan(production_origin, token);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, expected_scan_body);
  EXPECT_EQ(first.header("access-control-allow-origin"), production_origin);
  EXPECT_TRUE(zelo::bench::reveals_no_identity(first.raw, card_->identity()));

  // Same origin, same token, nothing renewed in between: the first scan has used the token up, so
  // the answer is 409 and carries no scan.
  auto replay = scan(production_origin, token);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body,
            R"({"ok":false,"error":{"code":"capability_replayed",)"
            R"("message":"the product scan capability was already used or is no longer active"}})");
}

TEST_F(IssuerFlow, BrowserSnippetScansFromTheDemoOrigin) {
  auto result = run_node({browser_flow_script, demo_origin});
  ASSERT_EQ(result.exit_status, 0) << zelo::bench::describe(result) << ": " << result.err;
  EXPECT_EQ(result.err, "");
  // Cuts out the inner scan object. The prefix is 18 characters long, and the length of size - 19
  // also leaves off the outer closing brace.
  const auto scan_json = expected_scan_body.substr(std::string_view{R"({"ok":true,"scan":)"}.size(),
                                                   expected_scan_body.size() - 19);
  // Three lines are expected: the reader list, the scan object, and the refusal of a second use.
  // Only port 0 was given a card, so the second reader is absent of one.
  EXPECT_EQ(result.out,
            R"([{"name":"Bench Reader 00 00","card_presence":"present"},{"name":"Bench Reader 00 01","card_presence":"absent"}])"
            "\n" +
                scan_json + "\ncapability_replayed 409\n");
  EXPECT_TRUE(zelo::bench::reveals_no_identity(result.out, card_->identity()));
}

}  // namespace
