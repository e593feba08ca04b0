// zelo-bench [--rounds N] [--seconds S] [--scans K] [--only GROUPS] [--bridge PATH]
//
//   --only health,busy,scan,endpoint,verify,memory   a subset of the figures
//   --bridge PATH                                    another build of the bridge
//
// Measures the bridge side by side with its references on this machine and
// prints one table. Every figure is taken in alternating rounds against its
// reference in the same run (the order flips each round, so drift in the
// machine's load hits both alike) and the median of the rounds is quoted.
// Runs in its own mount and network namespace (root): its own pcscd with a
// virtual card, its own 127.0.0.1:48653 and an nginx on 127.0.0.1:48654.
// Progress goes to standard error, the table to standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "load.hpp"
#include "nginx.hpp"
#include "pcscd.hpp"
#include "private_namespace.hpp"
#include "process.hpp"
#include "table.hpp"
#include "virtual_card.hpp"

extern char** environ;

namespace zelo::benchsuite {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint16_t nginx_port = 48654;
const std::string origin{build::production_web_origin};

struct Programs {
  std::string bridge = ZELO_BINARY;
  std::string minimal_scan = ZELO_MINIMAL_SCAN;
  std::string verify_bench = ZELO_VERIFY_BENCH;
};

struct Options {
  int rounds = 5;
  std::chrono::seconds wrk_duration{3};
  int scans_per_round = 20;
  Programs programs;
  std::string only;  // comma-separated groups; empty for all
  bool wants(std::string_view group) const {
    return only.empty() || ("," + only + ",").find("," + std::string(group) + ",") != std::string::npos;
  }
};

void progress(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

double to_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the subject and the reference once per round, the reference first in
// every other round.
void alternate(int rounds, const std::function<void(int)>& subject, const std::function<void(int)>& reference) {
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      subject(round);
      reference(round);
    } else {
      reference(round);
      subject(round);
    }
  }
}

template <class T>
T must(std::expected<T, std::string> outcome, const std::string& what) {
  if (!outcome) throw std::runtime_error(what + ": " + outcome.error());
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// ---- Processes ----------------------------------------------------------

// Resident memory of a process in KiB, from /proc/PID/status.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// The wall time of one whole process, its output discarded; fails unless it exits 0.
Clock::duration timed_run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return elapsed;
}

// `zelo-card-bridge serve`, listening once constructed.
class Service {
 public:
  explicit Service(const Programs& programs) : process_({programs.bridge, "serve"}) {
    if (!bench::wait_for_listener(service_port, std::chrono::seconds(5)))
      throw std::runtime_error("serve did not listen: " + process_.err_so_far());
  }
  ~Service() {
    if (process_.running()) stop();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  long rss_kib() const { return benchsuite::rss_kib(process_.pid()); }

  // A clean stop prints nothing and exits 0.
  void stop() {
    process_.signal(SIGTERM);
    const auto done = process_.wait(std::chrono::seconds(10));
    if (done.exit_status != 0 || !done.out.empty() || !done.err.empty())
      throw std::runtime_error("serve did not stop cleanly: " + bench::describe(done) + " " + done.err);
  }

 private:
  bench::Process process_;
};

// The private pcscd with one virtual card in the first slot.
class CardBench {
 public:
  CardBench() : pcscd_("Bench Reader") {}

  std::string reader() const { return pcscd_.reader_name(0); }

  void insert(bench::CardScript script) {
    if (card_) {
      card_.reset();
      if (!pcscd_.wait_for_card(0, false)) throw std::runtime_error("the old card did not leave the reader");
    }
    card_ = std::make_unique<bench::VirtualCard>(pcscd_.port(0), std::move(script));
    if (!pcscd_.wait_for_card(0, true)) throw std::runtime_error("the virtual card did not show up");
  }

