/*
 * Turns the raw bytes of each card field into checked, typed values. Every field goes through
 * decode_text, which strips padding, refuses bytes without a windows-874 character and produces
 * UTF-8; the other decoders then split, range-check or convert that text. build_canonical_card
 * runs them one after another through decode_fields_into and stops at the first failure, so a card
 * is returned only when all nine fields passed. Errors carry the field name, and the fixed texts
 * below serve as their detail.
 */
#include "decoder.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace zelo {
namespace {

constexpr std::string_view required_value_is_empty = "required value is empty";
constexpr std::string_view name_parts_expected =
    "expected title#given#middle#family with required title, given, and family parts";
constexpr std::string_view thirteen_digits_expected = "expected exactly 13 ASCII digits";
constexpr std::string_view one_card_code_expected = "expected one card code";

// 0 marks a byte without a mapping; U+0000 itself only comes from byte 00,
// which is handled before the table is consulted.
constexpr char32_t unmapped = 0;

// The upper half of windows-874 as the WHATWG Encoding Standard indexes it.
constexpr std::array<char32_t, 128> make_upper_half() {
  // Starts zero-filled, so bytes that no line below sets stay unmapped: DB to DE and FC to FF.
  std::array<char32_t, 128> table{};
  auto set = [&table](std::uint8_t byte, char32_t code_point) { table[byte - 0x80] = code_point; };
  // Bytes Windows leaves unassigned in 80-9F are the C1 control of the same value.
  for (unsigned byte = 0x80; byte <= 0x9F; ++byte) set(static_cast<std::uint8_t>(byte), byte);
  set(0x80, U'\u20AC');
  set(0x85, U'\u2026');
  // Consecutive bytes from 91 to 97, so the order matters: 91 gives U+2018, 95 gives U+2022 and 97
  // gives U+2014.
  constexpr std::array<char32_t, 7> punctuation{U'\u2018', U'\u2019', U'\u201C', U'\u201D',
                                                U'\u2022', U'\u2013', U'\u2014'};
  for (std::size_t i = 0; i < punctuation.size(); ++i) set(static_cast<std::uint8_t>(0x91 + i), punctuation[i]);
  set(0xA0, U'\u00A0');
  // The Thai characters keep their Unicode order in two runs, split by the gap at DB to DE. A1
  // gives U+0E01 and DA gives U+0E3A; the second run takes DF to U+0E3F and FB to U+0E5B.
  for (unsigned byte = 0xA1; byte <= 0xDA; ++byte) set(static_cast<std::uint8_t>(byte), 0x0E01 + (byte - 0xA1));
  for (unsigned byte = 0xDF; byte <= 0xFB; ++byte) set(static_cast<std::uint8_t>(byte), 0x0E3F + (byte - 0xDF));
  return table;
}

constexpr std::array<char32_t, 128> windows_874_upper_half = make_upper_half();

constexpr char32_t windows_874(std::uint8_t byte) noexcept {
  return byte < 0x80 ? char32_t{byte} : windows_874_upper_half[byte - 0x80];
}

// The test for the lower half comes first because byte 00 decodes to U+0000, which equals the
// unmapped marker and would otherwise be refused.
constexpr bool is_mapped(std::uint8_t byte) noexcept { return byte < 0x80 || windows_874(byte) != unmapped; }

// FF has no character in the table, so it is accepted only as padding at the ends; inside the text
// it makes the field undecodable. A 00 inside the text is kept as U+0000.
constexpr bool is_filler(std::uint8_t byte) noexcept { return byte == 0x00 || byte == 0x20 || byte == 0xFF; }

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Shrinks the view from the back, then from the front, without touching the bytes. The emptiness
// test must precede back() and front(); input made up of dropped bytes alone ends as an empty
// view.
template <class Predicate>
ByteView trim(ByteView bytes, Predicate drop) {
  while (!bytes.empty() && drop(bytes.back())) bytes = bytes.first(bytes.size() - 1);
  while (!bytes.empty() && drop(bytes.front())) bytes = bytes.subspan(1);
  return bytes;
}

// Must agree with the branches of append_utf8, since decode_text reserves its output from these
// lengths.
constexpr std::size_t utf8_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

// Every windows-874 character lies in the Basic Multilingual Plane.
void append_utf8(CardText& text, char32_t c) {
  if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Three bytes carry 4, 6 and 6 bits: U+0E01 becomes E0 B8 81.
    text.push_back(static_cast<char>(0xE0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Splits at every '#', keeping empty parts. The views point into `text`.
std::vector<std::string_view> split_parts(std::string_view text) {
  // A text with n separators gives n + 1 parts, so "a##b" yields "a", "" and "b", and an empty
  // text yields one empty part. Callers rely on this to count positions.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t hash = text.find('#'); hash != std::string_view::npos; hash = text.find('#', start)) {
    parts.push_back(text.substr(start, hash - start));
    start = hash + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::optional<CardText> optional_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  return CardText{part};
}

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Also true for an empty text, so callers test the length as well.
bool all_ascii_digits(std::string_view text) noexcept { return std::ranges::all_of(text, is_ascii_digit); }

// Expects ASCII digits only, checked by the caller. The callers pass two or four digits, far from
// overflowing.
unsigned digits_value(std::string_view digits) noexcept {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// Weights the twelve digits 13 down to 2. For 123456789012 the sum is 352, the remainder by 11 is
// 0, and (11 - 0) % 10 gives 1, so 1234567890121 is valid. The final % 10 folds the results 10 and
// 11 to 0 and 1.
unsigned check_digit(std::string_view first_twelve) noexcept {
  unsigned sum = 0;
  for (std::size_t i = 0; i < first_twelve.size(); ++i)
    sum += static_cast<unsigned>(13 - i) * static_cast<unsigned>(first_twelve[i] - '0');
  return (11 - sum % 11) % 10;
}

// Lets decode_fields_into handle results of different types alike: the value is moved into place
// on success, and the target stays as it was on failure.
template <class T>
Result<void> store(Result<T> decoded, T& into) {
  if (!decoded) return std::unexpected(decoded.error());
  into = std::move(*decoded);
  return {};
}

Result<CardText> decode_citizen_id(ByteView bytes) {
  auto id = decode_text(bytes, field_name::citizen_id);
  if (!id) return id;
  // Runs on the decoded text, so padding around the number does not count towards its thirteen
  // digits.
  if (auto valid = validate_citizen_id(id->view()); !valid) return std::unexpected(valid.error());
  return id;
}

// Returns at the first failing field, leaving the card partly filled; the caller must then discard
// it.
Result<void> decode_fields_into(ThaiIdCardData& card, const DecodedCardFields& fields) {
  if (auto r = store(decode_citizen_id(fields.citizen_id), card.citizen_id); !r) return r;
  if (auto r = store(decode_name(fields.thai_name, field_name::thai_name), card.thai_name); !r) return r;
  if (auto r = store(decode_name(fields.english_name, field_name::english_name), card.english_name); !r) return r;
  if (auto r = store(decode_buddhist_date(fields.date_of_birth, field_name::date_of_birth), card.date_of_birth); !r)
    return r;
  if (auto r = store(decode_gender(fields.gender), card.gender); !r) return r;
  if (auto r = store(decode_address(fields.address), card.address); !r) return r;
  if (auto r = store(decode_required_text(fields.issuer), card.issuer); !r) return r;
  if (auto r = store(decode_buddhist_date(fields.issue_date, field_name::issue_date), card.issue_date); !r) return r;
  return store(decode_buddhist_date(fields.expiry_date, field_name::expiry_date), card.expiry_date);
}

}  // namespace

Result<CardText> decode_text(ByteView bytes, std::string_view field) {
  // Padding has to go before the mapping check, or a field padded with FF would be refused.
  ByteView content = trim(bytes, is_filler);
  if (!std::ranges::all_of(content, is_mapped)) return std::unexpected(BridgeError::undecodable_text(field));
  // Each byte is one character, so trimming characters is trimming bytes.
  content = trim(content, [](std::uint8_t byte) { return is_white_space(windows_874(byte)); });

  // Measures the UTF-8 output first, so that the reserved capacity covers all the appends below.
  std::size_t length = 0;
  for (std::uint8_t byte : content) length += utf8_length(windows_874(byte));
  CardText text;
  text.reserve(length);
  for (std::uint8_t byte : content) append_utf8(text, windows_874(byte));
  return text;
}

Result<CardText> decode_required_text(ByteView bytes) {
  auto text = decode_text(bytes, field_name::issuer);
  // A decoding error skips this test and is returned unchanged below.
  if (text && text->empty()) return std::unexpected(BridgeError::malformed_field(field_name::issuer, required_value_is_empty));
  return text;
}

Result<PersonName> decode_name(ByteView bytes, std::string_view field) {
  auto text = decode_text(bytes, field);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(BridgeError::malformed_field(field, required_value_is_empty));

  const std::vector<std::string_view> parts = split_parts(text->view());
  // The count is tested first, which makes the indexing valid. "A#B##C" passes with no middle
  // name, while "A#B#C" has three parts and fails.
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[3].empty())
    return std::unexpected(BridgeError::malformed_field(field, name_parts_expected));
  return PersonName{CardText{parts[0]}, CardText{parts[1]}, optional_part(parts[2]), CardText{parts[3]}};
}

Result<ThaiAddress> decode_address(ByteView bytes) {
  auto text = decode_text(bytes, field_name::address);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(BridgeError::malformed_field(field_name::address, required_value_is_empty));

  ThaiAddress address;
  const std::vector<std::string_view> parts = split_parts(text->view());
  // With fewer than four parts the structured members stay unset and only the full text is kept;
  // that is not an error.
  if (const std::size_t n = parts.size(); n >= 4) {
    address.house = optional_part(parts[0]);
    // The last three parts are counted from the end, and whatever lies between them and the house
    // becomes lines. With six parts, 1 and 2 are lines and 3, 4 and 5 are subdistrict, district
    // and province; with four there are no lines.
    for (std::size_t i = 1; i < n - 3; ++i)
      if (!parts[i].empty()) address.lines.emplace_back(parts[i]);
    address.subdistrict = optional_part(parts[n - 3]);
    address.district = optional_part(parts[n - 2]);
    address.province = optional_part(parts[n - 1]);
  }
  // Moved last, since the parts point into it.
  address.text = std::move(*text);
  return address;
}

Result<void> validate_citizen_id(std::string_view citizen_id) {
  // Fixes the length at 13 before the check digit is computed, so substr and index 12 below stay
  // in range.
  if (citizen_id.size() != 13 || !all_ascii_digits(citizen_id))
    return std::unexpected(BridgeError::malformed_field(field_name::citizen_id, thirteen_digits_expected));
  if (check_digit(citizen_id.substr(0, 12)) != static_cast<unsigned>(citizen_id[12] - '0'))
    return std::unexpected(BridgeError::invalid_citizen_id());
  return {};
}

Result<std::chrono::year_month_day> decode_buddhist_date(ByteView bytes, std::string_view field) {
  auto text = decode_text(bytes, field);
  if (!text) return std::unexpected(text.error());
  const std::string_view digits = text->view();
  if (digits.size() != 8 || !all_ascii_digits(digits)) return std::unexpected(BridgeError::invalid_date(field));

  const unsigned buddhist_year = digits_value(digits.substr(0, 4));
  // Year 543 would become year 0; the earliest accepted year, 544, becomes year 1.
  if (buddhist_year < 544) return std::unexpected(BridgeError::invalid_date(field));
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(buddhist_year) - 543},
                                         std::chrono::month{digits_value(digits.substr(4, 2))},
                                         std::chrono::day{digits_value(digits.substr(6, 2))}};
  // The constructor above accepts impossible dates, so they are caught here: 25670229 is 29
  // February 2024 and passes, 25660229 falls in 2023 and fails, as does a month or day of 00.
  if (!date.ok()) return std::unexpected(BridgeError::invalid_date(field));
  return date;
}

Result<CardGender> decode_gender(ByteView bytes) {
  auto text = decode_text(bytes, field_name::gender);
  if (!text) return std::unexpected(text.error());
  if (text->size() != 1) return std::unexpected(BridgeError::malformed_field(field_name::gender, one_card_code_expected));
  switch (const char code = text->view().front()) {
    case '1':
      return CardGender::Code1;
    case '2':
      return CardGender::Code2;
    default:
      // Reports the character's byte value, so a card holding "3" is reported with code 51.
      return std::unexpected(BridgeError::unsupported_code(field_name::gender, static_cast<std::uint8_t>(code)));
  }
}

Result<ThaiIdCardData> build_canonical_card(std::string reader_name, DecodedCardFields fields) {
  ThaiIdCardData card;
  // The reader name and schema version are filled in only after all the fields have decoded; on
  // failure the partial card is dropped here.
  if (auto decoded = decode_fields_into(card, fields); !decoded) return std::unexpected(decoded.error());
  card.reader_name = std::move(reader_name);
  card.schema_version = 1;
  return card;
}

}  // namespace zelo
