// Fuzzes the card protocol: read_thai_id over a channel whose answers come
// from the input. Byte 0 picks the ATR; then each answer is a length byte and
// that many bytes (data and status word). When the input runs out the card
// counts as pulled out. Whatever the card says, the program only ever sends
// SELECT, READ BINARY and GET RESPONSE, and a bounded number of them.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "decoder.hpp"
#include "masked.hpp"
#include "protocol.hpp"

namespace {

constexpr std::array<std::uint8_t, 8> atr_3b67{0x3B, 0x67, 0x00, 0x00, 0x2D, 0x20, 0x36, 0x00};
constexpr std::array<std::uint8_t, 8> atr_3b78{0x3B, 0x78, 0x18, 0x00, 0x00, 0x73, 0xC8, 0x40};
constexpr std::array<std::uint8_t, 1> atr_short{0x3B};
// One select and nine fields, each with at most one GET RESPONSE.
constexpr int max_commands = 20;

class FuzzedCard final : public zelo::CardChannel {
 public:
  explicit FuzzedCard(std::span<const std::uint8_t> input) : input_(input) {
    if (input_.empty()) return;
    switch (input_[0] % 4) {
      case 0: atr_ = atr_3b67; break;
      case 1: atr_ = atr_3b78; break;
      case 2: atr_ = atr_short; break;
      default: break;
    }
    input_ = input_.subspan(1);
  }

  zelo::Result<zelo::SecureBytes> transmit(std::string_view operation,
                                           std::span<const std::uint8_t> command) override {
    if (operation.empty() || command.size() < 4) std::abort();
    if (++commands_ > max_commands) std::abort();
    const std::uint8_t ins = command[1];
    if (ins != 0xA4 && ins != 0xB0 && ins != 0xC0) std::abort();
    if (input_.empty()) return std::unexpected(zelo::BridgeError::card_removed());
    const std::size_t length = std::min<std::size_t>(input_[0], input_.size() - 1);
    zelo::SecureBytes answer(input_.begin() + 1, input_.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    input_ = input_.subspan(1 + length);
    return answer;
  }

  std::span<const std::uint8_t> atr() const noexcept override { return atr_; }

 private:
  std::span<const std::uint8_t> input_;
  std::span<const std::uint8_t> atr_;
  int commands_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedCard card({data, size});
  auto read = zelo::read_thai_id(card, "Fuzz Reader 00 00");
  if (!read) return 0;
  if (!zelo::validate_citizen_id(read->citizen_id.view())) std::abort();
  const auto summary = zelo::MaskedScanSummary::from_card(*read);
  if (summary.reader_name != "Fuzz Reader 00 00" || !summary.citizen_id_checksum_valid) std::abort();
  return 0;
}
