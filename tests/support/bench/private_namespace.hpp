// A private mount and network namespace for one test process.
//
// pcscd's socket path is fixed (/run/pcscd), and the service binds a fixed
// loopback port, so end-to-end tests can run in parallel only when each test
// process has its own /run and its own loopback interface:
//
//   int main(int argc, char** argv) {
//     auto entered = zelo::bench::enter_private_namespace();  // before any thread
//     ...
//   }
//
// Test suites normally get this from bench_main.cpp (link zelo_test_bench and
// define no main) and start each bench test with ZELO_REQUIRE_BENCH();
// everything else uses the zelo-test-ns executable:
//
//   zelo-test-ns -- node run_browser_tests.mjs
#pragma once

#include <expected>
#include <string>

namespace zelo::bench {

// unshare(CLONE_NEWNS | CLONE_NEWNET), make every mount private, mount a tmpfs
// on /run and bring lo up. Needs root (or CAP_SYS_ADMIN + CAP_NET_ADMIN) and
// must run while the process is single-threaded. The error says why it failed.
std::expected<void, std::string> enter_private_namespace();

// What bench_main recorded when it tried: empty when the namespace is in place,
// otherwise the reason the bench tests are skipped.
const std::string& bench_unavailable_reason();
void record_bench_unavailable(std::string reason);

}  // namespace zelo::bench
