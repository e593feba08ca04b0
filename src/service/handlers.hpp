// The request handler the socket layer calls: browser boundary, route table,
// handlers and the state they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "capability.hpp"
#include "service/backend.hpp"

namespace zelo::service {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Whether the socket layer could read the request body in full (within the
// 2 MiB limit). Only POST /v1/probe looks at it.
enum class BodyState : std::uint8_t { Complete, TooLarge, Unreadable };

inline constexpr std::size_t max_request_body = 2 * 1024 * 1024;

// What the service takes from the world, injectable for tests. `router` puts
// the defaults in for an empty clock or random source; `blocking` is required.
struct ServiceHooks {
  std::function<std::int64_t()> clock;                        // unix_seconds_now by default
  std::function<bool(std::span<std::uint8_t>)> random_bytes;  // getentropy by default; false on failure
  boost::asio::any_io_executor blocking;                      // where card work runs
};

class Router {
 public:
  // Boundary, then the route table. Cancelling the awaiting coroutine (the
  // peer went away) abandons the request: it leaves a lock queue or releases
  // card_lock at once; card work already started finishes with its result
  // discarded.
  boost::asio::awaitable<Response> handle(Request request, BodyState body);

  // The complete bytes handle() would answer, for requests whose answer is
  // fixed and kept serialised (GET and HEAD /v1/health the boundary admits),
  // or nothing. `keep_alive` is whether the connection stays open after it.
  std::optional<std::string_view> ready_answer(const Request& request, bool keep_alive) const;

  struct State;
  explicit Router(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

Router router(std::shared_ptr<BridgeBackend> backend, CapabilityVerifier verifier, ServiceHooks hooks);

// Pieces of the handlers that need no state, callable on their own.

// The card-error mapping: status, public code and public message, never the
// detail of the error.
Response card_error_response(const BridgeError& error);
// Card work that threw, was dropped unrun or was abandoned.
Response work_failed_response();

Response health();
Response setup_page();

// A response's status line, fields and blank line, byte for byte as beast's
// serializer writes them.
void append_head(std::string& out, const Response& response);

// "application/json" or application/<name>+json, parameters allowed, case-insensitive.
bool is_json_media_type(std::string_view content_type) noexcept;
// The reader name of a POST /v1/probe body, or nothing when the request breaks
// any of its rules (media type, complete body, one object naming a non-empty
// "reader_name" string exactly once).
std::optional<std::string> read_probe_request(const Request& request, BodyState body);
// The token of an "Authorization: Bearer <token>" value, untrimmed.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept;

}  // namespace zelo::service
