#include "service/lifecycle.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "capability.hpp"
#include "service/backend.hpp"
#include "service/boundary.hpp"
#include "service/challenges.hpp"
#include "service/handlers.hpp"

namespace zelo::service {

namespace {
void join_all(std::vector<std::thread>& threads) noexcept {
  for (auto& thread : threads) thread.join();
  threads.clear();
}
}  // namespace

Runtime::Runtime() : work_guard_(boost::asio::make_work_guard(workers_)) {
  try {
    worker_threads_.reserve(2);
    for (int i = 0; i < 2; ++i) worker_threads_.emplace_back([this] { workers_.run(); });
  } catch (...) {
    // The threads already running must end before their vector goes.
    stop_workers();
    throw;
  }
}

Runtime::~Runtime() {
  stop_workers();
  blocking_.wait();  // queued card work finishes, then the pool's threads return
  join_all(blocking_threads_);
}

void Runtime::start_blocking_threads() {
  if (!blocking_threads_.empty()) return;
  try {
    blocking_threads_.reserve(4);
    for (int i = 0; i < 4; ++i) blocking_threads_.emplace_back([this] { blocking_.attach(); });
  } catch (...) {
    stop_blocking();
    throw;
  }
}

void Runtime::stop_workers() noexcept {
  work_guard_.reset();
  workers_.stop();
  join_all(worker_threads_);
}

void Runtime::stop_blocking() noexcept {
  blocking_.stop();
  join_all(blocking_threads_);
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

constexpr std::uint16_t service_port = 48653;
constexpr int listen_backlog = 128;
constexpr std::uint64_t body_limit = 2 * 1024 * 1024;
constexpr auto accept_failure_pause = std::chrono::seconds(1);

// Keeps the main thread's run() going while any connection task lives, so
// `run` returns exactly when the drain is complete.
using MainWork = asio::executor_work_guard<asio::io_context::executor_type>;

// ---------------------------------------------------------------------------
// The stop notice: announced once by the signal watcher, observed by the
// listener and by every open connection.

class StopListener {
 public:
  virtual ~StopListener() = default;
  // Called on the broadcast's strand; implementations hop to their own executor.
  virtual void on_stop() = 0;
};

class StopBroadcast : public std::enable_shared_from_this<StopBroadcast> {
 public:
  explicit StopBroadcast(asio::io_context& workers) : strand_(asio::make_strand(workers)) {}

  // A listener that subscribes after the announcement is told at once.
  void subscribe(std::weak_ptr<StopListener> listener) {
    asio::post(strand_, [self = shared_from_this(), listener = std::move(listener)]() mutable {
      self->add(std::move(listener));
    });
  }

  void announce() {
    asio::post(strand_, [self = shared_from_this()] { self->notify_all(); });
  }

 private:
  void add(std::weak_ptr<StopListener> listener) {
    if (announced_) {
      if (auto alive = listener.lock()) alive->on_stop();
      return;
    }
    std::erase_if(listeners_, [](const auto& entry) { return entry.expired(); });
    listeners_.push_back(std::move(listener));
  }

  void notify_all() {
    if (announced_) return;
    announced_ = true;
    for (auto& listener : std::exchange(listeners_, {}))
      if (auto alive = listener.lock()) alive->on_stop();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  bool announced_ = false;
  std::vector<std::weak_ptr<StopListener>> listeners_;
};

// ---------------------------------------------------------------------------
// Signals.

void report_fatal(std::string_view what, const error_code& error) {
  std::string line = "fatal: ";
  line.append(what).append(": ").append(error.message()).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Installs the SIGTERM and SIGINT handlers. Returns false when the stop must
// begin at once because waiting for a signal cannot be set up.
bool install_stop_signals(asio::signal_set& signals) {
  error_code error;
  signals.add(SIGTERM, error);
  if (error) {
    report_fatal("could not install SIGTERM handler", error);
    return false;
  }
  signals.add(SIGINT, error);
  return !error;
}

// Completes at the first SIGINT or SIGTERM.
asio::awaitable<void> shutdown_signal(asio::signal_set& signals) { co_await signals.async_wait(no_throw); }

// Announces the stop at the first signal, then keeps the handlers installed
// and swallows every later signal until the process exits (the frame, and the
// set with it, lives until the worker context is destroyed).
asio::awaitable<void> watch_signals(std::unique_ptr<asio::signal_set> signals, bool armed,
                                    std::shared_ptr<StopBroadcast> stop) {
  if (armed) co_await shutdown_signal(*signals);
  stop->announce();
  stop.reset();
  for (;;) {
    auto [error, signal] = co_await signals->async_wait(no_throw);
    if (error == asio::error::operation_aborted) co_return;
  }
}

// ---------------------------------------------------------------------------
// One connection: HTTP/1.1 requests through the router until the peer closes,
// a request cannot be continued, or the stop notice arrives.

bool is_transport_failure(const error_code& error) {
  return error.category() != http::make_error_code(http::error::end_of_stream).category() ||
         error == http::error::end_of_stream || error == http::error::partial_message;
}

bool expects_continue(const Request& request) {
  return request.version() >= 11 && boost::beast::iequals(request[http::field::expect], "100-continue");
}

// Requests whose answer never waits for a lock or for card work.
bool answered_at_once(const Request& request) {
  const RouteMatch match = match_route(request.method(), request_path(request.target()));
  return match.kind != RouteMatch::Kind::Found || match.route == Route::Health || match.route == Route::SetupPage;
}

class Connection final : public StopListener, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Router router, MainWork work) noexcept
      : socket_(std::move(socket)), router_(std::move(router)), work_(std::move(work)) {}

  void on_stop() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->stop(); });
  }

  asio::awaitable<void> serve() {
    while (!stopping_) {
      http::request_parser<http::string_body> parser;
      // The body limit is applied once the header is in, so that a declared
      // oversized body still yields a request the router can answer.
      parser.body_limit(boost::none);
      idle_ = true;
      auto [error, ignored] = co_await http::async_read_header(socket_, buffer_, parser, no_throw);
      idle_ = false;
      if (error) {
        if (!is_transport_failure(error)) co_await refuse_malformed();
        break;
      }
      auto body = co_await read_body(parser);
      if (!body) break;
      const bool reusable = *body == BodyState::Complete && parser.keep_alive();
      // A fixed answer goes out as the bytes kept for it.
      if (auto ready = router_.ready_answer(parser.get(), reusable && !stopping_)) {
        const bool keep_alive = reusable && !stopping_;
        auto [write_error, written] = co_await asio::async_write(socket_, asio::buffer(*ready), no_throw);
        if (write_error || !keep_alive) break;
        continue;
      }
      Request request = parser.release();
      if (*body != BodyState::Complete) request.body().clear();
      auto response = co_await answer(std::move(request), *body);
      if (!response) break;
      const bool keep_alive = reusable && !stopping_;
      if (!keep_alive) response->keep_alive(false);
      const auto write_error = co_await write(*response);
      if (write_error || !keep_alive) break;
    }
    co_await close();
  }

 private:
  // An idle connection closes at once; a request in flight finishes first.
  // Shutting down the receiving side ends the read wherever it is: a
  // cancellation would miss a read that is between two of its steps.
  void stop() {
    stopping_ = true;
    if (idle_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_receive, ignored);
      socket_.cancel(ignored);
    }
  }

  // The response as beast's serializer would send it, in one gathered write
  // from a head buffer the connection keeps: the serializer's buffer
  // sequences cost more than the bytes they describe.
  asio::awaitable<error_code> write(const Response& response) {
    if (response.chunked()) {
      auto [error, written] = co_await http::async_write(socket_, response, no_throw);
      co_return error;
    }
    head_.clear();
    append_head(head_, response);
    const std::array<asio::const_buffer, 2> message{asio::buffer(head_), asio::buffer(response.body())};
    auto [error, written] = co_await asio::async_write(socket_, message, no_throw);
    co_return error;
  }

  // Nothing when the peer went away before the body was in.
  asio::awaitable<std::optional<BodyState>> read_body(http::request_parser<http::string_body>& parser) {
    if (parser.is_done()) co_return BodyState::Complete;
    if (auto length = parser.content_length(); length && *length > body_limit) co_return BodyState::TooLarge;
    parser.body_limit(body_limit);
    if (expects_continue(parser.get())) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      auto [error, written] = co_await http::async_write(socket_, go_on, no_throw);
      if (error) co_return std::nullopt;
    }
    auto [error, read] = co_await http::async_read(socket_, buffer_, parser, no_throw);
    if (!error) co_return BodyState::Complete;
    if (error == http::error::body_limit) co_return BodyState::TooLarge;
    if (is_transport_failure(error)) co_return std::nullopt;
    co_return BodyState::Unreadable;
  }

  // The router's answer, or nothing when the peer closed meanwhile (the
  // handler is then cancelled, which releases its locks).
  asio::awaitable<std::optional<Response>> answer(Request request, BodyState body) {
    // Routes the router answers without waiting need no watch on the peer:
    // racing one costs more than the answer itself.
    if (answered_at_once(request)) co_return co_await router_.handle(std::move(request), body);
    auto outcome = co_await (router_.handle(std::move(request), body) || peer_closed());
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  }

  // Completes when the peer closes its end while a request is handled. A
  // pipelined request is left in the socket for the next read, and watching
  // then stops until the handler is done.
  asio::awaitable<void> peer_closed() {
    for (;;) {
      auto [error] = co_await socket_.async_wait(tcp::socket::wait_read, no_throw);
      if (error) co_return;
      char next = 0;
      const auto peeked = ::recv(socket_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked == 0) co_return;
      if (peeked > 0) break;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    }
    asio::steady_timer until_cancelled(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await until_cancelled.async_wait(no_throw);
  }

  asio::awaitable<void> refuse_malformed() {
    Response refusal{http::status::bad_request, 11};
    refusal.keep_alive(false);
    refusal.content_length(0);
    co_await http::async_write(socket_, refusal, no_throw);
  }

  // Sends our FIN, then reads until the peer's, so that request bytes we never
  // read do not turn the close into a reset that would destroy the answer
  // before the peer has read it. The stop notice cuts this short.
  asio::awaitable<void> close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    idle_ = true;
    std::array<char, 4096> discard{};
    while (!stopping_) {
      auto [error, read] = co_await socket_.async_read_some(asio::buffer(discard), no_throw);
      if (error) break;
    }
    socket_.close(ignored);
  }

  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string head_;
  Router router_;
  MainWork work_;
  bool idle_ = false;
  bool stopping_ = false;
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection) { co_await connection->serve(); }

