// Reader records shared by the command line, the backend and the service.
#pragma once

#include <string>
#include <string_view>

namespace zelo {

enum class CardPresence : bool { Absent = false, Present = true };

std::string_view to_string(CardPresence presence) noexcept;  // "present" / "absent"

struct ReaderObservation {
  std::string name;
  CardPresence card_presence = CardPresence::Absent;
  friend bool operator==(const ReaderObservation&, const ReaderObservation&) = default;
};

// Exists only after a successful application selection: the three flags are
// always true, false, false.
struct ReaderCompatibility {
  std::string reader_name;
  bool thai_id_application_verified = true;
  bool identity_fields_read = false;
  bool card_write = false;
  friend bool operator==(const ReaderCompatibility&, const ReaderCompatibility&) = default;
};

}  // namespace zelo

#include <boost/json/fwd.hpp>

namespace zelo {
// JSON forms: {"name","card_presence"} and
// {"reader_name","thai_id_application_verified","identity_fields_read","card_write"}.
boost::json::object to_json(const ReaderObservation& observation);
boost::json::object to_json(const ReaderCompatibility& compatibility);
}  // namespace zelo
