// gtest main for end-to-end suites: every test process (gtest_discover_tests
// runs one per test) first moves into its own mount and network namespace, so
// it has its own pcscd socket and its own 127.0.0.1:48653.
#include <gtest/gtest.h>

#include <string_view>

#include "private_namespace.hpp"

int main(int argc, char** argv) {
  // Before InitGoogleTest and before any thread: unshare needs a single thread.
  // Listing tests needs no namespace, which also keeps discovery cheap.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing) {
    if (auto entered = zelo::bench::enter_private_namespace()) {
      zelo::bench::record_bench_unavailable({});
    } else {
      zelo::bench::record_bench_unavailable(entered.error());
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
