/*
 * Connects to cards through PC/SC and runs one protocol step at a time on a chosen card. Every
 * operation first connects to all readers: observations then lets each card go and reports
 * presence, while scan and probe pass through card_exchange, which selects a reader, releases the
 * others, opens a transaction and hands a channel to the step. A CardHandle dropped while
 * connected resets its card, so the successful paths call disconnect_leaving_card first. Failed
 * PC/SC calls are normalised to a PcscCode before they are matched or turned into a BridgeError.
 */
#include "pcsc_transport.hpp"

#include <array>
#include <cstring>

namespace zelo {
namespace {

// Entries are matched by position to the members of PcscApi. The last two have the same signature,
// so swapping them would still compile.
constexpr PcscApi system_api{
    &SCardEstablishContext, &SCardReleaseContext, &SCardListReaders,    &SCardConnect,    &SCardStatus,
    &SCardBeginTransaction, &SCardTransmit,       &SCardEndTransaction, &SCardDisconnect,
};

// MAX_ATR_SIZE on every PC/SC implementation this builds against.
constexpr DWORD atr_capacity = 33;

// LONG differs in width between platforms; widening it gives the normaliser one input type.
PcscCode failure_code(LONG status) noexcept { return normalise_pcsc_status(static_cast<std::int64_t>(status)); }

bool succeeded(LONG status) noexcept { return status == SCARD_S_SUCCESS; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    // These limits apply to the second byte only; later bytes use 80 to BF. E0 and F0 raise the
    // lower limit to shut out overlong forms, ED lowers the upper one to shut out surrogates, and
    // F4 lowers it to stop at U+10FFFF. For example E0 B8 81 passes: B8 lies in A0 to BF and 81 in
    // 80 to BF. E0 80 80 fails at its second byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // C0 and C1 are left out of this range because they could only start overlong forms.
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read. The
    // subtraction cannot wrap, since i is below the size here.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

// The names of a PC/SC multi-string, in order; an empty name ends the list.
std::vector<std::string> split_multi_string(std::string_view multi) {
  // With "A\0B\0\0" the names start at 0 and 2; at position 4 the terminator is found at once,
  // which is the empty name that stops the loop.
  std::vector<std::string> names;
  std::size_t position = 0;
  while (position < multi.size()) {
    std::size_t end = multi.find('\0', position);
    // A last name without a terminator is still taken, up to the end of the data.
    if (end == std::string_view::npos) end = multi.size();
    if (end == position) break;
    names.emplace_back(multi.substr(position, end - position));
    position = end + 1;
  }
  return names;
}

Result<std::vector<std::string>> list_reader_names(const PcscContext& context) {
  const auto& api = context.api();
  // Shared by both calls below: having no readers is an empty list, not an error, whichever call
  // reports it.
  const auto listing_failure = [](LONG status) -> Result<std::vector<std::string>> {
    const PcscCode code = failure_code(status);
    if (code == pcsc_no_readers_available) return std::vector<std::string>{};
    return std::unexpected(BridgeError::pcsc_reader_enumeration(code));
  };

  // The first call passes no buffer and only asks for the length; the second fills a buffer of
  // that length and updates size again.
  DWORD size = 0;
  LONG status = api.list_readers(context.handle(), nullptr, nullptr, &size);
  if (!succeeded(status)) return listing_failure(status);
  if (size == 0) return std::vector<std::string>{};

  std::string multi(size, '\0');
  status = api.list_readers(context.handle(), nullptr, multi.data(), &size);
  if (!succeeded(status)) return listing_failure(status);
  // Drops unused space when the second call reports less than the first. The minimum keeps resize
  // from growing the text.
  multi.resize(std::min<std::size_t>(size, multi.size()));
  return split_multi_string(multi);
}

// card_presence records what the connection attempt found and stays valid after card is released,
// which observations relies on.
struct ConnectedCandidate {
  std::string reader_name;
  CardPresence card_presence = CardPresence::Absent;
  std::optional<CardHandle> card;  // set exactly when a card is present
};

Result<ConnectedCandidate> connect_candidate(const std::shared_ptr<PcscContext>& context, std::string name) {
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
  // Offering both protocols leaves the choice to the connection; the one chosen is kept in the
  // handle because transmit has to match it.
  const LONG status = context->api().connect(context->handle(), name.c_str(), SCARD_SHARE_SHARED,
                                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol);
  if (succeeded(status)) {
    return ConnectedCandidate{std::move(name), CardPresence::Present, CardHandle{context, handle, protocol}};
  }
  const PcscCode code = failure_code(status);
  // An empty reader is a normal finding, so these two codes give a candidate without a handle. Any
  // other code fails the whole listing.
  if (code == pcsc_no_smartcard || code == pcsc_removed_card) {
    return ConnectedCandidate{std::move(name), CardPresence::Absent, std::nullopt};
  }
  return std::unexpected(BridgeError::pcsc_connection(code));
}

// Every reader is connected before any is released, so on success the process
// holds one shared connection to every card. On failure the handles made so
// far are reset as the list is dropped.
Result<std::vector<ConnectedCandidate>> connected_candidates(const std::shared_ptr<PcscContext>& context) {
  auto names = list_reader_names(*context);
  if (!names) return std::unexpected(names.error());
  std::vector<ConnectedCandidate> candidates;
  candidates.reserve(names->size());
  for (auto& name : *names) {
    // Checked before connecting, so a reader with a malformed name is never opened. One such name
    // fails the operation for all readers.
    if (!is_valid_utf8(name)) return std::unexpected(BridgeError::invalid_reader_name());
    auto candidate = connect_candidate(context, std::move(name));
    if (!candidate) return std::unexpected(candidate.error());
    candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

// The index of the reader the exchange uses.
Result<std::size_t> select_reader(const std::vector<ConnectedCandidate>& candidates,
                                  const std::optional<std::string>& requested) {
  // A named reader is judged alone, so cards in other readers do not matter. Without a name
  // exactly one card must be present: absent, present, absent selects index 1, while two present
  // cards give multiple_cards.
  if (requested) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].reader_name != *requested) continue;
      if (candidates[i].card_presence == CardPresence::Absent) return std::unexpected(BridgeError::card_not_present());
      return i;
    }
    return std::unexpected(BridgeError::reader_not_found());
  }
  if (candidates.empty()) return std::unexpected(BridgeError::reader_not_found());
  std::optional<std::size_t> selected;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].card_presence != CardPresence::Present) continue;
    if (selected) return std::unexpected(BridgeError::multiple_cards());
    selected = i;
  }
  if (!selected) return std::unexpected(BridgeError::card_not_present());
  return *selected;
}

