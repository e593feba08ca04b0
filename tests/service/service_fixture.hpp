// In-process harness for the router: a scripted card backend, a set clock, a
// scriptable random source, and requests driven through Router::handle on a
// single-threaded io_context with a real pool for the card work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "dev_signing_key.hpp"
#include "service/challenges.hpp"
#include "service/handlers.hpp"

namespace zelo::service::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

inline constexpr std::string_view host = "127.0.0.1:48653";
inline constexpr std::string_view production = build::production_web_origin;
inline constexpr std::string_view demo = build::demo_web_origin;
inline constexpr std::string_view loopback = "http://127.0.0.1:48653";

using Headers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Headers are inserted, not set, so tests can send duplicates.
inline Request make_request(http::verb method, std::string_view target, Headers headers, std::string body = {}) {
  Request request{method, target, 11};
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  return request;
}

// What an admitted web-application page sends.
inline Request web_request(http::verb method, std::string_view target, std::string_view origin = production,
                           std::string body = {}) {
  return make_request(method, target, {{"Host", host}, {"Origin", origin}, {"X-Zelo-Card-Bridge-Version", "1"}},
                      std::move(body));
}

// What the setup page's script sends (no Origin, as on a same-origin GET).
inline Request setup_request(http::verb method, std::string_view target, std::string body = {}) {
  return make_request(method, target,
                      {{"Host", host}, {"X-Zelo-Card-Bridge-Version", "1"}, {"X-Zelo-Card-Bridge-Setup", "1"}},
                      std::move(body));
}

// Field names in the order they will be written, lower-cased.
inline std::vector<std::string> field_names(const Response& response) {
  std::vector<std::string> names;
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    names.push_back(std::move(name));
  }
  return names;
}

inline std::optional<std::string> header(const Response& response, std::string_view name) {
  const auto it = response.find(name);
  if (it == response.end()) return std::nullopt;
  return std::string(it->value());
}

// Blocks a backend call on the pool until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  bool someone_waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Answers as scripted and records each call. `on_call` runs first, on the
// pool thread, with the operation's name ("observations", "probe:<name>",
// "masked_scan"): tests block, throw or record there.
class ScriptedBackend final : public BridgeBackend {
 public:
  Result<std::vector<ReaderObservation>> observations_result = std::vector<ReaderObservation>{};
  Result<ReaderCompatibility> probe_result = ReaderCompatibility{"Reader A"};
  Result<MaskedScanSummary> scan_result = std::unexpected(BridgeError::reader_not_found());
  std::function<void(const std::string&)> on_call;

  Result<std::vector<ReaderObservation>> observations() override {
    called("observations");
    return observations_result;
  }
  Result<ReaderCompatibility> probe(std::string reader_name) override {
    called("probe:" + reader_name);
    return probe_result;
  }
  Result<MaskedScanSummary> masked_scan() override {
    called("masked_scan");
    return scan_result;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t finished() const { return finished_.load(); }

 private:
  void called(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    }
    if (on_call) on_call(name);
    ++finished_;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<std::size_t> finished_{0};
};

// A request in flight: its response once done, and the signal the socket
// layer would use to abandon it.
struct Pending {
  asio::cancellation_signal cancel;
  std::optional<Response> response;
  std::exception_ptr failure;
  std::atomic<bool> done{false};  // set last, so it publishes the two above
  void abandon() { cancel.emit(asio::cancellation_type::terminal); }
};

class RouterHarness {
 public:
  static constexpr std::int64_t start_time = 1'750'000'000;

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::int64_t now = start_time;
  // Empty: the operating system's source.
  std::function<bool(std::span<std::uint8_t>)> random;

  asio::io_context io;
  std::unique_ptr<asio::thread_pool> pool = std::make_unique<asio::thread_pool>(2);

  RouterHarness() : RouterHarness(default_verifier()) {}
  explicit RouterHarness(CapabilityVerifier verifier)
      : router_(router(backend, std::move(verifier),
                       ServiceHooks{[this] { return now; },
                                    [this](std::span<std::uint8_t> out) {
                                      return random ? random(out) : os_random_bytes(out);
                                    },
                                    pool->get_executor()})) {}
  // Card work still blocked at this point would hang the join: open gates first.
  ~RouterHarness() {
    if (pool) pool->join();
  }

  // On `executor` when given (a strand, as the socket layer uses), else on io.
  std::shared_ptr<Pending> start(Request request, BodyState body = BodyState::Complete,
                                 asio::any_io_executor executor = {}) {
    auto pending = std::make_shared<Pending>();
    if (!executor) executor = io.get_executor();
    asio::co_spawn(executor, router_.handle(std::move(request), body),
                   asio::bind_cancellation_slot(pending->cancel.slot(),
                                                [pending](std::exception_ptr failure, Response response) {
                                                  pending->failure = failure;
                                                  if (!failure) pending->response = std::move(response);
                                                  pending->done = true;
                                                }));
    return pending;
  }

  // Runs the io_context until `done` holds; fails the test after five seconds.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for the router";
        return false;
      }
      io.run_one_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  Response finish(const std::shared_ptr<Pending>& pending) {
    if (!pump_until([&] { return pending->done.load(); })) return Response{};
    if (pending->failure) std::rethrow_exception(pending->failure);
    return std::move(*pending->response);
  }

  Response call(Request request, BodyState body = BodyState::Complete) {
    return finish(start(std::move(request), body));
  }

  const Router& the_router() const noexcept { return router_; }

  static CapabilityVerifier default_verifier() {
    return *CapabilityVerifier::from_public_key_b64(zelo::test::dev_public_key_b64);
  }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_ = asio::make_work_guard(io);
  Router router_;
};

}  // namespace zelo::service::testing
