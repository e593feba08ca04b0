// Reader selection, the transaction around one protocol step, and how every
// handle is released, over the scripted PC/SC table.
#include <gtest/gtest.h>

#include "pcsc_transport.hpp"
#include "scripted_pcsc.hpp"

namespace zelo {
namespace {

using testing::Answer;
using testing::Bytes;
using testing::Call;
using testing::Disconnect;
using testing::empty_reader;
using testing::everything_released;
using testing::foreign_card;
using testing::PcscScript;
using testing::reader_with_card;
using testing::run_service;
using testing::ScriptedPcsc;
using testing::ScriptedReader;
using testing::select_thai_id_command;
using testing::thai_id_card;

// The two ways a card is let go. The tests expect leave once the protocol step has run, even if it
// ended in an error, and reset when the exchange stops earlier or when a disconnect with leave has
// failed.
constexpr DWORD leave = SCARD_LEAVE_CARD;
constexpr DWORD reset = SCARD_RESET_CARD;

// Scripted answers are looked up by the whole command, so this must match what the scan sends byte
// for byte. Otherwise the failure scripted for this step would never be met.
const Bytes thai_name_command{0x80, 0xB0, 0x00, 0x11, 0x02, 0x00, 0x64};

PcscScript with_readers(std::vector<ScriptedReader> readers) {
  PcscScript script;
  script.readers = std::move(readers);
  return script;
}

// The reader the scan read from, or its error.
Result<std::string> scanned_reader(const ScriptedPcsc& pcsc, std::optional<std::string> requested) {
  auto card = run_service(pcsc, [&](const PcscService& service) { return service.scan(requested); });
  if (!card) return std::unexpected(card.error());
  return card->reader_name;
}

Result<ReaderCompatibility> probe(const ScriptedPcsc& pcsc, std::string reader) {
  return run_service(pcsc, [&](const PcscService& service) { return service.probe(reader); });
}

// Each case checks the chosen reader or the error together with the way the connected cards are
// let go. Empty readers appear in no disconnect list. With cards in A and C and none in B, a scan
// without a name fails with multiple_cards and resets A, then C.
TEST(ReaderSelection, RulesForTheRequestedReader) {
  struct Case {
    const char* name;
    std::vector<ScriptedReader> readers;
    std::optional<std::string> requested;
    Result<std::string> expected;
    std::vector<Disconnect> disconnects;
  };
  const auto card = [](const char* name) { return reader_with_card(name); };
  const auto none = [](const char* name) { return empty_reader(name); };
  // Not const, because the loop moves each case's readers into its script.
  Case cases[] = {
      {"exact name", {card("Reader A"), card("Reader B")}, "Reader B", "Reader B",
       {{"Reader A", leave}, {"Reader B", leave}}},
      {"unknown name, though another reader holds a card", {card("Reader A")}, "Reader Z",
       std::unexpected(BridgeError::reader_not_found()), {{"Reader A", reset}}},
      {"name differs in case", {card("Reader A")}, "reader a", std::unexpected(BridgeError::reader_not_found()),
       {{"Reader A", reset}}},
      {"name with a trailing space", {card("Reader A")}, "Reader A ",
       std::unexpected(BridgeError::reader_not_found()), {{"Reader A", reset}}},
      {"name given, no readers at all", {}, "Reader A", std::unexpected(BridgeError::reader_not_found()), {}},
      {"named reader holds no card", {card("Reader A"), none("Reader B")}, "Reader B",
       std::unexpected(BridgeError::card_not_present()), {{"Reader A", reset}}},
      {"no name, the only card is in the second reader", {none("Reader A"), card("Reader B")}, std::nullopt,
       "Reader B", {{"Reader B", leave}}},
      {"no name, cards in two readers", {card("Reader A"), none("Reader B"), card("Reader C")}, std::nullopt,
       std::unexpected(BridgeError::multiple_cards()), {{"Reader A", reset}, {"Reader C", reset}}},
      {"no name, readers but no card", {none("Reader A"), none("Reader B")}, std::nullopt,
       std::unexpected(BridgeError::card_not_present()), {}},
      {"no name, no readers", {}, std::nullopt, std::unexpected(BridgeError::reader_not_found()), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPcsc pcsc{with_readers(std::move(c.readers))};
    EXPECT_EQ(scanned_reader(pcsc, c.requested), c.expected);
    EXPECT_EQ(pcsc.disconnects(), c.disconnects);
    EXPECT_TRUE(everything_released(pcsc));
    // A failed selection has to be settled from the reader list and the connections alone, before
    // a status query or a transaction.
    if (!c.expected) {
      EXPECT_TRUE(pcsc.calls_of(Call::Status).empty()) << "a failed selection touches no card";
      EXPECT_TRUE(pcsc.calls_of(Call::BeginTransaction).empty());
    }
  }
}

TEST(CardExchange, ScanReadsTheWholeCardInsideOneTransaction) {
  // Both protocols are run because each transmit must name the one the card was connected with; a
  // fixed choice would pass one round and fail the other.
  for (const DWORD protocol : {DWORD{SCARD_PROTOCOL_T0}, DWORD{SCARD_PROTOCOL_T1}}) {
    SCOPED_TRACE(protocol);
    auto card = thai_id_card();
    card.protocol = protocol;
    ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(card))})};

