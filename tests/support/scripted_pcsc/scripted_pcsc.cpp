/*
 * Plays a PC/SC service in memory, so that code written against a PcscApi table can run without a
 * reader. Constructing a ScriptedPcsc makes it the thread's current script, and each table
 * function fetches that script, computes its answer from it and ends by recording the call.
 * Handles map to an entry holding a reader index plus connected and in-transaction flags, which is
 * how calls made out of order are noticed. Misuse is collected as text in faults_ and the call
 * usually carries on, so a test sees it when everything_released turns leftovers and faults into
 * one assertion result.
 */
#include "scripted_pcsc.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelo::testing {
namespace {

// Test-only: the script the function table answers from on this thread.
thread_local ScriptedPcsc* current_script = nullptr;

// An arbitrary non-zero handle: the entry points compare against it to detect a context they did
// not hand out.
constexpr SCARDCONTEXT scripted_context = 0xC0;
constexpr DWORD expected_receive_buffer = 264;

// Fills with spaces up to the field length: "District Office" is 15 bytes, so a length of 100 adds
// 85 spaces. Text longer than the length is cut by the same resize.
Bytes padded(std::string_view text, std::size_t length) {
  Bytes bytes(text.begin(), text.end());
  bytes.resize(length, ' ');
  return bytes;
}

Bytes with_status(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// p1 and p2 together form the field's offset, high byte first, and the last byte is its length.
// The result is a map key, so it must equal the program's command byte for byte.
Bytes read_command(std::uint8_t p1, std::uint8_t p2, std::uint8_t length) {
  return {0x80, 0xB0, p1, p2, 0x02, 0x00, length};
}

// Throwing here turns a call made after the script's lifetime, or from another thread, into a
// clear error instead of a null dereference.
ScriptedPcsc& script() {
  if (current_script == nullptr) throw std::logic_error("scripted PC/SC table used without a current ScriptedPcsc");
  return *current_script;
}

}  // namespace

Bytes select_thai_id_command() { return {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x54, 0x48, 0x00, 0x01}; }

// Each read is answered at once with data plus 90 00, so no GET RESPONSE is needed. Several fields
// adjoin: the one at 0x0011 with length 100 ends where 0x0075 begins, as 17 + 100 = 117.
ScriptedCard thai_id_card() {
  ScriptedCard card;
  const auto field = [&](std::uint8_t p1, std::uint8_t p2, std::uint8_t length, std::string_view text) {
    card.answers[read_command(p1, p2, length)] = Answer{SCARD_S_SUCCESS, with_status(padded(text, length), 0x90, 0x00)};
  };
  card.answers[select_thai_id_command()] = Answer{SCARD_S_SUCCESS, {0x90, 0x00}};
  // Weights 13 down to 2 over the first twelve digits sum to 352; 352 mod 11 is 0, and (11 - 0)
  // mod 10 gives the final 1.
  field(0x00, 0x04, 13, "1234567890121");  // check digit holds
  // The doubled # is an empty middle name, while the next field has "K" there, so both shapes are
  // covered.
  field(0x00, 0x11, 100, "Mr.#Somchai##Jaidee");
  field(0x00, 0x75, 100, "Mr.#Somchai#K#Jaidee");
  field(0x00, 0xD9, 8, "25300101");
  field(0x00, 0xE1, 1, "1");
  field(0x00, 0xF6, 100, "District Office");
  field(0x01, 0x67, 8, "25600101");
  field(0x01, 0x6F, 8, "25700101");
  field(0x15, 0x79, 100, "1#Road#Sub#District#Province");
  return card;
}

// Only the selection has an entry; a read sent regardless falls through to the 6D 00 default in
// transmit.
ScriptedCard foreign_card() {
  ScriptedCard card;
  card.answers[select_thai_id_command()] = Answer{SCARD_S_SUCCESS, {0x6A, 0x82}};
  return card;
}

ScriptedReader reader_with_card(std::string name, ScriptedCard card) {
  return ScriptedReader{std::move(name), SCARD_S_SUCCESS, std::move(card)};
}

// The default card is never reached, because connect stops at SCARD_E_NO_SMARTCARD before issuing
// a handle.
ScriptedReader empty_reader(std::string name) { return ScriptedReader{std::move(name), SCARD_E_NO_SMARTCARD, {}}; }

// The function table's entry points, answering from the current script.
struct ScriptedPcsc::Entry {
  // The caller's context is written only on success; a scripted failure leaves it untouched but is
  // still recorded.
  static LONG establish_context(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    auto& s = script();
    const LONG result = s.script_.establish_result;
    if (result == SCARD_S_SUCCESS) {
      s.context_established_ = true;
      *context = scripted_context;
    }
    return s.record({Call::EstablishContext, {}, scope, 0, {}, result});
  }

