// `scan --masked` against a real pcscd and virtual cards: the masked summary,
// reader choice, a card pulled out, and the card and data failures. Every case
// also checks what the program sent to the card and that no identity value
// reached its output.
#include <signal.h>

#include <atomic>
#include <thread>

#include "e2e.hpp"

namespace zelo::bench::e2e {
namespace {

// Runs the program as a child process against simulated cards and compares its exit status, its
// output and the commands the card logged with the expected ones. The Scan fixture owns one pcscd
// and the cards put into it; insert() returns only after pcscd has seen the card and the log has
// been cleared, so the log then shows what the program did. ScanFault reuses the fixture for a
// table of broken cards. Expected command lists are prefixes of one full read, which pins down
// where the program stops as well as what it sends.
std::string summary_for(const std::string& reader, bool middle_names = true) {
  const std::string middle = middle_names ? "present" : "absent";
  return "scan: ok\nschema_version: 1\nreader: " + reader +
         "\ncitizen_id_checksum: valid\nthai_name: present\nenglish_name: present\nthai_middle_name: " + middle +
         "\nenglish_middle_name: " + middle +
         "\naddress: present\nissuer: present\ndates: valid\nphoto_read: false\ncard_write: false\n";
}

// The values searched for come from the card itself, so a scripted identity is covered as well as
// the default one.
void expect_private(const ProcessResult& result, const VirtualCard& card) {
  EXPECT_TRUE(reveals_no_identity(result.out, card.identity())) << "stdout";
  EXPECT_TRUE(reveals_no_identity(result.err, card.identity())) << "stderr";
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELO_REQUIRE_BENCH();
    // The optional delays starting pcscd until the bench requirement above has been checked.
    pcscd_.emplace(reader_label);
  }

  // The returned reference survives later insertions: the vector may move its pointers, but the
  // cards they own stay in place.
  VirtualCard& insert(int slot, CardScript script = {}) {
    cards_.push_back(std::make_unique<VirtualCard>(pcscd_->port(slot), std::move(script)));
    // Without this wait, pcscd's own power-up of the card could be logged after the clear and be
    // taken for the program's doing.
    EXPECT_TRUE(pcscd_->wait_for_card(slot, true));
    cards_.back()->clear_log();  // keep only what the program causes
    return *cards_.back();
  }