 private:
  bench::Pcscd pcscd_;
  std::unique_ptr<bench::VirtualCard> card_;
};

// ---- Formatting ---------------------------------------------------------

std::string with_unit(double value, int decimals, const std::string& unit) { return fixed(value, decimals) + " " + unit; }

std::string mib(double kib) { return with_unit(kib / 1024, 2, "MiB"); }

// "+0.46 ms", "-0.12 MiB": a difference with its sign.
std::string signed_text(double value, const std::string& text) { return (value < 0 ? "" : "+") + text; }

// ---- Figures ------------------------------------------------------------

// /v1/health against nginx serving the same answer: rate and p99 of the same runs.
std::vector<Figure> health_against_nginx(const Programs& programs, const Options& options) {
  Service service{programs};
  const auto headers = browser_headers(origin);
  bench::HttpClient client{service_port};
  const auto model = must(client.request("GET", "/v1/health", headers), "GET /v1/health");
  if (model.status != 200) throw std::runtime_error("GET /v1/health answered " + std::to_string(model.status));
  Nginx nginx{nginx_port, "/v1/health", model};
  bench::HttpClient reference_client{nginx_port};
  const auto copy = must(reference_client.request("GET", "/v1/health", headers), "nginx GET /v1/health");
  if (copy.body != model.body) throw std::runtime_error("nginx does not serve the same body");

  std::vector<WrkResult> bridge(options.rounds), reference(options.rounds);
  auto measure = [&](std::uint16_t port, const char* who) {
    auto result = must(run_wrk(port, "/v1/health", headers, options.wrk_duration), std::string("wrk ") + who);
    if (result.errors > 0) throw std::runtime_error(std::string(who) + ": wrk saw " + std::to_string(result.errors) + " errors");
    return result;
  };
  alternate(
      options.rounds, [&](int round) { bridge[round] = measure(service_port, "bridge"); },
      [&](int round) { reference[round] = measure(nginx_port, "nginx"); });
  std::vector<double> rate_ratios, p99_ratios, rates, p99s, nginx_rates, nginx_p99s;
  for (int round = 0; round < options.rounds; ++round) {
    const auto& b = bridge[round];
    const auto& r = reference[round];
    rates.push_back(b.requests_per_second);
    p99s.push_back(b.p99_ms);
    nginx_rates.push_back(r.requests_per_second);
    nginx_p99s.push_back(r.p99_ms);
    rate_ratios.push_back(b.requests_per_second / r.requests_per_second);
    p99_ratios.push_back(b.p99_ms / r.p99_ms);
    progress("health round " + std::to_string(round + 1) + ": bridge " + fixed(b.requests_per_second, 0) +
             " req/s p99 " + fixed(b.p99_ms, 2) + " ms | nginx " + fixed(r.requests_per_second, 0) + " req/s p99 " +
             fixed(r.p99_ms, 2) + " ms");
  }
  service.stop();
  const double rate_ratio = median(rate_ratios), p99_ratio = median(p99_ratios);
  return {
      {"/v1/health req/s (wrk -t2 -c64)", with_unit(median(rates), 0, "req/s"),
       "nginx " + with_unit(median(nginx_rates), 0, "req/s"), fixed(rate_ratio, 3), ">= 1.00", rate_ratio >= 1.0},
      {"/v1/health p99, same runs", with_unit(median(p99s), 2, "ms"), "nginx " + with_unit(median(nginx_p99s), 2, "ms"),
       fixed(p99_ratio, 3), "<= 1.00", p99_ratio <= 1.0},
  };
}

// /v1/health p99 while back-to-back probes of a slow card hold card_lock,
// against the same with the card idle.
Figure health_beside_busy_card(const Programs& programs, const Options& options, CardBench& cards) {
  bench::CardScript slow;
  slow.delay_per_command = milliseconds(50);
  cards.insert(slow);
  Service service{programs};
  const auto headers = browser_headers(origin);
  std::vector<double> busy_p99s(options.rounds), idle_p99s(options.rounds), ratios;
  alternate(
      options.rounds,
      [&](int round) {
        ProbeLoop probing{cards.reader(), origin, 2};
        std::this_thread::sleep_for(milliseconds(300));  // the lock is taken and the queue formed
        const auto busy = must(run_wrk(service_port, "/v1/health", headers, options.wrk_duration), "wrk busy card");
        const auto probes = must(probing.stop(), "probe loop");
        if (probes == 0 || busy.errors > 0) throw std::runtime_error("the busy-card round did not run as meant");
        busy_p99s[round] = busy.p99_ms;
        progress("busy-card round " + std::to_string(round + 1) + ": p99 " + fixed(busy.p99_ms, 2) + " ms beside " +
                 std::to_string(probes) + " probes");
      },
      [&](int round) {
        idle_p99s[round] = must(run_wrk(service_port, "/v1/health", headers, options.wrk_duration), "wrk idle card").p99_ms;
        progress("busy-card round " + std::to_string(round + 1) + ": p99 " + fixed(idle_p99s[round], 2) +
                 " ms with the card idle");
      });
  for (int round = 0; round < options.rounds; ++round) ratios.push_back(busy_p99s[round] / idle_p99s[round]);
  service.stop();
  const double ratio = median(ratios);
  return {"/v1/health p99, slow card busy", with_unit(median(busy_p99s), 2, "ms"),
          "card idle " + with_unit(median(idle_p99s), 2, "ms"), fixed(ratio, 3), "<= 1.50", ratio <= 1.5};
}

// The minimal program's card exchange as it timed it itself, in milliseconds.
double minimal_exchange_ms(const Programs& programs) {
  bench::Process run{{programs.minimal_scan, "--time"}};
  const auto done = run.wait(std::chrono::seconds(10));
  if (done.exit_status != 0 || !done.out.starts_with("ok "))
    throw std::runtime_error("minimal_scan failed: " + done.err);
  return std::stod(done.out.substr(3)) / 1000;
}

// Whole-process `scan --masked` against the minimal C program.
Figure scan_wall_time(const Programs& programs, const Options& options) {
  const std::vector<std::string> bridge{programs.bridge, "scan", "--masked"};
  const std::vector<std::string> minimal{programs.minimal_scan};
  bench::Process first{bridge};
  const auto check = first.wait(std::chrono::seconds(15));
  if (check.exit_status != 0 || !check.out.starts_with("scan: ok")) throw std::runtime_error("scan --masked failed: " + check.err);
  timed_run(minimal);

  std::vector<double> ratios, bridge_medians, minimal_medians;
  auto batch = [&](const std::vector<std::string>& argv) {
    std::vector<double> times;
    for (int i = 0; i < options.scans_per_round; ++i) times.push_back(to_ms(timed_run(argv)));
    return median(times);
  };
  alternate(
      options.rounds, [&](int) { bridge_medians.push_back(batch(bridge)); },
      [&](int) { minimal_medians.push_back(batch(minimal)); });
  for (std::size_t i = 0; i < bridge_medians.size(); ++i) {
    ratios.push_back(bridge_medians[i] / minimal_medians[i]);
    progress("scan round " + std::to_string(i + 1) + ": bridge " + fixed(bridge_medians[i], 2) + " ms | minimal " +
             fixed(minimal_medians[i], 2) + " ms");
  }
  const double ratio = median(ratios);
  return {"scan --masked wall time", with_unit(median(bridge_medians), 2, "ms"),
          "minimal C " + with_unit(median(minimal_medians), 2, "ms"), fixed(ratio, 3), "<= 1.10", ratio <= 1.10};
}

// POST /v1/challenge + POST /v1/scan against the minimal program's card
// exchange timed inside its process: what the service adds.
Figure scan_endpoint_overhead(const Programs& programs, const Options& options) {
  Service service{programs};
  ScanClient client{origin};
  must(client.scan(), "warm-up scan");
  minimal_exchange_ms(programs);

  std::vector<double> service_medians, exchange_medians, overheads;
  alternate(
      options.rounds,
      [&](int) {
        std::vector<double> times;
        for (int i = 0; i < options.scans_per_round; ++i) times.push_back(to_ms(must(client.scan(), "scan")));
        service_medians.push_back(median(times));
      },
      [&](int) {
        std::vector<double> times;
        for (int i = 0; i < options.scans_per_round; ++i) times.push_back(minimal_exchange_ms(programs));
        exchange_medians.push_back(median(times));
      });
  service.stop();
  for (std::size_t i = 0; i < service_medians.size(); ++i) {
    overheads.push_back(service_medians[i] - exchange_medians[i]);
    progress("scan endpoint round " + std::to_string(i + 1) + ": challenge+scan " + fixed(service_medians[i], 2) +
             " ms | card exchange " + fixed(exchange_medians[i], 2) + " ms");
  }
  const double overhead = median(overheads);
  return {"POST /v1/challenge + /v1/scan", with_unit(median(service_medians), 2, "ms"),
          "exchange " + with_unit(median(exchange_medians), 2, "ms"), signed_text(overhead, with_unit(overhead, 2, "ms")), "<= +2 ms",
          overhead <= 2.0};
}

// One run of the verify benchmark: the medians of its randomly interleaved
// repetitions of the token check and of the raw signature check, in ns.
std::pair<double, double> verify_medians(const Programs& programs) {
  const std::string out = "/run/zelo-bench-verify.json";
  bench::Process run{{programs.verify_bench, "--benchmark_filter=BM_VerifyToken|BM_RawEd25519Verify",
                      "--benchmark_min_time=0.1", "--benchmark_out=" + out, "--benchmark_out_format=json"}};
  const auto done = run.wait(std::chrono::minutes(3));
  if (done.exit_status != 0) throw std::runtime_error("bench_verify failed: " + done.err);
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  const auto report = boost::json::parse(text.str());
  double verify_ns = 0, raw_ns = 0;
  for (const auto& entry : report.at("benchmarks").as_array()) {
    const auto& run_entry = entry.as_object();
    if (!run_entry.contains("aggregate_name") || run_entry.at("aggregate_name").as_string() != "median") continue;
    const double time = run_entry.at("real_time").to_number<double>();
    // Named "BM_VerifyToken/repeats:9" and the like.
    const std::string_view name = run_entry.at("run_name").as_string();
    if (name.starts_with("BM_VerifyToken")) verify_ns = time;
    if (name.starts_with("BM_RawEd25519Verify")) raw_ns = time;
  }
  if (verify_ns <= 0 || raw_ns <= 0) throw std::runtime_error("bench_verify reported no medians");
  return {verify_ns, raw_ns};
}

// The verify rate against the raw Ed25519 check, over several runs of the
// benchmark (each interleaves the two), the median of their ratios quoted.
Figure verify_rate(const Programs& programs, const Options& options) {
  std::vector<double> ratios, verify_times, raw_times;
  for (int round = 0; round < options.rounds; ++round) {
    const auto [verify_ns, raw_ns] = verify_medians(programs);
    verify_times.push_back(verify_ns);
    raw_times.push_back(raw_ns);
    ratios.push_back(raw_ns / verify_ns);
    progress("verify round " + std::to_string(round + 1) + ": token " + fixed(verify_ns / 1000, 2) + " us | raw Ed25519 " +
             fixed(raw_ns / 1000, 2) + " us");
  }
  const double ratio = median(ratios);
  return {"verify rate", with_unit(1e9 / median(verify_times), 0, "/s"),
          "raw Ed25519 " + with_unit(1e9 / median(raw_times), 0, "/s"), fixed(ratio, 3), ">= 0.95", ratio >= 0.95};
}

// VmRSS of fresh `serve` processes shortly after they listen.
Figure idle_memory(const Programs& programs, const Options& options) {
  std::vector<double> samples;
  for (int round = 0; round < options.rounds; ++round) {
    Service service{programs};
    std::this_thread::sleep_for(milliseconds(200));
    samples.push_back(static_cast<double>(service.rss_kib()));
    service.stop();
  }
  const double idle = median(samples);
  progress("idle VmRSS: " + mib(idle));
  return {"serve idle VmRSS", mib(idle), "-", "-", "<= 4 MiB", idle <= 4096};
}

// VmRSS growth over 100,000 health requests and 1,000 scans, in five steps
// so that a steady climb shows apart from a one-off settling.
Figure memory_growth(const Programs& programs) {
  constexpr int steps = 5, health_requests = 100'000, scans = 1'000;
  Service service{programs};
  std::this_thread::sleep_for(milliseconds(200));
  const long idle = service.rss_kib();
  const auto headers = browser_headers(origin);
  ScanClient client{origin};
  std::string trajectory = mib(static_cast<double>(idle));
  for (int step = 0; step < steps; ++step) {
    must(health_burst(service_port, headers, health_requests / steps, 4), "health burst");
    for (int i = 0; i < scans / steps; ++i) must(client.scan(), "scan");
    trajectory += " -> " + mib(static_cast<double>(service.rss_kib()));
  }
  const long after = service.rss_kib();
  service.stop();
  const double growth = static_cast<double>(after - idle);
  progress("VmRSS over 100,000 health requests and 1,000 scans: " + trajectory);
  return {"VmRSS after 100k health + 1k scans", mib(static_cast<double>(after)), "idle " + mib(static_cast<double>(idle)),
          signed_text(growth, mib(growth)), "<= +1 MiB", growth <= 1024};
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string text = argv[++i];
    const int value = std::atoi(text.c_str());
    if (flag == "--bridge") options.programs.bridge = text;
    else if (flag == "--only") options.only = text;
    else if (flag == "--rounds" && value >= 5) options.rounds = value;
    else if (flag == "--seconds" && value >= 1) options.wrk_duration = std::chrono::seconds(value);
    else if (flag == "--scans" && value >= 1) options.scans_per_round = value;
    else return std::nullopt;
  }
  return options;
}

