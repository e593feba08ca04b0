/*
 * Drives the card protocol against a scripted card and checks both the result and the exact
 * commands sent. Each test loads ScriptedCard with replies in the order they will be used, runs
 * read_thai_id, verify_thai_id_application or read_field on it, then compares the outcome text and
 * the recorded commands. A full read is SELECT followed by nine field reads, and a 61 xx reply
 * adds a GET RESPONSE whose P2 depends on the card's ATR. Replies are matched by position alone,
 * so a change in command order also means reordering the scripts.
 */
#include "protocol.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "decoder.hpp"

namespace zelo {
namespace {

using test::hex;
using test::to_hex;

// A card that answers from a script and records every command it is sent.
class ScriptedCard final : public CardChannel {
 public:
  ScriptedCard(std::string_view atr, std::vector<Result<SecureBytes>> replies)
      : atr_(hex(atr)), replies_(std::move(replies)) {}

  // Records the command before looking for a reply, so one sent past the end of the script still
  // shows up in commands. Such a command fails the test and gets a card_removed error, which lets
  // the code under test return normally.
  Result<SecureBytes> transmit(std::string_view operation, std::span<const std::uint8_t> command) override {
    commands.push_back(to_hex(command));
    operations.emplace_back(operation);
    if (next_ == replies_.size()) {
      ADD_FAILURE() << "command beyond the script: " << commands.back();
      return std::unexpected(BridgeError::card_removed());
    }
    return replies_[next_++];
  }

  std::span<const std::uint8_t> atr() const noexcept override { return atr_; }

  // Both lists grow together: entry i of operations is the name passed along with entry i of
  // commands.
  std::vector<std::string> commands;
  std::vector<std::string> operations;

 private:
  SecureBytes atr_;
  std::vector<Result<SecureBytes>> replies_;
  std::size_t next_ = 0;
};

// The ATR decides P2 of GET RESPONSE: the tests expect 01 with 3B 67 and 00 with 3B 68.
constexpr std::string_view atr_3b67 = "3B 67 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
constexpr std::string_view atr_3b68 = "3B 68 00 00 00 00 00 00 00 00";
// SELECT by name: 04 in P1, then the length 08 and the eight bytes of the application identifier.
constexpr const char* select_apdu = "00 A4 04 00 08 A0 00 00 00 54 48 00 01";

// An empty string becomes a reply of no bytes, which is not the same as a transport error.
std::vector<Result<SecureBytes>> replies(const std::vector<std::string>& hex_replies) {
  std::vector<Result<SecureBytes>> out;
  for (const auto& r : hex_replies) out.emplace_back(hex(r));
  return out;
}

// Folds success and failure into one string, so a table can hold either "ok" or the full error
// text as its expected result.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

// Only SELECT, READ BINARY and GET RESPONSE: never a write, never anything else.
void expect_read_only(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    // Commands are recorded as hex pairs with spaces, so the instruction byte is at characters 3
    // and 4: "80 B0 00 04" gives "B0".
    const std::string ins = command.substr(3, 2);
    EXPECT_TRUE(ins == "A4" || ins == "B0" || ins == "C0") << command;
  }
}

// The nine read commands and lengths, written out independently of the table.
struct ExpectedRead {
  const char* command;
  std::uint8_t length;
  // Points at the member holding this field's bytes, so the reply can be taken from the same
  // DecodedCardFields the test prepared.
  SecureBytes DecodedCardFields::*field;
  const char* operation;
};
// Rows stand in the order read_thai_id must send them. P1 and P2 hold the offset and the last byte
// repeats the length: the citizen ID starts at 00 04 and takes 0D, or 13, bytes, so the Thai name
// starts at 00 11, which is 17.
const std::vector<ExpectedRead> expected_reads{
    {"80 B0 00 04 02 00 0D", 13, &DecodedCardFields::citizen_id, "citizen_id"},
    {"80 B0 00 11 02 00 64", 100, &DecodedCardFields::thai_name, "thai_name"},
    {"80 B0 00 75 02 00 64", 100, &DecodedCardFields::english_name, "english_name"},
    {"80 B0 00 D9 02 00 08", 8, &DecodedCardFields::date_of_birth, "date_of_birth"},
    {"80 B0 00 E1 02 00 01", 1, &DecodedCardFields::gender, "gender"},
    {"80 B0 00 F6 02 00 64", 100, &DecodedCardFields::issuer, "issuer"},
    {"80 B0 01 67 02 00 08", 8, &DecodedCardFields::issue_date, "issue_date"},
    {"80 B0 01 6F 02 00 08", 8, &DecodedCardFields::expiry_date, "expiry_date"},
    {"80 B0 15 79 02 00 64", 100, &DecodedCardFields::address, "address"},
};

std::string length_hex(std::uint8_t length) { return to_hex(std::span(&length, 1)); }

// Replies of a good card: each field either at once with 90 00 or as 61 xx
// followed by the data on GET RESPONSE.
std::vector<Result<SecureBytes>> good_card_replies(bool chained, const DecodedCardFields& fields) {
  // The first reply answers SELECT. It is a plain 90 00 even when chained is true; chaining
  // applies to the field reads only.
  std::vector<Result<SecureBytes>> out{hex("90 00")};
  for (const ExpectedRead& read : expected_reads) {
    // Announces the field's true length, for example 61 0D for the 13 bytes of the citizen ID; the
    // data follows as the next reply.
    if (chained) out.emplace_back(hex("61 " + length_hex(read.length)));
    out.emplace_back(test::concat(fields.*read.field, hex("90 00")));
  }
  return out;
}

TEST(ReadThaiId, ChainedCardTakesTwentyCommandsWithGetResponseP2FromAtr) {
  ScriptedCard card(atr_3b67, good_card_replies(true, test::good_card_fields()));
  const auto result = read_thai_id(card, "Reader A");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->reader_name, "Reader A");
  EXPECT_EQ(result->citizen_id, "1234567890121");

