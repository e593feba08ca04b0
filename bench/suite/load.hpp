// Load on a loopback HTTP server: wrk runs, request bursts and a probe loop
// that keeps the card busy. Everything targets 127.0.0.1 only and stops by
// itself (a duration or a count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace zelo::benchsuite {

inline constexpr std::uint16_t service_port = 48653;
inline constexpr std::string_view service_host = "127.0.0.1:48653";

// What one wrk run reports.
struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;  // socket errors plus non-2xx answers
};

// `wrk -t2 -c64 -d<seconds>s --latency` with these headers against
// http://127.0.0.1:<port><path>.
std::expected<WrkResult, std::string> run_wrk(std::uint16_t port, std::string_view path,
                                              const bench::HttpHeaders& headers, std::chrono::seconds duration);

// Parses wrk's report (exposed for checking the parser by hand).
std::expected<WrkResult, std::string> parse_wrk(const std::string& report);

// The headers a page of the web application sends with every request.
bench::HttpHeaders browser_headers(std::string_view origin);

// `count` GET requests spread over `connections` keep-alive connections;
// fails on the first answer other than 200.
std::expected<void, std::string> health_burst(std::uint16_t port, const bench::HttpHeaders& headers, int count,
                                              int connections);

// POST /v1/probe of one reader, back to back on `clients` keep-alive
// connections, until stopped: holds the card lock all the while.
class ProbeLoop {
 public:
  ProbeLoop(std::string reader_name, std::string origin, int clients);
  ~ProbeLoop();
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  // Stops and reports how many probes answered 200, or the first failure.
  std::expected<std::uint64_t, std::string> stop();

 private:
  void probe_until_stopped(const std::string& body, const bench::HttpHeaders& headers);
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::vector<std::thread> threads_;
};

// A masked scan as the web application makes it, on one keep-alive
// connection: POST /v1/challenge, a token signed for that challenge (not
// timed: the web application's server does that), POST /v1/scan.
class ScanClient {
 public:
  explicit ScanClient(std::string origin);
  // The time both requests took, or why the scan did not answer 200.
  std::expected<std::chrono::nanoseconds, std::string> scan();

 private:
  std::string origin_;
  bench::HttpHeaders headers_;
  bench::HttpClient client_;
};

}  // namespace zelo::benchsuite