  // Succeeds even when misused, so the program's cleanup runs on and the problem shows up only in
  // faults_.
  static LONG release_context(SCARDCONTEXT context) {
    auto& s = script();
    if (context != scripted_context || !s.context_established_ || s.context_released_) {
      s.faults_.push_back("release of a context that is not established");
    }
    if (s.connected_handles() != 0) s.faults_.push_back("context released while card handles were still connected");
    s.context_released_ = true;
    return s.record({Call::ReleaseContext, {}, 0, 0, {}, SCARD_S_SUCCESS});
  }

  // Serves both steps of the usual PC/SC pattern: a null buffer asks for the size, a second call
  // fetches the names.
  static LONG list_readers(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
    auto& s = script();
    if (context != scripted_context || s.context_released_) s.faults_.push_back("listing on a context that is not live");
    if (groups != nullptr) s.faults_.push_back("listing filtered by group");
    std::string multi;
    // Builds a multi-string, each name ended by a NUL and one more NUL closing the list: "A" and
    // "BC" take 2 + 3 + 1 = 6 bytes.
    for (const auto& reader : s.script_.readers) multi.append(reader.name).push_back('\0');
    multi.push_back('\0');

    LONG result = SCARD_S_SUCCESS;
    const auto& override_result = readers == nullptr ? s.script_.list_size_result : s.script_.list_fetch_result;
    // An override wins over the empty-list error too: SCARD_S_SUCCESS with no readers yields a
    // list of one NUL.
    if (override_result) {
      result = *override_result;
    } else if (s.script_.readers.empty()) {
      result = SCARD_E_NO_READERS_AVAILABLE;
    }
    if (result == SCARD_S_SUCCESS) {
      if (readers == nullptr) {
        *length = s.script_.zero_list_size ? 0 : static_cast<DWORD>(multi.size());
      } else if (*length < multi.size()) {
        // *length stays as the caller passed it; the needed size is not reported back here.
        result = SCARD_E_INSUFFICIENT_BUFFER;
      } else {
        std::memcpy(readers, multi.data(), multi.size());
        *length = static_cast<DWORD>(multi.size());
      }
    }
    return s.record({Call::ListReaders, {}, 0, 0, {}, result});
  }

  // Readers are matched by exact name, and the first wins if two share one. The card's scripted
  // protocol is reported whatever the caller preferred.
  static LONG connect(SCARDCONTEXT context, LPCSTR reader, DWORD share_mode, DWORD protocols, LPSCARDHANDLE card,
                      LPDWORD active_protocol) {
    auto& s = script();
    if (context != scripted_context || s.context_released_) s.faults_.push_back("connect on a context that is not live");
    const auto& readers = s.script_.readers;
    const auto found = std::find_if(readers.begin(), readers.end(), [&](const auto& r) { return r.name == reader; });
    LONG result = SCARD_E_UNKNOWN_READER;
    if (found != readers.end()) {
      result = found->connect_result;
      if (result == SCARD_S_SUCCESS) {
        *card = s.next_handle_++;
        *active_protocol = found->card.protocol;
        // Handle numbers count up from 0x100 and are not reused, so a stale handle cannot be
        // mistaken for a newer connection.
        s.handles_[*card] = Handle{static_cast<std::size_t>(found - readers.begin())};
      }
    }
    return s.record({Call::Connect, reader, share_mode, protocols, {}, result});
  }

  static LONG status(SCARDHANDLE card, LPSTR reader_name, LPDWORD reader_length, LPDWORD state, LPDWORD protocol,
                     LPBYTE atr, LPDWORD atr_length) {
    auto& s = script();
    auto* handle = s.live_handle(card, "status");
    // Without a live handle the reader is unknown, so the call is recorded with an empty reader
    // name.
    if (handle == nullptr) return s.record({Call::Status, {}, 0, 0, {}, SCARD_E_INVALID_HANDLE});
    const auto& reader = s.script_.readers[handle->reader];
    LONG result = reader.card.status_result;
    if (result == SCARD_S_SUCCESS) {
      if (reader_name != nullptr) s.faults_.push_back("status asked for the reader name");
      if (reader_length != nullptr) *reader_length = static_cast<DWORD>(reader.name.size() + 1);
      if (state != nullptr) *state = SCARD_PRESENT | SCARD_POWERED;
      if (protocol != nullptr) *protocol = reader.card.protocol;
      // *atr_length is read as the buffer's capacity and must be set before the call; on success
      // it becomes the ATR's real length.
      if (*atr_length < reader.card.atr.size()) {
        result = SCARD_E_INSUFFICIENT_BUFFER;
      } else {
        std::copy(reader.card.atr.begin(), reader.card.atr.end(), atr);
        *atr_length = static_cast<DWORD>(reader.card.atr.size());
      }
    }
    return s.record({Call::Status, reader.name, 0, 0, {}, result});
  }

