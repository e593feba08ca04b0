// Reader listing and card presence over the scripted PC/SC table.
#include <gtest/gtest.h>

#include "pcsc_transport.hpp"
#include "scripted_pcsc.hpp"

namespace zelo {
namespace {

using testing::Call;
using testing::Disconnect;
using testing::empty_reader;
using testing::everything_released;
using testing::PcscScript;
using testing::reader_with_card;
using testing::run_service;
using testing::ScriptedPcsc;

// Checks how readers are listed and how card presence is found, using a scripted PC/SC table in
// place of a real service. Most tests script a set of readers, call observe and compare the
// result, then read the recorded calls to see what was connected and how each card was released.
// Success leaves cards as they were, while a failure part way through resets the cards still
// connected. The last test covers the context on its own, which has to be established before any
// of this and released afterwards.
Result<std::vector<ReaderObservation>> observe(const ScriptedPcsc& pcsc) {
  return run_service(pcsc, [](const PcscService& service) { return service.observations(); });
}

// These two keep the expected lists below short and readable.
ReaderObservation present(std::string name) { return {std::move(name), CardPresence::Present}; }
ReaderObservation absent(std::string name) { return {std::move(name), CardPresence::Absent}; }

TEST(ReaderListing, ListingOutcomes) {
  struct Case {
    const char* name;
    PcscScript script;
    Result<std::vector<ReaderObservation>> expected;
  };
  // Each case changes one setting on a fresh copy of this script, so a reader is present and only
  // that setting can explain the outcome.
  const auto one_reader = [] {
    PcscScript script;
    script.readers = {empty_reader("Reader A")};
    return script;
  };
  // The list is fetched in two calls, one for the size and one for the names, and either can fail
  // or find nothing. Finding nothing is a successful empty list at this level; the status renderer
  // is what turns it into an error.
  Case cases[] = {
      {"no readers is an empty list", PcscScript{}, std::vector<ReaderObservation>{}},
      {"size zero is an empty list", [&] { auto s = one_reader(); s.zero_list_size = true; return s; }(),
       std::vector<ReaderObservation>{}},
      {"readers gone between the two calls", [&] { auto s = one_reader(); s.list_fetch_result = SCARD_E_NO_READERS_AVAILABLE; return s; }(),
       std::vector<ReaderObservation>{}},
      {"sizing call fails", [&] { auto s = one_reader(); s.list_size_result = SCARD_E_NO_SERVICE; return s; }(),
       std::unexpected(BridgeError::pcsc_reader_enumeration(0x8010001D))},
      {"fetching call fails", [&] { auto s = one_reader(); s.list_fetch_result = SCARD_E_INSUFFICIENT_BUFFER; return s; }(),
       std::unexpected(BridgeError::pcsc_reader_enumeration(0x80100008))},
      {"an undescribed status is the unknown error", [&] { auto s = one_reader(); s.list_size_result = 0x80100022; return s; }(),
       std::unexpected(BridgeError::pcsc_reader_enumeration(pcsc_unknown_error))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPcsc pcsc{std::move(c.script)};
    EXPECT_EQ(observe(pcsc), c.expected);
    EXPECT_TRUE(everything_released(pcsc));
    // Even when the script holds a reader, an empty or failed listing must not lead to a
    // connection attempt.
    EXPECT_TRUE(pcsc.calls_of(Call::Connect).empty());
  }
}

TEST(Observations, ReportsPresenceInListOrderAndLeavesCardsAsTheyWere) {
  PcscScript script;
  script.readers = {reader_with_card("Reader A"), empty_reader("Reader B"), reader_with_card("Reader C")};
  // A removed card counts as absent. It is the one connect error in these tests that does not fail
  // the call.
  script.readers[1].connect_result = SCARD_W_REMOVED_CARD;
  ScriptedPcsc pcsc{std::move(script)};

  EXPECT_EQ(observe(pcsc), (std::vector{present("Reader A"), absent("Reader B"), present("Reader C")}));
  EXPECT_TRUE(everything_released(pcsc));
  // Reader B was never connected, so it has no disconnect.
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", SCARD_LEAVE_CARD}, {"Reader C", SCARD_LEAVE_CARD}}));

  const auto& calls = pcsc.calls();
  const auto first_disconnect = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.call == Call::Disconnect; });
  const auto last_connect = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.call == Call::Connect; });
  // The first expression turns a reverse iterator into a forward index. With ten calls and the
  // last connect at index 5, rend minus the iterator is 6, and taking away 1 gives 5. It must come
  // before the index of the first disconnect.
  EXPECT_LT(calls.rend() - last_connect - 1, first_disconnect - calls.begin()) << "every reader is connected before any is released";
  // Shared mode lets other programs keep using the card, and accepting both T=0 and T=1 means the
  // card's protocol does not decide whether it is seen.
  for (const auto& connect : pcsc.calls_of(Call::Connect)) {
    EXPECT_EQ(connect.argument, static_cast<DWORD>(SCARD_SHARE_SHARED));
    EXPECT_EQ(connect.protocols, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  }
  // Presence is found without querying the card's status, locking it or sending it a command.
  EXPECT_TRUE(pcsc.calls_of(Call::Status).empty());
  EXPECT_TRUE(pcsc.calls_of(Call::BeginTransaction).empty());
  EXPECT_TRUE(pcsc.calls_of(Call::Transmit).empty());
}

