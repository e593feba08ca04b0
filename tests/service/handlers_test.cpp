/*
 * Pins down the exact status, headers and body that the health, readers and probe endpoints
 * answer, and how card errors turn into public ones. Some tests call the response builders or the
 * probe body reader directly; the others send a request through a RouterHarness, whose fake
 * backend returns a preset result and records the calls that reach it. Tests set the result before
 * sending, then check both the answer and the recorded calls, so a refused request is also shown
 * not to have touched the card. Bodies are compared as whole strings, which makes member order and
 * spacing part of the contract.
 */
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace zelo::service::testing {
namespace {

// Builds the expected error body by joining text: code "a" and message "b" give
// {"ok":false,"error":{"code":"a","message":"b"}}. Nothing is escaped, so neither argument may
// contain a quote or backslash.
std::string envelope(std::string_view code, std::string_view message) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

// ---- Card-error mapping --------------------------------------------------

struct MappingRow {
  BridgeError error;
  unsigned status;
  // Code and message are views, so rows must point at literals or constants that outlive
  // mapping_rows().
  std::string_view code;
  std::string_view message;
};

// Shared by seven rows with five different codes: the code tells a client what kind of failure it
// was, while the message stays general.
constexpr std::string_view unreadable = "the card could not be read and validated";
constexpr std::string_view unavailable = "the operating-system smart-card service is unavailable";

// One row per error variant. The variant decides the answer, not the code it carries:
// pcsc_connection with pcsc_no_smartcard is still a 503 pcsc_failure, while card_not_present is a
// 409. An invalid reader name is also reported as pcsc_failure.
std::vector<MappingRow> mapping_rows() {
  return {
      {BridgeError::reader_not_found(), 409, "reader_not_found", "no card reader is available"},
      {BridgeError::multiple_cards(), 409, "multiple_cards", "multiple inserted cards require explicit reader selection"},
      {BridgeError::card_not_present(), 409, "card_not_present", "the selected reader does not contain a card"},
      {BridgeError::card_removed(), 409, "card_removed", "the card was removed before the read completed"},
      {BridgeError::pcsc_initialization(pcsc_no_readers_available), 503, "pcsc_failure", unavailable},
      {BridgeError::pcsc_reader_enumeration(pcsc_unknown_error), 503, "pcsc_failure", unavailable},
      {BridgeError::pcsc_connection(pcsc_no_smartcard), 503, "pcsc_failure", unavailable},
      {BridgeError::pcsc_transaction(pcsc_removed_card), 503, "pcsc_failure", unavailable},
      {BridgeError::pcsc_communication("get_response", pcsc_unknown_error), 503, "pcsc_failure", unavailable},
      {BridgeError::invalid_reader_name(), 503, "pcsc_failure", unavailable},
      {BridgeError::unsupported_card(), 422, "unsupported_card", "the inserted card is not a supported Thai national ID"},
      {BridgeError::card_status("select_thai_id_application", 0x6A, 0x82), 422, "apdu_failure", unreadable},
      {BridgeError::malformed_response("read_citizen_id", "the response was too short"), 422, "apdu_failure",
       unreadable},
      {BridgeError::undecodable_text("thai_name"), 422, "decode_failure", unreadable},
      {BridgeError::malformed_field("address", "an empty part"), 422, "decode_failure", unreadable},
      {BridgeError::invalid_citizen_id(), 422, "invalid_citizen_id", unreadable},
      {BridgeError::invalid_date("date_of_birth"), 422, "invalid_date", unreadable},
      {BridgeError::unsupported_code("gender", 7), 422, "unsupported_code", unreadable},
  };
}

TEST(CardErrorMapping, EveryVariantHasItsStatusCodeAndPublicMessage) {
  const auto rows = mapping_rows();
  // Ties the table to the number of error kinds, so a new kind fails here until it is given a row.
  ASSERT_EQ(rows.size(), bridge_error_kind_count);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const Response response = card_error_response(row.error);
    EXPECT_EQ(response.result_int(), row.status);
    EXPECT_EQ(response.body(), envelope(row.code, row.message));
    EXPECT_EQ(header(response, "content-type"), "application/json");
  }
}

TEST(CardErrorMapping, PublicBodyCarriesNoDetailOfTheError) {
  for (const auto& row : mapping_rows()) {
    const std::string body = card_error_response(row.error).body();
    SCOPED_TRACE(body);
    // An empty text counts as absent, because find("") matches every string and would fail errors
    // that have no subject or detail.
    const auto absent = [&](std::string_view text) { return text.empty() || body.find(text) == std::string::npos; };
    EXPECT_TRUE(absent(row.error.display()));
    EXPECT_TRUE(absent(row.error.subject()));
    EXPECT_TRUE(absent(row.error.detail()));
    // "6A82" is the status pair 0x6A, 0x82 from the card_status row written as hex; it must not
    // reach the client.
    for (const std::string_view leak : {"6A82", "8010", "PC/SC"}) EXPECT_TRUE(absent(leak)) << leak;
  }
}

// The builder takes no argument, so the answer cannot vary with what went wrong.
TEST(CardErrorMapping, FailedWorkIsServiceFailure) {
  const Response response = work_failed_response();
  EXPECT_EQ(response.result_int(), 500);
  EXPECT_EQ(response.body(), envelope("service_failure", "the bridge could not complete the local operation"));
}

// ---- Health ----------------------------------------------------------------

TEST(Health, AnswersItsFixedBody) {
  RouterHarness harness;
  const Response response = harness.call(web_request(http::verb::get, "/v1/health"));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(header(response, "content-type"), "application/json");
  const std::string expected =
      std::string(R"({"ok":true,"service":"zelo_card_bridge","product_name":"ZeloID","product_identifier":")") +
      std::string(build::product_identifier) + R"(","publisher":"Quandel Company Limited","copyright":")" +
      std::string(build::copyright) +
      R"(","release_channel":"production","bridge_version":"0.6.0","protocol_version":1,"card_schema_version":1,)"
      R"("capability_key_id":"zelo-card-bridge-capability-v1","capabilities":["reader_status","compatibility_probe",)"
      R"("capability_challenge","authorized_masked_scan"],"sensitive_card_data_exposed":false})";
  EXPECT_EQ(response.body(), expected);
  // Health is answered without any backend call, which is what lets it respond while card work is
  // running.
  EXPECT_TRUE(harness.backend->calls().empty());
}

