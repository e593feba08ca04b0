/*
 * Drives the card through a fixed sequence: select the application, then send nine read commands
 * one after another and collect their bytes. Each reply ends in a two-byte status word, which is
 * split off and judged before the data is used. A 61 xx reply without data announces xx waiting
 * bytes and leads to one GET RESPONSE; a further announcement counts as an error. Failures travel
 * up as BridgeError values, and the first one ends the whole read.
 */
#include "protocol.hpp"

#include <optional>
#include <utility>

#include "decoder.hpp"

namespace zelo {

namespace {

// The length goes in twice, as the expected data size and as the last command byte, so the two
// cannot drift apart. For citizen_id, with 13 bytes at offset 00 04, the command becomes 80 B0 00
// 04 02 00 0D.
constexpr FieldCommand read_command(std::string_view name, std::uint8_t p1, std::uint8_t p2, std::uint8_t length) {
  return {name, length, {0x80, 0xB0, p1, p2, 0x02, 0x00, length}};
}

}  // namespace

// The order must match field_slots below, because read_thai_id pairs the two tables by index.
const std::array<FieldCommand, 9> field_commands{{
    read_command(field_name::citizen_id, 0x00, 0x04, 13),
    read_command(field_name::thai_name, 0x00, 0x11, 100),
    read_command(field_name::english_name, 0x00, 0x75, 100),
    read_command(field_name::date_of_birth, 0x00, 0xD9, 8),
    read_command(field_name::gender, 0x00, 0xE1, 1),
    read_command(field_name::issuer, 0x00, 0xF6, 100),
    read_command(field_name::issue_date, 0x01, 0x67, 8),
    read_command(field_name::expiry_date, 0x01, 0x6F, 8),
    read_command(field_name::address, 0x15, 0x79, 100),
}};

namespace {

constexpr std::string_view select_operation = "select_thai_id_application";
constexpr std::string_view get_response_operation = "get_response";

// These detail texts are fixed, so a malformed-response error built from them quotes no bytes read
// from the card.
constexpr std::string_view missing_status_word = "missing ISO 7816 status word";
constexpr std::string_view extended_length = "extended response length is outside the text-field contract";
constexpr std::string_view length_mismatch = "response length did not match the command contract";
constexpr std::string_view decoded_length_mismatch = "decoded response length did not match the command contract";
constexpr std::string_view additional_chaining = "unexpected additional response chaining";
constexpr std::string_view atr_unavailable = "card ATR is unavailable";

// SELECT by name of the application A0 00 00 00 54 48 00 01, no Le.
constexpr std::array<std::uint8_t, 13> select_command{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                                      0x00, 0x00, 0x54, 0x48, 0x00, 0x01};

// A response split into its data and its status word.
struct Answer {
  std::size_t data_length;
  std::uint8_t sw1;
  std::uint8_t sw2;

