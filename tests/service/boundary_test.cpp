/*
 * Sends requests through a RouterHarness and checks the status, body and exact header list of each
 * kind of answer. A request has to pass the host check, the origin and setup rules and the version
 * check before a route is served, and a refusal must leave the backend's call log empty.
 * Preflights stop before the route table, and a plain tab navigation to the setup page gets a
 * header set of its own. The last tests call the header and error helpers directly, without a
 * router.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "service/boundary.hpp"
#include "service_fixture.hpp"

namespace zelo::service::testing {
namespace {

// Builds the error body as exact text, so member order and the lack of spaces count in a
// comparison. Both arguments go in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string envelope(std::string_view code, std::string_view message) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

// The whole field list of a 421 or 403, in order. Comparing complete lists makes an extra, missing
// or moved field fail, which a check of single values would not notice.
const std::vector<std::string> refusal_fields{"content-type", "content-length"};
// The fields added once an origin is accepted, in the order the response must carry them. A change
// to the set or its order has to be made here and in expect_browser_headers, which holds the
// values.
const std::vector<std::string> browser_set{"access-control-allow-origin", "vary",
                                           "access-control-allow-methods", "access-control-allow-headers",
                                           "access-control-max-age",      "cache-control"};

// Puts the browser set between the fields expected before and after it. With content-type before
// and content-length after, the result has eight names. The vectors are taken by value, so
// extending the first one leaves the caller's list alone.
std::vector<std::string> with_browser_set(std::vector<std::string> before, std::vector<std::string> after) {
  before.insert(before.end(), browser_set.begin(), browser_set.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// Checks values only; the order is left to the tests that compare field_names. The origin is a
// parameter because the answer echoes the one that was accepted, and Vary tells caches that the
// answer depends on it.
void expect_browser_headers(const Response& response, std::string_view origin) {
  EXPECT_EQ(header(response, "access-control-allow-origin"), std::string(origin));
  EXPECT_EQ(header(response, "vary"), "Origin");
  EXPECT_EQ(header(response, "access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(header(response, "access-control-allow-headers"),
            "authorization, content-type, x-zelo-card-bridge-version, x-zelo-card-bridge-setup");
  // In seconds, so a browser may reuse a preflight answer for up to ten minutes.
  EXPECT_EQ(header(response, "access-control-max-age"), "600");
  EXPECT_EQ(header(response, "cache-control"), "no-store");
  // The field must be absent, not just false: without it a browser keeps answers to requests sent
  // with credentials from the page.
  EXPECT_FALSE(header(response, "access-control-allow-credentials"));
}

// The policy starts from nothing and opens only inline script and style, connections to the page's
// own origin and data images. The base-uri, form-action and frame-ancestors parts have to be
// spelled out because default-src does not cover them.
void expect_setup_document_headers(const Response& response) {
  EXPECT_EQ(header(response, "cache-control"), "no-store");
  EXPECT_EQ(header(response, "content-security-policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(response, "referrer-policy"), "no-referrer");
}

// ---- Who gets past the boundary ------------------------------------------

struct BoundaryCase {
  const char* name;
  // Moved into the harness by the test loop, so anything needed from it must be read before the
  // call.
  Request request;
  unsigned status;
  std::string code;                   // empty: a success body
  std::optional<std::string> origin;  // the allowed origin echoed, if any
};

// These codes serve both as expected values in the table and as keys in expected_message, so a new
// code needs an entry there as well.
const std::string invalid_host = "invalid_host";
const std::string origin_refused = "origin_not_allowed";
const std::string setup_refused = "setup_operation_not_allowed";
const std::string version_required = "protocol_version_required";

// Many rows take a request that would be admitted and change one thing, so the status tells which
// rule refused it. A few break two rules to fix the order: setup_page_with_empty_origin_header has
// neither an accepted origin nor a version and expects 403, so the origin is judged before the
// version. The origin column is empty for 421 and 403, but set for 426, since by then the origin
// has been accepted and the page may read why it failed.
std::vector<BoundaryCase> boundary_cases() {
  using http::verb;
  // Strings, because the origin column stores them and the rows with a trailing slash or a high
  // byte append to prod.
  const std::string prod(production);
  const std::string loop(loopback);
  // Header names match in any case, but values are compared as exact text: version 01 is not 1,
  // and an upper-case origin is foreign. Of a repeated header the first one counts. A value with a
  // non-visible byte is treated as absent, which in setup mode gives 200, while an empty Origin is
  // present and gives 403. Only GET on the setup page may come without an origin, setup flag and
  // version; HEAD may not.
  return {
      {"no_host", make_request(verb::get, "/v1/health", {{"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"localhost_host",
       make_request(verb::get, "/v1/health",
                    {{"Host", "localhost:48653"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"host_without_port",
       make_request(verb::get, "/v1/health",
                    {{"Host", "127.0.0.1"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"ipv6_host",
       make_request(verb::get, "/v1/health",
                    {{"Host", "[::1]:48653"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"host_with_control_byte",
       make_request(verb::get, "/v1/health",
                    {{"Host", "127.0.0.1:48653\x01"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"host_first_of_two_wins",
       make_request(verb::get, "/v1/health",
                    {{"Host", host}, {"host", "localhost"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       200, "", prod},
      {"host_bad_first_of_two",
       make_request(verb::get, "/v1/health",
                    {{"Host", "localhost"}, {"HOST", host}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}}),
       421, invalid_host, std::nullopt},
      {"setup_page_wrong_host", make_request(verb::get, "/setup", {{"Host", "localhost:48653"}}), 421, invalid_host,
       std::nullopt},
      {"production", web_request(verb::get, "/v1/health"), 200, "", prod},
      {"demo", web_request(verb::get, "/v1/health", demo), 200, "", std::string(demo)},
      {"header_names_any_case",
       make_request(verb::get, "/v1/health", {{"hOsT", host}, {"ORIGIN", production}, {"x-ZELO-card-bridge-VERSION", "1"}}),
       200, "", prod},
      {"no_version", make_request(verb::get, "/v1/health", {{"Host", host}, {"Origin", production}}), 426,
       version_required, prod},
      {"version_01",
       make_request(verb::get, "/v1/health", {{"Host", host}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "01"}}),
       426, version_required, prod},
      {"version_with_high_byte",
       make_request(verb::get, "/v1/health",
                    {{"Host", host}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1\xC3\xA9"}}),
       426, version_required, prod},
      {"web_origin_with_setup_flag",
       make_request(verb::get, "/v1/health",
                    {{"Host", host}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"},
                     {"X-Zelo-Card-Bridge-Setup", "1"}}),
       403, origin_refused, std::nullopt},
      {"loopback_origin_without_setup_flag", web_request(verb::get, "/v1/health", loopback), 403, origin_refused,
       std::nullopt},
      {"null_origin", web_request(verb::get, "/v1/health", "null"), 403, origin_refused, std::nullopt},
      {"null_origin_in_setup_mode",
       make_request(verb::get, "/v1/readers",
                    {{"Host", host}, {"Origin", "null"}, {"X-Zelo-Card-Bridge-Version", "1"},
                     {"X-Zelo-Card-Bridge-Setup", "1"}}),
       403, origin_refused, std::nullopt},
      {"foreign_origin", web_request(verb::get, "/v1/health", "https://evil.example"), 403, origin_refused,
       std::nullopt},
      {"origin_with_trailing_slash", web_request(verb::get, "/v1/health", prod + "/"), 403, origin_refused,
       std::nullopt},
      {"origin_in_upper_case", web_request(verb::get, "/v1/health", "HTTPS://APP.ZELOID.EXAMPLE"), 403,
       origin_refused, std::nullopt},
      {"empty_origin", web_request(verb::get, "/v1/health", ""), 403, origin_refused, std::nullopt},
      {"empty_origin_in_setup_mode",
       make_request(verb::get, "/v1/readers",
                    {{"Host", host}, {"Origin", ""}, {"X-Zelo-Card-Bridge-Version", "1"},
                     {"X-Zelo-Card-Bridge-Setup", "1"}}),
       403, origin_refused, std::nullopt},
      {"neither_origin_nor_setup_flag",
       make_request(verb::get, "/v1/health", {{"Host", host}, {"X-Zelo-Card-Bridge-Version", "1"}}), 403,
       origin_refused, std::nullopt},
      {"web_origin_with_high_byte", web_request(verb::get, "/v1/health", prod + "\x80"), 403, origin_refused,
       std::nullopt},
      {"origin_first_of_two_wins",
       make_request(verb::get, "/v1/health",
                    {{"Host", host}, {"Origin", production}, {"Origin", "https://evil.example"},
                     {"X-Zelo-Card-Bridge-Version", "1"}}),
       200, "", prod},
      {"foreign_origin_first_of_two",
       make_request(verb::get, "/v1/health",
                    {{"Host", host}, {"Origin", "https://evil.example"}, {"Origin", production},
                     {"X-Zelo-Card-Bridge-Version", "1"}}),
       403, origin_refused, std::nullopt},
      {"setup_without_origin", setup_request(verb::get, "/v1/readers"), 200, "", loop},
      {"setup_with_loopback_origin",
       make_request(verb::get, "/v1/readers",
                    {{"Host", host}, {"Origin", loopback}, {"X-Zelo-Card-Bridge-Version", "1"},
                     {"X-Zelo-Card-Bridge-Setup", "1"}}),
       200, "", loop},
      {"setup_with_non_visible_origin_counts_as_absent",
       make_request(verb::get, "/v1/readers",
                    {{"Host", host}, {"Origin", "https://evil.example\x7f"}, {"X-Zelo-Card-Bridge-Version", "1"},
                     {"X-Zelo-Card-Bridge-Setup", "1"}}),
       200, "", loop},
      {"setup_flag_true_counts_as_absent",
       make_request(verb::get, "/v1/readers",
                    {{"Host", host}, {"X-Zelo-Card-Bridge-Version", "1"}, {"X-Zelo-Card-Bridge-Setup", "true"}}),
       403, origin_refused, std::nullopt},
      {"setup_mode_without_version",
       make_request(verb::get, "/v1/readers", {{"Host", host}, {"X-Zelo-Card-Bridge-Setup", "1"}}), 426,
       version_required, loop},
      {"setup_mode_challenge", setup_request(verb::post, "/v1/challenge"), 403, setup_refused, std::nullopt},
      {"setup_mode_scan", setup_request(verb::post, "/v1/scan"), 403, setup_refused, std::nullopt},
      {"setup_mode_scan_with_query", setup_request(verb::get, "/v1/scan?x=1"), 403, setup_refused, std::nullopt},
      {"setup_mode_scan_preflight",
       make_request(verb::options, "/v1/scan",
                    {{"Host", host}, {"X-Zelo-Card-Bridge-Setup", "1"}, {"Access-Control-Request-Method", "POST"}}),
       403, setup_refused, std::nullopt},
      {"head_setup_without_origin", make_request(verb::head, "/setup", {{"Host", host}}), 403, origin_refused,
       std::nullopt},
      {"setup_page_with_empty_origin_header", make_request(verb::get, "/setup", {{"Host", host}, {"Origin", ""}}),
       403, origin_refused, std::nullopt},
      {"setup_page_with_web_origin_needs_version",
       make_request(verb::get, "/setup", {{"Host", host}, {"Origin", production}}), 426, version_required, prod},
  };
}

// Keyed by the code's text. A code not listed here yields an empty message, so a row that uses one
// fails on its body comparison instead of passing unnoticed.
std::string expected_message(const std::string& code) {
  if (code == invalid_host) return "the bridge accepts only its fixed loopback host";
  if (code == origin_refused) return "the requesting web origin is not allowed";
  if (code == setup_refused) return "the setup page cannot perform identity-field scans";
  if (code == version_required) return "the bridge protocol version header must be 1";
  return "";
}

TEST(BrowserBoundary, AdmitsOrRefusesEachCombination) {
  // The reference is not const because the request is moved out of the row. The loop keeps the
  // returned vector alive until it ends.
  for (auto& row : boundary_cases()) {
    SCOPED_TRACE(row.name);
    // A new harness for each row, so the backend calls checked at the end belong to this row
    // alone.
    RouterHarness harness;
    // Read before the request is moved away on the next line.
    const bool head = row.request.method() == http::verb::head;
    const Response response = harness.call(std::move(row.request));
    EXPECT_EQ(response.result_int(), row.status);
    if (!row.code.empty()) {
      const std::string body = envelope(row.code, expected_message(row.code));
      EXPECT_EQ(response.body(), head ? "" : body);
      // The length is that of the full error body even for HEAD, where the body itself is left
      // out.
      EXPECT_EQ(header(response, "content-length"), std::to_string(body.size()));
      EXPECT_EQ(header(response, "content-type"), "application/json");
    }
    // Compares two optionals, so a row without an origin also demands that the header is missing.
    EXPECT_EQ(header(response, "access-control-allow-origin"), row.origin);
    // A 426 row has both a code and an origin and belongs in this branch. Testing the code first
    // would wrongly expect the short refusal list for it.
    if (row.origin) {
      expect_browser_headers(response, *row.origin);
    } else if (!row.code.empty()) {
      // 421 and 403 carry nothing a foreign page could read.
      EXPECT_EQ(field_names(response), refusal_fields);
    }
    // Refusals never reach a handler.
    if (row.status != 200) {
      EXPECT_TRUE(harness.backend->calls().empty());
    }
  }
}

TEST(BrowserBoundary, AdmittedResponseCarriesExactlyTheBrowserSetInOrder) {
  RouterHarness harness;
  const Response response = harness.call(web_request(http::verb::get, "/v1/health"));
  // Content-type comes with the body, the browser set follows, and content-length is last. Any
  // field added to admitted answers breaks this comparison.
  EXPECT_EQ(field_names(response), with_browser_set({"content-type"}, {"content-length"}));
  EXPECT_EQ(header(response, "content-length"), std::to_string(response.body().size()));
}

TEST(BrowserBoundary, ResponseFollowsRequestVersionAndKeepAlive) {
  RouterHarness harness;
  Request old = web_request(http::verb::get, "/v1/health");
  // Version 10 means HTTP/1.0, where a connection closes after the answer unless the client asks
  // to keep it, so no Connection header is needed to get a closing response.
  old.version(10);
  const Response first = harness.call(std::move(old));
  EXPECT_EQ(first.version(), 10);
  EXPECT_FALSE(first.keep_alive());

  Request closing = web_request(http::verb::get, "/v1/health");
  // HTTP/1.1 keeps connections open by default, so here the client has to ask for the close, and
  // the response must repeat that decision.
  closing.set(http::field::connection, "close");
  const Response second = harness.call(std::move(closing));
  EXPECT_EQ(second.version(), 11);
  EXPECT_FALSE(second.keep_alive());

  const Response third = harness.call(web_request(http::verb::get, "/v1/health"));
  EXPECT_TRUE(third.keep_alive());
  // Staying open is already the default for HTTP/1.1, so the answer does not need to say it.
  EXPECT_FALSE(header(third, "connection"));
}

// ---- Preflights ----------------------------------------------------------

Request preflight(std::string_view path, Headers extra, std::string_view origin = production) {
  // Leaves out the version header on purpose: a browser sends the preflight itself and does not
  // attach the values of the page's custom headers. Demanding the version here would block the
  // real request before it was sent.
  Request request = make_request(http::verb::options, path, {{"Host", host}, {"Origin", origin}});
  // Insert appends instead of replacing, so a test could pass the same header twice.
  for (const auto& [name, value] : extra) request.insert(name, value);
  return request;
}

TEST(Preflight, AllowsGetAndPostWithPrivateNetworkAccess) {
  RouterHarness harness;
  const Response response = harness.call(preflight(
      "/v1/scan", {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(response.result_int(), 204);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(header(response, "access-control-allow-private-network"), "true");
  expect_browser_headers(response, production);
  // A 204 has no body, so neither content-type nor content-length may appear. The private network
  // field comes before the browser set.
  EXPECT_EQ(field_names(response), with_browser_set({"access-control-allow-private-network"}, {}));
}

TEST(Preflight, PrivateNetworkHeaderOnlyForExactTrue) {
  // The value is matched as exact text, so another case or another word for yes does not count.
  // The preflight still succeeds; only the extra permission is left out.
  for (const std::string_view value : {"", "TRUE", "1", "yes"}) {
    SCOPED_TRACE(value);
    RouterHarness harness;
    const Response response = harness.call(preflight(
        "/v1/health", {{"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Private-Network", value}}));
    EXPECT_EQ(response.result_int(), 204);
    EXPECT_FALSE(header(response, "access-control-allow-private-network"));
  }
  // With no private network header in the request, the answer is the browser set and nothing else.
  RouterHarness harness;
  const Response plain = harness.call(preflight("/v1/health", {{"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(plain.result_int(), 204);
  EXPECT_EQ(field_names(plain), browser_set);
}

TEST(Preflight, RefusesOtherMethodsWithBrowserHeaders) {
  // Method names are case-sensitive, so the lower-case forms are refused although GET and POST are
  // allowed. OPTIONS is refused too, even though the allow-methods header names it. The origin was
  // accepted before this point, so the 405 keeps its browser headers and JSON body.
  for (const std::string_view method : {"PUT", "OPTIONS", "post", "get", "DELETE", ""}) {
    SCOPED_TRACE(method);
    RouterHarness harness;
    const Response response = harness.call(preflight("/v1/scan", {{"Access-Control-Request-Method", method}}));
    EXPECT_EQ(response.result_int(), 405);
    EXPECT_EQ(response.body(), envelope("method_not_allowed", "the requested bridge method is not allowed"));
    expect_browser_headers(response, production);
  }
  RouterHarness harness;
  // Leaving the header out must end like an empty value, not like a default method.
  const Response missing = harness.call(preflight("/v1/scan", {}));
  EXPECT_EQ(missing.result_int(), 405);
}

TEST(Preflight, NeverReachesTheRouteTableAndNeedsNoVersion) {
  RouterHarness harness;
  // An unknown path still gets 204, because the preflight judges only the origin and the method.
  // The 404 is left to the real request.
  const Response unknown = harness.call(preflight("/nowhere", {{"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(unknown.result_int(), 204);
  // In setup mode a missing Origin is answered with the loopback origin. The same request for the
  // scan path is refused with 403 in the boundary table.
  const Response setup = harness.call(
      make_request(http::verb::options, "/v1/probe",
                   {{"Host", host}, {"X-Zelo-Card-Bridge-Setup", "1"}, {"Access-Control-Request-Method", "POST"}}));
  EXPECT_EQ(setup.result_int(), 204);
  EXPECT_EQ(header(setup, "access-control-allow-origin"), std::string(loopback));
  // Skipping the version and the route table does not skip the origin check.
  const Response foreign = harness.call(
      preflight("/v1/health", {{"Access-Control-Request-Method", "GET"}}, "https://evil.example"));
  EXPECT_EQ(foreign.result_int(), 403);
  // One harness served all the requests above, so this covers each of them.
  EXPECT_TRUE(harness.backend->calls().empty());
}

// ---- Route table ---------------------------------------------------------

TEST(RouteTable, UnknownPathIsRouteNotFoundWithBrowserHeaders) {
  // Paths must match whole and in the same case, so a trailing slash or a bare prefix is unknown.
  // The empty target is read as a single slash, which has no route either. An unknown path gives
  // 404 whatever the method, never 405.
  for (const std::string_view target : {"/nowhere", "/V1/HEALTH", "/v1/health/", "/v1", "", "/setup/"}) {
    SCOPED_TRACE(target);
    RouterHarness harness;
    const Response response = harness.call(web_request(http::verb::post, target));
    EXPECT_EQ(response.result_int(), 404);
    EXPECT_EQ(response.body(), envelope("route_not_found", "the requested bridge route does not exist"));
    expect_browser_headers(response, production);
  }
}

// This 405 comes from the route table and has no JSON error, unlike the 405 of a refused
// preflight. The Allow header tells the client what would work.
TEST(RouteTable, ListedPathWithOtherMethodIsBare405) {
  struct Row {
    http::verb method;
    std::string_view target;
    std::string_view allow;
  };
  // Routes served with GET also take HEAD, so both are listed, with no space after the comma. The
  // POST routes refuse HEAD, as the challenge row shows.
  for (const Row& row : {Row{http::verb::get, "/v1/probe", "POST"}, Row{http::verb::get, "/v1/scan", "POST"},
                         Row{http::verb::head, "/v1/challenge", "POST"}, Row{http::verb::post, "/v1/health", "GET,HEAD"},
                         Row{http::verb::delete_, "/v1/readers", "GET,HEAD"}, Row{http::verb::put, "/setup", "GET,HEAD"}}) {
    SCOPED_TRACE(row.target);
    RouterHarness harness;
    const Response response = harness.call(web_request(row.method, row.target));
    EXPECT_EQ(response.result_int(), 405);
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(header(response, "allow"), std::string(row.allow));
    // An empty body still states its length, but has no content-type because there is nothing to
    // describe.
    EXPECT_EQ(header(response, "content-length"), "0");
    EXPECT_FALSE(header(response, "content-type"));
    expect_browser_headers(response, production);
  }
}

TEST(RouteTable, LowerCaseMethodIsNotServed) {
  RouterHarness harness;
  Request request = web_request(http::verb::get, "/v1/health");
  // Setting the text directly keeps the lower case. It then matches no known verb, so the path is
  // found but the method is refused, the same as any other wrong method.
  request.method_string("get");
  const Response response = harness.call(std::move(request));
  EXPECT_EQ(response.result_int(), 405);
  EXPECT_EQ(header(response, "allow"), "GET,HEAD");
}

TEST(RouteTable, MatchesPathsExactlyAndDropsTheQuery) {
  // The path ends at the first question mark. If nothing stands before it, the result is a single
  // slash, so the route lookup never sees an empty path.
  EXPECT_EQ(request_path("/v1/health?x=1"), "/v1/health");
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path(""), "/");
  EXPECT_EQ(match_route(http::verb::head, "/v1/readers").kind, RouteMatch::Kind::Found);
  EXPECT_EQ(match_route(http::verb::post, "/v1/scan").route, Route::Scan);
  // The path is known here, so the result differs from the NotFound below, where only the case of
  // one letter is wrong.
  EXPECT_EQ(match_route(http::verb::get, "/v1/scan").kind, RouteMatch::Kind::MethodNotAllowed);
  EXPECT_EQ(match_route(http::verb::get, "/v1/Health").kind, RouteMatch::Kind::NotFound);
}

TEST(RouteTable, HeadKeepsTheLengthAndDropsTheBody) {
  RouterHarness harness;
  // The query is dropped before matching, so this reaches the same route as the HEAD request below
  // and the two lengths can be compared.
  const Response get = harness.call(web_request(http::verb::get, "/v1/health?probe=1"));
  const Response head = harness.call(web_request(http::verb::head, "/v1/health"));
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  EXPECT_FALSE(get.body().empty());
  EXPECT_EQ(header(head, "content-length"), std::to_string(get.body().size()));
  expect_browser_headers(head, production);
}

// ---- The setup document --------------------------------------------------

TEST(SetupPage, TabNavigationGetsTheDocumentWithItsHeadersOnly) {
  for (const std::string_view target : {"/setup", "/setup?lang=en"}) {
    SCOPED_TRACE(target);
    RouterHarness harness;
    // Only a Host is sent, as when a user opens the page in a tab. Adding an Origin would turn it
    // into an API request that needs the version header.
    const Response response = harness.call(make_request(http::verb::get, target, {{"Host", host}}));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), assets::setup_document());
    EXPECT_EQ(header(response, "content-type"), "text/html; charset=utf-8");
    expect_setup_document_headers(response);
    // Without this field a browser does not let a page of another origin read the document.
    EXPECT_FALSE(header(response, "access-control-allow-origin"));
    EXPECT_EQ(field_names(response),
              (std::vector<std::string>{"content-type", "cache-control", "content-security-policy",
                                        "x-content-type-options", "referrer-policy", "content-length"}));
  }
}

// An Origin header takes the setup page off the tab navigation path, so the usual origin and
// version rules apply. Both header sets are then present; they share cache-control and agree on
// its value, so the order of adding them does not change it.
TEST(SetupPage, WithAnOriginItIsAnApiRequestCarryingBothSets) {
  RouterHarness harness;
  const Response web = harness.call(web_request(http::verb::get, "/setup"));
  EXPECT_EQ(web.result_int(), 200);
  EXPECT_EQ(web.body(), assets::setup_document());
  expect_setup_document_headers(web);
  expect_browser_headers(web, production);

  // The loopback origin is accepted only together with the setup flag, so both are sent.
  const Response setup = harness.call(make_request(
      http::verb::get, "/setup",
      {{"Host", host}, {"Origin", loopback}, {"X-Zelo-Card-Bridge-Version", "1"}, {"X-Zelo-Card-Bridge-Setup", "1"}}));
  EXPECT_EQ(setup.result_int(), 200);
  expect_browser_headers(setup, loopback);
}

// ---- The plain functions -------------------------------------------------

TEST(BoundaryPieces, HeaderSetsReplaceExistingValues) {
  Response response = json_error(http::status::not_found, "route_not_found", "x");
  // Insert appends, so after the next line there are two cache-control fields. The helpers must
  // replace both: if they only added theirs, the count below would be three or more.
  response.insert(http::field::cache_control, "public");
  response.insert(http::field::cache_control, "max-age=60");
  with_browser_headers(response, demo);
  with_setup_document_headers(response);
  EXPECT_EQ(response.count(http::field::cache_control), 1u);
  EXPECT_EQ(header(response, "cache-control"), "no-store");
  EXPECT_EQ(header(response, "access-control-allow-origin"), std::string(demo));
}

TEST(BoundaryPieces, JsonErrorAddsOnlyTheContentType) {
  const Response response = json_error(http::status::bad_request, "invalid_request", "m");
  EXPECT_EQ(response.result_int(), 400);
  EXPECT_EQ(response.body(), envelope("invalid_request", "m"));
  // No content-length yet. Answers that come through the harness do carry one, so it is added
  // after this helper, once the body is final.
  EXPECT_EQ(field_names(response), std::vector<std::string>{"content-type"});
}

TEST(BoundaryPieces, HeaderValueTakesTheFirstVisibleOccurrence) {
  // A tab is allowed inside a value, but a DEL or NUL byte makes the header count as absent. The
  // NUL value needs its explicit length of 3, since a plain literal would be cut to one character.
  const Request request = make_request(
      http::verb::get, "/", {{"X-A", "one"}, {"x-a", "two"}, {"X-Tab", "a\tb"}, {"X-Del", "a\x7f"}, {"X-Nul", std::string_view("a\0b", 3)}});
  EXPECT_EQ(header_value(request, "x-a"), "one");
  EXPECT_EQ(header_value(request, "X-TAB"), "a\tb");
  EXPECT_FALSE(header_value(request, "x-del"));
  EXPECT_FALSE(header_value(request, "x-nul"));
  EXPECT_FALSE(header_value(request, "x-missing"));
}

}  // namespace
}  // namespace zelo::service::testing
