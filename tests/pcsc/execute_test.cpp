// The one-shot commands over the scripted PC/SC table: status text, masked
// scan text, and the internal faults that ordinary input cannot reach.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "scripted_pcsc.hpp"

namespace zelo {
namespace {

using testing::Call;
using testing::empty_reader;
using testing::everything_released;
using testing::PcscScript;
using testing::reader_with_card;
using testing::ScriptedPcsc;

// Runs the one-shot commands in process against a scripted PC/SC table and compares the text or
// error they return. The layout test calls the status renderer directly, while the others pass a
// command and the scripted API to cli::execute and then inspect the recorded calls for leaked
// handles or contexts. The death test covers commands that execute refuses by ending the process,
// so those calls run in child processes.
TEST(RenderStatus, Layout) {
  struct Case {
    std::vector<ReaderObservation> observations;
    Result<std::string> expected;
  };
  // UTF-8 text with a double space and a trailing space, to show that a name is printed without
  // trimming or escaping.
  const std::string thai_reader = "\xE0\xB8\x97\xE0\xB8\x94\xE0\xB8\xAA\xE0\xB8\xAD\xE0\xB8\x9A  Reader ";
  // An empty list is an error, not a "reader_count: 0" report. The rendered text has no final line
  // feed.
  const Case cases[] = {
      {{}, std::unexpected(BridgeError::reader_not_found())},
      {{{"Reader A", CardPresence::Absent}}, "reader_count: 1\nreader: Reader A\ncard: absent"},
      {{{"Reader A", CardPresence::Present}, {thai_reader, CardPresence::Absent}},
       "reader_count: 2\nreader: Reader A\ncard: present\nreader: " + thai_reader + "\ncard: absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::render_status(c.observations), c.expected);
}

TEST(Execute, StatusListsReadersOverOneUserScopeContext) {
  PcscScript script;
  script.readers = {reader_with_card("Reader A"), empty_reader("Reader B")};
  ScriptedPcsc pcsc{std::move(script)};
  EXPECT_EQ(cli::execute(cli::Status{}, pcsc.api()),
            "reader_count: 2\nreader: Reader A\ncard: present\nreader: Reader B\ncard: absent");
  // This must be an ASSERT, because the next line indexes the first recorded call and would read
  // past the end of an empty list.
  ASSERT_EQ(pcsc.calls_of(Call::EstablishContext).size(), 1u);
  EXPECT_EQ(pcsc.calls_of(Call::EstablishContext)[0].argument, static_cast<DWORD>(SCARD_SCOPE_USER));
  EXPECT_TRUE(everything_released(pcsc));
}

TEST(Execute, ErrorsComeBackUnchanged) {
  struct Case {
    const char* name;
    cli::Command command;
    PcscScript script;
    BridgeError expected;
  };
  PcscScript no_service;
  no_service.establish_result = SCARD_E_NO_SERVICE;
  PcscScript two_cards;
  two_cards.readers = {reader_with_card("Reader A"), reader_with_card("Reader B")};
  // Not const, because each script is moved into its table in the loop. The last case shows that
  // names match exactly: "reader b" does not select "Reader B", even though that reader holds a
  // card.
  Case cases[] = {
      {"status without a PC/SC service", cli::Status{}, no_service, BridgeError::pcsc_initialization(0x8010001D)},
      {"scan without a PC/SC service", cli::Scan{true, std::nullopt}, no_service,
       BridgeError::pcsc_initialization(0x8010001D)},
      {"status with no readers", cli::Status{}, PcscScript{}, BridgeError::reader_not_found()},
      {"scan with two cards and no reader named", cli::Scan{true, std::nullopt}, two_cards,
       BridgeError::multiple_cards()},
      {"scan naming a reader by another case", cli::Scan{true, "reader b"}, two_cards, BridgeError::reader_not_found()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPcsc pcsc{std::move(c.script)};
    EXPECT_EQ(cli::execute(c.command, pcsc.api()), std::unexpected(c.expected));
    EXPECT_EQ(pcsc.connected_handles(), 0u);
    EXPECT_TRUE(pcsc.faults().empty());
  }
}

TEST(Execute, MaskedScanPrintsOnlyTheSummary) {
  PcscScript script;
  script.readers = {empty_reader("Reader A"), reader_with_card("Reader B")};
  ScriptedPcsc pcsc{std::move(script)};
  const auto text = cli::execute(cli::Scan{true, "Reader B"}, pcsc.api());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_TRUE(everything_released(pcsc));

  // Twelve line feeds separate thirteen lines. A new summary field changes this number.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 12) << "thirteen lines, no final line feed";
  EXPECT_TRUE(text->starts_with("scan: ok\n"));
  EXPECT_NE(text->find("\nreader: Reader B\n"), std::string::npos);
  EXPECT_TRUE(text->ends_with("\ncard_write: false"));
  // Every identity value of the scripted card stays out of the output.
  for (const char* value : {"1234567890121", "Somchai", "Jaidee", "Mr.", "2530", "District Office", "Road", "Province"}) {
    EXPECT_EQ(text->find(value), std::string::npos) << value;
  }
}

TEST(ExecuteDeathTest, InternalFaultsEndTheProcessWithStatus101) {
  // In this style the child runs the test binary afresh up to the death statement instead of
  // continuing from a bare fork, which stays reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScriptedPcsc pcsc{PcscScript{}};
  EXPECT_EXIT(cli::execute(cli::Serve{}, pcsc.api()), ::testing::ExitedWithCode(101),
              "the service command is dispatched by main");
  // The command line refuses scan without --masked, so only a direct call can build this value.
  EXPECT_EXIT(cli::execute(cli::Scan{false, std::nullopt}, pcsc.api()), ::testing::ExitedWithCode(101),
              "no unmasked scan mode exists");
  // Each statement above ran in a child with its own copy of pcsc, so this covers the parent's
  // table only.
  EXPECT_TRUE(pcsc.calls().empty()) << "nothing touched PC/SC in this process";
}

}  // namespace
}  // namespace zelo
