// The running service as a browser meets it: the real binary serving in this
// test process's private namespace, a private pcscd, virtual cards, and every
// response kept for the privacy check at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_test.hpp"
#include "http_client.hpp"
#include "pcscd.hpp"
#include "process.hpp"
#include "virtual_card.hpp"

namespace zelo::serve_test {

using bench::HttpClient;
using bench::HttpHeaders;
using bench::HttpResponse;
using namespace std::chrono_literals;

inline constexpr std::uint16_t service_port = 48653;
inline constexpr std::string_view reader_family = "Bench Reader";

std::string web_origin();
// What the web application sends with every request: Host, its origin and the
// protocol version, then `extra`.
HttpHeaders web_app_headers(HttpHeaders extra = {});
// The request as bytes, for sending without waiting for the answer.
std::string request_text(std::string_view method, std::string_view target, const HttpHeaders& headers,
                         std::string_view body = {});

std::string error_body(std::string_view code, std::string_view message);
std::string probe_body(std::string_view reader);
std::string compatibility_body(std::string_view reader);
// The ScanResponse of the default virtual card read in `reader`.
std::string scan_body(std::string_view reader);

// connect() to 127.0.0.1 (or ::1) at the service port once: 0 when it was
// accepted, otherwise the errno.
int connect_error(int family);
// Polls until connection attempts are refused.
bool becomes_refusing(std::chrono::milliseconds patience = 3s);

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds patience = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The order in which commands reached several virtual cards: each card's
// script records its number here.
class CommandOrder {
 public:
  void record_on(bench::CardScript& script, int card);
  std::vector<int> cards() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> cards_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Every response seen by the test must be free of the cards' identity values.
  void TearDown() override;

  // pcscd with two reader slots "<name> 00 00" and "<name> 00 01", or none.
  bench::Pcscd& start_pcscd(std::optional<std::string> name = std::string(reader_family));
  // A card in a slot, present for PC/SC when this returns.
  bench::VirtualCard& insert_card(int slot, bench::CardScript script = {});
  std::string reader(int slot) const { return pcscd_->reader_name(slot); }

  // Starts `serve` and waits until it accepts connections.
  bench::Process& start_service(const std::string& binary = ZELO_BINARY);
  bench::Process& service() { return *service_; }

  // One request as the web application sends it, on `client`'s connection
  // (or a new one); a failed exchange fails the test.
  HttpResponse call(HttpClient& client, std::string_view method, std::string_view target,
                    HttpHeaders extra = {}, std::string_view body = {});
  HttpResponse call(std::string_view method, std::string_view target, HttpHeaders extra = {},
                    std::string_view body = {});
  // The answer to a request sent with send_raw.
  HttpResponse read_answer(HttpClient& client);
  void record(const HttpResponse& response);

  // A fresh challenge and a valid token for it, as the web application's
  // server would sign it.
  std::string authorized_token();
  HttpResponse scan(HttpClient& client, const std::string& token);

 private:
  std::unique_ptr<bench::Pcscd> pcscd_;
  std::vector<std::unique_ptr<bench::VirtualCard>> cards_;
  std::unique_ptr<bench::Process> service_;
  std::mutex seen_mutex_;
  std::vector<std::string> seen_;
};

// A client for answers that take a while (slow cards).
inline std::unique_ptr<HttpClient> patient_client() {
  return std::make_unique<HttpClient>(service_port, "127.0.0.1", std::chrono::milliseconds(20s));
}

}  // namespace zelo::serve_test
