// Fuzzes the field decoder through build_canonical_card. The input is the nine
// raw fields in read order, each preceded by its length byte; missing fields
// are empty. An accepted card must satisfy what the masked summary relies on,
// and decoding must not depend on anything but the bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "decoder.hpp"
#include "masked.hpp"

namespace {

using zelo::DecodedCardFields;
using zelo::SecureBytes;

constexpr SecureBytes DecodedCardFields::*slots[] = {
    &DecodedCardFields::citizen_id,    &DecodedCardFields::thai_name,  &DecodedCardFields::english_name,
    &DecodedCardFields::date_of_birth, &DecodedCardFields::gender,     &DecodedCardFields::issuer,
    &DecodedCardFields::issue_date,    &DecodedCardFields::expiry_date, &DecodedCardFields::address,
};

DecodedCardFields split_fields(std::span<const std::uint8_t> input) {
  DecodedCardFields fields;
  for (auto slot : slots) {
    if (input.empty()) break;
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    (fields.*slot).assign(input.begin() + 1, input.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(1 + length);
  }
  return fields;
}

void check_card(const zelo::ThaiIdCardData& card) {
  if (!zelo::validate_citizen_id(card.citizen_id.view())) std::abort();
  if (!card.date_of_birth.ok() || !card.issue_date.ok() || !card.expiry_date.ok()) std::abort();
  if (card.issuer.empty()) std::abort();
  const auto summary = zelo::MaskedScanSummary::from_card(card);
  if (!summary.citizen_id_checksum_valid || !summary.issuer_present) std::abort();
  // The summary discloses no value: the citizen number never appears in it.
  if (summary.render().find(card.citizen_id.view()) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto card = zelo::build_canonical_card("Fuzz Reader 00 00", split_fields(input));
  auto again = zelo::build_canonical_card("Fuzz Reader 00 00", split_fields(input));
  if (card.has_value() != again.has_value()) std::abort();
  if (!card) {
    if (card.error() != again.error()) std::abort();
    return 0;
  }
  if (card->citizen_id != again->citizen_id || card->address.text != again->address.text) std::abort();
  check_card(*card);
  return 0;
}
