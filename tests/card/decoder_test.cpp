/*
 * Feeds raw card bytes to the field decoders and to build_canonical_card(), and checks both the
 * decoded values and the exact error texts. Many tests walk a table: the outcome() overloads
 * flatten a result, good or failed, into one string, so a row needs only an input and an expected
 * text, and SCOPED_TRACE names the row that failed. The decoders of single fields come first. The
 * tests of the whole card then start from good_card_fields() and replace some of its fields. The
 * tests share no state and can run in any order.
 */
#include "decoder.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_fixture.hpp"

namespace zelo {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::raw;

// Starts the text of a failed result, so that an error cannot be taken for decoded text.
constexpr std::string_view error_mark = "error: ";

// A text result as its text, an error as "error: " and its display text.
std::string outcome(const Result<CardText>& result) {
  if (!result) return std::string(error_mark) + result.error().display();
  // Copies the viewed characters, so the returned string does not depend on the result it came
  // from.
  return std::string(result->view());
}

// "-" marks a part that is absent, which keeps it apart from a part that is present but blank.
std::string part(const std::optional<CardText>& text) { return text ? std::string(text->view()) : "-"; }

// The bars show where each part begins and ends, so spaces kept at the edge of a part stay visible
// in the expected text.
std::string describe(const PersonName& name) {
  return std::string(name.title.view()) + "|" + std::string(name.given.view()) + "|" + part(name.middle) + "|" +
         std::string(name.family.view());
}

std::string outcome(const Result<PersonName>& result) {
  if (!result) return std::string(error_mark) + result.error().display();
  return describe(*result);
}

// Writes house|lines|subdistrict|district|province, with the lines joined by commas. An address
// that was not split into parts gives "-||-|-|-".
std::string outcome(const Result<ThaiAddress>& result) {
  if (!result) return std::string(error_mark) + result.error().display();
  std::string lines;
  for (const CardText& line : result->lines) lines += (lines.empty() ? "" : ",") + std::string(line.view());
  return part(result->house) + "|" + lines + "|" + part(result->subdistrict) + "|" + part(result->district) + "|" +
         part(result->province);
}

struct TextCase {
  const char* bytes;  // hex
  // A std::string because one expected text holds a zero character, at which a plain C string
  // would end.
  std::string expected;
};

// Two trims follow each other. First the filler bytes 00, 20 and FF go from both ends, then white
// space goes from the decoded text. For 20 09 20 41 0A 0B 0C 20 the first stops at the tab and at
// 0C, and the second removes the rest around the A. Filler must go before decoding, since FF has
// no mapping and would make the whole field fail.
TEST(DecodeText, StripsFillerThenTrimsUnicodeWhiteSpace) {
  const std::vector<TextCase> cases{
      {"41 42 43", "ABC"},
      {"41 42 43 20 20 20", "ABC"},
      {"41 42 43 00 00", "ABC"},
      {"41 42 43 FF 20 00 FF", "ABC"},
      {"00 20 FF 41 42 43", "ABC"},
      {"FF 00 41 20 42 20 00", "A B"},
      {"", ""},
      {"20 00 FF 20", ""},
      // Filler inside the text stays: 00 is a character, FF has no mapping.
      {"41 00 42", std::string("A\0B", 3)},
      {"41 FF 42", "error: thai_name could not be decoded as Thai ID text"},
      // White space that is not filler is trimmed after decoding.
      {"09 41 0D", "A"},
      {"20 09 20 41 0A 0B 0C 20", "A"},
      {"A0 41 A0", "A"},
      {"41 A0 42", "A\u00A0B"},
      {"09 20 A0", ""},
      // 85 is an ellipsis in windows-874, not U+0085, so it is kept.
      {"85 41 85", "\u2026A\u2026"},
      // Control characters without the White_Space property are kept.
      {"1C 41 1F", "\x1C" "A\x1F"},
      // An unmapped byte anywhere, even among white space, fails.
      {"20 DB 41", "error: thai_name could not be decoded as Thai ID text"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(outcome(decode_text(hex(bytes), field_name::thai_name)), expected);
  }
}

// The rows sit at the edges of the mapped ranges. Thai bytes map to U+0E00 plus the byte minus A0,
// so A1 gives U+0E01 and DA gives U+0E3A; DB to DE and FC to FF are the gaps.
TEST(DecodeText, MapsWindows874RangeBoundaries) {
  constexpr const char* undecodable = "error: english_name could not be decoded as Thai ID text";
  const std::vector<std::pair<std::uint8_t, std::string>> cases{
      // The bytes Windows leaves unassigned among 80-9F decode to the C1
      // control of the same value, as the WHATWG index has them.
      {0x01, "\x01"},        {0x7F, "\x7F"},         {0x80, "\u20AC"},       {0x81, "\u0081"},
      {0x84, "\u0084"},      {0x85, "\u2026"},       {0x86, "\u0086"},       {0x90, "\u0090"},
      {0x91, "\u2018"},      {0x92, "\u2019"},       {0x93, "\u201C"},       {0x94, "\u201D"},
      {0x95, "\u2022"},      {0x96, "\u2013"},       {0x97, "\u2014"},       {0x98, "\u0098"},
      {0x9F, "\u009F"},      {0xA0, "\u00A0"},       {0xA1, "\u0E01"},       {0xDA, "\u0E3A"},
      {0xDB, undecodable},   {0xDC, undecodable},    {0xDD, undecodable},    {0xDE, undecodable},
      {0xDF, "\u0E3F"},      {0xFB, "\u0E5B"},       {0xFC, undecodable},    {0xFD, undecodable},
      {0xFE, undecodable},   {0xFF, undecodable},
  };
  for (const auto& [byte, expected] : cases) {
    SCOPED_TRACE(test::to_hex(std::span(&byte, 1)));
    // The brackets keep the byte away from the ends of the text. Alone, A0 would be trimmed as
    // white space and FF stripped as filler, and neither mapping would be tested.
    const SecureBytes bytes{'<', byte, '>'};
    const std::string decoded = outcome(decode_text(bytes, field_name::english_name));
    EXPECT_EQ(decoded, expected == undecodable ? expected : "<" + expected + ">");
  }
}

// A round trip through the encoder of the fixture: the spaces that fill the field up to 100 bytes
// must be gone again.
TEST(DecodeText, DecodesThaiSample) {
  EXPECT_EQ(outcome(decode_text(test::padded(test::windows_874(test::sample_thai_name), 100), field_name::thai_name)),
            test::sample_thai_name);
}

// Takes no field name, as its errors speak of the issuer. 09 A0 holds no filler and becomes empty
// only after decoding, so the check for emptiness has to come after both trims.
TEST(DecodeRequiredText, RejectsEmptyIssuer) {
  EXPECT_EQ(outcome(decode_required_text(raw("  Bangkok "))), "Bangkok");
  EXPECT_EQ(outcome(decode_required_text(hex("20 20 FF 00"))), "error: issuer was malformed: required value is empty");
  EXPECT_EQ(outcome(decode_required_text(hex("09 A0"))), "error: issuer was malformed: required value is empty");
  EXPECT_EQ(outcome(decode_required_text(hex("DB"))), "error: issuer could not be decoded as Thai ID text");
}

// The text is trimmed as a whole and then split at each "#", and the parts keep their own spaces:
// "Mr. # John##Smith" gives "Mr. " and " John". An empty middle part means no middle name, while a
// single space counts as one. An empty text has its own error, which comes before the count of
// parts.
TEST(DecodeName, SplitsIntoFourUntrimmedParts) {
  constexpr const char* wrong_parts =
      "error: english_name was malformed: expected title#given#middle#family with required title, given, and "
      "family parts";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Mr.#John##Smith", "Mr.|John|-|Smith"},
      {"Mr.#John# #Smith", "Mr.|John| |Smith"},
      {"Mr.#John#Paul#Smith", "Mr.|John|Paul|Smith"},
      {"  Mr.#John##Smith    ", "Mr.|John|-|Smith"},
      {"Mr. # John##Smith", "Mr. | John|-|Smith"},
      {"", "error: english_name was malformed: required value is empty"},
      {"     ", "error: english_name was malformed: required value is empty"},
      {"Mr.#John#Smith", wrong_parts},
      {"Mr.#John#Paul#Smith#Jr", wrong_parts},
      {"#John##Smith", wrong_parts},
      {"Mr.###Smith", wrong_parts},
      {"Mr.#John#Paul#", wrong_parts},
      {"###", wrong_parts},
      {"Mr.\xDB#John##Smith", "error: english_name could not be decoded as Thai ID text"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(decode_name(raw(text), field_name::english_name)), expected);
  }
}

TEST(DecodeName, DecodesThaiNameWithItsFieldInErrors) {
  EXPECT_EQ(outcome(decode_name(test::windows_874(test::sample_thai_name), field_name::thai_name)),
            "นาย|สมชาย|-|ใจดี");
  // The same error as in the table above but with thai_name in it: the field argument decides the
  // name that is reported.
  EXPECT_EQ(outcome(decode_name(test::windows_874("นาย#สมชาย"), field_name::thai_name)),
            "error: thai_name was malformed: expected title#given#middle#family with required title, given, and "
            "family parts");
}

// With fewer than four parts nothing is split. From four on, the first part is the house, the last
// three are subdistrict, district and province, and what lies between becomes lines, with empty
// ones dropped. "1#A##B#C#D#E" has seven parts: 1, then A, an empty one and B, then C, D and E.
TEST(DecodeAddress, SplitsHouseLinesAndLastThreeParts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"99 Moo 5 Chiang Mai", "-||-|-|-"},
      {"1#2#3", "-||-|-|-"},
      {"1#2#3#4", "1||2|3|4"},
      {"1#A##B#C#D#E", "1|A,B|C|D|E"},
      {"#A#B#C", "-||A|B|C"},
      {"1#A#B###", "1|A,B|-|-|-"},
      {"####", "-||-|-|-"},
      {"", "error: address was malformed: required value is empty"},
      {"\xFF\xFF", "error: address was malformed: required value is empty"},
      {"1#\xFC#3#4", "error: address could not be decoded as Thai ID text"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(decode_address(raw(text))), expected);
  }
}