  bool is(std::uint8_t one, std::uint8_t two) const noexcept { return sw1 == one && sw2 == two; }
  bool has_data() const noexcept { return data_length != 0; }
};

// A reply shorter than two bytes has no status word and gives an empty result. A 15-byte reply
// gives data_length 13, with SW1 at index 13 and SW2 at index 14.
std::optional<Answer> split_status_word(const SecureBytes& response) noexcept {
  if (response.size() < 2) return std::nullopt;
  const std::size_t n = response.size();
  return Answer{n - 2, response[n - 2], response[n - 1]};
}

// Drops the status word in place, so the data never leaves wiped storage.
SecureBytes take_data(SecureBytes response) {
  // Needs at least two bytes, or the unsigned subtraction wraps to a huge size. Both callers have
  // already split the same response successfully.
  response.resize(response.size() - 2);
  return response;
}

std::unexpected<BridgeError> malformed(std::string_view operation, std::string_view detail) {
  return std::unexpected(BridgeError::malformed_response(operation, detail));
}

std::unexpected<BridgeError> card_status(std::string_view operation, const Answer& answer) {
  return std::unexpected(BridgeError::card_status(operation, answer.sw1, answer.sw2));
}

// Sends GET RESPONSE 00 C0 00 P2 Le for a 61 xx answer. Cards whose ATR begins
// 3B 67 expect P2 = 01.
Result<SecureBytes> get_response(CardChannel& channel, std::string_view operation, std::uint8_t length) {
  const std::span<const std::uint8_t> atr = channel.atr();
  // P2 depends on the first two ATR bytes, so a shorter ATR ends the exchange before anything is
  // sent.
  if (atr.size() < 2) return malformed(get_response_operation, atr_unavailable);
  const std::uint8_t p2 = atr[0] == 0x3B && atr[1] == 0x67 ? 0x01 : 0x00;
  // The length is sent as Le. Both callers reject an announced length of 00 beforehand, since a
  // short Le of 00 means 256 bytes.
  const std::array<std::uint8_t, 5> command{0x00, 0xC0, 0x00, p2, length};
  return channel.transmit(operation, command);
}

// Success needs 90 00 alone; data that comes with it is ignored. Another 61 xx is not followed up:
// 61 00 is malformed, and other values mean an unsupported card.
Result<void> judge_select_continuation(const SecureBytes& response) {
  const auto answer = split_status_word(response);
  if (!answer) return malformed(select_operation, missing_status_word);
  if (answer->is(0x90, 0x00)) return {};
  if (answer->is(0x61, 0x00)) return malformed(select_operation, extended_length);
  return std::unexpected(BridgeError::unsupported_card());
}

Result<SecureBytes> judge_field_continuation(SecureBytes response, const FieldCommand& field, std::uint8_t length) {
  const auto answer = split_status_word(response);
  if (!answer) return malformed(field.name, missing_status_word);
  if (answer->is(0x90, 0x00)) {
    if (answer->data_length != length) return malformed(field.name, decoded_length_mismatch);
    return take_data(std::move(response));
  }
  // 61 00 is tested before the general 61 case so that it keeps its own message. A 61 xx that does
  // carry data falls through to card_status.
  if (answer->is(0x61, 0x00)) return malformed(field.name, extended_length);
  if (answer->sw1 == 0x61 && !answer->has_data()) return malformed(field.name, additional_chaining);
  return card_status(field.name, *answer);
}

// Reads one field into the matching member of the raw record.
using FieldSlot = SecureBytes DecodedCardFields::*;
// Entry i receives the data of field_commands[i]. All members have the same type, so the compiler
// would accept a wrong order and the data would land in the wrong field.
constexpr std::array<FieldSlot, 9> field_slots{
    &DecodedCardFields::citizen_id,    &DecodedCardFields::thai_name,  &DecodedCardFields::english_name,
    &DecodedCardFields::date_of_birth, &DecodedCardFields::gender,     &DecodedCardFields::issuer,
    &DecodedCardFields::issue_date,    &DecodedCardFields::expiry_date, &DecodedCardFields::address,
};

}  // namespace

Result<void> verify_thai_id_application(CardChannel& channel) {
  auto response = channel.transmit(select_operation, select_command);
  if (!response) return std::unexpected(response.error());
  const auto answer = split_status_word(*response);
  if (!answer) return malformed(select_operation, missing_status_word);
  if (answer->is(0x90, 0x00)) return {};
  if (answer->sw1 != 0x61) return std::unexpected(BridgeError::unsupported_card());
  if (answer->sw2 == 0x00) return malformed(select_operation, extended_length);
  if (answer->has_data()) return std::unexpected(BridgeError::unsupported_card());
  auto continued = get_response(channel, select_operation, answer->sw2);
  if (!continued) return std::unexpected(continued.error());
  return judge_select_continuation(*continued);
}

// Sends no SELECT itself, so the application must already be selected. For citizen_id the card may
// return 13 bytes with 90 00 at once, or answer 61 0D; 0x0D is 13, so GET RESPONSE asks for 13
// bytes and the judged reply loses its status word.
Result<SecureBytes> read_field(CardChannel& channel, const FieldCommand& field) {
  auto response = channel.transmit(field.name, field.command);
  if (!response) return std::unexpected(response.error());
  const auto answer = split_status_word(*response);
  if (!answer) return malformed(field.name, missing_status_word);
  if (answer->is(0x90, 0x00)) {
    if (answer->data_length != field.expected_length) return malformed(field.name, decoded_length_mismatch);
    return take_data(std::move(*response));
  }
  if (answer->sw1 != 0x61) return card_status(field.name, *answer);
  if (answer->sw2 == 0x00) return malformed(field.name, extended_length);
  if (answer->has_data()) return card_status(field.name, *answer);
  // An announced length that differs from the contract is refused before GET RESPONSE is sent.
  if (answer->sw2 != field.expected_length) return malformed(field.name, length_mismatch);

  const std::uint8_t length = answer->sw2;
  auto continued = get_response(channel, field.name, length);
  if (!continued) return continued;
  return judge_field_continuation(std::move(*continued), field, length);
}

Result<ThaiIdCardData> read_thai_id(CardChannel& channel, std::string reader_name) {
  // Selection comes first because the read commands address data inside the selected application.
  if (auto verified = verify_thai_id_application(channel); !verified) return std::unexpected(verified.error());
  DecodedCardFields fields;
  for (std::size_t i = 0; i < field_commands.size(); ++i) {
    auto data = read_field(channel, field_commands[i]);
    // One failed field abandons the record, so build_canonical_card is reached only with all nine
    // slots filled.
    if (!data) return std::unexpected(data.error());
    fields.*field_slots[i] = std::move(*data);
  }
  return build_canonical_card(std::move(reader_name), std::move(fields));
}

}  // namespace zelo
