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
