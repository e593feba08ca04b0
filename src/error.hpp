// The one error value of card access, card protocol and card data, the run
// error of the process, and the code strings and exit statuses they map to.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zelo {

enum class BridgeErrorKind : std::uint8_t {
  ReaderNotFound,
  MultipleCards,
  CardNotPresent,
  CardRemoved,
  PcscInitialization,
  PcscReaderEnumeration,
  PcscConnection,
  PcscTransaction,
  PcscCommunication,
  InvalidReaderName,
  UnsupportedCard,
  CardStatus,
  MalformedResponse,
  UndecodableText,
  MalformedField,
  InvalidCitizenId,
  InvalidDate,
  UnsupportedCode,
};

inline constexpr std::size_t bridge_error_kind_count = 18;

// A PC/SC status code as this program records it: always one of the codes that
// have a description, anything else already folded into SCARD_F_UNKNOWN_ERROR.
using PcscCode = std::uint32_t;

inline constexpr PcscCode pcsc_unknown_error = 0x80100014;
inline constexpr PcscCode pcsc_no_smartcard = 0x8010000C;
inline constexpr PcscCode pcsc_removed_card = 0x80100069;
inline constexpr PcscCode pcsc_no_readers_available = 0x8010002E;

// Folds the raw return value of a PC/SC call into a described code. Takes a
// 64-bit value because LONG is 64 bits wide with pcsc-lite on LP64 and 32 bits
// on macOS.
PcscCode normalise_pcsc_status(std::int64_t raw) noexcept;

// The fixed description of a PC/SC code; the unknown-error text for codes
// without one.
std::string_view pcsc_error_description(PcscCode code) noexcept;

// Small and trivially copyable: every text it carries is one of the program's
// fixed, statically allocated texts.
class BridgeError {
 public:
  static constexpr BridgeError reader_not_found() noexcept { return BridgeError{BridgeErrorKind::ReaderNotFound}; }
  static constexpr BridgeError multiple_cards() noexcept { return BridgeError{BridgeErrorKind::MultipleCards}; }
  static constexpr BridgeError card_not_present() noexcept { return BridgeError{BridgeErrorKind::CardNotPresent}; }
  static constexpr BridgeError card_removed() noexcept { return BridgeError{BridgeErrorKind::CardRemoved}; }
  static BridgeError pcsc_initialization(PcscCode code) noexcept;
  static BridgeError pcsc_reader_enumeration(PcscCode code) noexcept;
  static BridgeError pcsc_connection(PcscCode code) noexcept;
  static BridgeError pcsc_transaction(PcscCode code) noexcept;
  static BridgeError pcsc_communication(std::string_view operation, PcscCode code) noexcept;
  static constexpr BridgeError invalid_reader_name() noexcept { return BridgeError{BridgeErrorKind::InvalidReaderName}; }
  static constexpr BridgeError unsupported_card() noexcept { return BridgeError{BridgeErrorKind::UnsupportedCard}; }
  static BridgeError card_status(std::string_view operation, std::uint8_t sw1, std::uint8_t sw2) noexcept;
  static BridgeError malformed_response(std::string_view operation, std::string_view detail) noexcept;
  static BridgeError undecodable_text(std::string_view field) noexcept;
  static BridgeError malformed_field(std::string_view field, std::string_view detail) noexcept;
  static constexpr BridgeError invalid_citizen_id() noexcept { return BridgeError{BridgeErrorKind::InvalidCitizenId}; }
  static BridgeError invalid_date(std::string_view field) noexcept;
  static BridgeError unsupported_code(std::string_view field, std::uint8_t code) noexcept;

  constexpr BridgeErrorKind kind() const noexcept { return kind_; }
  // The operation or field text, empty for kinds that carry none.
  constexpr std::string_view subject() const noexcept { return subject_; }
  constexpr std::string_view detail() const noexcept { return detail_; }
  constexpr PcscCode pcsc_code() const noexcept { return pcsc_code_; }
  constexpr std::uint8_t sw1() const noexcept { return sw1_; }
  constexpr std::uint8_t sw2() const noexcept { return sw2_; }
  constexpr std::uint8_t code_byte() const noexcept { return sw1_; }

  // The fixed English display text.
  std::string display() const;

  friend bool operator==(const BridgeError&, const BridgeError&) = default;

 private:
  constexpr explicit BridgeError(BridgeErrorKind kind) noexcept : kind_(kind) {}
  static constexpr BridgeError with_pcsc(BridgeErrorKind kind, PcscCode code) noexcept {
    BridgeError e{kind};
    e.pcsc_code_ = code;
    return e;
  }
  static constexpr BridgeError with_texts(BridgeErrorKind kind, std::string_view subject,
                                          std::string_view detail) noexcept {
    BridgeError e{kind};
    e.subject_ = subject;
    e.detail_ = detail;
    return e;
  }

  BridgeErrorKind kind_;
  std::uint8_t sw1_ = 0;  // SW1, or the code byte of UnsupportedCode
  std::uint8_t sw2_ = 0;
  PcscCode pcsc_code_ = 0;
  std::string_view subject_;
  std::string_view detail_;
};

template <class T>
using Result = std::expected<T, BridgeError>;

enum class ServiceExitCode : std::uint8_t {
  ReaderNotFound,
  MultipleCards,
  CardNotPresent,
  CardRemoved,
  PcscFailure,
  UnsupportedCard,
  ApduFailure,
  DecodeFailure,
  InvalidCitizenId,
  InvalidDate,
  UnsupportedCode,
  ConfigurationFailure,
  ServiceFailure,
};

std::string_view as_str(ServiceExitCode code) noexcept;
int exit_code(ServiceExitCode code) noexcept;
ServiceExitCode code_of(const BridgeError& error) noexcept;

struct CapabilityKeyError {
  friend bool operator==(const CapabilityKeyError&, const CapabilityKeyError&) = default;
};

// The error of a whole run: a card error, or one of the two service start-up
// failures.
class RunError {
 public:
  RunError(BridgeError error) noexcept : value_(error) {}  // NOLINT: wrapping is the conversion
  static RunError capability_key() noexcept { return RunError{CapabilityKeyError{}}; }
  static RunError io(std::error_code error) noexcept { return RunError{error}; }

  ServiceExitCode code() const noexcept;
  std::string display() const;

  const std::variant<BridgeError, CapabilityKeyError, std::error_code>& value() const noexcept { return value_; }

 private:
  explicit RunError(std::variant<BridgeError, CapabilityKeyError, std::error_code> value) noexcept
      : value_(value) {}
  std::variant<BridgeError, CapabilityKeyError, std::error_code> value_;
};

// Fatal internal faults end the process with this status.
inline constexpr int fatal_exit_status = 101;

}  // namespace zelo