TEST(DecodeAddress, KeepsWholeTrimmedText) {
  const auto address = decode_address(test::padded(test::windows_874(test::sample_address), 100));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->text, test::sample_address);
  EXPECT_EQ(outcome(address), "99/1|หมู่ที่ 5|ตำบลสุเทพ|อำเภอเมืองเชียงใหม่|จังหวัดเชียงใหม่");
  // An address too short to be split still keeps its text, so nothing from the card is lost.
  EXPECT_EQ(decode_address(raw("1#2"))->text, "1#2");
}

// S is the sum of the first 12 digits times the weights 13 down to 2, and r is S mod 11; the check
// digit is (11 - r) mod 10. For r = 0 that is 11 mod 10 = 1, for r = 1 it is 0 and for r = 3 it is
// 8. Length and digits are checked first. The Thai digit row has 13 characters, so counting
// characters alone would not catch it.
TEST(ValidateCitizenId, ChecksDigitsAndCheckDigit) {
  constexpr const char* malformed = "citizen_id was malformed: expected exactly 13 ASCII digits";
  constexpr const char* checksum = "the citizen ID checksum is invalid";
  const std::vector<std::pair<std::string, const char*>> cases{
      {"1234567890121", ""},  // S = 352, r = 0: check digit 1
      {"1000000000050", ""},  // S = 23, r = 1: check digit 0
      {"1100000000008", ""},  // S = 25, r = 3: check digit 8
      {"1234567890122", checksum},
      {"1000000000051", checksum},
      {"1100000000007", checksum},
      {"123456789012", malformed},
      {"12345678901210", malformed},
      {"1234 67890121", malformed},
      {"123456789012a", malformed},
      {"", malformed},
      {"\u0E51234567890121", malformed},  // a Thai digit is not an ASCII digit
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    const auto valid = validate_citizen_id(id);
    EXPECT_EQ(valid ? "" : valid.error().display(), expected);
  }
}

