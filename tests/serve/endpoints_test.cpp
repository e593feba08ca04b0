// The endpoints through a real socket, a real pcscd and virtual cards.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

using Endpoints = ServeTest;

std::string health_body() {
  return std::string(R"({"ok":true,"service":"zelo_card_bridge","product_name":"ZeloID","product_identifier":")") +
         std::string(build::product_identifier) + R"(","publisher":"Quandel Company Limited","copyright":")" +
         std::string(build::copyright) +
         R"(","release_channel":"production","bridge_version":"0.6.0","protocol_version":1,)"
         R"("card_schema_version":1,"capability_key_id":"zelo-card-bridge-capability-v1",)"
         R"("capabilities":["reader_status","compatibility_probe","capability_challenge","authorized_masked_scan"],)"
         R"("sensitive_card_data_exposed":false})";
}

// Header names lower-cased, sorted, so the comparison ignores order only.
HttpHeaders normalised(HttpHeaders headers) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can hold.
  for (auto& [name, value] : headers)
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Repeated headers stay as separate entries after the sort, so one sent twice does not compare
  // equal to one sent once.
  std::sort(headers.begin(), headers.end());
  return headers;
}

// Both requests go through the same client, since a new one would connect again and prove nothing
// about keep-alive.
TEST_F(Endpoints, HealthAnswersWithItsFixedBodyAndTheBrowserHeaders) {
  start_pcscd(std::nullopt);
  start_service();
  HttpClient client;
  const auto health = call(client, "GET", "/v1/health");
  EXPECT_EQ(health.version, "HTTP/1.1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, health_body());
  // Compares the whole set, so an extra, missing or repeated header fails the test just as a wrong
  // value does. The expected length is computed from the expected body.
  EXPECT_EQ(normalised(health.headers),
            normalised({{"content-type", "application/json"},
                        {"access-control-allow-origin", web_origin()},
                        {"vary", "Origin"},
                        {"access-control-allow-methods", "GET, POST, OPTIONS"},
                        {"access-control-allow-headers",
                         "authorization, content-type, x-zelo-card-bridge-version, x-zelo-card-bridge-setup"},
                        {"access-control-max-age", "600"},
                        {"cache-control", "no-store"},
                        {"content-length", std::to_string(health_body().size())}}));
  // The connection stays open for the next request.
  EXPECT_EQ(call(client, "GET", "/v1/health").body, health_body());
}

// A card goes into slot 0 and slot 1 stays empty, so one answer covers both presence values and
// the order of the readers.
TEST_F(Endpoints, ReadersListsEverySlotWithItsCardPresence) {
  start_pcscd();
  insert_card(0);
  start_service();
  const auto readers = call("GET", "/v1/readers");
  EXPECT_EQ(readers.status, 200);
  EXPECT_EQ(readers.body, R"({"ok":true,"readers":[{"name":")" + reader(0) + R"(","card_presence":"present"},)" +
                              R"({"name":")" + reader(1) + R"(","card_presence":"absent"}]})");
}

TEST_F(Endpoints, ReadersWithoutAnyReaderIsAnEmptyList) {
  start_pcscd(std::nullopt);
  start_service();
  const auto readers = call("GET", "/v1/readers");
  EXPECT_EQ(readers.status, 200);
  EXPECT_EQ(readers.body, R"({"ok":true,"readers":[]})");
}

// No pcscd is started, yet start_service still expects a listener: the missing smart-card service
// shows up per request as a 503, not as a failed start. The origin header must be on the error
// too, or a browser would keep the answer from the web app.
TEST_F(Endpoints, ReadersWithoutTheSmartCardServiceIsUnavailable) {
  start_service();
  const auto readers = call("GET", "/v1/readers");
  EXPECT_EQ(readers.status, 503);
  EXPECT_EQ(readers.body, error_body("pcsc_failure", "the operating-system smart-card service is unavailable"));
  EXPECT_EQ(readers.header("access-control-allow-origin"), web_origin());
}

// Takes the probe through its three outcomes by card state: a Thai card gives 200, a card without
// the application 422, an empty reader 409.
TEST_F(Endpoints, ProbeReportsEachReadersCompatibility) {
  start_pcscd();
  bench::CardScript foreign;
  foreign.thai_application = false;
  insert_card(1, foreign);
  // The reference stays valid for the later apdus() and remove() calls because the fixture owns
  // the card for the rest of the test.
  auto& thai = insert_card(0);
  start_service();
  const HttpHeaders json{{"Content-Type", "application/json"}};

  const auto verified = call("POST", "/v1/probe", json, probe_body(reader(0)));
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, compatibility_body(reader(0)));
  // The probe selects the application and reads no identity field.
  EXPECT_EQ(thai.apdus(), (std::vector<bench::Bytes>{bench::thai_id_select_command(), bench::get_response_command(0, 0x0A)}));

  const auto unsupported = call("POST", "/v1/probe", json, probe_body(reader(1)));
  EXPECT_EQ(unsupported.status, 422);
  EXPECT_EQ(unsupported.body, error_body("unsupported_card", "the inserted card is not a supported Thai national ID"));

  thai.remove();
  // Removal takes a moment to reach pcscd. Without this wait the probe could still find the card
  // and answer 200 instead of 409.
  ASSERT_TRUE(eventually([&] { return !bench::reader_has_card(reader(0)); }));
  const auto absent = call("POST", "/v1/probe", json, probe_body(reader(0)));
  EXPECT_EQ(absent.status, 409);
  EXPECT_EQ(absent.body, error_body("card_not_present", "the selected reader does not contain a card"));
}

