// Decoding and validation of the nine raw card fields into ThaiIdCardData.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace zelo {

// Raw data bytes of the nine fields, status words removed, in read order.
struct DecodedCardFields {
  SecureBytes citizen_id;
  SecureBytes thai_name;
  SecureBytes english_name;
  SecureBytes date_of_birth;
  SecureBytes gender;
  SecureBytes issuer;
  SecureBytes issue_date;
  SecureBytes expiry_date;
  SecureBytes address;
};

// The field names, shared by the read commands and the decoder's errors.
namespace field_name {
inline constexpr std::string_view citizen_id = "citizen_id";
inline constexpr std::string_view thai_name = "thai_name";
inline constexpr std::string_view english_name = "english_name";
inline constexpr std::string_view date_of_birth = "date_of_birth";
inline constexpr std::string_view gender = "gender";
inline constexpr std::string_view issuer = "issuer";
inline constexpr std::string_view issue_date = "issue_date";
inline constexpr std::string_view expiry_date = "expiry_date";
inline constexpr std::string_view address = "address";
}  // namespace field_name

using ByteView = std::span<const std::uint8_t>;

// Every `field` argument is kept by the error it may produce (BridgeError holds
// views), so it must be a static text such as the names above.

// Filler bytes (00, 20, FF) stripped from both ends, windows-874 decoded,
// Unicode white space trimmed. May be empty.
Result<CardText> decode_text(ByteView bytes, std::string_view field);
// The issuer: decode_text that must not come out empty.
Result<CardText> decode_required_text(ByteView bytes);
// title#given#middle#family; the middle part may be empty.
Result<PersonName> decode_name(ByteView bytes, std::string_view field);
Result<ThaiAddress> decode_address(ByteView bytes);
// Thirteen ASCII digits whose last is the check digit of the other twelve.
Result<void> validate_citizen_id(std::string_view citizen_id);
// YYYYMMDD in the Buddhist Era, as a proleptic Gregorian date.
Result<std::chrono::year_month_day> decode_buddhist_date(ByteView bytes, std::string_view field);
// One card code byte: "1" or "2".
Result<CardGender> decode_gender(ByteView bytes);
// Decodes the fields in read order; the first failure is the result.
Result<ThaiIdCardData> build_canonical_card(std::string reader_name, DecodedCardFields fields);

}  // namespace zelo
