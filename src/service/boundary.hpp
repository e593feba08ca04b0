// The browser boundary every request passes before routing, the route table,
// the error envelope and the two response header sets. Plain functions of the
// request and response: no lock, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "service/handlers.hpp"

namespace zelo::service {

inline constexpr std::string_view loopback_host = "127.0.0.1:48653";
inline constexpr std::string_view loopback_origin = "http://127.0.0.1:48653";
inline constexpr std::string_view setup_header = "x-zelo-card-bridge-setup";
inline constexpr std::string_view version_header = "x-zelo-card-bridge-version";
inline constexpr std::string_view private_network_request_header = "access-control-request-private-network";
inline constexpr std::string_view private_network_allow_header = "access-control-allow-private-network";

// The first occurrence of a header, matched case-insensitively; nothing when
// it is absent or its value holds a byte other than visible ASCII or tab.
std::optional<std::string_view> header_value(const Request& request, boost::beast::http::field name) noexcept;
std::optional<std::string_view> header_value(const Request& request, std::string_view name) noexcept;

// The target without its query string; an empty path is "/".
std::string_view request_path(std::string_view target) noexcept;

// The bridge's own copy of the web-application origin the header names
// exactly, or nothing (absent, another origin, the loopback origin...).
std::optional<std::string_view> allowed_web_origin(std::optional<std::string_view> origin) noexcept;

// The error envelope {"ok":false,"error":{"code","message"}} with
// content-type application/json and no other header.
Response json_error(boost::beast::http::status status, std::string_view code, std::string_view message);
Response not_found();

// The answer to an OPTIONS request from an admitted origin, header set included.
Response preflight_response(const Request& request, std::string_view allowed_origin);

// Replace semantics: an existing header of the same name gives way.
void with_browser_headers(Response& response, std::string_view allowed_origin);
void with_setup_document_headers(Response& response);

// Forward the request to the route table and stamp what comes back with the
// browser header set for `origin`, or, with no origin (a browser tab opening
// the setup page), with the setup-document set.
struct Forward {
  std::optional<std::string_view> origin;
};
// Either a complete refusal (or preflight answer) or the go-ahead.
using BoundaryDecision = std::variant<Response, Forward>;
BoundaryDecision browser_boundary(const Request& request);

// The route table. A GET route also answers HEAD; a listed path with a
// method it does not serve gets a bare 405 naming the served methods.
enum class Route : std::uint8_t { SetupPage, Health, Readers, Probe, Challenge, Scan };
struct RouteMatch {
  enum class Kind : std::uint8_t { Found, MethodNotAllowed, NotFound };
  Kind kind = Kind::NotFound;
  Route route = Route::Health;  // when Found
  std::string_view allow;       // when MethodNotAllowed: "GET,HEAD" or "POST"
};
RouteMatch match_route(boost::beast::http::verb method, std::string_view path) noexcept;
Response method_not_allowed(std::string_view allow);

// Makes a response ready for writing as is: version and keep-alive of the
// request, Content-Length of the body; for HEAD the length stays and the
// body goes.
void prepare_for(Response& response, const Request& request);

}  // namespace zelo::service
