// The answers the router keeps serialised must be the bytes the connection
// would otherwise write for the same request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace zelo::service::testing {
namespace {

struct Variant {
  std::string name;
  Request request;
};

// Works on its own copy, so one base request can serve many variants. Versions follow Beast's
// numbering, 10 for HTTP/1.0 and 11 for HTTP/1.1. An empty `connection` adds no header, which
// leaves the version's default: 1.1 stays open and 1.0 closes.
Request with(Request request, unsigned version, std::string_view connection) {
  request.version(version);
  if (!connection.empty()) request.set(http::field::connection, connection);
  return request;
}

// Every admitted way of asking for the health answer.
std::vector<Variant> health_requests() {
  // Two methods, two targets, four senders, two versions and three connection values make 96
  // variants.
  std::vector<Variant> variants;
  for (const http::verb method : {http::verb::get, http::verb::head}) {
    for (const std::string_view target : {"/v1/health", "/v1/health?after=1"}) {
      const std::vector<std::pair<std::string, Request>> senders{
          {"production", web_request(method, target, production)},
          {"demo", web_request(method, target, demo)},
          {"setup", setup_request(method, target)},
          {"setup with origin", make_request(method, target,
                                             {{"Host", host},
                                              {"Origin", loopback},
                                              {"X-Zelo-Card-Bridge-Version", "1"},
                                              {"X-Zelo-Card-Bridge-Setup", "1"}})},
      };
      for (const auto& [sender, request] : senders) {
        for (const unsigned version : {10u, 11u}) {
          for (const std::string_view connection : {"", "close", "keep-alive"}) {
            std::string name = std::string(http::to_string(method)) + " " + std::string(target) + " " + sender +
                               " HTTP/" + std::to_string(version) + " Connection:" + std::string(connection);
            variants.push_back({std::move(name), with(request, version, connection)});
          }
        }
      }
    }
  }
  return variants;
}

// Serialises a router response as head plus body. For HEAD the body is already empty, so only the
// head is written.
std::string written(Response response, bool keep_open) {
  // Only closing changes the response; when the connection stays open, the router's own headers
  // are kept as they are.
  if (!keep_open) response.keep_alive(false);
  std::string bytes;
  append_head(bytes, response);
  bytes.append(response.body());
  return bytes;
}

TEST(KeptAnswers, HealthIsTheBytesTheRouterWouldAnswer) {
  RouterHarness harness;
  for (const auto& [name, request] : health_requests()) {
    for (const bool keep_open : {false, true}) {
      // All 96 variants are compared as closing, but only the 48 that ask to stay open are
      // compared that way too: 1.1 without "close", and 1.0 with "keep-alive". That makes 144
      // comparisons.
      if (keep_open && !request.keep_alive()) continue;  // the connection closes after such a request
      SCOPED_TRACE(name + (keep_open ? " kept open" : " closing"));
      const auto kept = harness.the_router().ready_answer(request, keep_open);
      // Must be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, written(harness.call(request), keep_open));
    }
  }
}

TEST(KeptAnswers, EverythingElseGoesThroughTheRouter) {
  RouterHarness harness;
  // Several of these are valid requests, such as readers, the preflight and the setup page. An
  // empty ready_answer() therefore means "ask the router", not "refuse".
  const std::vector<std::pair<std::string, Request>> others{
      {"wrong host", make_request(http::verb::get, "/v1/health",
                                  {{"Host", "localhost:48653"}, {"Origin", production}, {"X-Zelo-Card-Bridge-Version", "1"}})},
      {"unknown origin", web_request(http::verb::get, "/v1/health", "https://elsewhere.example")},
      {"no version header", make_request(http::verb::get, "/v1/health", {{"Host", host}, {"Origin", production}})},
      {"preflight", make_request(http::verb::options, "/v1/health",
                                 {{"Host", host}, {"Origin", production}, {"Access-Control-Request-Method", "GET"}})},
      {"POST health", web_request(http::verb::post, "/v1/health")},
      {"readers", web_request(http::verb::get, "/v1/readers")},
      {"setup page", make_request(http::verb::get, "/setup", {{"Host", host}})},
      {"health with a trailing slash", web_request(http::verb::get, "/v1/health/")},
      {"HTTP/1.2", with(web_request(http::verb::get, "/v1/health"), 12, "")},
  };
  for (const auto& [name, request] : others) {
    SCOPED_TRACE(name);
    // Passes the request's own keep-alive wish, so the missing answer cannot be blamed on a
    // mismatched connection flag.
    EXPECT_FALSE(harness.the_router().ready_answer(request, request.keep_alive()));
  }
}

}  // namespace
}  // namespace zelo::service::testing
