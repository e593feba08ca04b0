// Asserts that program output discloses nothing of a card.
//
//   EXPECT_TRUE(zelo::bench::reveals_no_identity(result.out + result.err, card.identity()));
//
// Every secret value of the identity is searched for as UTF-8 and as the
// windows-874 bytes the card stores.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "virtual_card.hpp"

namespace zelo::bench {

::testing::AssertionResult reveals_no_identity(std::string_view output, const CardIdentity& identity);

}  // namespace zelo::bench
