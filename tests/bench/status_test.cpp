// `status` against a real pcscd: which readers hold cards, their names byte for
// byte, and the PC/SC failures a user meets.
#include "e2e.hpp"

namespace zelo::bench::e2e {
namespace {

// Runs the status command against readers in different states and checks its whole output or its
// failure line. Slots says which of the two simulated readers gets a card, and the parameterized
// test walks through all four combinations. The remaining tests vary the surroundings instead: the
// reader's name, no readers, no service, and a card held by someone else. What the test sets up
// must stay in scope until the program has finished, because the objects' lifetimes keep the
// service, the card and the lock in place.
struct Slots {
  const char* label;
  bool first;
  bool second;
};

void PrintTo(const Slots& slots, std::ostream* out) { *out << slots.label; }

class StatusCards : public ::testing::TestWithParam<Slots> {};

TEST_P(StatusCards, ReportsEachReaderAndLeavesCardsAsTheyWere) {
  ZELO_REQUIRE_BENCH();
  const Slots slots = GetParam();
  Pcscd pcscd{reader_label};
  std::vector<std::unique_ptr<VirtualCard>> cards;
  for (int slot : {0, 1}) {
    // Skips a slot that should stay empty. With SecondOnly, slot 0 is skipped and the card on port
    // 1 becomes the only element of the vector.
    if (slot == 0 ? !slots.first : !slots.second) continue;
    cards.push_back(std::make_unique<VirtualCard>(pcscd.port(slot)));
    ASSERT_TRUE(pcscd.wait_for_card(slot, true));
  }
  // Cleared only after all cards are seen, so the power-up events are gone and the checks below
  // see just the effects of status.
  for (auto& card : cards) card->clear_log();

  const auto result = run_binary({"status"});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  // Compared as one string, which also fixes the order of the readers and rules out extra lines.
  EXPECT_EQ(result.out, "reader_count: 2\nreader: " + pcscd.reader_name(0) +
                            "\ncard: " + (slots.first ? "present" : "absent") + "\nreader: " +
                            pcscd.reader_name(1) + "\ncard: " + (slots.second ? "present" : "absent") + "\n");
  EXPECT_EQ(result.err, "");
  for (auto& card : cards) {
    EXPECT_TRUE(card->apdus().empty()) << "status talks to no card";
    EXPECT_FALSE(card_was_reset(*card)) << "a present card is left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Combinations, StatusCards,
                         ::testing::Values(Slots{"None", false, false}, Slots{"FirstOnly", true, false},
                                           Slots{"SecondOnly", false, true}, Slots{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Status, PrintsAThaiReaderNameByteForByte) {
  ZELO_REQUIRE_BENCH();
  // Multi-byte text shows whether the name is escaped, cut or re-encoded on its way out; pcscd
  // appends the " 00 00" and " 00 01" suffixes.
  const std::string name = "เครื่องอ่านบัตร สำนักงาน";
  Pcscd pcscd{name};
  VirtualCard card{pcscd.port(0)};
  ASSERT_TRUE(pcscd.wait_for_card(0, true));

  const auto result = run_binary({"status"});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  EXPECT_EQ(result.out, "reader_count: 2\nreader: " + name + " 00 00\ncard: present\nreader: " + name +
                            " 00 01\ncard: absent\n");
}

TEST(Status, RefusesAReaderNameThatIsNotUtf8) {
  ZELO_REQUIRE_BENCH();
  // Two faults in one name: E0 B8 starts a three-byte sequence that a space cuts short, and FF
  // never occurs in UTF-8.
  Pcscd pcscd{std::string("Reader \xE0\xB8 \xFF")};
  expect_failure(run_binary({"status"}), 20, "pcsc_failure: a PC/SC reader name was not valid text");
}

TEST(Status, ReportsNoReaderWhenPcscdHasNone) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{std::nullopt};
  expect_failure(run_binary({"status"}), 10, "reader_not_found: no PC/SC reader matched the request");
}

TEST(Status, ReportsAMissingPcscService) {
  ZELO_REQUIRE_BENCH();  // the private /run has no pcscd at all
  // Both commands must fail alike, as they need the service before they can do anything else.
  for (const auto& args : {std::vector<std::string>{"status"}, std::vector<std::string>{"scan", "--masked"}}) {
    SCOPED_TRACE(args.front());
    expect_failure(run_binary(args), 20,
                   "pcsc_failure: PC/SC initialization failed: The Smart card resource manager is not running");
  }
}

TEST(Status, FailsWhenAnotherProgramHoldsTheCardExclusively) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{reader_label};
  VirtualCard card{pcscd.port(1)};
  ASSERT_TRUE(pcscd.wait_for_card(1, true));
  // Holds the card for the rest of the test. The empty first reader does not rescue the run: one
  // card that cannot be opened fails the whole command.
  CardHolder holder{pcscd.reader_name(1), SCARD_SHARE_EXCLUSIVE};
  ASSERT_EQ(holder.status(), SCARD_S_SUCCESS);

  expect_failure(run_binary({"status"}), 20,
                 "pcsc_failure: PC/SC connection failed: The smart card cannot be accessed because of other "
                 "connections outstanding");
}

}  // namespace
}  // namespace zelo::bench::e2e