int run_suite(const Options& options) {
  const Programs& programs = options.programs;
  CardBench cards;
  cards.insert({});
  // Memory first, on fresh processes, and the busy card last, as it swaps
  // the card for a slow one; the table keeps the order of the figures.
  std::optional<Figure> idle, growth, wall, endpoint, busy, verify;
  std::vector<Figure> health;
  if (options.wants("memory")) idle = idle_memory(programs, options), growth = memory_growth(programs);
  if (options.wants("health")) health = health_against_nginx(programs, options);
  if (options.wants("scan")) wall = scan_wall_time(programs, options);
  if (options.wants("endpoint")) endpoint = scan_endpoint_overhead(programs, options);
  if (options.wants("busy")) busy = health_beside_busy_card(programs, options, cards);
  if (options.wants("verify")) verify = verify_rate(programs, options);

  std::vector<Figure> figures = health;
  for (const auto* figure : {&busy, &wall, &endpoint, &verify, &idle, &growth})
    if (*figure) figures.push_back(**figure);
  print_table(figures);
  return 0;
}

}  // namespace
}  // namespace zelo::benchsuite

int main(int argc, char** argv) {
  // Before any thread: the namespace can only be entered single-threaded.
  if (auto entered = zelo::bench::enter_private_namespace(); !entered) {
    std::fprintf(stderr, "zelo-bench: %s\n", entered.error().c_str());
    return 77;
  }
  const auto options = zelo::benchsuite::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: zelo-bench [--rounds N>=5] [--seconds S] [--scans K] [--only GROUPS] [--bridge PATH]\n");
    return 2;
  }
  try {
    return zelo::benchsuite::run_suite(*options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zelo-bench: %s\n", error.what());
    return 1;
  }
}