    auto scanned = run_service(pcsc, [](const PcscService& service) { return service.scan(std::nullopt); });
    ASSERT_TRUE(scanned) << scanned.error().display();
    EXPECT_EQ(scanned->reader_name, "Reader A");
    EXPECT_EQ(scanned->citizen_id, std::string_view{"1234567890121"});
    EXPECT_TRUE(everything_released(pcsc));

    // Connect is left out, and the transmits are checked on their own below. What remains shows
    // the order: the status is read before the transaction begins, and the transaction ends before
    // the disconnect.
    std::vector<Call> card_calls;
    for (const auto& call : pcsc.calls()) {
      if (call.reader == "Reader A" && call.call != Call::Connect && call.call != Call::Transmit) {
        card_calls.push_back(call.call);
      }
    }
    EXPECT_EQ(card_calls, (std::vector{Call::Status, Call::BeginTransaction, Call::EndTransaction, Call::Disconnect}));
    // Ending the transaction takes a disposition of its own. With reset here the card would be
    // reset even though the disconnect leaves it alone.
    EXPECT_EQ(pcsc.calls_of(Call::EndTransaction)[0].argument, leave);
    EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}}));
    const auto transmits = pcsc.calls_of(Call::Transmit);
    EXPECT_EQ(transmits.size(), 10u) << "the selection and the nine reads";
    for (const auto& transmit : transmits) EXPECT_EQ(transmit.argument, protocol) << "PCI of the negotiated protocol";
  }
}

// Both readers hold a card, but the one command sent is the selection for Reader B. Reader A is
// connected and let go without a command, so its foreign card does not affect the result.
TEST(CardExchange, ProbeSelectsTheApplicationOnly) {
  ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", foreign_card()), reader_with_card("Reader B")})};
  EXPECT_EQ(probe(pcsc, "Reader B"), (ReaderCompatibility{"Reader B", true, false, false}));
  EXPECT_EQ(pcsc.commands_sent(), std::vector<Bytes>{select_thai_id_command()});
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}, {"Reader B", leave}}));
  EXPECT_TRUE(everything_released(pcsc));
}

// The card is turned down inside a transaction that has begun, so the transaction is still ended
// once and the card is left, not reset.
TEST(CardExchange, ProbeOfAForeignCardEndsNormallyWithTheProtocolError) {
  ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", foreign_card())})};
  EXPECT_EQ(probe(pcsc, "Reader A"), std::unexpected(BridgeError::unsupported_card()));
  EXPECT_EQ(pcsc.calls_of(Call::EndTransaction).size(), 1u);
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}}));
  EXPECT_TRUE(everything_released(pcsc));
}

// Shows that the ATR reaches the protocol code by its effect on the follow-up command. With 3B 67
// 00 the GET RESPONSE goes out with P2 set to 01; with the single byte 3B the probe fails after
// the selection, and no second command is sent.
TEST(CardExchange, TheChannelCarriesTheCardsAtr) {
  struct Case {
    Bytes atr;
    Result<ReaderCompatibility> expected;
    std::vector<Bytes> commands;
  };
  const Bytes get_response_p2_1{0x00, 0xC0, 0x00, 0x01, 0x0A};
  const Case cases[] = {
      {{0x3B, 0x67, 0x00}, ReaderCompatibility{"Reader A", true, false, false},
       {select_thai_id_command(), get_response_p2_1}},
      {{0x3B}, std::unexpected(BridgeError::malformed_response("get_response", "card ATR is unavailable")),
       {select_thai_id_command()}},
  };
  for (const auto& c : cases) {
    auto card = thai_id_card();
    card.atr = c.atr;
    // Status 61 0A says that ten more bytes are waiting, which calls for a GET RESPONSE ending in
    // 0A. Both cases get the same answers, so the ATR alone makes the difference.
    card.answers[select_thai_id_command()] = Answer{SCARD_S_SUCCESS, {0x61, 0x0A}};
    card.answers[get_response_p2_1] = Answer{SCARD_S_SUCCESS, {0x90, 0x00}};
    ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(card))})};
    EXPECT_EQ(probe(pcsc, "Reader A"), c.expected);
    EXPECT_EQ(pcsc.commands_sent(), c.commands);
    EXPECT_TRUE(everything_released(pcsc));
  }
}