  // SELECT is answered at once, so the expected list holds 1 + 9 × 2 = 19 commands.
  std::vector<std::string> commands{select_apdu};
  std::vector<std::string> operations{"select_thai_id_application"};
  for (const ExpectedRead& read : expected_reads) {
    commands.push_back(read.command);
    commands.push_back("00 C0 00 01 " + length_hex(read.length));
    // GET RESPONSE is sent under the name of the field it continues, so each name appears twice.
    operations.insert(operations.end(), 2, read.operation);
  }
  EXPECT_EQ(card.commands, commands);
  EXPECT_EQ(card.operations, operations);
  expect_read_only(card.commands);
}

TEST(ReadThaiId, DirectCardTakesTenCommands) {
  ScriptedCard card(atr_3b68, good_card_replies(false, test::good_card_fields()));
  const auto result = read_thai_id(card, "Reader B");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->reader_name, "Reader B");

  // Without chaining there is one command per field: 1 + 9 = 10.
  std::vector<std::string> commands{select_apdu};
  for (const ExpectedRead& read : expected_reads) commands.push_back(read.command);
  EXPECT_EQ(card.commands, commands);
  expect_read_only(card.commands);
}

TEST(ReadThaiId, StopsAtTheFirstFailure) {
  auto script = good_card_replies(false, test::good_card_fields());
  // Keeps the replies to SELECT and the first four fields, so the sixth command, the gender read,
  // meets the 6B 00 added next.
  script.resize(5);
  script.emplace_back(hex("6B 00"));  // gender, the fifth field
  ScriptedCard card(atr_3b68, std::move(script));
  EXPECT_EQ(outcome(read_thai_id(card, "r")), "gender returned card status 6B00");
  ASSERT_EQ(card.commands.size(), 6u);
  EXPECT_EQ(card.commands.back(), "80 B0 00 E1 02 00 01");
}