  static LONG begin_transaction(SCARDHANDLE card) {
    auto& s = script();
    auto* handle = s.live_handle(card, "begin_transaction");
    if (handle == nullptr) return s.record({Call::BeginTransaction, {}, 0, 0, {}, SCARD_E_INVALID_HANDLE});
    const auto& reader = s.script_.readers[handle->reader];
    const LONG result = reader.card.begin_result;
    // A refused begin does not set the flag, so a transmit that ignores the failure is reported as
    // outside a transaction.
    if (result == SCARD_S_SUCCESS) handle->in_transaction = true;
    return s.record({Call::BeginTransaction, reader.name, 0, 0, {}, result});
  }

  static LONG transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send, DWORD send_length,
                       SCARD_IO_REQUEST* recv_pci, LPBYTE recv, LPDWORD recv_length) {
    auto& s = script();
    auto* handle = s.live_handle(card, "transmit");
    if (handle == nullptr) return s.record({Call::Transmit, {}, 0, 0, {}, SCARD_E_INVALID_HANDLE});
    const auto& reader = s.script_.readers[handle->reader];
    if (!handle->in_transaction) s.faults_.push_back("transmit outside a transaction");
    // This compares addresses, so a copy of a standard PCI structure with equal contents still
    // counts as a fault.
    if (send_pci != SCARD_PCI_T0 && send_pci != SCARD_PCI_T1) s.faults_.push_back("send PCI is not a standard PCI");
    if (recv_pci != nullptr) s.faults_.push_back("receive PCI passed");
    if (*recv_length != expected_receive_buffer) s.faults_.push_back("receive buffer is not 264 bytes");
    // Must run before the answer is copied in, which would overwrite the evidence. It reads
    // *recv_length bytes, so that value must not exceed the real buffer.
    if (std::any_of(recv, recv + *recv_length, [](BYTE b) { return b != 0; })) {
      s.faults_.push_back("receive buffer is not zero-filled");
    }

    Bytes command(send, send + send_length);
    const auto found = reader.card.answers.find(command);
    // An unscripted command is a refusal by the card, not a transport failure: the call succeeds
    // and delivers 6D 00.
    const Answer answer = found != reader.card.answers.end() ? found->second : Answer{SCARD_S_SUCCESS, {0x6D, 0x00}};
    LONG result = answer.status;
    if (result == SCARD_S_SUCCESS) {
      if (answer.bytes.size() > *recv_length) {
        result = SCARD_E_INSUFFICIENT_BUFFER;
      } else {
        std::copy(answer.bytes.begin(), answer.bytes.end(), recv);
        *recv_length = static_cast<DWORD>(answer.bytes.size());
      }
    }
    const DWORD pci_protocol = send_pci != nullptr ? send_pci->dwProtocol : 0;
    return s.record({Call::Transmit, reader.name, pci_protocol, 0, std::move(command), result});
  }

  static LONG end_transaction(SCARDHANDLE card, DWORD disposition) {
    auto& s = script();
    auto* handle = s.live_handle(card, "end_transaction");
    if (handle == nullptr) return s.record({Call::EndTransaction, {}, disposition, 0, {}, SCARD_E_INVALID_HANDLE});
    if (!handle->in_transaction) s.faults_.push_back("end of a transaction that is not open");
    handle->in_transaction = false;
    return s.record({Call::EndTransaction, s.script_.readers[handle->reader].name, disposition, 0, {}, SCARD_S_SUCCESS});
  }