TEST(CardExchange, EarlyExitsResetTheCardAndOpenNoTransaction) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one spoils a
    // single result on a fresh card.
    void (*script)(testing::ScriptedCard&);
    BridgeError expected;
    // Whether BeginTransaction was called, not whether it succeeded. A refused one is counted, yet
    // must not be followed by EndTransaction.
    bool transaction_begun;
  };
  // The same PC/SC code can arrive in two forms when LONG has 64 bits: 0x80100069 is 2148532329 as
  // a positive number, but -2146434967 when widened from 32 signed bits. Both have to be taken as
  // a removed card.
  const Case cases[] = {
      {"status: card gone", [](auto& c) { c.status_result = SCARD_E_NO_SMARTCARD; }, BridgeError::card_not_present(),
       false},
      {"status: card removed", [](auto& c) { c.status_result = SCARD_W_REMOVED_CARD; }, BridgeError::card_removed(),
       false},
      {"status: other failure", [](auto& c) { c.status_result = SCARD_E_READER_UNAVAILABLE; },
       BridgeError::pcsc_connection(0x80100017), false},
      {"status: 32-bit form of removed", [](auto& c) { c.status_result = static_cast<LONG>(static_cast<std::int32_t>(0x80100069U)); },
       BridgeError::card_removed(), false},
      {"transaction refused", [](auto& c) { c.begin_result = SCARD_E_SHARING_VIOLATION; },
       BridgeError::pcsc_transaction(0x8010000B), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = thai_id_card();
    c.script(card);
    // The empty reader comes first, so the card is found by its presence and not by its place in
    // the list. Only Reader B shows up among the disconnects.
    ScriptedPcsc pcsc{with_readers({empty_reader("Reader A"), reader_with_card("Reader B", std::move(card))})};
    EXPECT_EQ(scanned_reader(pcsc, std::nullopt), std::unexpected(c.expected));
    EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader B", reset}}));
    EXPECT_EQ(pcsc.calls_of(Call::BeginTransaction).size(), c.transaction_begun ? 1u : 0u);
    EXPECT_TRUE(pcsc.calls_of(Call::EndTransaction).empty());
    EXPECT_TRUE(pcsc.calls_of(Call::Transmit).empty());
    EXPECT_TRUE(everything_released(pcsc));
  }
}

// Reader A is let go before the chosen card is used. Its disconnect with leave fails, so it is
// tried again with reset, Reader B is reset as well, and the scan ends without asking for B's
// status.
TEST(CardExchange, AFailedReleaseOfAnotherCardEndsTheExchange) {
  auto other = thai_id_card();
  other.leave_result = SCARD_E_NO_SERVICE;
  ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(other)), reader_with_card("Reader B")})};
  EXPECT_EQ(scanned_reader(pcsc, "Reader B"), std::unexpected(BridgeError::pcsc_connection(0x8010001D)));
  EXPECT_EQ(pcsc.disconnects(),
            (std::vector<Disconnect>{{"Reader A", leave}, {"Reader A", reset}, {"Reader B", reset}}));
  EXPECT_TRUE(pcsc.calls_of(Call::Status).empty());
  EXPECT_TRUE(everything_released(pcsc));
}