// Leaves every card but the selected one as it was.
Result<void> release_others(std::vector<ConnectedCandidate>& candidates, std::size_t selected) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i == selected || !candidates[i].card) continue;
    auto released = candidates[i].card->disconnect_leaving_card();
    // The handle is already disconnected here, by the normal release or by the reset that follows
    // its failure, so this only empties the optional. After a failure the loop stops and the
    // caller's list resets the cards still connected.
    candidates[i].card.reset();
    if (!released) return released;
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_atr(const CardHandle& card) {
  std::array<BYTE, atr_capacity> atr{};
  // Goes in as the capacity and comes back as the length of the ATR.
  DWORD atr_length = atr_capacity;
  DWORD reader_length = 0;
  DWORD state = 0;
  DWORD protocol = 0;
  const LONG status = card.api().status(card.handle(), nullptr, &reader_length, &state, &protocol, atr.data(), &atr_length);
  if (!succeeded(status)) {
    const PcscCode code = failure_code(status);
    // The card was there at connect time, so these codes mean it has gone since.
    if (code == pcsc_no_smartcard) return std::unexpected(BridgeError::card_not_present());
    if (code == pcsc_removed_card) return std::unexpected(BridgeError::card_removed());
    return std::unexpected(BridgeError::pcsc_connection(code));
  }
  return std::vector<std::uint8_t>(atr.begin(), atr.begin() + std::min<DWORD>(atr_length, atr_capacity));
}