TEST(Observations, ReaderNamesPassThroughByteForByte) {
  const std::string thai = "\xE0\xB9\x80\xE0\xB8\x84\xE0\xB8\xA3\xE0\xB8\xB7\xE0\xB9\x88\xE0\xB8\xAD\xE0\xB8\x87 01";
  PcscScript script;
  // The two entries called Reader A are deliberate: both must be reported, since the result
  // mirrors the list entry by entry.
  script.readers = {empty_reader("  Reader  With Spaces "), reader_with_card(thai), empty_reader("Reader A"),
                    empty_reader("Reader A")};
  ScriptedPcsc pcsc{std::move(script)};
  EXPECT_EQ(observe(pcsc), (std::vector{absent("  Reader  With Spaces "), present(thai), absent("Reader A"),
                                        absent("Reader A")}))
      << "no trimming, sorting or removal of duplicates";
}

TEST(Observations, AConnectionFailureFailsTheWholeCall) {
  struct Case {
    const char* name;
    LONG connect_result;
    PcscCode expected;
  };
  // Expected codes are the normalised ones, so a negative 32-bit value comes back in its positive
  // form and anything without a description becomes the unknown error.
  const Case cases[] = {
      {"card held exclusively elsewhere", SCARD_E_SHARING_VIOLATION, 0x8010000B},
      {"unresponsive card", SCARD_W_UNRESPONSIVE_CARD, 0x80100066},
      {"the 32-bit form of a code", static_cast<LONG>(static_cast<std::int32_t>(0x80100017U)), 0x80100017},
      {"a code with no description", 0x80100022, pcsc_unknown_error},
      {"a value wider than 32 bits", static_cast<LONG>(0x1'8010000BLL), pcsc_unknown_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcscScript script;
    script.readers = {reader_with_card("Reader A"), reader_with_card("Reader B"), reader_with_card("Reader C")};
    // Failing the middle reader shows both sides at once: what happens to a card already connected
    // and whether later readers are still tried.
    script.readers[1].connect_result = c.connect_result;
    ScriptedPcsc pcsc{std::move(script)};

    EXPECT_EQ(observe(pcsc), std::unexpected(BridgeError::pcsc_connection(c.expected)));
    EXPECT_TRUE(everything_released(pcsc));
    // The card opened before the failure is reset, where a completed listing would have left it
    // alone.
    EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", SCARD_RESET_CARD}}));
    EXPECT_EQ(pcsc.calls_of(Call::Connect).size(), 2u) << "readers after the failure are not tried";
  }
}

TEST(Observations, ANameThatIsNotUtf8FailsTheWholeCall) {
  // Each name breaks UTF-8 in its own way: a byte that can never occur, an overlong form of the
  // slash, an encoded surrogate (U+D800), and a three-byte sequence cut short after two bytes. A
  // check that only looked at lead and continuation bytes would miss the second and third.
  const char* bad_names[] = {"Reader \xFF", "Reader \xC0\xAF", "Reader \xED\xA0\x80", "Reader \xE0\xB8"};
  for (const char* bad : bad_names) {
    SCOPED_TRACE(bad);
    PcscScript script;
    script.readers = {reader_with_card("Reader A"), reader_with_card(bad), empty_reader("Reader C")};
    ScriptedPcsc pcsc{std::move(script)};

    EXPECT_EQ(observe(pcsc), std::unexpected(BridgeError::invalid_reader_name()));
    EXPECT_TRUE(everything_released(pcsc));
    EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", SCARD_RESET_CARD}}));
    // Names are checked one at a time as the readers are reached, not all up front, which is why
    // Reader A was already connected and has to be released.
    EXPECT_EQ(pcsc.calls_of(Call::Connect).size(), 1u) << "the bad reader and those after it are not connected";
  }
}

TEST(Observations, AFailedLeaveCardDisconnectFailsTheCallAndResetsTheRest) {
  PcscScript script;
  script.readers = {reader_with_card("Reader A"), reader_with_card("Reader B"), reader_with_card("Reader C")};
  // Only the leave-card disconnect is scripted to fail, so the reset that follows on the same
  // reader can still release it.
  script.readers[1].card.leave_result = SCARD_E_INVALID_HANDLE;
  ScriptedPcsc pcsc{std::move(script)};

  EXPECT_EQ(observe(pcsc), std::unexpected(BridgeError::pcsc_connection(0x80100003)));
  EXPECT_TRUE(everything_released(pcsc));
  // Reader A was already released normally. Reader B appears twice, since its failed release
  // leaves the connection open and cleanup tries again with a reset. Reader C is still open at
  // that point and goes straight to a reset, so no handle is lost although the call fails.
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", SCARD_LEAVE_CARD},
                                                         {"Reader B", SCARD_LEAVE_CARD},
                                                         {"Reader B", SCARD_RESET_CARD},
                                                         {"Reader C", SCARD_RESET_CARD}}));
}

TEST(PcscContext, EstablishedInUserScopeAndFailureIsAnInitializationError) {
  {
    ScriptedPcsc pcsc{PcscScript{}};
    { auto context = PcscContext::establish(pcsc.api()); ASSERT_TRUE(context); }
    // The context has already gone out of scope in the inner block above, so its release is on
    // record by the time these checks run.
    ASSERT_EQ(pcsc.calls_of(Call::EstablishContext).size(), 1u);
    EXPECT_EQ(pcsc.calls_of(Call::EstablishContext)[0].argument, static_cast<DWORD>(SCARD_SCOPE_USER));
    EXPECT_TRUE(everything_released(pcsc));
  }
  PcscScript failing;
  failing.establish_result = SCARD_E_NO_SERVICE;
  ScriptedPcsc pcsc{std::move(failing)};
  // The raw status is kept inside the initialization error, which is what later gives the user the
  // text about the resource manager not running.
  EXPECT_EQ(PcscContext::establish(pcsc.api()), std::unexpected(BridgeError::pcsc_initialization(0x8010001D)));
  EXPECT_TRUE(pcsc.calls_of(Call::ReleaseContext).empty()) << "a context never established is never released";
}

}  // namespace
}  // namespace zelo