TEST(ReadThaiId, PassesTransportErrorsThroughAndSendsNothingMore) {
  auto script = good_card_replies(false, test::good_card_fields());
  // SELECT, citizen ID and Thai name succeed; the English name read, the fourth command, meets the
  // transport error.
  script.resize(3);
  script.emplace_back(std::unexpected(BridgeError::card_removed()));
  ScriptedCard card(atr_3b68, std::move(script));
  EXPECT_EQ(outcome(read_thai_id(card, "r")), "the card was removed while it was being read");
  EXPECT_EQ(card.commands.size(), 4u);
}

TEST(ReadThaiId, UnverifiedApplicationReadsNoField) {
  ScriptedCard card(atr_3b68, replies({"6A 82"}));
  EXPECT_EQ(outcome(read_thai_id(card, "r")),
            "the card does not expose the supported Thai national-ID application");
  // A refused SELECT must end the exchange before any personal field is requested.
  EXPECT_EQ(card.commands, std::vector<std::string>{select_apdu});
}

TEST(ReadThaiId, DecodingFailureComesAfterTheWholeRead) {
  auto fields = test::good_card_fields();
  // Only the last digit changes, from 1 to 2. The length is still 13, so the read itself succeeds
  // and the checksum alone fails.
  fields.citizen_id = test::raw("1234567890122");
  ScriptedCard card(atr_3b68, good_card_replies(false, fields));
  EXPECT_EQ(outcome(read_thai_id(card, "r")), "the citizen ID checksum is invalid");
  // All ten commands have gone out, so decoding starts only after the last field has been read.
  EXPECT_EQ(card.commands.size(), 10u);
}

// One scripted exchange: the replies the card gives, the outcome expected and every command that
// should have been sent, the first one included.
struct ExchangeCase {
  const char* name;
  std::string_view atr;
  std::vector<std::string> replies;
  std::string result;  // "ok" or the error's display text
  std::vector<std::string> commands;
};

// Only 90 00 accepts the application, with or without data before it. A bare 61 xx is followed
// once by GET RESPONSE; a second 61 xx, or one with data in front, means unsupported. Replies
// under two bytes have no status word and are malformed, not unsupported.
TEST(VerifyThaiIdApplication, JudgesSelectAndItsContinuation) {
  constexpr const char* unsupported = "the card does not expose the supported Thai national-ID application";
  constexpr const char* no_status = "select_thai_id_application returned a malformed response: missing ISO 7816 status word";
  // 61 00 is refused both as the first reply and after GET RESPONSE, instead of being passed on as
  // a length of 00.
  constexpr const char* extended =
      "select_thai_id_application returned a malformed response: extended response length is outside the "
      "text-field contract";
  const std::vector<std::string> select_only{select_apdu};
  // The xx of 61 xx becomes the last byte of GET RESPONSE, here 0A for ten bytes. What comes back
  // is not held to that length: both a bare 90 00 and ten bytes of data are accepted.
  const std::vector<std::string> select_continued{select_apdu, "00 C0 00 01 0A"};
  const std::vector<ExchangeCase> cases{
      {"90 00", atr_3b67, {"90 00"}, "ok", select_only},
      {"data and 90 00", atr_3b67, {"6F 10 84 08 90 00"}, "ok", select_only},
      {"6A 82", atr_3b67, {"6A 82"}, unsupported, select_only},
      {"90 01", atr_3b67, {"90 01"}, unsupported, select_only},
      {"6B 00", atr_3b67, {"6B 00"}, unsupported, select_only},
      {"one byte", atr_3b67, {"90"}, no_status, select_only},
      {"empty", atr_3b67, {""}, no_status, select_only},
      {"61 00", atr_3b67, {"61 00"}, extended, select_only},
      {"data and 61 0A", atr_3b67, {"6F 61 0A"}, unsupported, select_only},
      {"61 0A then 90 00", atr_3b67, {"61 0A", "90 00"}, "ok", select_continued},
      {"61 0A then data", atr_3b67, {"61 0A", "6F 08 84 06 00 00 00 00 00 00 90 00"}, "ok", select_continued},
      {"61 0A with ATR 3B 68", atr_3b68, {"61 0A", "90 00"}, "ok", {select_apdu, "00 C0 00 00 0A"}},
      {"61 0A with ATR 3B", "3B", {"61 0A"}, "get_response returned a malformed response: card ATR is unavailable",
       select_only},
      {"61 0A with empty ATR", "", {"61 0A"}, "get_response returned a malformed response: card ATR is unavailable",
       select_only},
      {"61 0A then one byte", atr_3b67, {"61 0A", "61"}, no_status, select_continued},
      {"61 0A then 61 00", atr_3b67, {"61 0A", "61 00"}, extended, select_continued},
      {"61 0A then 61 05", atr_3b67, {"61 0A", "61 05"}, unsupported, select_continued},
      {"61 0A then 6A 82", atr_3b67, {"61 0A", "6A 82"}, unsupported, select_continued},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card(c.atr, replies(c.replies));
    EXPECT_EQ(outcome(verify_thai_id_application(card)), c.result);
    // A reply left unused does not fail in ScriptedCard; comparing the commands is what reveals a
    // step that was never sent. With an ATR under two bytes the list must stop before GET
    // RESPONSE.
    EXPECT_EQ(card.commands, c.commands);
  }
}