// Picks one reader, opens one transaction on its card, runs `step` over the
// channel and releases everything. Every early return drops the remaining
// handles, which resets them; the context goes after the last handle.
template <class Step>
auto card_exchange(const std::shared_ptr<PcscContext>& context, const std::optional<std::string>& requested,
                   Step step) -> std::invoke_result_t<Step, PcscCardChannel&, std::string> {
  auto candidates = connected_candidates(context);
  if (!candidates) return std::unexpected(candidates.error());
  const auto selected = select_reader(*candidates, requested);
  if (!selected) return std::unexpected(selected.error());
  if (auto released = release_others(*candidates, *selected); !released) return std::unexpected(released.error());

  auto& chosen = (*candidates)[*selected];
  if (!chosen.card) return std::unexpected(BridgeError::card_not_present());
  // The transaction keeps the address of this local, so it must not be moved once begin has run.
  // It is declared first so that it is destroyed after the transaction on early returns.
  CardHandle card = std::move(*chosen.card);
  chosen.card.reset();
  std::string reader_name = chosen.reader_name;

  auto atr = read_atr(card);
  if (!atr) return std::unexpected(atr.error());
  auto transaction = PcscTransaction::begin(card);
  if (!transaction) return std::unexpected(transaction.error());

  // The step's result is returned by value and outlives the channel, so it must not refer to
  // anything inside it.
  auto outcome = [&] {
    PcscCardChannel channel{std::move(*atr), std::move(*transaction)};
    return step(channel, std::move(reader_name));
  }();  // the channel ends the transaction here, whatever the outcome

  auto disconnected = card.disconnect_leaving_card();
  // An error from the step takes precedence over one from the disconnect. If the step succeeded, a
  // failed disconnect replaces its result.
  if (!disconnected && outcome) return std::unexpected(disconnected.error());
  return outcome;
}

}  // namespace

const PcscApi& system_pcsc_api() noexcept { return system_api; }

// The context stores the address of the table, so api must outlive it.
Result<std::shared_ptr<PcscContext>> PcscContext::establish(const PcscApi& api) {
  SCARDCONTEXT handle = 0;
  const LONG status = api.establish_context(SCARD_SCOPE_USER, nullptr, nullptr, &handle);
  if (!succeeded(status)) return std::unexpected(BridgeError::pcsc_initialization(failure_code(status)));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<PcscContext>(new PcscContext(api, handle));
}

PcscContext::~PcscContext() { api_->release_context(handle_); }

// Clearing the source's flag leaves one owner to disconnect the card. The source also loses its
// context, so its api() must not be called afterwards.
CardHandle::CardHandle(CardHandle&& other) noexcept
    : context_(std::move(other.context_)),
      handle_(other.handle_),
      protocol_(other.protocol_),
      connected_(std::exchange(other.connected_, false)) {}

CardHandle& CardHandle::operator=(CardHandle&& other) noexcept {
  if (this != &other) {
    // Lets go of the card held so far before taking over the new one. The self-check above matters
    // because this would otherwise disconnect the very card being assigned.
    reset();
    context_ = std::move(other.context_);
    handle_ = other.handle_;
    protocol_ = other.protocol_;
    connected_ = std::exchange(other.connected_, false);
  }
  return *this;
}

CardHandle::~CardHandle() { reset(); }

void CardHandle::reset() noexcept {
  // Checked before context_ is touched, because a moved-from handle has none.
  if (!connected_) return;
  connected_ = false;
  context_->api().disconnect(handle_, SCARD_RESET_CARD);
}

Result<void> CardHandle::disconnect_leaving_card() {
  // Makes a repeated call a harmless success.
  if (!connected_) return {};
  const LONG status = context_->api().disconnect(handle_, SCARD_LEAVE_CARD);
  if (succeeded(status)) {
    connected_ = false;
    return {};
  }
  // connected_ is still true, so this makes a second disconnect attempt, now with a reset. The
  // error returned below is that of the first attempt.
  reset();
  return std::unexpected(BridgeError::pcsc_connection(failure_code(status)));
}