// ---------------------------------------------------------------------------
// The listening socket and the accept loop, on the main thread.

// The event loops connections are spread over, one per worker thread.
struct Lane {
  asio::io_context* context;
  // Whether more than one thread may run the loop: its connections then need
  // a strand to keep each connection's handlers one at a time.
  bool shared;

  asio::any_io_executor connection_executor() const {
    if (shared) return asio::make_strand(*context);
    return context->get_executor();
  }
};
using Lanes = std::array<Lane, 2>;

// The second worker thread's own event loop while the service serves. With
// one loop shared by both threads, they contend for its lock and hand
// completions to each other; with a loop each they work side by side. The
// loop runs inside a task of the worker context, which shares it so that it
// outlives its run(), and gives the thread back once serving is over and its
// last connection has gone.
class SecondLane {
 public:
  explicit SecondLane(asio::io_context& workers)
      : context_(std::make_shared<asio::io_context>(1)), guard_(asio::make_work_guard(*context_)) {
    asio::post(workers, [context = context_] { context->run(); });
  }

  asio::io_context& context() noexcept { return *context_; }

 private:
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

class Listener final : public StopListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor) noexcept
      : acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

  void on_stop() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // New connections are refused from the moment the socket is closed.
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

  asio::awaitable<void> accept_connections(asio::io_context& main, Lanes lanes, Router router,
                                           std::shared_ptr<StopBroadcast> stop) {
    std::size_t next = 0;
    while (acceptor_.is_open()) {
      const Lane& lane = lanes[next++ % lanes.size()];
      auto [error, socket] = co_await acceptor_.async_accept(lane.connection_executor(), no_throw);
      if (!error) {
        start_connection(std::move(socket), main, router, *stop);
        continue;
      }
      if (!acceptor_.is_open() || is_transient(error)) continue;
      // Out of descriptors and the like: wait for the situation to ease.
      pause_.expires_after(accept_failure_pause);
      co_await pause_.async_wait(no_throw);
    }
  }

 private:
  static bool is_transient(const error_code& error) {
    return error == asio::error::connection_refused || error == asio::error::connection_aborted ||
           error == asio::error::connection_reset;
  }

  static void start_connection(tcp::socket socket, asio::io_context& main, const Router& router,
                               StopBroadcast& stop) {
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket), router, asio::make_work_guard(main));
    stop.subscribe(connection);
    // A connection ends quietly whatever happens inside it.
    asio::co_spawn(executor, serve_connection(std::move(connection)), [](std::exception_ptr) {});
  }

  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
};

