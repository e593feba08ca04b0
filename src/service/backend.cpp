#include "service/backend.hpp"

#include <optional>

namespace zelo::service {

// Each operation establishes its own context; the context is released once
// the service and every card handle sharing it are gone.

Result<std::vector<ReaderObservation>> PcscBackend::observations() {
  auto context = PcscContext::establish(*api_);
  if (!context) return std::unexpected(context.error());
  return PcscService(std::move(*context)).observations();
}

Result<ReaderCompatibility> PcscBackend::probe(std::string reader_name) {
  auto context = PcscContext::establish(*api_);
  if (!context) return std::unexpected(context.error());
  return PcscService(std::move(*context)).probe(std::move(reader_name));
}

Result<MaskedScanSummary> PcscBackend::masked_scan() {
  auto context = PcscContext::establish(*api_);
  if (!context) return std::unexpected(context.error());
  MaskedScanSummary summary;
  {
    // The card record exists only in this scope: the summary is taken and the
    // record (wiped storage) dropped before anything else happens.
    const auto card = PcscService(std::move(*context)).scan(std::nullopt);
    if (!card) return std::unexpected(card.error());
    summary = MaskedScanSummary::from_card(*card);
  }
  return summary;
}

}  // namespace zelo::service
