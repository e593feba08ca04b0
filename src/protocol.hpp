// The Thai national-ID card application protocol over a CardChannel.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model.hpp"

namespace zelo {

class CardChannel {
 public:
  virtual ~CardChannel() = default;
  // Sends one command APDU; the response is data followed by SW1 SW2.
  // `operation` is a fixed text naming the step, used only in error messages.
  virtual Result<SecureBytes> transmit(std::string_view operation, std::span<const std::uint8_t> command) = 0;
  virtual std::span<const std::uint8_t> atr() const noexcept = 0;
};

struct FieldCommand {
  std::string_view name;
  std::size_t expected_length;
  std::array<std::uint8_t, 7> command;
};

// The nine read commands, in read order.
extern const std::array<FieldCommand, 9> field_commands;

Result<void> verify_thai_id_application(CardChannel& channel);
Result<SecureBytes> read_field(CardChannel& channel, const FieldCommand& field);
Result<ThaiIdCardData> read_thai_id(CardChannel& channel, std::string reader_name);

}  // namespace zelo