Result<PcscTransaction> PcscTransaction::begin(CardHandle& card) {
  const LONG status = card.api().begin_transaction(card.handle());
  // On failure no PcscTransaction is created, so no destructor ends a transaction that never
  // began.
  if (!succeeded(status)) return std::unexpected(BridgeError::pcsc_transaction(failure_code(status)));
  return PcscTransaction{card};
}

// Its status cannot change the outcome of the step that ran inside it.
PcscTransaction::~PcscTransaction() {
  // Null marks a moved-from transaction; the channel takes it over by move, and only the final
  // holder may end it.
  if (card_ != nullptr) card_->api().end_transaction(card_->handle(), SCARD_LEAVE_CARD);
}

Result<SecureBytes> PcscCardChannel::transmit(std::string_view operation, std::span<const std::uint8_t> command) {
  // The answers carry identity bytes: the buffer is wiped on every path.
  std::array<BYTE, receive_buffer_size> buffer{};
  // Declared after the buffer, so it runs while the buffer still exists, and after the returned
  // copy has been made.
  struct WipeOnExit {
    std::array<BYTE, receive_buffer_size>& bytes;
    ~WipeOnExit() { wipe_memory(bytes.data(), bytes.size()); }
  } wipe{buffer};

  const CardHandle& card = transaction_.card();
  const SCARD_IO_REQUEST* send_pci = card.protocol() == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  // Holds the buffer capacity on the way in and the answer's length on the way out.
  DWORD received = receive_buffer_size;
  const LONG status = card.api().transmit(card.handle(), send_pci, command.data(), static_cast<DWORD>(command.size()),
                                          nullptr, buffer.data(), &received);
  if (!succeeded(status)) {
    const PcscCode code = failure_code(status);
    // Losing the card partway through is reported as its own error; other failures carry the name
    // of the operation.
    if (code == pcsc_no_smartcard || code == pcsc_removed_card) return std::unexpected(BridgeError::card_removed());
    return std::unexpected(BridgeError::pcsc_communication(operation, code));
  }
  // Keeps the copy within the buffer whatever length was reported. The copy is a SecureBytes,
  // which wipes itself when freed.
  const std::size_t length = std::min<std::size_t>(received, buffer.size());
  return SecureBytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

Result<std::vector<ReaderObservation>> PcscService::observations() const {
  auto candidates = connected_candidates(context_);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<ReaderObservation> observations;
  observations.reserve(candidates->size());
  for (auto& candidate : *candidates) {
    if (candidate.card) {
      // A failed release ends the listing without partial results, and cards not yet reached are
      // reset as the list is dropped.
      auto released = candidate.card->disconnect_leaving_card();
      candidate.card.reset();
      if (!released) return std::unexpected(released.error());
    }
    observations.push_back(ReaderObservation{std::move(candidate.reader_name), candidate.card_presence});
  }
  return observations;
}

// Without a reader name this succeeds only if exactly one card is present across all readers.
Result<ThaiIdCardData> PcscService::scan(std::optional<std::string> reader) const {
  return card_exchange(context_, reader, [](PcscCardChannel& channel, std::string reader_name) {
    return read_thai_id(channel, std::move(reader_name));
  });
}

Result<ReaderCompatibility> PcscService::probe(std::string reader) const {
  return card_exchange(context_, std::optional<std::string>{std::move(reader)},
                       [](PcscCardChannel& channel, std::string reader_name) -> Result<ReaderCompatibility> {
                         // Runs only the application check and does not call read_thai_id, so no
                         // card record is built. The lambda spells out its return type because its
                         // two returns differ in type.
                         if (auto verified = verify_thai_id_application(channel); !verified) {
                           return std::unexpected(verified.error());
                         }
                         return ReaderCompatibility{std::move(reader_name), true, false, false};
                       });
}

}  // namespace zelo