// ---- Readers -----------------------------------------------------------------

TEST(Readers, ListsTheBackendsObservationsInOrder) {
  RouterHarness harness;
  // No result has been set yet, so this shows the fake's default: a successful, empty list.
  const Response empty = harness.call(web_request(http::verb::get, "/v1/readers"));
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(empty.body(), R"({"ok":true,"readers":[]})");

  // B is placed before A on purpose: a handler that sorted by name would fail the comparison.
  harness.backend->observations_result =
      std::vector<ReaderObservation>{{"Reader B", CardPresence::Present}, {"Reader A", CardPresence::Absent}};
  const Response two = harness.call(setup_request(http::verb::get, "/v1/readers"));
  EXPECT_EQ(two.body(),
            R"({"ok":true,"readers":[{"name":"Reader B","card_presence":"present"},)"
            R"({"name":"Reader A","card_presence":"absent"}]})");
  EXPECT_EQ(header(two, "access-control-allow-origin"), std::string(loopback));
  // Two requests give two backend calls, so the list is read afresh each time and not cached.
  EXPECT_EQ(harness.backend->calls(), (std::vector<std::string>{"observations", "observations"}));
}

TEST(Readers, CardErrorsGoThroughTheMappingWithBrowserHeaders) {
  RouterHarness harness;
  harness.backend->observations_result = std::unexpected(BridgeError::pcsc_initialization(pcsc_unknown_error));
  const Response response = harness.call(web_request(http::verb::get, "/v1/readers"));
  EXPECT_EQ(response.result_int(), 503);
  EXPECT_EQ(response.body(), envelope("pcsc_failure", unavailable));
  // Without this header a browser would keep the error body from the calling page, so failures
  // need it as much as successes do.
  EXPECT_EQ(header(response, "access-control-allow-origin"), std::string(production));
}

TEST(Readers, HeadRunsTheOperationAndKeepsTheLength) {
  RouterHarness harness;
  harness.backend->observations_result = std::vector<ReaderObservation>{{"R", CardPresence::Present}};
  // HEAD has to do the same work as GET to know the length: the body is dropped, but
  // content-length still gives the 62 bytes that GET would send for this one reader.
  const Response response = harness.call(web_request(http::verb::head, "/v1/readers"));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(header(response, "content-length"),
            std::to_string(std::string_view(R"({"ok":true,"readers":[{"name":"R","card_presence":"present"}]})").size()));
}

// ---- Probe ---------------------------------------------------------------------

