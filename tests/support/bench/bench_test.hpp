// Shared pieces for end-to-end tests on the bench.
//
//   TEST(Status, ListsReaders) {
//     ZELO_REQUIRE_BENCH();          // skips with the reason when not root
//     zelo::bench::Pcscd pcscd{"Bench Reader"};
//     zelo::bench::VirtualCard card{pcscd.port(0)};
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include "private_namespace.hpp"

// Skips the current test unless bench_main put this process into its own
// namespace (it records why not, e.g. when not run as root).
#define ZELO_REQUIRE_BENCH()                                               \
  do {                                                                     \
    if (!::zelo::bench::bench_unavailable_reason().empty())                \
      GTEST_SKIP() << "bench unavailable: " << ::zelo::bench::bench_unavailable_reason(); \
  } while (false)