  // leave_result governs only SCARD_LEAVE_CARD; other dispositions succeed. That lets a test
  // script a failed leave and check that the program falls back to a reset.
  static LONG disconnect(SCARDHANDLE card, DWORD disposition) {
    auto& s = script();
    auto* handle = s.live_handle(card, "disconnect");
    if (handle == nullptr) return s.record({Call::Disconnect, {}, disposition, 0, {}, SCARD_E_INVALID_HANDLE});
    const auto& reader = s.script_.readers[handle->reader];
    if (handle->in_transaction) s.faults_.push_back("disconnect inside an open transaction");
    // A failed disconnect leaves the handle connected; only a reset always succeeds here.
    const LONG result = disposition == SCARD_LEAVE_CARD ? reader.card.leave_result : SCARD_S_SUCCESS;
    // The entry stays in handles_, so later use is caught by live_handle. in_transaction is not
    // cleared, so a transaction abandoned here still counts as open.
    if (result == SCARD_S_SUCCESS) handle->connected = false;
    return s.record({Call::Disconnect, reader.name, disposition, 0, {}, result});
  }
};

namespace {
// Entries are positional and must follow the member order of PcscApi. One table serves all
// scripts, since the functions find theirs through the thread-local pointer.
constexpr PcscApi scripted_api{
    &ScriptedPcsc::Entry::establish_context, &ScriptedPcsc::Entry::release_context,
    &ScriptedPcsc::Entry::list_readers,      &ScriptedPcsc::Entry::connect,
    &ScriptedPcsc::Entry::status,            &ScriptedPcsc::Entry::begin_transaction,
    &ScriptedPcsc::Entry::transmit,          &ScriptedPcsc::Entry::end_transaction,
    &ScriptedPcsc::Entry::disconnect,
};
}  // namespace

// Saving the previous pointer lets scripts nest like a stack. They must be destroyed in reverse
// order, on the thread that created them, or the pointer is restored wrongly.
ScriptedPcsc::ScriptedPcsc(PcscScript script) : script_(std::move(script)), previous_(current_script) {
  current_script = this;
}

ScriptedPcsc::~ScriptedPcsc() { current_script = previous_; }

// Calls through the table reach the thread's current script, which is not this object while a
// nested one lives.
const PcscApi& ScriptedPcsc::api() const noexcept { return scripted_api; }

// Returns null for an unknown or disconnected handle. Use after the context's release is only
// noted, and the handle is still returned so the call proceeds.
ScriptedPcsc::Handle* ScriptedPcsc::live_handle(SCARDHANDLE handle, const char* call) {
  const auto found = handles_.find(handle);
  if (found == handles_.end() || !found->second.connected) {
    faults_.push_back(std::string{call} + " on a card handle that is not connected");
    return nullptr;
  }
  if (context_released_) faults_.push_back(std::string{call} + " after the context was released");
  return &found->second;
}

LONG ScriptedPcsc::record(RecordedCall call) {
  // Read before the move so that the moved-from call is not touched afterwards; returning it lets
  // entry points record and answer in one statement.
  const LONG result = call.result;
  calls_.push_back(std::move(call));
  return result;
}

std::vector<RecordedCall> ScriptedPcsc::calls_of(Call call) const {
  std::vector<RecordedCall> matching;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching), [&](const auto& c) { return c.call == call; });
  return matching;
}

// Failed attempts are included, so a refused leave followed by a reset gives two entries for one
// handle.
std::vector<Disconnect> ScriptedPcsc::disconnects() const {
  std::vector<Disconnect> out;
  for (const auto& call : calls_of(Call::Disconnect)) out.push_back({call.reader, call.argument});
  return out;
}

// Lists attempts, not deliveries: failed transmits appear, and one on a dead handle appears as an
// empty command.
std::vector<Bytes> ScriptedPcsc::commands_sent() const {
  std::vector<Bytes> out;
  for (const auto& call : calls_of(Call::Transmit)) out.push_back(call.command);
  return out;
}

std::size_t ScriptedPcsc::connected_handles() const {
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& entry) { return entry.second.connected; }));
}

std::size_t ScriptedPcsc::open_transactions() const {
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& entry) { return entry.second.in_transaction; }));
}

::testing::AssertionResult everything_released(const ScriptedPcsc& pcsc) {
  // Every problem is appended before deciding, so one failed assertion shows them all.
  auto failure = ::testing::AssertionFailure();
  bool failed = false;
  for (const auto& fault : pcsc.faults()) {
    failure << "\n  misuse: " << fault;
    failed = true;
  }
  if (pcsc.connected_handles() != 0) {
    failure << "\n  " << pcsc.connected_handles() << " card handle(s) still connected";
    failed = true;
  }
  if (pcsc.open_transactions() != 0) {
    failure << "\n  " << pcsc.open_transactions() << " transaction(s) still open";
    failed = true;
  }
  if (!pcsc.context_released()) {
    failure << "\n  context not released";
    failed = true;
  }
  return failed ? failure : ::testing::AssertionSuccess();
}

}  // namespace zelo::testing