  std::optional<Pcscd> pcscd_;
  // Declared after pcscd_, so the cards are destroyed first, while the service still runs.
  std::vector<std::unique_ptr<VirtualCard>> cards_;
};

TEST_F(Scan, ReadsAGoodCardAndPrintsOnlyTheMaskedFacts) {
  VirtualCard& card = insert(0);
  const auto result = run_binary({"scan", "--masked"});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  EXPECT_EQ(result.out, summary_for(pcscd_->reader_name(0)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(hex_lines(card.apdus()), hex_lines(full_read_commands()));
  EXPECT_FALSE(card_was_reset(card)) << "the card is left as it was";
  expect_private(result, card);
}

TEST_F(Scan, AsksForResponsesWithP2OneOnCardsWhoseAtrBegins3B67) {
  CardScript script;
  script.atr = hex_bytes("3B670000292000 6F7890 00");
  // Empty middle names turn both middle-name lines of the summary to "absent"; the default
  // identity has them present.
  script.identity.thai_middle = "";
  script.identity.english_middle = "";
  VirtualCard& card = insert(0, script);
  const auto result = run_binary({"scan", "--masked"});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  EXPECT_EQ(result.out, summary_for(pcscd_->reader_name(0), false));
  // The argument is the P2 byte expected in the GET RESPONSE commands, 01 here.
  EXPECT_EQ(hex_lines(card.apdus()), hex_lines(full_read_commands(0x01)));
  expect_private(result, card);
}

TEST_F(Scan, UsesTheOnlyReaderThatHoldsACard) {
  // The card sits in the second slot, so a program that just took the first reader would fail.
  VirtualCard& card = insert(1);
  const auto result = run_binary({"scan", "--masked"});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  EXPECT_EQ(result.out, summary_for(pcscd_->reader_name(1)));
  EXPECT_EQ(card.apdus().size(), full_read_commands().size());
}

TEST_F(Scan, ReportsNoCardWhenTheReadersAreEmpty) {
  expect_failure(run_binary({"scan", "--masked"}), 12,
                 "card_not_present: the selected PC/SC reader does not contain a card");
}

TEST_F(Scan, RefusesToChooseBetweenTwoCards) {
  VirtualCard& first = insert(0);
  VirtualCard& second = insert(1);
  const auto result = run_binary({"scan", "--masked"});

  expect_failure(result, 11, "multiple_cards: multiple readers contain cards; choose one with --reader");
  for (const VirtualCard* card : {&first, &second}) {
    // Neither card may receive a command: the choice is refused before anything is read.
    EXPECT_TRUE(card->apdus().empty());
    EXPECT_TRUE(card_was_reset(*card)) << "abandoned cards are released with reset";
  }
}

TEST_F(Scan, ReadsTheCardInTheNamedReader) {
  VirtualCard& first = insert(0);
  VirtualCard& second = insert(1);
  const auto result = run_binary({"scan", "--masked", "--reader", pcscd_->reader_name(1)});

  EXPECT_EQ(describe(result), "exit 0") << result.err;
  EXPECT_EQ(result.out, summary_for(pcscd_->reader_name(1)));
  EXPECT_TRUE(first.apdus().empty());
  EXPECT_EQ(hex_lines(second.apdus()), hex_lines(full_read_commands()));
  expect_private(result, second);
}

TEST_F(Scan, MatchesTheReaderNameExactly) {
  VirtualCard& card = insert(0);
  std::string upper = pcscd_->reader_name(0);
  // The parameter is unsigned char because std::toupper is undefined for negative values, which
  // plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const auto& name : {upper, pcscd_->reader_name(0) + " "}) {
    SCOPED_TRACE(name);
    expect_failure(run_binary({"scan", "--masked", "--reader", name}), 10,
                   "reader_not_found: no PC/SC reader matched the request");
  }
  EXPECT_TRUE(card.apdus().empty());
}

TEST_F(Scan, ReportsACardPulledOutDuringTheRead) {
  // The card answers the citizen ID and is gone; the program is held until
  // pcscd has seen the empty reader, so its next read meets a removed card.
  std::atomic<pid_t> program{0};
  CardScript script;
  // Select and its GET RESPONSE, then the citizen ID read and its GET RESPONSE, make four
  // commands.
  script.remove_after = 4;
  script.on_command = [&](std::size_t n) {
    // The fourth command can arrive before the test has stored the process id, so the callback
    // waits for it to become nonzero. It then stops the program, which cannot go on to its fifth
    // command before the reader is empty.
    if (n != 4) return;
    while (program.load() == 0) std::this_thread::yield();
    ::kill(program.load(), SIGSTOP);
  };
  VirtualCard& card = insert(0, script);
  Process scan{{ZELO_BINARY, "scan", "--masked"}};
  program = scan.pid();
  // If the card were still seen after ten seconds, resuming the program would test nothing, so
  // this is an assertion.
  ASSERT_TRUE(pcscd_->wait_for_card(0, false, std::chrono::seconds(10)));
  scan.signal(SIGCONT);
  const auto result = scan.wait();

  expect_failure(result, 13, "card_removed: the card was removed while it was being read");
  // Still only four commands: the read that met the removed card never reached it.
  EXPECT_EQ(hex_lines(card.apdus()), hex_lines(first_commands(4)));
  expect_private(result, card);
}

// One card fault each: how the script breaks the card, the failure line, and
// how many commands of the full read the card must have seen.
struct CardFault {
  const char* label;
  // A plain function pointer is enough, since the lambdas in the table capture nothing.
  void (*script)(CardScript&);
  int status;
  const char* line;
  // Select and each field read take two commands. Gender, the fifth field, therefore fails at 2 +
  // 4 * 2 + 1 = 11, as its refused read has no GET RESPONSE.
  std::size_t commands;
};

// Refused commands stop the read at once, while bad values are reported only after 20 commands,
// past the gender read. The wrong check digit: 310123456789 has the weighted sum 261, 261 % 11 is
// 8, and 11 - 8 asks for 3 where the card has 0. Code 51 is the ASCII value of the character 3.
const CardFault card_faults[] = {
    {"NoThaiApplication", [](CardScript& s) { s.thai_application = false; }, 21,
     "unsupported_card: the card does not expose the supported Thai national-ID application", 1},
    {"FailingReadStatus", [](CardScript& s) { s.fields["gender"].answer = hex_bytes("6B00"); }, 22,
     "apdu_failure: gender returned card status 6B00", 11},
    {"WrongCheckDigit", [](CardScript& s) { s.identity.citizen_id = "3101234567890"; }, 31,
     "invalid_citizen_id: the citizen ID checksum is invalid", 20},
    {"MonthThirteen", [](CardScript& s) { s.identity.date_of_birth = "25301315"; }, 32,
     "invalid_date: date_of_birth is not a valid Buddhist Era card date", 20},
    {"GenderThree", [](CardScript& s) { s.identity.gender = "3"; }, 33,
     "unsupported_code: gender contains unsupported code 51", 20},
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const CardFault& fault, std::ostream* out) { *out << fault.label; }

class ScanFault : public Scan, public ::testing::WithParamInterface<CardFault> {};

TEST_P(ScanFault, StopsWithItsErrorAfterTheFailingCommand) {
  const CardFault& fault = GetParam();
  CardScript script;
  fault.script(script);
  VirtualCard& card = insert(0, script);
  const auto result = run_binary({"scan", "--masked"});

  expect_failure(result, fault.status, fault.line);
  EXPECT_EQ(hex_lines(card.apdus()), hex_lines(first_commands(fault.commands)));
  expect_private(result, card);
}

// Labels become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cards, ScanFault, ::testing::ValuesIn(card_faults),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zelo::bench::e2e
