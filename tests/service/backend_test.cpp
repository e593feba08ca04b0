/*
 * Runs PcscBackend against a scripted PC/SC layer, so each outcome follows from reader states that
 * the test chose. A PcscScript goes into a ScriptedPcsc, whose api() the backend calls and whose
 * call log the tests then count. Listing, probing and scanning are checked for their results,
 * their error kinds and the release of what they opened.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_pcsc.hpp"
#include "service/backend.hpp"

namespace zelo::service {
namespace {

using zelo::testing::Call;
using zelo::testing::empty_reader;
using zelo::testing::everything_released;
using zelo::testing::PcscScript;
using zelo::testing::reader_with_card;
using zelo::testing::ScriptedPcsc;

PcscScript with_readers(std::vector<zelo::testing::ScriptedReader> readers) {
  PcscScript script;
  script.readers = std::move(readers);
  return script;
}

TEST(PcscBackend, UnavailableSmartCardServiceFailsEveryOperationWithoutTouchingReaders) {
  // The reader does hold a card, so the failures below can come only from the establish result.
  PcscScript script = with_readers({reader_with_card("Reader A")});
  script.establish_result = SCARD_E_NO_SERVICE;
  ScriptedPcsc pcsc{std::move(script)};
  PcscBackend backend{pcsc.api()};

  const auto listed = backend.observations();
  const auto probed = backend.probe("Reader A");
  const auto scanned = backend.masked_scan();
  for (const BridgeError& error : {listed.error(), probed.error(), scanned.error()}) {
    EXPECT_EQ(error.kind(), BridgeErrorKind::PcscInitialization);
    EXPECT_EQ(as_str(code_of(error)), "pcsc_failure");
  }
  // Without a context there is nothing to list or connect with, so no later call may appear in the
  // log.
  EXPECT_TRUE(pcsc.calls_of(Call::ListReaders).empty());
  EXPECT_TRUE(pcsc.calls_of(Call::Connect).empty());
}

TEST(PcscBackend, EachOperationIsOneCompletePcscUse) {
  // Builds a new script per operation, because the counts in one shared log would add up to three
  // contexts.
  const auto readers = [] { return with_readers({empty_reader("Reader A"), reader_with_card("Reader B")}); };
  const auto one_context_released = [](const ScriptedPcsc& pcsc) {
    EXPECT_EQ(pcsc.calls_of(Call::EstablishContext).size(), 1u);
    EXPECT_EQ(pcsc.calls_of(Call::ReleaseContext).size(), 1u);
    EXPECT_TRUE(everything_released(pcsc));
  };

  ScriptedPcsc listing{readers()};
  const auto listed = PcscBackend{listing.api()}.observations();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ReaderObservation>{{"Reader A", CardPresence::Absent},
                                                     {"Reader B", CardPresence::Present}}));
  one_context_released(listing);

  ScriptedPcsc probing{readers()};
  const auto probed = PcscBackend{probing.api()}.probe("Reader B");
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->reader_name, "Reader B");
  one_context_released(probing);

  ScriptedPcsc unknown{readers()};
  // The name is looked up after the context exists, so this error path has to release it too.
  EXPECT_EQ(PcscBackend{unknown.api()}.probe("Reader Z").error().kind(), BridgeErrorKind::ReaderNotFound);
  one_context_released(unknown);
}

TEST(PcscBackend, MaskedScanChoosesTheOnlyCardAndReturnsTheSummaryOnly) {
  // The empty reader comes first, so a scan that simply took the first reader would miss the card.
  ScriptedPcsc pcsc{with_readers({empty_reader("Reader A"), reader_with_card("Reader B")})};
  PcscBackend backend{pcsc.api()};
  const auto scanned = backend.masked_scan();
  ASSERT_TRUE(scanned) << scanned.error().display();
  EXPECT_EQ(scanned->reader_name, "Reader B");
  EXPECT_TRUE(scanned->citizen_id_checksum_valid);
  EXPECT_TRUE(scanned->dates_valid);
  EXPECT_TRUE(everything_released(pcsc));
}

TEST(PcscBackend, MaskedScanNamesNoReader) {
  // The scan takes no reader name, so two cards leave the choice open and must fail.
  ScriptedPcsc two{with_readers({reader_with_card("Reader A"), reader_with_card("Reader B")})};
  EXPECT_EQ(PcscBackend{two.api()}.masked_scan().error().kind(), BridgeErrorKind::MultipleCards);
  ScriptedPcsc none{with_readers({})};
  EXPECT_EQ(PcscBackend{none.api()}.masked_scan().error().kind(), BridgeErrorKind::ReaderNotFound);
}

}  // namespace
}  // namespace zelo::service
