/*
 * Turns a signed three-part token into the claims it carries, or into the reason it was refused.
 * CapabilityVerifier::verify splits and decodes the token, checks the Ed25519 signature over the
 * encoded text, and only then reads the header and the claims as JSON. Reading is driven by a
 * table of members: StrictObjectHandler receives Boost.JSON's parse events and writes each value
 * through the pointer its table entry holds. Text values are views into a TextArena on verify's
 * stack, so they are copied into strings before the result leaves. A verifier comes only from
 * from_public_key_b64, which initialises libsodium first.
 */
#include "capability.hpp"

#include <sodium.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <limits>
#include <span>
#include <variant>

namespace zelo {
namespace {

// Counts the whole token, dots included, so two segments of the full 2048 characters cannot occur
// together.
constexpr std::size_t max_token_size = 4096;
// A multiple of 4, which keeps the division below exact: 2048 characters decode to at most 1536
// bytes.
constexpr std::size_t max_segment_size = 2048;
// The most bytes a segment within the size limit can decode to.
constexpr std::size_t max_decoded_size = max_segment_size / 4 * 3;
constexpr std::size_t signature_size = crypto_sign_BYTES;
constexpr std::size_t public_key_size = crypto_sign_PUBLICKEYBYTES;
// Ties libsodium's key length to the 32-byte array the class stores, so a mismatch stops the
// build.
static_assert(public_key_size == std::tuple_size_v<std::array<std::uint8_t, 32>>);

constexpr std::string_view required_alg = "EdDSA";
constexpr std::string_view required_kid = "zelo-card-bridge-capability-v1";
constexpr std::string_view required_typ = "ZELO-CAPABILITY";
constexpr std::string_view required_operation = "thai_id.masked_scan";
constexpr std::uint16_t required_protocol_version = 1;
// Seconds, granted to iat only. With now at 1000 an iat of 1005 passes, while an exp of 1000 has
// already expired.
constexpr std::int64_t allowed_clock_skew = 5;
constexpr std::int64_t max_lifetime = 60;

bool sodium_ready() noexcept {
  // The local static runs sodium_init once, even when several threads arrive together, and keeps
  // the outcome. The test is >= 0 because 1 means the library was already initialised.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// 0-63 for the characters of the URL-safe alphabet, 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> base64url_values = [] {
  std::array<std::uint8_t, 256> values{};
  // 0xFF has the top two bits set and no value from 0 to 63 has either, which is what the
  // decoder's 0xC0 tests rely on.
  values.fill(0xFF);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

// Without the cast, a byte from 0x80 up would be a negative index where char is signed.
std::uint32_t sextet(char c) noexcept { return base64url_values[static_cast<unsigned char>(c)]; }

}  // namespace

// Our own table lookup rather than sodium_base642bin, for two reasons:
// libsodium 1.0.18 decodes every byte from 0x80 up as "_", so it is not
// strict; and its constant-time loop alone costs more than the verifier may
// add to the signature check (the texts decoded here are public). Tests and
// the fuzzer compare the two on ASCII input.
std::optional<std::size_t> decode_base64url(std::string_view text, std::span<unsigned char> out) noexcept {
  const std::size_t whole_groups = text.size() / 4;
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return std::nullopt;  // six bits cannot end a byte
  // Two left-over characters carry one whole byte and three carry two, hence tail - 1: 43
  // characters give 10 * 3 + 2 = 32 bytes.
  const std::size_t size = whole_groups * 3 + (tail == 0 ? 0 : tail - 1);
  // Checked before the first write, so the loop needs no bounds test. A refusal further down can
  // leave some bytes already written to `out`.
  if (size > out.size()) return std::nullopt;

  const char* in = text.data();
  unsigned char* to = out.data();
  for (std::size_t group = 0; group < whole_groups; ++group, in += 4, to += 3) {
    const std::uint32_t a = sextet(in[0]), b = sextet(in[1]), c = sextet(in[2]), d = sextet(in[3]);
    // One test covers four characters: a byte outside the alphabet sets bits 6 and 7 in the
    // combined value.
    if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;
    // Four sextets make 24 bits, taken out from the top: "TWFu" is 19, 22, 5, 46, which gives
    // 0x4D616E and the bytes "Man".
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    to[0] = static_cast<unsigned char>(bits >> 16);
    to[1] = static_cast<unsigned char>(bits >> 8);
    to[2] = static_cast<unsigned char>(bits);
  }
  if (tail == 0) return size;

  // The unused low bits of the last character must be zero: 4 of them after
  // two characters, 2 after three.
  const std::uint32_t a = sextet(in[0]), b = sextet(in[1]), c = tail == 3 ? sextet(in[2]) : 0;
  if (((a | b | c) & 0xC0) != 0) return std::nullopt;
  // This leaves one spelling for each byte string. "QQ" decodes to 0x41; "QR" would give the same
  // byte but has a low bit set, so it is refused.
  if (tail == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
  const std::uint32_t bits = a << 18 | b << 12 | c << 6;
  to[0] = static_cast<unsigned char>(bits >> 16);
  if (tail == 3) to[1] = static_cast<unsigned char>(bits >> 8);
  return size;
}

namespace {

std::optional<std::size_t> decode_segment(std::string_view segment, std::span<unsigned char> out) noexcept {
  // The length is tested before any character is decoded. "=" is outside the decoder's alphabet
  // too, so the search refuses early what would fail anyway.
  if (segment.size() > max_segment_size || segment.find('=') != std::string_view::npos) return std::nullopt;
  return decode_base64url(segment, out);
}

// Exactly three non-empty "."-separated segments.
std::optional<std::array<std::string_view, 3>> split_segments(std::string_view token) noexcept {
  // The parts are views into the token, whose text must outlive them. In "aa.bb.cc" the dots are
  // at 2 and 5, so the middle part has 5 - 2 - 1 = 2 characters.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 3> parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
                                        token.substr(second + 1)};
  for (const auto part : parts) {
    if (part.empty()) return std::nullopt;
  }
  return parts;
}

// ---------------------------------------------------------------------------
// Strict reading of a flat JSON object whose members are all known in advance.
// Built on basic_parser's events so every value is judged as the literal it
// was written as: a fraction or exponent arrives as on_double and is refused,
// never rounded into an integer.

using Destination = std::variant<std::string_view*, std::uint64_t*, std::int64_t*, std::uint16_t*>;

// The pointer type in `destination` also states which kind of literal the member accepts. The
// pointer is not owned, so its target must stay in place while the parser runs.
struct Member {
  std::string_view name;
  Destination destination;
};

// Also the parser's limit on members in one object. A table must stay within it, since each entry
// needs its own bit in the 32-bit `seen_`.
constexpr std::size_t max_members = 16;
// Sizes the key buffer as well; the longest name in the tables, protocol_version, takes 16
// characters.
constexpr std::size_t longest_member_name = 32;

// Unescaped string values are copied here and the destinations view them.
// Unescaping never lengthens text, so a buffer the size of the input suffices.
struct TextArena {
  char data[max_decoded_size];
  std::size_t used = 0;
};

// Each name sets `pending_` to its table entry, and the value event that follows must match that
// entry's kind and clears it. An event that returns false ends the parse. A handler serves one
// document, because `opened_` and `seen_` are never reset.
class StrictObjectHandler {
 public:
  static constexpr std::size_t max_object_size = max_members;
  static constexpr std::size_t max_array_size = 0;
  static constexpr std::size_t max_key_size = longest_member_name;
  static constexpr std::size_t max_string_size = max_decoded_size;

  StrictObjectHandler(std::span<const Member> members, TextArena& arena) noexcept : members_(members), arena_(arena) {}

  bool complete() const noexcept { return complete_; }

  // A bare string or number at the top level is not stopped here; it is refused by its own event,
  // because no name has set `pending_`.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    // Only the outermost object: a nested one, as a value or after the end, is refused.
    if (opened_) return refuse(ec);
    opened_ = true;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code& ec) {
    // Every member of the table is mandatory: one that did not occur leaves its bit clear.
    if (seen_ != all_members()) return refuse(ec);
    complete_ = true;
    return true;
  }
  bool on_array_begin(boost::json::error_code& ec) { return refuse(ec); }
  bool on_array_end(std::size_t, boost::json::error_code& ec) { return refuse(ec); }

  // A name can arrive in pieces, for example around an escape, so they are gathered in `key_` and
  // compared only once on_key brings the last one.
  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    return append_key(part) || refuse(ec);
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    if (!append_key(part)) return refuse(ec);
    const std::string_view name(key_, key_size_);
    // Reset now so the next name starts at the front; `name` still views the bytes, which stay
    // untouched during the lookup.
    key_size_ = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name != name) continue;
      const auto bit = std::uint32_t{1} << i;
      // The bit is already set when the name occurred before, so a repeated member is refused
      // rather than overwriting the first value.
      if ((seen_ & bit) != 0) return refuse(ec);
      seen_ |= bit;
      pending_ = &members_[i];
      return true;
    }
    // The name is not in the table; unknown members are refused, not skipped.
    return refuse(ec);
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    return append_text(part) || refuse(ec);
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
    // Success here means `pending_` is set and points to a text member, so the std::get below
    // cannot throw. An empty string also passes through append_text, which sets the start of its
    // zero-length view.
    if (!append_text(part)) return refuse(ec);
    *std::get<std::string_view*>(pending_->destination) =
        std::string_view(arena_.data + text_start_, arena_.used - text_start_);
    text_open_ = false;
    pending_ = nullptr;
    return true;
  }

  bool on_number_part(boost::json::string_view part, boost::json::error_code& ec) {
    if (!expecting_integer()) return refuse(ec);
    // Only the first piece of a split number can show the minus sign, so it is remembered for
    // on_int64.
    if (!number_open_) {
      number_open_ = true;
      number_negative_ = part.starts_with('-');
    }
    return true;
  }
  bool on_int64(std::int64_t value, boost::json::string_view last_part, boost::json::error_code& ec) {
    // The sign comes from the written text because the value 0 no longer tells "-0" from "0".
    const bool written_negative = number_open_ ? number_negative_ : last_part.starts_with('-');
    number_open_ = false;
    return store_integer(value, written_negative) || refuse(ec);
  }
  bool on_uint64(std::uint64_t value, boost::json::string_view, boost::json::error_code& ec) {
    number_open_ = false;
    return store_large_integer(value) || refuse(ec);
  }
  // Fractions, exponents and integers beyond 64 bits.
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return refuse(ec); }
  // No destination has a boolean or null kind, so neither can be a member's value.
  bool on_bool(bool, boost::json::error_code& ec) { return refuse(ec); }
  bool on_null(boost::json::error_code& ec) { return refuse(ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code& ec) { return refuse(ec); }
  bool on_comment(boost::json::string_view, boost::json::error_code& ec) { return refuse(ec); }

 private:
  // Sets the error as well as returning false, since read_object judges by `ec`. The constant
  // result lets callers write `step || refuse(ec)`.
  static bool refuse(boost::json::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // Three header members give 8 - 1 = 7 and twelve claims give 4095, one bit for each entry.
  std::uint32_t all_members() const noexcept { return (std::uint32_t{1} << members_.size()) - 1; }

  bool append_key(boost::json::string_view part) noexcept {
    if (part.size() > sizeof key_ - key_size_) return false;
    std::memcpy(key_ + key_size_, part.data(), part.size());
    key_size_ += part.size();
    return true;
  }

  bool append_text(boost::json::string_view part) noexcept {
    // Refuses a string where an integer is due, or where no name came before it.
    if (pending_ == nullptr || !std::holds_alternative<std::string_view*>(pending_->destination)) return false;
    // Only the first piece records the start; later pieces of the same string follow it directly
    // in the arena.
    if (!text_open_) {
      text_open_ = true;
      text_start_ = arena_.used;
    }
    if (part.size() > sizeof arena_.data - arena_.used) return false;
    std::memcpy(arena_.data + arena_.used, part.data(), part.size());
    arena_.used += part.size();
    return true;
  }

  bool expecting_integer() const noexcept {
    // Treats each kind other than text as an integer, so a new non-integer alternative in
    // Destination would need a test here.
    return pending_ != nullptr && !std::holds_alternative<std::string_view*>(pending_->destination);
  }

  // A literal that fits a signed 64-bit integer.
  bool store_integer(std::int64_t value, bool written_negative) noexcept {
    if (!expecting_integer()) return false;
    const Destination destination = pending_->destination;
    pending_ = nullptr;
    // Signed members also take negative literals; judging the times is left to the claim checks.
    if (auto* signed_value = std::get_if<std::int64_t*>(&destination)) {
      **signed_value = value;
      return true;
    }
    // "-0" is a negative literal too, and refused for unsigned members.
    if (written_negative) return false;
    // Without a minus sign the value is at least 0, so the cast cannot wrap.
    if (auto* unsigned_value = std::get_if<std::uint64_t*>(&destination)) {
      **unsigned_value = static_cast<std::uint64_t>(value);
      return true;
    }
    auto* short_value = std::get<std::uint16_t*>(destination);
    // 65535 fits and 65536 does not. Without this test 65537 would be cut down to 1, the required
    // protocol version.
    if (value > std::numeric_limits<std::uint16_t>::max()) return false;
    *short_value = static_cast<std::uint16_t>(value);
    return true;
  }

  // A literal above the signed 64-bit range: only unsigned 64-bit members hold it.
  bool store_large_integer(std::uint64_t value) noexcept {
    if (!expecting_integer()) return false;
    const Destination destination = pending_->destination;
    pending_ = nullptr;
    auto* unsigned_value = std::get_if<std::uint64_t*>(&destination);
    // An exp of 9223372036854775808, one above the signed maximum, ends here.
    if (unsigned_value == nullptr) return false;
    **unsigned_value = value;
    return true;
  }

  std::span<const Member> members_;
  TextArena& arena_;
  // The entry whose value is awaited; null before the first name and after each stored value.
  const Member* pending_ = nullptr;
  // Bit i is set once the name of members_[i] has been read.
  std::uint32_t seen_ = 0;
  char key_[longest_member_name];
  std::size_t key_size_ = 0;
  std::size_t text_start_ = 0;
  bool text_open_ = false;
  bool number_open_ = false;
  bool number_negative_ = false;
  bool opened_ = false;
  bool complete_ = false;
};

// True when `json` is one object holding exactly `members`, each once and of
// its kind, followed by nothing but white space.
bool read_object(std::span<const unsigned char> json, std::span<const Member> members, TextArena& arena) {
  arena.used = 0;
  boost::json::basic_parser<StrictObjectHandler> parser(boost::json::parse_options{}, members, arena);
  boost::json::error_code ec;
  const auto* text = reinterpret_cast<const char*>(json.data());
  // `false` says no more input follows, so a truncated object is an error. Text after the object
  // leaves `consumed` short of the size, which the next line refuses.
  const std::size_t consumed = parser.write_some(false, text, json.size(), ec);
  return !ec && consumed == json.size() && parser.handler().complete();
}

// The views point into the arena and hold until the next read_object on it.
struct HeaderValues {
  std::string_view alg;
  std::string_view kid;
  std::string_view typ;
};

// The field types decide which literals are accepted: the ids must be non-negative, the times may
// have a sign. After a successful read none of the zero defaults remains, because each member has
// been stored.
struct ClaimValues {
  std::string_view aud;
  std::uint64_t branch_id = 0;
  std::string_view challenge;
  std::uint64_t clinic_id = 0;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string_view iss;
  std::string_view jti;
  std::string_view operation;
  std::string_view origin;
  std::uint16_t protocol_version = 0;
  std::string_view sub;
};

std::array<Member, 3> header_members(HeaderValues& header) {
  return {{{"alg", &header.alg}, {"kid", &header.kid}, {"typ", &header.typ}}};
}

// This table is the full claim list: a name added here becomes mandatory in every token, and a
// token with a name not listed is refused. The entries point into `claims`, which must not move
// while they are in use.
std::array<Member, 12> claim_members(ClaimValues& claims) {
  return {{
      {"aud", &claims.aud},
      {"branch_id", &claims.branch_id},
      {"challenge", &claims.challenge},
      {"clinic_id", &claims.clinic_id},
      {"exp", &claims.exp},
      {"iat", &claims.iat},
      {"iss", &claims.iss},
      {"jti", &claims.jti},
      {"operation", &claims.operation},
      {"origin", &claims.origin},
      {"protocol_version", &claims.protocol_version},
      {"sub", &claims.sub},
  }};
}

bool header_is_acceptable(const HeaderValues& header) noexcept {
  // The alg text selects nothing: verify has already checked an Ed25519 signature by now, and the
  // value only has to match.
  return header.alg == required_alg && header.kid == required_kid && header.typ == required_typ;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can only overflow in the direction of b's sign, so that sign picks the limit.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Subtracting a negative number overflows upwards: the maximum minus -1 stays at the maximum,
  // which then exceeds the lifetime limit.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Every claim requirement except the expiry, which is judged first on its own.
bool claims_are_acceptable(const ClaimValues& claims, std::string_view expected_origin, std::int64_t now) noexcept {
  // With the expiry test, the time rules bound iat on both sides. At now = 1000, exp is at least
  // 1001 and the lifetime at most 60, so iat runs from 941 to 1005.
  return claims.iss == build::production_web_origin && claims.aud == build::product_identifier &&
         claims.operation == required_operation && claims.protocol_version == required_protocol_version &&
         claims.origin == expected_origin && claims.branch_id != 0 && claims.clinic_id != 0 &&
         claims.iat <= saturating_add(now, allowed_clock_skew) && claims.exp > claims.iat &&
         saturating_sub(claims.exp, claims.iat) <= max_lifetime && is_uuid(claims.sub) && is_uuid(claims.jti) &&
         is_challenge(claims.challenge);
}

}  // namespace

std::optional<CapabilityVerifier> CapabilityVerifier::from_public_key_b64(std::string_view key) {
  if (!sodium_ready()) return std::nullopt;
  std::array<std::uint8_t, public_key_size> bytes;
  const auto size = decode_base64url(key, bytes);
  // The size test comes before the point check because a shorter text would leave the end of
  // `bytes` unset.
  if (!size || *size != public_key_size || crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::nullopt;
  }
  return CapabilityVerifier(bytes);
}

std::expected<VerifiedCapability, CapabilityError> CapabilityVerifier::verify(std::string_view token,
                                                                              std::string_view expected_origin,
                                                                              std::int64_t now) const {
  using Refusal = std::unexpected<CapabilityError>;
  if (token.empty() || token.size() > max_token_size) return Refusal(CapabilityError::Malformed);
  const auto segments = split_segments(token);
  if (!segments) return Refusal(CapabilityError::Malformed);
  const auto [header_segment, payload_segment, signature_segment] = *segments;

  // Left uninitialised: only the decoded prefix is ever read.
  std::array<unsigned char, max_decoded_size> header_bytes;
  std::array<unsigned char, max_decoded_size> payload_bytes;
  std::array<unsigned char, signature_size> signature;
  const auto header_size = decode_segment(header_segment, header_bytes);
  const auto payload_size = decode_segment(payload_segment, payload_bytes);
  // A signature longer than 64 bytes does not fit and fails to decode.
  const auto decoded_signature_size = decode_segment(signature_segment, signature);
  // A short signature decodes without error, yet the check below reads all 64 bytes, so the count
  // must match exactly.
  if (!header_size || !payload_size || !decoded_signature_size || *decoded_signature_size != signature_size) {
    return Refusal(CapabilityError::Malformed);
  }

  // The signed message is the first two segments exactly as they stand in the token.
  const std::string_view signed_message = token.substr(0, header_segment.size() + 1 + payload_segment.size());
  // Runs before any JSON is read, so a wrong signature gives BadSignature even when the header is
  // not JSON.
  if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(signed_message.data()),
                                  signed_message.size(), public_key_.data()) != 0) {
    return Refusal(CapabilityError::BadSignature);
  }

  // One arena serves both objects: the header's texts are done with before the claims are read.
  TextArena arena;
  HeaderValues header;
  const auto header_table = header_members(header);
  if (!read_object(std::span(header_bytes).first(*header_size), header_table, arena)) {
    return Refusal(CapabilityError::Malformed);
  }
  if (!header_is_acceptable(header)) return Refusal(CapabilityError::Invalid);

  ClaimValues claims;
  const auto claim_table = claim_members(claims);
  if (!read_object(std::span(payload_bytes).first(*payload_size), claim_table, arena)) {
    return Refusal(CapabilityError::Malformed);
  }
  // Judged first so that a token which is expired and also unacceptable is reported as Expired. An
  // exp equal to `now` counts as expired.
  if (claims.exp <= now) return Refusal(CapabilityError::Expired);
  if (!claims_are_acceptable(claims, expected_origin, now)) return Refusal(CapabilityError::Invalid);

  // The claims left out, such as iss and origin, were compared with known values and tell the
  // caller nothing new.
  return VerifiedCapability{
      .branch_id = claims.branch_id,
      .challenge = std::string(claims.challenge),
      .clinic_id = claims.clinic_id,
      .exp = claims.exp,
      .iat = claims.iat,
      .jti = std::string(claims.jti),
      .sub = std::string(claims.sub),
  };
}

bool is_challenge(std::string_view text) noexcept {
  constexpr std::size_t challenge_size = 32;
  unsigned char bytes[challenge_size];
  const auto size = decode_base64url(text, bytes);
  // Only 43 characters pass: 42 decode to 31 bytes, and 44 would need 33, which do not fit the
  // buffer.
  return size && *size == challenge_size;
}

bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Gives groups of 8, 4, 4, 4 and 12 digits. The version and variant digits are not looked at,
    // so an all-zero UUID passes.
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_position ? c != '-' : !hex_digit) return false;
  }
  return true;
}

}  // namespace zelo