std::expected<tcp::acceptor, RunError> bind_loopback(asio::io_context& main) {
  const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), service_port};
  tcp::acceptor acceptor{main};
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(listen_backlog, error);
  if (error) return std::unexpected(RunError::io(error));
  return acceptor;
}

}  // namespace

std::expected<void, RunError> run(Runtime& runtime) {
  auto& main = runtime.main_context();
  auto acceptor = bind_loopback(main);
  if (!acceptor) return std::unexpected(acceptor.error());

  auto verifier = CapabilityVerifier::embedded();
  if (!verifier) return std::unexpected(RunError::capability_key());  // the acceptor closes as it goes

  auto backend = std::make_shared<PcscBackend>();
  Router handler = router(std::move(backend), std::move(*verifier),
                          ServiceHooks{unix_seconds_now, os_random_bytes, runtime.blocking_pool().get_executor()});

  auto stop = std::make_shared<StopBroadcast>(runtime.workers());
  auto listener = std::make_shared<Listener>(std::move(*acceptor));
  stop->subscribe(listener);

  // Installed before the first connection is served, so a signal sent once
  // the service has answered always starts the drain.
  auto signals = std::make_unique<asio::signal_set>(asio::make_strand(runtime.workers()));
  const bool armed = install_stop_signals(*signals);
  auto signal_executor = signals->get_executor();
  asio::co_spawn(signal_executor, watch_signals(std::move(signals), armed, stop), asio::detached);

  // Serving itself failing still drains the open connections before `run`
  // reports it.
  std::exception_ptr failure;
  SecondLane second_lane{runtime.workers()};
  // The worker context keeps both threads until one takes up the second
  // lane, and gets both back once it ends; the second lane has that thread only.
  const Lanes lanes{Lane{&runtime.workers(), true}, Lane{&second_lane.context(), false}};
  asio::co_spawn(main, listener->accept_connections(main, lanes, std::move(handler), stop),
                 [&failure, stop](std::exception_ptr error) {
                   failure = error;
                   if (error) stop->announce();
                 });
  main.restart();
  main.run();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
      return std::unexpected(RunError::io(error.code()));
    }
  }
  return {};
}

}  // namespace zelo::service