// A parser that recursed once per bracket could exhaust the stack and take the process down, so
// the health call at the end matters as much as the 400.
TEST_F(Endpoints, AProbeBodyNestedToTheSizeLimitIsRefusedAndTheServiceGoesOn) {
  start_service();
  // Gives 1,048,536 opening and as many closing brackets, 2,097,072 together. The 26 characters
  // around them make 2,097,098, just under the 2,097,152 the service accepts, so the refusal is
  // due to the nesting and not to the size.
  const std::size_t depth = 1024 * 1024 - 40;
  const std::string body = R"({"reader_name":"R","pad":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto refused = call("POST", "/v1/probe", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("invalid_request", "the compatibility request must contain one exact reader_name"));
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

// The request names no reader. With the card in slot 1, the reader name in the answer shows that
// the service found the occupied reader by itself.
TEST_F(Endpoints, AuthorizedScanAnswersTheMaskedSummaryOncePerChallenge) {
  start_pcscd();
  insert_card(1);
  start_service();
  const auto token = authorized_token();
  HttpClient client;

  const auto scanned = scan(client, token);
  EXPECT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.body, scan_body(reader(1)));
  EXPECT_EQ(scanned.header("content-type"), "application/json");
  EXPECT_EQ(scanned.header("access-control-allow-origin"), web_origin());

  // The same token again, with the card still in place: the 409 comes from the spent challenge and
  // not from the reader.
  const auto replayed = scan(client, token);
  EXPECT_EQ(replayed.status, 409);
  EXPECT_EQ(replayed.body, error_body("capability_replayed",
                                      "the product scan capability was already used or is no longer active"));
}

TEST_F(Endpoints, ACardErrorAfterAValidTokenStillConsumesTheChallenge) {
  start_pcscd();
  bench::CardScript foreign;
  foreign.thai_application = false;
  insert_card(0, foreign);
  start_service();
  // Has to follow start_service, because the challenge inside the token is issued by the running
  // service.
  const auto token = authorized_token();

  const auto failed = call("POST", "/v1/scan", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, error_body("unsupported_card", "the inserted card is not a supported Thai national ID"));

  // A second 422 here would mean that the token had reached the card again. The 409 shows that the
  // failed scan used up the challenge, so a retry needs a new one.
  const auto again = call("POST", "/v1/scan", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("capability_replayed",
                                   "the product scan capability was already used or is no longer active"));
}

}  // namespace
}  // namespace zelo::serve_test