Request probe_request(std::optional<std::string_view> content_type, std::string body) {
  Request request = web_request(http::verb::post, "/v1/probe", production, std::move(body));
  // With nullopt the header is left out altogether, which is a different case from sending an
  // unsuitable type.
  if (content_type) request.insert(http::field::content_type, *content_type);
  return request;
}

struct ProbeCase {
  const char* name;
  std::optional<std::string_view> content_type;
  std::string body;
  // What the connection reports about reading the body. The too_large and unreadable rows pair it
  // with a valid body, so only the state can cause the refusal.
  BodyState state;
  std::optional<std::string> reader;  // the name passed on; nothing: refused with 400
};

constexpr std::string_view json_type = "application/json";
const std::string plain_body = R"({"reader_name":"Reader A"})";

// {"reader_name":"Reader A","pad":[[[...]]]} with `depth` brackets.
std::string nested_member_body(std::size_t depth) {
  // Depth 2 gives {"reader_name":"Reader A","pad":[[]]}. The text around the brackets takes 33
  // bytes, so a depth of (max_request_body - 40) / 2 ends at least 7 bytes under the limit, and
  // that row is refused for its nesting, not its size.
  return R"({"reader_name":"Reader A","pad":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Content types pass as application/json or application/<name>+json, in any letter case and with
// parameters. The body must be a single strict JSON object, with whitespace allowed around it, and
// reader_name must be a non-empty string that appears exactly once at the top level.
std::vector<ProbeCase> probe_cases() {
  return {
      {"plain", json_type, plain_body, BodyState::Complete, "Reader A"},
      {"charset_parameter", "application/json; charset=utf-8", plain_body, BodyState::Complete, "Reader A"},
      {"media_type_case", "Application/JSON", plain_body, BodyState::Complete, "Reader A"},
      {"structured_suffix", "application/vnd.zelo.probe+json", plain_body, BodyState::Complete, "Reader A"},
      {"suffix_case_and_parameters", "application/problem+JSON;v=1;q=x", plain_body, BodyState::Complete,
       "Reader A"},
      {"no_content_type", std::nullopt, plain_body, BodyState::Complete, std::nullopt},
      {"text_plain", "text/plain", plain_body, BodyState::Complete, std::nullopt},
      {"text_json", "text/json", plain_body, BodyState::Complete, std::nullopt},
      {"longer_subtype", "application/jsonx", plain_body, BodyState::Complete, std::nullopt},
      {"suffix_without_name", "application/+json", plain_body, BodyState::Complete, std::nullopt},
      {"subtype_with_space", "application/json x", plain_body, BodyState::Complete, std::nullopt},
      {"form", "application/x-www-form-urlencoded", plain_body, BodyState::Complete, std::nullopt},
      {"too_large", json_type, plain_body, BodyState::TooLarge, std::nullopt},
      {"unreadable", json_type, plain_body, BodyState::Unreadable, std::nullopt},
      {"empty_body", json_type, "", BodyState::Complete, std::nullopt},
      {"empty_name", json_type, R"({"reader_name":""})", BodyState::Complete, std::nullopt},
      {"number", json_type, R"({"reader_name":5})", BodyState::Complete, std::nullopt},
      {"null", json_type, R"({"reader_name":null})", BodyState::Complete, std::nullopt},
      {"boolean", json_type, R"({"reader_name":true})", BodyState::Complete, std::nullopt},
      {"array_value", json_type, R"({"reader_name":["Reader A"]})", BodyState::Complete, std::nullopt},
      {"object_value", json_type, R"({"reader_name":{"name":"Reader A"}})", BodyState::Complete, std::nullopt},
      {"missing", json_type, R"({"reader":"Reader A"})", BodyState::Complete, std::nullopt},
      {"empty_object", json_type, "{}", BodyState::Complete, std::nullopt},
      {"duplicate", json_type, R"({"reader_name":"Reader A","reader_name":"Reader B"})", BodyState::Complete,
       std::nullopt},
      {"duplicate_through_escape", json_type, R"({"reader_name":"Reader A","reader\u005fname":"Reader B"})",
       BodyState::Complete, std::nullopt},
      {"trailing_text", json_type, plain_body + " x", BodyState::Complete, std::nullopt},
      {"second_value", json_type, plain_body + "{}", BodyState::Complete, std::nullopt},
      {"unfinished", json_type, R"({"reader_name":"Reader A")", BodyState::Complete, std::nullopt},
      {"trailing_comma", json_type, R"({"reader_name":"Reader A",})", BodyState::Complete, std::nullopt},
      {"comment", json_type, R"({"reader_name":"Reader A"/*x*/})", BodyState::Complete, std::nullopt},
      {"top_level_array", json_type, R"(["Reader A"])", BodyState::Complete, std::nullopt},
      {"top_level_string", json_type, R"("Reader A")", BodyState::Complete, std::nullopt},
      {"invalid_utf8", json_type, "{\"reader_name\":\"\xff\"}", BodyState::Complete, std::nullopt},
      {"surrounding_whitespace", json_type, " \n" + plain_body + " \r\n\t", BodyState::Complete, "Reader A"},
      {"extra_members_ignored", json_type,
       R"({"before":[1,{"reader_name":2}],"reader_name":"Reader A","after":{"reader_name":null,"x":[[]]}})",
       BodyState::Complete, "Reader A"},
      {"escaped_key", json_type, R"({"reader\u005fname":"Reader A"})", BodyState::Complete, "Reader A"},
      {"spaces_passed_on", json_type, R"({"reader_name":"   "})", BodyState::Complete, "   "},
      {"escapes_in_name", json_type, R"({"reader_name":"Lecteur \u00e9 \"1\""})", BodyState::Complete,
       "Lecteur \xC3\xA9 \"1\""},
      {"nested_ignored_member", json_type, nested_member_body(200), BodyState::Complete, "Reader A"},
      // Nesting that fills the body limit must be refused, not overflow the stack.
      {"nesting_to_the_body_limit", json_type, nested_member_body((max_request_body - 40) / 2), BodyState::Complete,
       std::nullopt},
  };
}