// The Gregorian year is the card year minus 543, so 0544 is year 1 and 9999 is 9456. Leap days
// follow the converted year: 2543 is not divisible by 4, but 2000 is a leap year, so 25430229 is
// valid.
TEST(DecodeBuddhistDate, ConvertsToProlepticGregorian) {
  using std::chrono::year_month_day;
  const std::vector<std::pair<std::string, std::optional<year_month_day>>> cases{
      {"25430101", 2000y / 1 / 1},
      {"25671231", 2024y / 12 / 31},
      {"05440101", 1y / 1 / 1},
      {"99991231", 9456y / 12 / 31},
      {"  25430101  ", 2000y / 1 / 1},
      {"05431231", std::nullopt},  // year 543 is before the first Gregorian year
      {"00000101", std::nullopt},
      {"25430001", std::nullopt},
      {"25430100", std::nullopt},
      {"25431301", std::nullopt},
      {"25430431", std::nullopt},
      {"25430229", 2000y / 2 / 29},  // divisible by 400
      {"24430229", std::nullopt},    // 1900: divisible by 100 only
      {"25670229", 2024y / 2 / 29},
      {"25660229", std::nullopt},
      {"25660228", 2023y / 2 / 28},
      {"2543010", std::nullopt},
      {"254301011", std::nullopt},
      {"2543 101", std::nullopt},
      {"2543-1-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto date = decode_buddhist_date(raw(text), field_name::issue_date);
    if (expected) {
      // Stops the test before the date is read from a failed result.
      ASSERT_TRUE(date) << date.error().display();
      EXPECT_EQ(*date, *expected);
    } else {
      ASSERT_FALSE(date);
      // A wrong length, a stray character and an impossible day all give this same error.
      EXPECT_EQ(date.error().display(), "issue_date is not a valid Buddhist Era card date");
    }
  }
  // A byte without a mapping is reported as a decoding error, before the text is judged as a date.
  EXPECT_EQ(decode_buddhist_date(hex("32 35 34 33 30 31 30 FE"), field_name::expiry_date).error().display(),
            "expiry_date could not be decoded as Thai ID text");
}

// The unsupported code is reported as the decimal value of the character, so 4D appears as 77. The
// length is counted in bytes of decoded UTF-8, which is why A1, one Thai letter of three bytes, is
// not one code.
TEST(DecodeGender, AcceptsTheTwoCardCodes) {
  constexpr const char* one_code = "gender was malformed: expected one card code";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"31", "1"},
      {"32", "2"},
      {"20 32 20", "2"},
      {"4D", "gender contains unsupported code 77"},
      {"33", "gender contains unsupported code 51"},
      {"30", "gender contains unsupported code 48"},
      {"", one_code},
      {"20", one_code},
      {"31 32", one_code},
      {"A1", one_code},  // one card byte, but three bytes of text
      {"DB", "gender could not be decoded as Thai ID text"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const auto gender = decode_gender(hex(bytes));
    const std::string got = !gender                           ? gender.error().display()
                            : *gender == CardGender::Code1 ? "1"
                                                           : "2";
    EXPECT_EQ(got, expected);
  }
}

