/*
 * Reduces a card record to a reader name, a schema version and yes-or-no facts, then writes them
 * as labelled text lines or as a JSON object. from_card fills the summary once; render and to_json
 * each read it on their own and leave it unchanged. They share no list of fields, so a new field
 * has to be added to both by hand.
 */
#include "masked.hpp"

#include <charconv>
#include <string_view>

#include <boost/json/object.hpp>

namespace zelo {
namespace {

// The line feed goes in front of a line, not after it, so the first line gets none and the text
// ends without one.
void append_line(std::string& text, std::string_view label, std::string_view value) {
  if (!text.empty()) text += '\n';
  text += label;
  text += ": ";
  text += value;
}

std::string_view presence(bool present) noexcept { return present ? "present" : "absent"; }
std::string_view validity(bool valid) noexcept { return valid ? "valid" : "absent"; }

// The largest value, 65535, has five digits, so the conversion cannot run out of room and its
// error code is not looked at. to_chars writes no terminator; the end pointer sets the length.
std::string decimal(std::uint16_t value) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

}  // namespace

// Only the reader, the schema version and the middle-name facts come from the
// card: a record exists only when every other check held.
MaskedScanSummary MaskedScanSummary::from_card(const ThaiIdCardData& card) {
  // A middle name counts as present when the optional holds a value, even an empty one.
  return MaskedScanSummary{
      .reader_name = card.reader_name,
      .schema_version = card.schema_version,
      .citizen_id_checksum_valid = true,
      .thai_name_present = true,
      .english_name_present = true,
      .thai_middle_name_present = card.thai_name.middle.has_value(),
      .english_middle_name_present = card.english_name.middle.has_value(),
      .address_present = true,
      .issuer_present = true,
      .dates_valid = true,
  };
}

std::string MaskedScanSummary::render() const {
  std::string text;
  append_line(text, "scan", "ok");
  append_line(text, "schema_version", decimal(schema_version));
  append_line(text, "reader", reader_name);
  append_line(text, "citizen_id_checksum", validity(citizen_id_checksum_valid));
  append_line(text, "thai_name", presence(thai_name_present));
  append_line(text, "english_name", presence(english_name_present));
  append_line(text, "thai_middle_name", presence(thai_middle_name_present));
  append_line(text, "english_middle_name", presence(english_middle_name_present));
  append_line(text, "address", presence(address_present));
  append_line(text, "issuer", presence(issuer_present));
  append_line(text, "dates", validity(dates_valid));
  // The last two lines are fixed text with no field behind them, so the JSON form has no
  // counterpart.
  append_line(text, "photo_read", "false");
  append_line(text, "card_write", "false");
  return text;
}

// Boost.JSON objects keep insertion order, so reordering these entries changes the output.
boost::json::object to_json(const MaskedScanSummary& summary) {
  return boost::json::object{
      {"schema_version", summary.schema_version},
      {"reader_name", summary.reader_name},
      {"citizen_id_checksum_valid", summary.citizen_id_checksum_valid},
      {"thai_name_present", summary.thai_name_present},
      {"english_name_present", summary.english_name_present},
      {"thai_middle_name_present", summary.thai_middle_name_present},
      {"english_middle_name_present", summary.english_middle_name_present},
      {"address_present", summary.address_present},
      {"issuer_present", summary.issuer_present},
      {"dates_valid", summary.dates_valid},
  };
}

}  // namespace zelo