TEST(Probe, BodyRules) {
  for (auto& row : probe_cases()) {
    SCOPED_TRACE(row.name);
    // A new harness for each row keeps the recorded calls of one row out of the next.
    RouterHarness harness;
    const Response response = harness.call(probe_request(row.content_type, row.body), row.state);
    if (row.reader) {
      EXPECT_EQ(response.result_int(), 200);
      // The backend must see the decoded name: the escapes_in_name row arrives with real quotes
      // and a two-byte é.
      EXPECT_EQ(harness.backend->calls(), std::vector<std::string>{"probe:" + *row.reader});
    } else {
      EXPECT_EQ(response.result_int(), 400);
      // Every refusal gives the same body, whether the type, the size or the JSON was at fault, so
      // the row name in the trace is what tells them apart.
      EXPECT_EQ(response.body(),
                envelope("invalid_request", "the compatibility request must contain one exact reader_name"));
      EXPECT_EQ(header(response, "access-control-allow-origin"), std::string(production));
      EXPECT_TRUE(harness.backend->calls().empty());
    }
  }
}

TEST(Probe, AnswersTheCompatibilityRecordOrTheMappedError) {
  RouterHarness harness;
  harness.backend->probe_result = ReaderCompatibility{"Reader A"};
  const Response ok = harness.call(probe_request(json_type, plain_body));
  EXPECT_EQ(ok.body(), R"({"ok":true,"compatibility":{"reader_name":"Reader A","thai_id_application_verified":true,)"
                       R"("identity_fields_read":false,"card_write":false}})");

  // The same harness can be reused because the fake's result is looked up on each call; replacing
  // it changes only the answers that follow.
  harness.backend->probe_result = std::unexpected(BridgeError::unsupported_card());
  const Response unsupported = harness.call(probe_request(json_type, plain_body));
  EXPECT_EQ(unsupported.result_int(), 422);
  EXPECT_EQ(unsupported.body(), envelope("unsupported_card", "the inserted card is not a supported Thai national ID"));

  harness.backend->probe_result = std::unexpected(BridgeError::card_not_present());
  EXPECT_EQ(harness.call(probe_request(json_type, plain_body)).result_int(), 409);
}

TEST(Probe, BodyOfTheFullSizeIsRead) {
  // Ignored padding up to the limit is still one JSON document.
  std::string body = R"({"reader_name":"Reader A","pad":")";
  // The 2 bytes held back are for the closing quote and brace. The opening text is 33 bytes, so
  // max_request_body - 35 letters are added and the total comes to the limit exactly.
  body.append(max_request_body - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), max_request_body);
  const Request request = probe_request(json_type, body);
  EXPECT_EQ(read_probe_request(request, BodyState::Complete), "Reader A");
  // A trailing space is valid JSON whitespace, so only the extra byte can cause the refusal. The
  // state still says Complete, which means the reader checks the size itself.
  const Request over = probe_request(json_type, body + " ");
  EXPECT_FALSE(read_probe_request(over, BodyState::Complete));
}

}  // namespace
}  // namespace zelo::service::testing
