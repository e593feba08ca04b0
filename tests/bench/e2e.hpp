// Helpers shared by the end-to-end tests of the command line.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_test.hpp"
#include "pcscd.hpp"
#include "privacy.hpp"
#include "process.hpp"
#include "virtual_card.hpp"

namespace zelo::bench::e2e {

inline const std::string reader_label = "Bench Reader";

// The failure line exactly as the program prints it, and nothing on stdout.
inline void expect_failure(const ProcessResult& result, int status, const std::string& line) {
  EXPECT_EQ(describe(result), "exit " + std::to_string(status)) << result.err;
  EXPECT_EQ(result.err, line + "\n");
  EXPECT_EQ(result.out, "");
}

// Every command a complete read sends, in order: SELECT and its GET RESPONSE,
// then each field's read and its GET RESPONSE.
inline std::vector<Bytes> full_read_commands(std::uint8_t get_response_p2 = 0x00) {
  std::vector<Bytes> commands{thai_id_select_command(), get_response_command(get_response_p2, 0x0A)};
  for (const auto& field : thai_id_field_names()) {
    auto read = thai_id_read_command(field);
    const auto length = read.back();
    commands.push_back(std::move(read));
    commands.push_back(get_response_command(get_response_p2, length));
  }
  return commands;
}

inline std::vector<Bytes> first_commands(std::size_t count) {
  auto commands = full_read_commands();
  commands.resize(count);
  return commands;
}

inline bool card_was_reset(const VirtualCard& card) {
  const auto log = card.log();
  return std::any_of(log.begin(), log.end(), [](const CardEvent& event) {
    return event.kind == CardEvent::Kind::Control && event.bytes == Bytes{vpcd_reset};
  });
}

// Hex lines, so a mismatch shows which command differs.
inline std::vector<std::string> hex_lines(const std::vector<Bytes>& commands) {
  std::vector<std::string> lines;
  for (const auto& command : commands) lines.push_back(hex_of(command));
  return lines;
}

// A PC/SC connection from the test process itself, e.g. an exclusive holder.
class CardHolder {
 public:
  CardHolder(const std::string& reader, DWORD share) {
    SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    DWORD protocol = 0;
    status_ = SCardConnect(context_, reader.c_str(), share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol);
  }
  ~CardHolder() {
    if (status_ == SCARD_S_SUCCESS) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
  }
  CardHolder(const CardHolder&) = delete;
  CardHolder& operator=(const CardHolder&) = delete;
  LONG status() const noexcept { return status_; }

 private:
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  LONG status_ = SCARD_E_INVALID_HANDLE;
};

}  // namespace zelo::bench::e2e
