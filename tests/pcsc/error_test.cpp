// The error values as a user meets them: display text, code string, exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "error.hpp"

namespace zelo {
namespace {

// Checks the fixed mapping from each error value to its display text, code string and exit status,
// and the handling of raw PC/SC status numbers beneath it. The first test walks a table of
// ErrorRow entries and also counts the error kinds it meets, so a kind without a row is noticed.
// The other two cover the PC/SC codes: one walks the described ranges and requires distinct texts,
// the other feeds raw values through normalisation, which keeps a described code and folds the
// rest into a single unknown error.
struct ErrorRow {
  // Rows built from a BridgeError convert to RunError here, so the test exercises the wrapped form
  // that carries every failure to the exit status.
  RunError error;
  std::string display;
  std::string code;
  int status;
};

TEST(ErrorTable, EveryVariantHasItsTextCodeAndStatus) {
  const std::string removed = "The smart card has been removed, so further communication is not possible";
  const std::string unknown = "An internal error has been detected, but the source is unknown";
  // Card status bytes print as four upper-case hex digits with leading zeros kept, so 0x61 and
  // 0x05 give 6105 and 0x0A and 0x00 give 0A00. Unsupported codes print in decimal, so 0x33
  // appears as 51. The bind failure row takes its message and number from the platform, since both
  // differ between systems.
  const ErrorRow rows[] = {
      {BridgeError::reader_not_found(), "no PC/SC reader matched the request", "reader_not_found", 10},
      {BridgeError::multiple_cards(), "multiple readers contain cards; choose one with --reader", "multiple_cards", 11},
      {BridgeError::card_not_present(), "the selected PC/SC reader does not contain a card", "card_not_present", 12},
      {BridgeError::card_removed(), "the card was removed while it was being read", "card_removed", 13},
      {BridgeError::pcsc_initialization(0x8010001D),
       "PC/SC initialization failed: The Smart card resource manager is not running", "pcsc_failure", 20},
      {BridgeError::pcsc_reader_enumeration(0x80100006),
       "PC/SC reader enumeration failed: Not enough memory available to complete this command", "pcsc_failure", 20},
      {BridgeError::pcsc_connection(0x80100069), "PC/SC connection failed: " + removed, "pcsc_failure", 20},
      {BridgeError::pcsc_transaction(0x8010000B),
       "PC/SC transaction failed: The smart card cannot be accessed because of other connections outstanding",
       "pcsc_failure", 20},
      {BridgeError::pcsc_communication("get_response", 0x80100014),
       "PC/SC card communication failed during get_response: " + unknown, "pcsc_failure", 20},
      {BridgeError::invalid_reader_name(), "a PC/SC reader name was not valid text", "pcsc_failure", 20},
      {BridgeError::unsupported_card(), "the card does not expose the supported Thai national-ID application",
       "unsupported_card", 21},
      {BridgeError::card_status("select_thai_id_application", 0x6A, 0x82),
       "select_thai_id_application returned card status 6A82", "apdu_failure", 22},
      {BridgeError::card_status("citizen_id", 0x61, 0x05), "citizen_id returned card status 6105", "apdu_failure", 22},
      {BridgeError::card_status("gender", 0x0A, 0x00), "gender returned card status 0A00", "apdu_failure", 22},
      {BridgeError::malformed_response("get_response", "card ATR is unavailable"),
       "get_response returned a malformed response: card ATR is unavailable", "apdu_failure", 22},
      {BridgeError::undecodable_text("issuer"), "issuer could not be decoded as Thai ID text", "decode_failure", 30},
      {BridgeError::malformed_field("citizen_id", "expected exactly 13 ASCII digits"),
       "citizen_id was malformed: expected exactly 13 ASCII digits", "decode_failure", 30},
      {BridgeError::invalid_citizen_id(), "the citizen ID checksum is invalid", "invalid_citizen_id", 31},
      {BridgeError::invalid_date("issue_date"), "issue_date is not a valid Buddhist Era card date", "invalid_date", 32},
      {BridgeError::unsupported_code("gender", 0x33), "gender contains unsupported code 51", "unsupported_code", 33},
      {BridgeError::unsupported_code("gender", 0), "gender contains unsupported code 0", "unsupported_code", 33},
      {RunError::capability_key(), "the embedded capability public key is malformed", "configuration_failure", 41},
      {RunError::io(std::error_code(EADDRINUSE, std::generic_category())),
       "the loopback service could not bind or run: " + std::generic_category().message(EADDRINUSE) +
           " (os error " + std::to_string(EADDRINUSE) + ")",
       "service_failure", 40},
  };
  // A set, because several rows can share a kind: the three card_status rows count once. Its final
  // size is therefore the number of distinct kinds covered, and a new kind needs a row here before
  // the count matches again.
  std::set<BridgeErrorKind> kinds;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(as_str(row.error.code()), row.code);
    EXPECT_EQ(exit_code(row.error.code()), row.status);
    // The rows that hold some other alternative of RunError, such as the I/O error, are skipped
    // here and do not count as bridge kinds.
    if (const auto* bridge = std::get_if<BridgeError>(&row.error.value())) {
      kinds.insert(bridge->kind());
      EXPECT_EQ(bridge->display(), row.display) << "a wrapped error displays with no prefix";
    }
  }
  EXPECT_EQ(kinds.size(), bridge_error_kind_count) << "the table covers every BridgeError variant";
}

TEST(PcscDescriptions, EveryDescribedCodeHasItsOwnText) {
  std::set<std::string_view> texts;
  std::size_t described = 0;
  const auto visit = [&](PcscCode first, PcscCode last) {
    for (PcscCode code = first; code <= last; ++code) {
      // This code lies inside the first range but has no description, and normalisation folds it
      // into the unknown error, so neither check below would hold for it.
      if (code == 0x80100022) continue;
      ++described;
      EXPECT_EQ(normalise_pcsc_status(code), code) << std::hex << code;
      // insert reports false in second when the text is already in the set, which is how two codes
      // sharing a description are caught.
      EXPECT_TRUE(texts.insert(pcsc_error_description(code)).second) << "duplicate text for " << std::hex << code;
    }
  };
  visit(0x80100001, 0x80100031);
  visit(0x80100065, 0x80100072);
  // The first range spans 49 codes, less the one skipped, and the second spans 14: 48 + 14 = 62.
  // The count guards against a change to the bounds that would quietly test fewer codes.
  EXPECT_EQ(described, 62u);
  EXPECT_EQ(pcsc_error_description(0x8010006E), "The user pressed \"Cancel\" on a Smart Card Selection Dialog");
  EXPECT_EQ(pcsc_error_description(0x8010002E), "Cannot find a smart card reader");
}

TEST(PcscDescriptions, NormalisationFoldsWhatHasNoDescription) {
  struct Case {
    // Sixty-four bits hold each form in which a status can arrive: the positive value, the same
    // bits as a negative 32-bit number, and values too wide to be a code.
    std::int64_t raw;
    PcscCode expected;
  };
  // 0x8010000B read as a signed 32-bit number is -2146435061, and both forms must give the same
  // code. The wide value has the described code 0x8010000C in its low 32 bits, so simply cutting
  // it down to 32 bits would wrongly accept it. The values next to each range pin its bounds.
  const Case cases[] = {
      {0x8010000B, 0x8010000B},                                        // pcsc-lite on LP64: positive long
      {static_cast<std::int32_t>(0x8010000BU), 0x8010000B},            // macOS: the same code as a negative LONG
      {static_cast<std::int32_t>(0x80100069U), 0x80100069},
      {0x80100022, pcsc_unknown_error},                                // inside the range, no description
      {0x80100000, pcsc_unknown_error},                                // just below the first range
      {0x80100032, pcsc_unknown_error},                                // between the ranges
      {0x80100064, pcsc_unknown_error},
      {0x80100073, pcsc_unknown_error},                                // past the second range
      {0x1'8010000CLL, pcsc_unknown_error},                            // a 64-bit value is never a PC/SC code
      {-1, pcsc_unknown_error},
      {1, pcsc_unknown_error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_pcsc_status(c.raw), c.expected) << std::hex << c.raw;
  }
  // Asking for the text of an undescribed code directly, without normalising it first, must still
  // give the unknown error's text.
  EXPECT_EQ(pcsc_error_description(0x80100022), pcsc_error_description(pcsc_unknown_error));
}

}  // namespace
}  // namespace zelo
