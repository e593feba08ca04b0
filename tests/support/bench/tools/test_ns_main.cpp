// zelo-test-ns [--] COMMAND [ARGS...]
// Runs COMMAND in a private mount and network namespace (own /run, own
// loopback), as the bench tests do for themselves, so node tests and
// benchmarks can start their own pcscd and service without touching the
// machine's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "private_namespace.hpp"

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: zelo-test-ns [--] COMMAND [ARGS...]\n");
    return 2;
  }
  if (auto entered = zelo::bench::enter_private_namespace(); !entered) {
    std::fprintf(stderr, "zelo-test-ns: %s\n", entered.error().c_str());
    return 77;  // the conventional "skipped" status of test drivers
  }
  ::execvp(argv[first], argv + first);
  std::fprintf(stderr, "zelo-test-ns: cannot run %s: %s\n", argv[first], std::strerror(errno));
  return 127;
}
