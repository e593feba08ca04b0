// The request handler the socket layer calls: browser boundary, route table,
// handlers and the state they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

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

// What the service takes from the world, injectable for tests.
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

  struct State;
  explicit Router(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

Router router(std::shared_ptr<BridgeBackend> backend, CapabilityVerifier verifier, ServiceHooks hooks);

}  // namespace zelo::service