// Follows each fixture field to its place in the card, so two swapped fields would show. The dates
// are moved by 543 years: 25300115 becomes 1987-01-15.
TEST(BuildCanonicalCard, AssemblesEveryField) {
  const auto card = build_canonical_card("Reader A", test::good_card_fields());
  ASSERT_TRUE(card) << card.error().display();
  EXPECT_EQ(card->reader_name, "Reader A");
  EXPECT_EQ(card->citizen_id, "1234567890121");
  EXPECT_EQ(describe(card->thai_name), "นาย|สมชาย|-|ใจดี");
  EXPECT_EQ(describe(card->english_name), "Mr.|Somchai|-|Jaidee");
  EXPECT_EQ(card->date_of_birth, 1987y / 1 / 15);
  EXPECT_EQ(card->gender, CardGender::Code1);
  EXPECT_EQ(card->address.text, test::sample_address);
  EXPECT_EQ(card->address.province, std::optional(CardText("จังหวัดเชียงใหม่")));
  EXPECT_EQ(card->issuer, test::sample_issuer);
  EXPECT_EQ(card->issue_date, 2020y / 3 / 1);
  EXPECT_EQ(card->expiry_date, 2029y / 1 / 14);
  EXPECT_EQ(card->schema_version, 1);
}

// Issue in 2027 and expiry in 1957: each date is checked by itself, and their order is no reason
// to refuse a card.
TEST(BuildCanonicalCard, AcceptsExpiryBeforeIssue) {
  auto fields = test::good_card_fields();
  fields.issue_date = raw("25700101");
  fields.expiry_date = raw("25000101");
  EXPECT_TRUE(build_canonical_card("r", std::move(fields)));
}