TEST(VerifyThaiIdApplication, PassesTransportErrorsThrough) {
  const BridgeError failure = BridgeError::pcsc_communication("select_thai_id_application", pcsc_unknown_error);
  ScriptedCard card(atr_3b67, {std::unexpected(failure)});
  const auto verified = verify_thai_id_application(card);
  ASSERT_FALSE(verified);
  // The error must come back unchanged, not turned into the "unsupported" verdict that a bad
  // status gets.
  EXPECT_EQ(verified.error(), failure);
  EXPECT_EQ(card.operations, std::vector<std::string>{"select_thai_id_application"});
}

std::string with_status(std::string_view data, std::string_view status) {
  return std::string(data) + " " + std::string(status);
}

TEST(ReadField, EnforcesStatusWordAndLengthContract) {
  // field_commands runs in the same order as expected_reads: 0 is the citizen ID, 3 the date of
  // birth and 4 the gender.
  const FieldCommand& citizen_id = field_commands[0];
  // The contract is 13 bytes; the other two strings are one byte short and one byte long, to test
  // both sides of it.
  constexpr std::string_view data13 = "31 32 33 34 35 36 37 38 39 30 31 32 31";
  constexpr std::string_view data12 = "31 32 33 34 35 36 37 38 39 30 31 32";
  constexpr std::string_view data14 = "31 32 33 34 35 36 37 38 39 30 31 32 31 31";
  constexpr const char* read = "80 B0 00 04 02 00 0D";
  constexpr const char* no_status = "citizen_id returned a malformed response: missing ISO 7816 status word";
  constexpr const char* extended =
      "citizen_id returned a malformed response: extended response length is outside the text-field contract";
  // Given when the data left after removing the status word has the wrong size. A wrong length
  // announced by 61 xx has its own message and is caught before GET RESPONSE is sent: 61 0C
  // promises 12 bytes where 13 are due.
  constexpr const char* decoded_mismatch =
      "citizen_id returned a malformed response: decoded response length did not match the command contract";
  const std::vector<std::string> read_only{read};
  const std::vector<std::string> read_continued{read, "00 C0 00 01 0D"};
  // The status is judged before the length, so 13 good bytes with 90 01 report status 9001 and a
  // bare 62 83 reports 6283. After GET RESPONSE a bare 61 05 is refused as further chaining, while
  // data followed by 61 05 is reported as status 6105.
  const std::vector<ExchangeCase> cases{
      {"13 bytes and 90 00", atr_3b67, {with_status(data13, "90 00")}, "ok", read_only},
      {"12 bytes and 90 00", atr_3b67, {with_status(data12, "90 00")}, decoded_mismatch, read_only},
      {"14 bytes and 90 00", atr_3b67, {with_status(data14, "90 00")}, decoded_mismatch, read_only},
      {"bare 90 00", atr_3b67, {"90 00"}, decoded_mismatch, read_only},
      {"one byte", atr_3b67, {"90"}, no_status, read_only},
      {"61 00", atr_3b67, {"61 00"}, extended, read_only},
      {"data and 61 0D", atr_3b67, {with_status(data12, "61 0D")}, "citizen_id returned card status 610D", read_only},
      {"61 0C", atr_3b67, {"61 0C"},
       "citizen_id returned a malformed response: response length did not match the command contract", read_only},
      {"61 0E", atr_3b67, {"61 0E"},
       "citizen_id returned a malformed response: response length did not match the command contract", read_only},
      {"6B 00", atr_3b67, {"6B 00"}, "citizen_id returned card status 6B00", read_only},
      {"90 01", atr_3b67, {with_status(data13, "90 01")}, "citizen_id returned card status 9001", read_only},
      {"62 83", atr_3b67, {"62 83"}, "citizen_id returned card status 6283", read_only},
      {"61 0D with short ATR", "3B", {"61 0D"},
       "get_response returned a malformed response: card ATR is unavailable", read_only},
      {"61 0D then 13 bytes", atr_3b67, {"61 0D", with_status(data13, "90 00")}, "ok", read_continued},
      {"61 0D then 13 bytes, ATR 3B 68", atr_3b68, {"61 0D", with_status(data13, "90 00")}, "ok",
       {read, "00 C0 00 00 0D"}},
      {"61 0D then 12 bytes", atr_3b67, {"61 0D", with_status(data12, "90 00")}, decoded_mismatch, read_continued},
      {"61 0D then 14 bytes", atr_3b67, {"61 0D", with_status(data14, "90 00")}, decoded_mismatch, read_continued},
      {"61 0D then one byte", atr_3b67, {"61 0D", "90"}, no_status, read_continued},
      {"61 0D then 61 00", atr_3b67, {"61 0D", "61 00"}, extended, read_continued},
      {"61 0D then data and 61 00", atr_3b67, {"61 0D", with_status(data12, "61 00")}, extended, read_continued},
      {"61 0D then 61 05", atr_3b67, {"61 0D", "61 05"},
       "citizen_id returned a malformed response: unexpected additional response chaining", read_continued},
      {"61 0D then data and 61 05", atr_3b67, {"61 0D", with_status(data12, "61 05")},
       "citizen_id returned card status 6105", read_continued},
      {"61 0D then 6C 00", atr_3b67, {"61 0D", "6C 00"}, "citizen_id returned card status 6C00", read_continued},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card(c.atr, replies(c.replies));
    EXPECT_EQ(outcome(read_field(card, citizen_id)), c.result);
    EXPECT_EQ(card.commands, c.commands);
  }
}

TEST(ReadField, ReturnsDataWithoutStatusWord) {
  ScriptedCard direct(atr_3b67, replies({"32 90 00"}));
  // Compares the Result itself with the bytes, so an error counts as unequal and is never
  // dereferenced.
  EXPECT_EQ(read_field(direct, field_commands[4]), hex("32"));

  ScriptedCard chained(atr_3b67, replies({"61 08", "32 35 34 33 30 31 30 31 90 00"}));
  // The eight bytes are the ASCII digits 25430101; they come back as read, with neither status
  // word attached.
  EXPECT_EQ(read_field(chained, field_commands[3]), hex("32 35 34 33 30 31 30 31"));
  EXPECT_EQ(chained.operations, (std::vector<std::string>{"date_of_birth", "date_of_birth"}));
}

TEST(ReadField, GenderStatusErrorNamesTheField) {
  ScriptedCard card(atr_3b67, replies({"6B 00"}));
  EXPECT_EQ(outcome(read_field(card, field_commands[4])), "gender returned card status 6B00");
}

}  // namespace
}  // namespace zelo
