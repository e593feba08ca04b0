/*
 * Builds the error values and turns them into display text, a code string and a process exit
 * status. Constant tables hold the wording and are indexed by enum value or searched by PC/SC
 * code, so their rows must stay in step with the enums in the header. A BridgeError records a kind
 * and a few small values; display() joins them with the row's fixed text only when asked. Its kind
 * also selects a ServiceExitCode, which in turn selects the code string and the status. RunError
 * forwards to the card error it holds, or answers for the two start-up failures itself.
 */
#include "error.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace zelo {
namespace {

// One PC/SC status code in its unsigned 32-bit form, with the text shown for it.
struct PcscDescription {
  PcscCode code;
  std::string_view text;
};

// Being listed here is what makes a code count as known: normalise_pcsc_status folds the others,
// such as 0x80100022, into the unknown error. The size must equal the number of rows. A larger
// size would add zero-filled rows, and code 0 would then be found with an empty text.
constexpr std::array<PcscDescription, 62> pcsc_descriptions{{
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was cancelled by an SCardCancel request"},
    {0x80100003, "The supplied handle was invalid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or invalid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified timeout value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding"},
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the smart card"},
    {0x80100010, "The reader or smart card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted"},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a non-existent transaction"},
    {0x80100017, "The specified reader is not currently available for use"},
    {0x80100018, "The operation has been aborted to allow the server application to exit"},
    {0x80100019, "The PCI Receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The Smart card resource manager has shut down"},
    {0x8010001F, "This smart card does not support the requested feature"},
    {0x80100020, "No primary provider can be found for the smart card"},
    {0x80100021, "The requested order of object creation is not supported"},
    {0x80100023, "The identified directory does not exist in the smart card"},
    {0x80100024, "The identified file does not exist in the smart card"},
    {0x80100025, "The supplied path does not represent a smart card directory"},
    {0x80100026, "The supplied path does not represent a smart card file"},
    {0x80100027, "Access is denied to this file"},
    {0x80100028, "The smart card does not have enough memory to store the information"},
    {0x80100029, "There was an error trying to set the smart card file object pointer"},
    {0x8010002A, "The supplied PIN is incorrect"},
    {0x8010002B, "An unrecognized error code was returned from a layered component"},
    {0x8010002C, "The requested certificate does not exist"},
    {0x8010002D, "The requested certificate could not be obtained"},
    {0x8010002E, "Cannot find a smart card reader"},
    {0x8010002F, "A communications error with the smart card has been detected. Retry the operation"},
    {0x80100030, "The requested key container does not exist on the smart card"},
    {0x80100031, "The smart card resource manager is too busy to complete this operation"},
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
    {0x8010006A, "Access was denied because of a security violation"},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
    {0x8010006D, "The end of the smart card file has been reached"},
    {0x8010006E, "The user pressed \"Cancel\" on a Smart Card Selection Dialog"},
    {0x8010006F, "No PIN was presented to the smart card"},
    {0x80100070, "The requested item could not be found in the cache"},
    {0x80100071, "The requested cache item is too old and was deleted from the cache"},
    {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache"},
}};

// Searches row by row and returns a pointer into the constant table, which stays valid for the
// whole run, or null when the code is not listed.
const PcscDescription* find_description(PcscCode code) noexcept {
  for (const auto& entry : pcsc_descriptions) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// Joins the wording of an error kind with its exit code, so that display() and code_of() read the
// same row. Texts that follow a subject begin with a space, since concat adds no separators.
struct KindRow {
  std::string_view fixed_text;  // the whole text for kinds that carry nothing, else the prefix
  ServiceExitCode code;
};

// Indexed by BridgeErrorKind.
constexpr std::array<KindRow, bridge_error_kind_count> kind_rows{{
    {"no PC/SC reader matched the request", ServiceExitCode::ReaderNotFound},
    {"multiple readers contain cards; choose one with --reader", ServiceExitCode::MultipleCards},
    {"the selected PC/SC reader does not contain a card", ServiceExitCode::CardNotPresent},
    {"the card was removed while it was being read", ServiceExitCode::CardRemoved},
    {"PC/SC initialization failed: ", ServiceExitCode::PcscFailure},
    {"PC/SC reader enumeration failed: ", ServiceExitCode::PcscFailure},
    {"PC/SC connection failed: ", ServiceExitCode::PcscFailure},
    {"PC/SC transaction failed: ", ServiceExitCode::PcscFailure},
    {"PC/SC card communication failed during ", ServiceExitCode::PcscFailure},
    {"a PC/SC reader name was not valid text", ServiceExitCode::PcscFailure},
    {"the card does not expose the supported Thai national-ID application", ServiceExitCode::UnsupportedCard},
    {" returned card status ", ServiceExitCode::ApduFailure},
    {" returned a malformed response: ", ServiceExitCode::ApduFailure},
    {" could not be decoded as Thai ID text", ServiceExitCode::DecodeFailure},
    {" was malformed: ", ServiceExitCode::DecodeFailure},
    {"the citizen ID checksum is invalid", ServiceExitCode::InvalidCitizenId},
    {" is not a valid Buddhist Era card date", ServiceExitCode::InvalidDate},
    {" contains unsupported code ", ServiceExitCode::UnsupportedCode},
}};

// The machine-readable name of an exit code and the process status that goes with it.
struct CodeRow {
  std::string_view text;
  int status;
};

// Indexed by ServiceExitCode. The last two are reversed against their order on purpose.
constexpr std::array<CodeRow, 13> code_rows{{
    {"reader_not_found", 10},
    {"multiple_cards", 11},
    {"card_not_present", 12},
    {"card_removed", 13},
    {"pcsc_failure", 20},
    {"unsupported_card", 21},
    {"apdu_failure", 22},
    {"decode_failure", 30},
    {"invalid_citizen_id", 31},
    {"invalid_date", 32},
    {"unsupported_code", 33},
    {"configuration_failure", 41},
    {"service_failure", 40},
}};

// There is no range check: each enumerator needs its row, at the same position as in the enum.
const KindRow& row_of(BridgeErrorKind kind) noexcept { return kind_rows[static_cast<std::size_t>(kind)]; }

}  // namespace

// Accepts the same status in signed or unsigned form, since the width and sign of the raw value
// depend on the platform. Success, 0, is not in the table and would also come back as the unknown
// error, so call this for failures.
PcscCode normalise_pcsc_status(std::int64_t raw) noexcept {
  // Refuses values that do not fit in 32 bits either way; the cast below would cut them down and
  // could turn them into an unrelated listed code.
  if (raw < std::numeric_limits<std::int32_t>::min() || raw > std::numeric_limits<std::uint32_t>::max()) {
    return pcsc_unknown_error;
  }
  // Keeps the low 32 bits, so both forms meet: -2146435060 and 2148532236 each become 0x8010000C.
  const auto code = static_cast<PcscCode>(static_cast<std::uint64_t>(raw));
  return find_description(code) != nullptr ? code : pcsc_unknown_error;
}

std::string_view pcsc_error_description(PcscCode code) noexcept {
  const auto* entry = find_description(code);
  // The fallback dereferences its lookup without a test, so the row for pcsc_unknown_error must
  // stay in the table.
  return entry != nullptr ? entry->text : find_description(pcsc_unknown_error)->text;
}

// This and the next three factories differ only in kind, which selects the prefix of the message.
// The code is stored as given; folding a raw status is left to the caller.
BridgeError BridgeError::pcsc_initialization(PcscCode code) noexcept {
  return with_pcsc(BridgeErrorKind::PcscInitialization, code);
}
BridgeError BridgeError::pcsc_reader_enumeration(PcscCode code) noexcept {
  return with_pcsc(BridgeErrorKind::PcscReaderEnumeration, code);
}
BridgeError BridgeError::pcsc_connection(PcscCode code) noexcept {
  return with_pcsc(BridgeErrorKind::PcscConnection, code);
}
BridgeError BridgeError::pcsc_transaction(PcscCode code) noexcept {
  return with_pcsc(BridgeErrorKind::PcscTransaction, code);
}
// The only kind that carries both a PC/SC code and a subject, so the subject is set after
// with_pcsc has stored the code.
BridgeError BridgeError::pcsc_communication(std::string_view operation, PcscCode code) noexcept {
  auto e = with_pcsc(BridgeErrorKind::PcscCommunication, code);
  e.subject_ = operation;
  return e;
}
// Keeps the two status bytes apart; display() joins them into one four-digit word.
BridgeError BridgeError::card_status(std::string_view operation, std::uint8_t sw1, std::uint8_t sw2) noexcept {
  auto e = with_texts(BridgeErrorKind::CardStatus, operation, {});
  e.sw1_ = sw1;
  e.sw2_ = sw2;
  return e;
}
// The detail ends the message, after the operation and the fixed text.
BridgeError BridgeError::malformed_response(std::string_view operation, std::string_view detail) noexcept {
  return with_texts(BridgeErrorKind::MalformedResponse, operation, detail);
}
BridgeError BridgeError::undecodable_text(std::string_view field) noexcept {
  return with_texts(BridgeErrorKind::UndecodableText, field, {});
}
// The same layout as malformed_response, but about a card field, and it maps to a decoding failure
// instead of an APDU failure.
BridgeError BridgeError::malformed_field(std::string_view field, std::string_view detail) noexcept {
  return with_texts(BridgeErrorKind::MalformedField, field, detail);
}
BridgeError BridgeError::invalid_date(std::string_view field) noexcept {
  return with_texts(BridgeErrorKind::InvalidDate, field, {});
}
BridgeError BridgeError::unsupported_code(std::string_view field, std::uint8_t code) noexcept {
  auto e = with_texts(BridgeErrorKind::UnsupportedCode, field, {});
  // Shares the storage of the first status byte; code_byte() reads it back. The kind tells which
  // meaning applies.
  e.sw1_ = code;
  return e;
}

namespace {

// Adds up the sizes first, so the text is built with one reservation. The parts are views:
// temporary strings passed by the callers live until the call has returned, which is long enough
// because the result is a copy.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out.append(part);
  return out;
}

// Takes each byte as two nibbles, high one first, and always gives four digits: 6A and 82 become
// "6A82", and 90 and 00 become "9000".
std::string status_word_hex(std::uint8_t sw1, std::uint8_t sw2) {
  constexpr std::string_view digits = "0123456789ABCDEF";
  return {digits[sw1 >> 4], digits[sw1 & 0xF], digits[sw2 >> 4], digits[sw2 & 0xF]};
}

std::string decimal(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. to_chars
  // writes no terminating zero, hence the string is built from the start and end pointers.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  return {buffer, end};
}

}  // namespace

std::string BridgeError::display() const {
  // A whole sentence, a prefix or a middle piece, depending on the kind; the cases below place it
  // accordingly.
  const std::string_view fixed = row_of(kind_).fixed_text;
  switch (kind_) {
    case BridgeErrorKind::PcscInitialization:
    case BridgeErrorKind::PcscReaderEnumeration:
    case BridgeErrorKind::PcscConnection:
    case BridgeErrorKind::PcscTransaction:
      return concat({fixed, pcsc_error_description(pcsc_code_)});
    case BridgeErrorKind::PcscCommunication:
      // Here the operation stands between the prefix and the description, as in "PC/SC card
      // communication failed during", the operation, a colon and the PC/SC text.
      return concat({fixed, subject_, ": ", pcsc_error_description(pcsc_code_)});
    case BridgeErrorKind::CardStatus:
      return concat({subject_, fixed, status_word_hex(sw1_, sw2_)});
    case BridgeErrorKind::MalformedResponse:
    case BridgeErrorKind::MalformedField:
      return concat({subject_, fixed, detail_});
    case BridgeErrorKind::UndecodableText:
    case BridgeErrorKind::InvalidDate:
      return concat({subject_, fixed});
    case BridgeErrorKind::UnsupportedCode:
      // The code byte is printed as a decimal number, not as a character: a gender of "3" reads
      // "gender contains unsupported code 51".
      return concat({subject_, fixed, decimal(sw1_)});
    // Reached by the kinds that carry no values. A new kind with values needs its own case, or
    // only its fixed text would be shown.
    default:
      return std::string{fixed};
  }
}

std::string_view as_str(ServiceExitCode code) noexcept { return code_rows[static_cast<std::size_t>(code)].text; }

// The status comes from the table and not from the enumerator's position: ConfigurationFailure
// gives 41 and ServiceFailure, although listed after it, gives 40.
int exit_code(ServiceExitCode code) noexcept { return code_rows[static_cast<std::size_t>(code)].status; }

// Several kinds can share one code; the PC/SC failures, for example, all give PcscFailure. The
// exact kind is then visible only in the display text.
ServiceExitCode code_of(const BridgeError& error) noexcept { return row_of(error.kind()).code; }

ServiceExitCode RunError::code() const noexcept {
  if (const auto* bridge = std::get_if<BridgeError>(&value_)) return code_of(*bridge);
  if (std::holds_alternative<CapabilityKeyError>(value_)) return ServiceExitCode::ConfigurationFailure;
  // The remaining alternative is the system error of the service.
  return ServiceExitCode::ServiceFailure;
}

std::string RunError::display() const {
  if (const auto* bridge = std::get_if<BridgeError>(&value_)) return bridge->display();
  if (std::holds_alternative<CapabilityKeyError>(value_)) return "the embedded capability public key is malformed";
  // The other two alternatives have returned by now, so this get cannot throw.
  const auto& io = std::get<std::error_code>(value_);
  // decimal() takes unsigned values, so the sign is written separately and the magnitude passed
  // on. Widening to 64 bits before negating matters for the smallest int: -2147483648 has no
  // positive 32-bit counterpart.
  return concat({"the loopback service could not bind or run: ", io.message(), " (os error ",
                 io.value() < 0 ? "-" : "", decimal(static_cast<std::uint64_t>(io.value() < 0 ? -static_cast<std::int64_t>(io.value()) : io.value())), ")"});
}

}  // namespace zelo