// The tab is not filler, so this also covers the white space trim after decoding. In the second ID
// the leading space goes and 13 characters remain, but the inner space is not a digit.
TEST(BuildCanonicalCard, CitizenIdIsTrimmedBeforeItsDigitsAreChecked) {
  auto fields = test::good_card_fields();
  fields.citizen_id = raw("\t1234567890121 ");
  EXPECT_TRUE(build_canonical_card("r", std::move(fields)));
  // The earlier fields were moved into the call, so a fresh set is needed.
  fields = test::good_card_fields();
  fields.citizen_id = raw(" 1234 67890121");
  EXPECT_EQ(build_canonical_card("r", std::move(fields)).error().display(),
            "citizen_id was malformed: expected exactly 13 ASCII digits");
}

// Every field is broken; mending them one by one in decoding order must reveal
// each field's own error in turn, so the first failure always wins.
TEST(BuildCanonicalCard, ReportsFirstFailureInDecodingOrder) {
  struct Breakage {
    // Points to the member that the row breaks, which lets one loop handle all fields.
    SecureBytes DecodedCardFields::*field;
    SecureBytes bad;
    const char* error;
  };
  // The rows must stand in the order in which the fields are decoded, with address before issuer.
  // The bad issuer has its FF between two letters, since at either end it would be stripped as
  // filler.
  const std::vector<Breakage> breakages{
      {&DecodedCardFields::citizen_id, raw("1234567890122"), "the citizen ID checksum is invalid"},
      {&DecodedCardFields::thai_name, test::windows_874("นาย#สมชาย"),
       "thai_name was malformed: expected title#given#middle#family with required title, given, and family parts"},
      {&DecodedCardFields::english_name, raw("    "), "english_name was malformed: required value is empty"},
      {&DecodedCardFields::date_of_birth, raw("25430230"), "date_of_birth is not a valid Buddhist Era card date"},
      {&DecodedCardFields::gender, raw("3"), "gender contains unsupported code 51"},
      {&DecodedCardFields::address, raw("   "), "address was malformed: required value is empty"},
      {&DecodedCardFields::issuer, hex("41 FF 41"), "issuer could not be decoded as Thai ID text"},
      {&DecodedCardFields::issue_date, raw("00000000"), "issue_date is not a valid Buddhist Era card date"},
      {&DecodedCardFields::expiry_date, raw("2543130"), "expiry_date is not a valid Buddhist Era card date"},
  };
  // Runs once more than there are rows. Round 0 breaks all nine fields and must report the citizen
  // ID, round 8 breaks only the expiry date, and round 9 breaks nothing and must give a card.
  for (std::size_t mended = 0; mended <= breakages.size(); ++mended) {
    DecodedCardFields fields = test::good_card_fields();
    // Starts from good fields in each round and breaks the rows from `mended` on, so the first
    // broken one is the row whose error is expected.
    for (std::size_t i = mended; i < breakages.size(); ++i) fields.*breakages[i].field = breakages[i].bad;
    const auto card = build_canonical_card("Reader A", std::move(fields));
    if (mended == breakages.size()) {
      EXPECT_TRUE(card);
    } else {
      SCOPED_TRACE(breakages[mended].error);
      ASSERT_FALSE(card);
      EXPECT_EQ(card.error().display(), breakages[mended].error);
    }
  }
}

}  // namespace
}  // namespace zelo
