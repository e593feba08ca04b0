// The service's door to the card: every operation is one complete PC/SC use.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "masked.hpp"
#include "pcsc_transport.hpp"
#include "reader.hpp"

namespace zelo::service {

// Shared by every request handler; implementations must be thread-safe.
// All operations block and are called only from the blocking-work pool.
class BridgeBackend {
 public:
  virtual ~BridgeBackend() = default;
  virtual Result<std::vector<ReaderObservation>> observations() = 0;
  virtual Result<ReaderCompatibility> probe(std::string reader_name) = 0;
  virtual Result<MaskedScanSummary> masked_scan() = 0;
};

// Opens a fresh PC/SC context per operation; keeps nothing between them.
class PcscBackend final : public BridgeBackend {
 public:
  explicit PcscBackend(const PcscApi& api = system_pcsc_api()) noexcept : api_(&api) {}
  Result<std::vector<ReaderObservation>> observations() override;
  Result<ReaderCompatibility> probe(std::string reader_name) override;
  Result<MaskedScanSummary> masked_scan() override;

 private:
  const PcscApi* api_;
};

}  // namespace zelo::service
