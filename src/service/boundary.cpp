/*
 * Decides whether an HTTP request may reach the bridge's routes, and shapes the answers around
 * that decision. browser_boundary checks the Host, then the origin or setup mode, then answers
 * preflights, then checks the protocol version; it yields either a finished response or a Forward
 * with the origin to allow. match_route maps method and path to a route separately. prepare_for
 * comes last, once status and body are settled, because it derives the framing from them.
 */
#include "service/boundary.hpp"

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "build_config.hpp"

namespace zelo::service {
namespace http = boost::beast::http;

namespace {

bool is_visible_value(std::string_view value) noexcept {
  // Reading bytes as unsigned char keeps values from 0x80 up above 0x7E; as a signed char they
  // would be negative. An empty value passes.
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// equal_range yields the earliest of duplicate fields first.
template <class Name>
std::optional<std::string_view> first_visible(const Request& request, Name name) noexcept {
  const auto [first, last] = request.base().equal_range(name);
  if (first == last) return std::nullopt;
  const std::string_view value = first->value();
  // An unprintable first value reads as absent; a later duplicate is not tried instead.
  if (!is_visible_value(value)) return std::nullopt;
  return value;
}

Response refusal(http::status status, std::string_view code, std::string_view message) {
  return json_error(status, code, message);
}

Response origin_not_allowed() {
  return refusal(http::status::forbidden, "origin_not_allowed", "the requesting web origin is not allowed");
}

struct RouteRow {
  std::string_view path;
  http::verb method;
  Route route;
};

// Each path may appear once: match_route decides on the first row whose path matches, so a second
// row for another method would not be reached.
constexpr std::array<RouteRow, 6> route_table{{
    {"/setup", http::verb::get, Route::SetupPage},
    {"/v1/health", http::verb::get, Route::Health},
    {"/v1/readers", http::verb::get, Route::Readers},
    {"/v1/probe", http::verb::post, Route::Probe},
    {"/v1/challenge", http::verb::post, Route::Challenge},
    {"/v1/scan", http::verb::post, Route::Scan},
}};

}  // namespace

std::optional<std::string_view> header_value(const Request& request, http::field name) noexcept {
  return first_visible(request, name);
}

std::optional<std::string_view> header_value(const Request& request, std::string_view name) noexcept {
  return first_visible(request, name);
}

std::string_view request_path(std::string_view target) noexcept {
  // Without a '?' find returns npos and the whole target is kept. "/v1/probe?x=1" gives
  // "/v1/probe", and "?x=1" gives "/".
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view{"/"} : path;
}

std::optional<std::string_view> allowed_web_origin(std::optional<std::string_view> origin) noexcept {
  if (!origin) return std::nullopt;
  // Returns the configured constant, not the equal header text, so the result does not point into
  // the request.
  if (*origin == build::production_web_origin) return build::production_web_origin;
  if (*origin == build::demo_web_origin) return build::demo_web_origin;
  return std::nullopt;
}

// Adds no cross-origin headers. A caller that has accepted an origin must add them with
// with_browser_headers, or the browser hides the body from the page's script.
Response json_error(http::status status, std::string_view code, std::string_view message) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = boost::json::serialize(boost::json::object{
      {"ok", false},
      {"error", boost::json::object{{"code", code}, {"message", message}}},
  });
  return response;
}

Response not_found() {
  return json_error(http::status::not_found, "route_not_found", "the requested bridge route does not exist");
}

Response preflight_response(const Request& request, std::string_view allowed_origin) {
  const auto method = header_value(request, http::field::access_control_request_method);
  // A missing method header compares unequal to both names, so it is refused as well.
  if (method != "GET" && method != "POST") {
    Response response =
        json_error(http::status::method_not_allowed, "method_not_allowed", "the requested bridge method is not allowed");
    with_browser_headers(response, allowed_origin);
    return response;
  }
  Response response{http::status::no_content, 11};
  if (header_value(request, private_network_request_header) == "true") {
    response.set(private_network_allow_header, "true");
  }
  with_browser_headers(response, allowed_origin);
  return response;
}

void with_browser_headers(Response& response, std::string_view allowed_origin) {
  response.set(http::field::access_control_allow_origin, allowed_origin);
  // The allowed origin differs between requests, so caches must not reuse an answer across
  // origins.
  response.set(http::field::vary, "Origin");
  response.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  // Browsers reject a cross-origin call whose custom header is not listed here, so a new client
  // header has to be added.
  response.set(http::field::access_control_allow_headers,
               "authorization, content-type, x-zelo-card-bridge-version, x-zelo-card-bridge-setup");
  response.set(http::field::access_control_max_age, "600");
  response.set(http::field::cache_control, "no-store");
}

void with_setup_document_headers(Response& response) {
  response.set(http::field::cache_control, "no-store");
  // Everything is blocked by default, so the setup page must keep its script and styles inline and
  // its images as data URLs; its requests can go only to its own origin.
  response.set("content-security-policy",
               "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
               "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.set("x-content-type-options", "nosniff");
  response.set("referrer-policy", "no-referrer");
}

BoundaryDecision browser_boundary(const Request& request) {
  // An absent Host also fails this comparison. The check stands before the setup-page exemption,
  // so that page is covered too.
  if (header_value(request, http::field::host) != loopback_host) {
    return refusal(http::status::misdirected_request, "invalid_host", "the bridge accepts only its fixed loopback host");
  }

  const std::string_view path = request_path(request.target());
  // A browser tab navigating to the setup page sends no Origin at all.
  if (request.method() == http::verb::get && path == "/setup" && request.count(http::field::origin) == 0) {
    // The condition counts Origin fields instead of calling header_value, which would also report
    // an unprintable Origin as absent.
    return Forward{std::nullopt};
  }

  const auto origin = header_value(request, http::field::origin);
  const bool setup_mode = header_value(request, setup_header) == "1";
  std::string_view allowed;
  if (!setup_mode) {
    const auto web = allowed_web_origin(origin);
    if (!web) return origin_not_allowed();
    allowed = *web;
  } else {
    // Browsers commonly omit Origin on same-origin GET requests, so a missing one is accepted in
    // setup mode.
    if (origin && *origin != loopback_origin) return origin_not_allowed();
    allowed = loopback_origin;
    if (path == "/v1/scan" || path == "/v1/challenge") {
      return refusal(http::status::forbidden, "setup_operation_not_allowed",
                     "the setup page cannot perform identity-field scans");
    }
  }

  // Preflights never reach the route table and need no version header.
  if (request.method() == http::verb::options) return preflight_response(request, allowed);

  if (header_value(request, version_header) != "1") {
    Response response = refusal(http::status::upgrade_required, "protocol_version_required",
                                "the bridge protocol version header must be 1");
    // The origin is already accepted here, so the page may read why it was refused.
    with_browser_headers(response, allowed);
    return response;
  }
  return Forward{allowed};
}

// HEAD is served wherever GET is. HEAD /v1/health is found, while GET /v1/scan gives
// MethodNotAllowed with "POST" for the Allow header; an unlisted path gives a default RouteMatch.
RouteMatch match_route(http::verb method, std::string_view path) noexcept {
  for (const auto& row : route_table) {
    if (row.path != path) continue;
    const bool get_route = row.method == http::verb::get;
    const bool served = method == row.method || (get_route && method == http::verb::head);
    if (served) return {RouteMatch::Kind::Found, row.route, {}};
    return {RouteMatch::Kind::MethodNotAllowed, row.route, get_route ? "GET,HEAD" : "POST"};
  }
  return {};
}

Response method_not_allowed(std::string_view allow) {
  Response response{http::status::method_not_allowed, 11};
  response.set(http::field::allow, allow);
  return response;
}

void prepare_for(Response& response, const Request& request) {
  // Set before keep_alive, because Beast chooses the Connection header according to the version.
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  // Computes Content-Length from the full body, so it must run before the two adjustments below;
  // clearing a HEAD body first would announce a length of 0.
  response.prepare_payload();
  // A 204 (the preflight answer) must not carry a Content-Length at all.
  if (response.result() == http::status::no_content) response.erase(http::field::content_length);
  // HEAD keeps the Content-Length the GET body would have had.
  if (request.method() == http::verb::head) response.body().clear();
}

}  // namespace zelo::service
