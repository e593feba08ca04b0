// Decoding and validation of the nine raw card fields into ThaiIdCardData.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace zelo {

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

using ByteView = std::span<const std::uint8_t>;

Result<CardText> decode_text(ByteView bytes, std::string_view field);
Result<CardText> decode_required_text(ByteView bytes);
Result<PersonName> decode_name(ByteView bytes, std::string_view field);
Result<ThaiAddress> decode_address(ByteView bytes);
Result<void> validate_citizen_id(std::string_view citizen_id);
Result<std::chrono::year_month_day> decode_buddhist_date(ByteView bytes, std::string_view field);
Result<ThaiIdCardData> build_canonical_card(std::string reader_name, DecodedCardFields fields);

}  // namespace zelo
