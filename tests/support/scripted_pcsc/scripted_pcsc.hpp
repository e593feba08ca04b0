// A scripted PC/SC function table for tests: readers, cards and answers are
// set up front, and every call is recorded with its handle and disposition.
//
// Test-only: a PcscApi is a table of plain function pointers, which cannot
// capture, so the table reaches the script through a thread-local "current
// script" pointer. One ScriptedPcsc is current per thread while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcsc_transport.hpp"

namespace zelo::testing {

// One answer to a command APDU: the call's status and the response bytes.
struct Answer {
  LONG status = SCARD_S_SUCCESS;
  std::vector<std::uint8_t> bytes;
};

using Bytes = std::vector<std::uint8_t>;

struct ScriptedCard {
  DWORD protocol = SCARD_PROTOCOL_T1;  // what connect reports as negotiated
  Bytes atr{0x3B, 0x68, 0x00, 0x00, 0x00, 0x73, 0xC8, 0x40, 0x12, 0x00, 0x90, 0x00};
  LONG status_result = SCARD_S_SUCCESS;
  LONG begin_result = SCARD_S_SUCCESS;
  LONG leave_result = SCARD_S_SUCCESS;  // what a disconnect with SCARD_LEAVE_CARD answers
  // Answers by command; a command without one gets 6D 00 (instruction not supported).
  std::map<Bytes, Answer> answers;
};

struct ScriptedReader {
  std::string name;  // raw bytes, so names that are not UTF-8 can be scripted
  LONG connect_result = SCARD_S_SUCCESS;  // SCARD_E_NO_SMARTCARD for a reader without a card
  ScriptedCard card;
};

struct PcscScript {
  LONG establish_result = SCARD_S_SUCCESS;
  // Override the status of the sizing and of the fetching SCardListReaders call.
  std::optional<LONG> list_size_result;
  std::optional<LONG> list_fetch_result;
  bool zero_list_size = false;  // the sizing call succeeds and reports size 0
  std::vector<ScriptedReader> readers;  // none: the listing answers SCARD_E_NO_READERS_AVAILABLE
};

// The commands of the Thai national-ID application.
Bytes select_thai_id_command();
// A card that answers the selection and all nine reads with valid fields.
ScriptedCard thai_id_card();
// A card that refuses the selection (6A 82).
ScriptedCard foreign_card();

ScriptedReader reader_with_card(std::string name, ScriptedCard card = thai_id_card());
ScriptedReader empty_reader(std::string name);

enum class Call {
  EstablishContext,
  ReleaseContext,
  ListReaders,
  Connect,
  Status,
  BeginTransaction,
  Transmit,
  EndTransaction,
  Disconnect,
};

struct RecordedCall {
  Call call;
  std::string reader;      // the reader connected to, or of the card handle used
  DWORD argument = 0;      // scope, share mode, disposition, or the send PCI's protocol
  DWORD protocols = 0;     // preferred protocols of a connect
  Bytes command;           // the command APDU of a transmit
  LONG result = SCARD_S_SUCCESS;
};

struct Disconnect {
  std::string reader;
  DWORD disposition;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

class ScriptedPcsc {
 public:
  explicit ScriptedPcsc(PcscScript script);
  ~ScriptedPcsc();
  ScriptedPcsc(const ScriptedPcsc&) = delete;
  ScriptedPcsc& operator=(const ScriptedPcsc&) = delete;

  const PcscApi& api() const noexcept;

  const std::vector<RecordedCall>& calls() const noexcept { return calls_; }
  std::vector<RecordedCall> calls_of(Call call) const;
  std::vector<Disconnect> disconnects() const;
  std::vector<Bytes> commands_sent() const;
  std::size_t connected_handles() const;
  std::size_t open_transactions() const;
  bool context_released() const noexcept { return context_released_; }
  // Misuse the table noticed: a released handle used, a context released
  // under live handles, a transmit outside a transaction, a bad receive buffer.
  const std::vector<std::string>& faults() const noexcept { return faults_; }

  // The table's entry points; public only so the function pointers can reach them.
  struct Entry;

 private:
  friend struct Entry;
  struct Handle {
    std::size_t reader;
    bool connected = true;
    bool in_transaction = false;
  };

  Handle* live_handle(SCARDHANDLE handle, const char* call);
  LONG record(RecordedCall call);

  PcscScript script_;
  std::map<SCARDHANDLE, Handle> handles_;
  SCARDHANDLE next_handle_ = 0x100;
  bool context_established_ = false;
  bool context_released_ = false;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> faults_;
  ScriptedPcsc* previous_;
};

// Runs `operation` on a PcscService over a freshly established scripted
// context; service and context are gone when it returns.
template <class Operation>
auto run_service(const ScriptedPcsc& pcsc, Operation operation) {
  auto context = PcscContext::establish(pcsc.api());
  if (!context) throw std::logic_error("the scripted context was not established");
  return operation(PcscService{std::move(*context)});
}

// No handle, transaction or context left behind, and no misuse noticed.
::testing::AssertionResult everything_released(const ScriptedPcsc& pcsc);

}  // namespace zelo::testing
