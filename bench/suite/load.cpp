#include "load.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>

#include "process.hpp"
#include "token_signer.hpp"

namespace zelo::benchsuite {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the number at the front and ignores what follows it, so "4.01ms" gives 4.01. The spaces
// are stripped first because std::from_chars does not skip them.
std::optional<double> number_at(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// "4.01ms", "812.00us", "1.20s" in milliseconds.
std::optional<double> duration_ms(std::string_view text) {
  const auto value = number_at(text);
  if (!value) return std::nullopt;
  // The two-letter units must be tested before the bare "s", which they also end with: "812.00us"
  // becomes 0.812 here, but would be taken for 812 seconds further down.
  if (text.ends_with("us")) return *value / 1000;
  if (text.ends_with("ms")) return *value;
  if (text.ends_with("m")) return *value * 60'000;  // wrk writes minutes as "1.00m"
  if (text.ends_with("s")) return *value * 1000;
  return std::nullopt;
}

// The sum of the numbers after each ' ' in "connect 0, read 0, write 0, timeout 0".
std::uint64_t sum_of_counts(std::string_view text) {
  std::uint64_t sum = 0;
  for (std::size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', at + 1)) {
    // A space also precedes each word; number_at finds no number there and the position is
    // skipped. "connect 0, read 3, write 0, timeout 2" adds up to 5.
    if (auto n = number_at(text.substr(at + 1))) sum += static_cast<std::uint64_t>(*n);
  }
  return sum;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Finds the prefix anywhere in the line. The result is empty both when it is absent and when
// nothing follows it, so callers need only test for empty.
std::string_view after(std::string_view line, std::string_view prefix) {
  const auto at = line.find(prefix);
  return at == std::string_view::npos ? std::string_view{} : line.substr(at + prefix.size());
}

// Folds a transport error and any status but 200 into one message led by the request's name, such
// as "GET /v1/health answered 503: " and the body; a 200 passes through unchanged.
std::expected<bench::HttpResponse, std::string> expect_ok(std::expected<bench::HttpResponse, std::string> response,
                                                          std::string_view what) {
  if (!response) return std::unexpected(std::string(what) + ": " + response.error());
  if (response->status != 200) {
    return std::unexpected(std::string(what) + " answered " + std::to_string(response->status) + ": " +
                           response->body);
  }
  return response;
}

}  // namespace

std::expected<WrkResult, std::string> parse_wrk(const std::string& report) {
  WrkResult result;
  bool have_rate = false, have_p99 = false;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view text = line;
    if (auto rest = after(text, "Requests/sec:"); !rest.empty()) {
      if (auto rate = number_at(rest)) result.requests_per_second = *rate, have_rate = true;
    } else if (trimmed(text).starts_with("99%")) {
      if (auto ms = duration_ms(trimmed(trimmed(text).substr(3)))) result.p99_ms = *ms, have_p99 = true;
    } else if (auto count = after(text, " requests in "); !count.empty()) {
      // The count stands before the matched words, so it is read from the start of the line, not
      // from the text after the match.
      if (auto n = number_at(text)) result.requests = static_cast<std::uint64_t>(*n);
    } else if (auto errors = after(text, "Socket errors:"); !errors.empty()) {
      result.errors += sum_of_counts(errors);
    } else if (auto non_2xx = after(text, "Non-2xx or 3xx responses:"); !non_2xx.empty()) {
      if (auto n = number_at(non_2xx)) result.errors += static_cast<std::uint64_t>(*n);
    }
  }
  // Only the rate and the p99 are required. wrk prints its error lines only when there were
  // errors, so their absence rightly leaves the count at 0.
  if (!have_rate || !have_p99) return std::unexpected("wrk printed no rate or p99:\n" + report);
  return result;
}

std::expected<WrkResult, std::string> run_wrk(std::uint16_t port, std::string_view path,
                                              const bench::HttpHeaders& headers, std::chrono::seconds duration) {
  std::vector<std::string> argv{"wrk", "-t2", "-c64", "-d" + std::to_string(duration.count()) + "s", "--latency"};
  for (const auto& [name, value] : headers) {
    argv.push_back("-H");
    argv.push_back(name + ": " + value);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
  bench::Process wrk{argv};
  // The margin beyond the run's duration leaves wrk time to start, finish and print its report.
  const auto done = wrk.wait(duration + std::chrono::seconds(15));
  if (done.exit_status != 0) return std::unexpected("wrk " + bench::describe(done) + ": " + done.err);
  return parse_wrk(done.out);
}

bench::HttpHeaders browser_headers(std::string_view origin) {
  return {{"Host", std::string(service_host)},
          {"Origin", std::string(origin)},
          {"x-zelo-card-bridge-version", "1"}};
}

std::expected<void, std::string> health_burst(std::uint16_t port, const bench::HttpHeaders& headers, int count,
                                              int connections) {
  std::mutex mutex;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // The first count % connections threads take one request more: 10 over 4 gives 3, 3, 2, 2.
    const int share = count / connections + (c < count % connections ? 1 : 0);
    // The share is captured by value because it ends with the loop pass; the rest is by reference
    // and outlives the threads, which are joined before the return.
    threads.emplace_back([&, share] {
      bench::HttpClient client{port};
      for (int i = 0; i < share; ++i) {
        auto answer = expect_ok(client.request("GET", "/v1/health", headers), "GET /v1/health");
        if (!answer) {
          std::lock_guard lock(mutex);
          if (first_failure.empty()) first_failure = answer.error();
          // A failure ends this thread's share only; the other connections carry on with theirs.
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (!first_failure.empty()) return std::unexpected(first_failure);
  return {};
}

ProbeLoop::ProbeLoop(std::string reader_name, std::string origin, int clients) {
  // Reader names on the bench are plain ASCII: no JSON escaping needed.
  const std::string body = "{\"reader_name\":\"" + reader_name + "\"}";
  auto headers = browser_headers(origin);
  headers.emplace_back("Content-Type", "application/json");
  for (int c = 0; c < clients; ++c) {
    // The body and headers are copied into each thread because these locals are gone once the
    // constructor returns.
    threads_.emplace_back([this, body, headers] { probe_until_stopped(body, headers); });
  }
}

void ProbeLoop::probe_until_stopped(const std::string& body, const bench::HttpHeaders& headers) {
  bench::HttpClient client{service_port};
  // The flag is looked at between requests only, so stopping waits for the probe in flight.
  while (!stopping_) {
    auto answer = client.request("POST", "/v1/probe", headers, body);
    if (answer && answer->status == 200) {
      ++answered_;
    } else {
      ++failed_;
      client.close();
    }
  }
}

ProbeLoop::~ProbeLoop() { (void)stop(); }

// Clearing the joined threads makes a second call harmless, which the destructor relies on after
// an explicit stop. A single failed probe turns the whole result into an error, however many
// succeeded.
std::expected<std::uint64_t, std::string> ProbeLoop::stop() {
  stopping_ = true;
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  if (failed_ > 0) return std::unexpected(std::to_string(failed_.load()) + " probes failed");
  return answered_.load();
}

ScanClient::ScanClient(std::string origin)
    : origin_(std::move(origin)), headers_(browser_headers(origin_)), client_(service_port) {}

std::expected<std::chrono::nanoseconds, std::string> ScanClient::scan() {
  const auto issue_start = Clock::now();
  auto issued = expect_ok(client_.request("POST", "/v1/challenge", headers_), "POST /v1/challenge");
  // Taken before the answer is parsed and the token signed, so neither counts towards the scan's
  // time.
  const auto issue_time = Clock::now() - issue_start;
  if (!issued) return std::unexpected(issued.error());

  boost::system::error_code error;
  const auto body = boost::json::parse(issued->body, error);
  if (error || !body.is_object() || !body.as_object().contains("challenge"))
    return std::unexpected("challenge body: " + issued->body);
  const std::string challenge(body.as_object().at("challenge").as_string());
  auto headers = headers_;
  headers.emplace_back("Authorization",
                       "Bearer " + test::sign_valid_token(origin_, challenge, static_cast<std::int64_t>(std::time(nullptr))));

  const auto scan_start = Clock::now();
  auto scanned = expect_ok(client_.request("POST", "/v1/scan", headers), "POST /v1/scan");
  const auto scan_time = Clock::now() - scan_start;
  if (!scanned) return std::unexpected(scanned.error());
  // The status alone does not prove a scan: the body must also open with the success fields, in
  // this exact order and spacing.
  if (!scanned->body.starts_with("{\"ok\":true,\"scan\":")) return std::unexpected("scan body: " + scanned->body);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(issue_time + scan_time);
}

}  // namespace zelo::benchsuite
