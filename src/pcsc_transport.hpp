// The only place that talks to the operating system's PC/SC service.
#pragma once

#ifdef __APPLE__
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#else
#include <winscard.h>
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "model.hpp"
#include "protocol.hpp"
#include "reader.hpp"

namespace zelo {

// The PC/SC functions this program uses. Bound to the real library by default;
// tests install a scripted table.
struct PcscApi {
  LONG (*establish_context)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
  LONG (*release_context)(SCARDCONTEXT context);
  LONG (*list_readers)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readers_length);
  LONG (*connect)(SCARDCONTEXT context, LPCSTR reader, DWORD share_mode, DWORD preferred_protocols,
                  LPSCARDHANDLE card, LPDWORD active_protocol);
  LONG (*status)(SCARDHANDLE card, LPSTR reader_name, LPDWORD reader_length, LPDWORD state, LPDWORD protocol,
                 LPBYTE atr, LPDWORD atr_length);
  LONG (*begin_transaction)(SCARDHANDLE card);
  LONG (*transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* send_pci, LPCBYTE send_buffer, DWORD send_length,
                   SCARD_IO_REQUEST* recv_pci, LPBYTE recv_buffer, LPDWORD recv_length);
  LONG (*end_transaction)(SCARDHANDLE card, DWORD disposition);
  LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
};

const PcscApi& system_pcsc_api() noexcept;

// An established PC/SC context, released when the last owner lets go. Card
// handles hold a share of it.
class PcscContext {
 public:
  static Result<std::shared_ptr<PcscContext>> establish(const PcscApi& api = system_pcsc_api());
  ~PcscContext();
  PcscContext(const PcscContext&) = delete;
  PcscContext& operator=(const PcscContext&) = delete;

  const PcscApi& api() const noexcept { return *api_; }
  SCARDCONTEXT handle() const noexcept { return handle_; }

 private:
  PcscContext(const PcscApi& api, SCARDCONTEXT handle) noexcept : api_(&api), handle_(handle) {}
  const PcscApi* api_;
  SCARDCONTEXT handle_;
};

// A connected card. Dropped while still connected it is disconnected with
// SCARD_RESET_CARD: a handle is only left as it is on the normal path.
class CardHandle {
 public:
  CardHandle(std::shared_ptr<PcscContext> context, SCARDHANDLE handle, DWORD protocol) noexcept
      : context_(std::move(context)), handle_(handle), protocol_(protocol) {}
  CardHandle(CardHandle&& other) noexcept;
  CardHandle& operator=(CardHandle&& other) noexcept;
  CardHandle(const CardHandle&) = delete;
  CardHandle& operator=(const CardHandle&) = delete;
  ~CardHandle();

  // The normal-path release with SCARD_LEAVE_CARD. When that fails the handle
  // is reset instead and the failure is returned as a connection error.
  Result<void> disconnect_leaving_card();

  const PcscApi& api() const noexcept { return context_->api(); }
  SCARDHANDLE handle() const noexcept { return handle_; }
  // The protocol negotiated at connect: SCARD_PROTOCOL_T0 or SCARD_PROTOCOL_T1.
  DWORD protocol() const noexcept { return protocol_; }

 private:
  void reset() noexcept;

  std::shared_ptr<PcscContext> context_;  // keeps the context alive until the card is gone
  SCARDHANDLE handle_;
  DWORD protocol_;
  bool connected_ = true;
};

// An open transaction on a card, always ended with SCARD_LEAVE_CARD. The card
// handle must outlive it.
class PcscTransaction {
 public:
  static Result<PcscTransaction> begin(CardHandle& card);
  PcscTransaction(PcscTransaction&& other) noexcept : card_(std::exchange(other.card_, nullptr)) {}
  PcscTransaction& operator=(PcscTransaction&&) = delete;
  PcscTransaction(const PcscTransaction&) = delete;
  PcscTransaction& operator=(const PcscTransaction&) = delete;
  ~PcscTransaction();

  const CardHandle& card() const noexcept { return *card_; }

 private:
  explicit PcscTransaction(CardHandle& card) noexcept : card_(&card) {}
  CardHandle* card_;
};

// The card as the protocol sees it, for the length of one protocol step.
class PcscCardChannel final : public CardChannel {
 public:
  // Every expected answer (at most 100 data bytes and the status word) fits.
  static constexpr std::size_t receive_buffer_size = 264;

  PcscCardChannel(std::vector<std::uint8_t> atr, PcscTransaction transaction) noexcept
      : atr_(std::move(atr)), transaction_(std::move(transaction)) {}

  Result<SecureBytes> transmit(std::string_view operation, std::span<const std::uint8_t> command) override;
  std::span<const std::uint8_t> atr() const noexcept override { return atr_; }

 private:
  std::vector<std::uint8_t> atr_;  // as SCardStatus reported it when the exchange began
  PcscTransaction transaction_;
};

// Works on one context for one operation; holds no mutable state.
class PcscService {
 public:
  explicit PcscService(std::shared_ptr<PcscContext> context) noexcept : context_(std::move(context)) {}

  Result<std::vector<ReaderObservation>> observations() const;
  Result<ThaiIdCardData> scan(std::optional<std::string> reader) const;
  Result<ReaderCompatibility> probe(std::string reader) const;

 private:
  std::shared_ptr<PcscContext> context_;
};

}  // namespace zelo
