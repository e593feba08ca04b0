// A minimal HTTP/1.1 client over a raw loopback socket, for testing the
// service byte for byte (it adds no header of its own except Content-Length
// when a body is sent).
//
//   zelo::bench::HttpClient client;                  // 127.0.0.1:48653
//   auto response = client.request("GET", "/v1/health",
//                                  {{"Host", "127.0.0.1:48653"}, {"Origin", origin}});
//   ASSERT_TRUE(response) << response.error();
//   EXPECT_EQ(response->status, 200);
//   EXPECT_EQ(response->header("content-type"), "application/json");
//   auto again = client.request(...);                // same connection (keep-alive)
//
//   client.send_raw("GET / HTTP/1.0\r\n\r\n");      // malformed or odd requests
//   auto answer = client.read_response();
//
// Every call has a receive timeout (default 5 s) and fails with a message
// instead of hanging; connect() retries until the service listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelo::bench {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;     // de-chunked
  std::string raw;      // the response bytes exactly as received

  // The first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers carry this name (case-insensitive).
  std::size_t header_count(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port = 48653, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects (again), retrying until the deadline; request() connects lazily.
  std::expected<void, std::string> connect(std::chrono::milliseconds patience = std::chrono::seconds(5));
  void close();
  bool connected() const noexcept { return fd_ >= 0; }

  std::expected<HttpResponse, std::string> request(std::string_view method, std::string_view target,
                                                    const HttpHeaders& headers = {}, std::string_view body = {});

  std::expected<void, std::string> send_raw(std::string_view bytes);
  // Reads one response; `head_request` when it answers a HEAD (no body).
  std::expected<HttpResponse, std::string> read_response(bool head_request = false);
  // True when the server closed the connection (reads EOF within the timeout).
  bool peer_closed();

 private:
  std::expected<void, std::string> fill();
  std::uint16_t port_;
  std::string host_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;  // bytes received but not yet consumed
};

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace zelo::bench