TEST(CardExchange, TransmitFailuresDuringTheRead) {
  struct Case {
    const char* name;
    LONG transmit_result;
    LONG leave_result;
    BridgeError expected;
    std::vector<Disconnect> disconnects;
  };
  // Both codes for a missing card become card_removed, without a step name. Other failures name
  // the step and carry the code, and a status without a description, such as 0x7FFF, is reported
  // as pcsc_unknown_error. If the disconnect fails too, the transmit error is kept and a reset
  // follows.
  const Case cases[] = {
      {"card pulled out", SCARD_W_REMOVED_CARD, SCARD_S_SUCCESS, BridgeError::card_removed(), {{"Reader A", leave}}},
      {"no card any more", SCARD_E_NO_SMARTCARD, SCARD_S_SUCCESS, BridgeError::card_removed(), {{"Reader A", leave}}},
      {"pulled out, and the disconnect fails too", SCARD_W_REMOVED_CARD, SCARD_W_REMOVED_CARD,
       BridgeError::card_removed(), {{"Reader A", leave}, {"Reader A", reset}}},
      {"other transmit failure names the step", SCARD_E_COMM_DATA_LOST, SCARD_S_SUCCESS,
       BridgeError::pcsc_communication("thai_name", 0x8010002F), {{"Reader A", leave}}},
      {"an undescribed status", 0x7FFF, SCARD_S_SUCCESS, BridgeError::pcsc_communication("thai_name", pcsc_unknown_error),
       {{"Reader A", leave}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = thai_id_card();
    card.answers[thai_name_command] = Answer{c.transmit_result, {}};
    card.leave_result = c.leave_result;
    ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(card))})};
    EXPECT_EQ(scanned_reader(pcsc, std::nullopt), std::unexpected(c.expected));
    // The selection, one successful read and the failing read of the name, out of the ten commands
    // a whole scan sends.
    EXPECT_EQ(pcsc.commands_sent().size(), 3u) << "nothing is sent after the failure";
    // The transaction is ended even though a transmit inside it failed.
    EXPECT_EQ(pcsc.calls_of(Call::EndTransaction).size(), 1u);
    EXPECT_EQ(pcsc.disconnects(), c.disconnects);
    EXPECT_TRUE(everything_released(pcsc));
  }
}

// The card data is read in full, but the result is dropped when the disconnect with leave fails;
// the caller gets the connection error instead. The code 0x8010001D is the value of
// SCARD_E_NO_SERVICE scripted here.
TEST(CardExchange, AFailedFinalDisconnectDiscardsASuccessfulStep) {
  auto card = thai_id_card();
  card.leave_result = SCARD_E_NO_SERVICE;
  // The card is copied, not moved, because the probe below uses it again.
  ScriptedPcsc scan_pcsc{with_readers({reader_with_card("Reader A", card)})};
  EXPECT_EQ(scanned_reader(scan_pcsc, std::nullopt), std::unexpected(BridgeError::pcsc_connection(0x8010001D)));
  EXPECT_EQ(scan_pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}, {"Reader A", reset}}));
  EXPECT_TRUE(everything_released(scan_pcsc));

  ScriptedPcsc probe_pcsc{with_readers({reader_with_card("Reader A", card)})};
  EXPECT_EQ(probe(probe_pcsc, "Reader A"), std::unexpected(BridgeError::pcsc_connection(0x8010001D)));
  EXPECT_TRUE(everything_released(probe_pcsc));
}

// The counterpart of the test above: when the step has already failed, the later disconnect error
// does not replace its error. The card is still reset after the failed leave.
TEST(CardExchange, AFailedReadKeepsItsOwnErrorWhenTheDisconnectAlsoFails) {
  auto card = foreign_card();
  card.leave_result = SCARD_E_NO_SERVICE;
  ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(card))})};
  EXPECT_EQ(scanned_reader(pcsc, std::nullopt), std::unexpected(BridgeError::unsupported_card()));
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}, {"Reader A", reset}}));
  EXPECT_TRUE(everything_released(pcsc));
}

TEST(CardExchange, AnInvalidCardKeepsTheDecodersError) {
  auto card = thai_id_card();
  // Thirteen digits and the success status 90 00, but with a wrong last digit. The first twelve,
  // weighted 13 down to 2, add up to 352, which is 0 modulo 11, so the check digit has to be 1 and
  // not 2.
  card.answers[{0x80, 0xB0, 0x00, 0x04, 0x02, 0x00, 0x0D}] =
      Answer{SCARD_S_SUCCESS, {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '2', 0x90, 0x00}};
  ScriptedPcsc pcsc{with_readers({reader_with_card("Reader A", std::move(card))})};
  EXPECT_EQ(scanned_reader(pcsc, std::nullopt), std::unexpected(BridgeError::invalid_citizen_id()));
  // The commands themselves succeeded and only the content was refused, so the card is left as
  // after a good scan.
  EXPECT_EQ(pcsc.disconnects(), (std::vector<Disconnect>{{"Reader A", leave}}));
  EXPECT_TRUE(everything_released(pcsc));
}

}  // namespace
}  // namespace zelo
