// The masked scan summary: everything the program ever discloses about a card.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "model.hpp"

namespace zelo {

struct MaskedScanSummary {
  std::string reader_name;
  std::uint16_t schema_version = 1;
  bool citizen_id_checksum_valid = false;
  bool thai_name_present = false;
  bool english_name_present = false;
  bool thai_middle_name_present = false;
  bool english_middle_name_present = false;
  bool address_present = false;
  bool issuer_present = false;
  bool dates_valid = false;

  static MaskedScanSummary from_card(const ThaiIdCardData& card);
  // The thirteen-line text form, without a final line feed.
  std::string render() const;
  friend bool operator==(const MaskedScanSummary&, const MaskedScanSummary&) = default;
};

// The JSON form, keys in the published order.
boost::json::object to_json(const MaskedScanSummary& summary);

}  // namespace zelo
