/*
 * Turns the reader records into JSON objects, with card presence written as text rather than as a
 * boolean.
 */
#include "reader.hpp"

#include <boost/json/object.hpp>

namespace zelo {

std::string_view to_string(CardPresence presence) noexcept {
  return presence == CardPresence::Present ? "present" : "absent";
}

boost::json::object to_json(const ReaderObservation& observation) {
  // The reader's name goes under "name" here but under "reader_name" in the compatibility record,
  // so clients must treat the two forms separately.
  return boost::json::object{
      {"name", observation.name},
      {"card_presence", to_string(observation.card_presence)},
  };
}

boost::json::object to_json(const ReaderCompatibility& compatibility) {
  return boost::json::object{
      {"reader_name", compatibility.reader_name},
      {"thai_id_application_verified", compatibility.thai_id_application_verified},
      {"identity_fields_read", compatibility.identity_fields_read},
      {"card_write", compatibility.card_write},
  };
}

}  // namespace zelo
