// Token verification: one table of tokens, each built with the test signer,
// and the kind of refusal (or acceptance) each must get.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "capability.hpp"
#include "dev_signing_key.hpp"
#include "token_signer.hpp"

namespace zelo {
namespace {

using test::base64url;
using test::default_header_json;
using test::TokenSigner;

// The one clock reading of these tests. Claims are built around it and it is passed to verify() as
// the current time, so no result depends on when the tests run.
constexpr std::int64_t now = 1'767'225'600;  // 2026-01-01T00:00:00Z
// The origin most helpers fall back on: valid_claims() and TokenCase::origin both default to it,
// so a token and the origin it is checked against agree unless a row changes one of them.
const std::string production{build::production_web_origin};
const std::string demo{build::demo_web_origin};

// Builds the signer on the first call and then hands out the same one by reference. The tests
// verify with test::dev_public_key_b64, so an accepted token depends on this signer holding the
// matching private key.
const TokenSigner& dev_signer() {
  static const TokenSigner signer;
  return signer;
}

// 32 bytes of 0x5A encode to 43 characters without padding (ten groups of 3 bytes, then 2 bytes as
// 3 characters). The last character is "o", which the case with set final bits relies on.
std::string valid_challenge() { return base64url(std::string(32, '\x5a')); }

std::string number(std::int64_t value) { return std::to_string(value); }

std::string valid_claims(const std::string& origin = production) {
  return test::valid_claims_json(origin, valid_challenge(), now);
}

// The claims of valid_claims() with the value of `name` written as `literal`.
// The values there hold no "," or "}", so the value runs up to the next one.
std::string claims_with(const std::string& name, const std::string& literal, std::string claims = valid_claims()) {
  // The quotes and the colon are part of the search, so only a whole member name matches, and only
  // where no white space stands before the colon.
  const std::string key = "\"" + name + "\":";
  const auto start = claims.find(key);
  // A misspelt name must stop the test. Otherwise the unchanged claims would be signed, and a row
  // that expects acceptance would pass without testing anything.
  if (start == std::string::npos) throw std::logic_error("no claim " + name);
  const auto value = start + key.size();
  const auto end = claims.find_first_of(",}", value);
  // The literal goes in unquoted and unchecked, so a string value must bring its own quotes, and
  // rows can write null, 1.0 or broken UTF-8. Calls nest because the edited text can be passed
  // back in as `claims`; the innermost edit is made first.
  return claims.replace(value, end - value, literal);
}

// Takes out one claim and keeps the rest valid JSON. In {"a":1,"b":2}, dropping a erases from its
// quote through the comma after it, while dropping b, which ends at the brace, erases from the
// comma before it. `name` must be a claim that is present.
std::string claims_without(const std::string& name) {
  std::string claims = valid_claims();
  const auto start = claims.find("\"" + name + "\":");
  const auto end = claims.find_first_of(",}", start);
  // Drop the member and the comma that separates it from its neighbour.
  return claims[end] == ',' ? claims.erase(start, end + 1 - start) : claims.erase(start - 1, end - start + 1);
}

std::string with_extra_member(const std::string& object, const std::string& member) {
  std::string out = object;
  // Inserts before the last closing brace, so the new member comes last in the outer object. An
  // empty `member` leaves just the comma, which is how the trailing_comma row gets its text.
  return out.insert(out.rfind('}'), "," + member);
}

std::string json_string(const std::string& text) { return "\"" + text + "\""; }

// Neither text has to be valid JSON. Both are signed as they are, so a refusal of such a token
// comes from its content and not from its signature.
std::string sign(const std::string& header, const std::string& claims) { return dev_signer().sign(header, claims); }
std::string sign(const std::string& claims) { return sign(default_header_json(), claims); }

// A token from segment texts as given, signed over exactly those texts.
std::string from_segments(const std::string& header_segment, const std::string& payload_segment) {
  // The signature covers the encoded text, not the decoded JSON. Segments with odd lengths,
  // padding or foreign characters thus still carry a matching signature, and a refusal has to come
  // from how they are written.
  const std::string message = header_segment + "." + payload_segment;
  return message + "." + dev_signer().signature_of(message);
}

std::string segment(const std::string& json) { return base64url(json); }

// The valid header padded with white space to a size of `remainder` mod 3.
std::string header_of_size_mod_3(std::size_t remainder) {
  std::string header = default_header_json();
  // The spaces go right after the opening brace, where JSON allows them. Adding 3 keeps the
  // unsigned subtraction from going below zero: for a header of 2 mod 3 and a remainder of 1, (1 +
  // 3 - 2) % 3 = 2 spaces give 4 mod 3 = 1.
  return header.insert(1, (remainder + 3 - header.size() % 3) % 3, ' ');
}

// An otherwise valid token whose header and payload are padded with JSON
// white space until their segments have the given lengths (multiples of 4,
// or 2 or 3 more).
std::string padded_token(std::size_t header_segment_size, std::size_t payload_segment_size) {
  auto pad = [](std::string json, std::size_t segment_size) {
    // Turns an unpadded base64 length back into a byte count: 4 characters hold 3 bytes, and 2 or
    // 3 left over hold 1 or 2. So 2048 characters need 1536 bytes, 2047 need 511 * 3 + 2 = 1535
    // and 1962 need 490 * 3 + 1 = 1471.
    const std::size_t json_size = segment_size / 4 * 3 + (segment_size % 4 == 0 ? 0 : segment_size % 4 - 1);
    // The wanted size must not be below the size of the JSON, since the unsigned difference would
    // wrap to a huge count.
    return json.insert(1, json_size - json.size(), ' ');
  };
  std::string token = sign(pad(default_header_json(), header_segment_size), pad(valid_claims(), payload_segment_size));
  // The 2 are the dots and the 86 the signature segment (64 bytes: 21 groups of 4 characters, then
  // 2). With 2048 and 1960 this makes 4096, with 2047 and 1962 it makes 4097. The check keeps a
  // boundary row from quietly testing some other size.
  if (token.size() != header_segment_size + payload_segment_size + 2 + 86) throw std::logic_error("padding is off");
  return token;
}

// The valid token with its signature segment replaced by `signature_segment`.
std::string with_signature(const std::string& signature_segment) {
  return dev_signer().sign(default_header_json(), valid_claims(), signature_segment);
}

// Gives the raw signature so that rows can shorten or lengthen it and encode it again. The result
// is a proper base64 segment of 63 or 65 bytes, which leaves the byte count as the only thing
// wrong with it.
std::string signature_bytes_of_valid_token() {
  const std::string token = sign(valid_claims());
  // The signature is whatever follows the last dot.
  const std::string signature_segment = token.substr(token.rfind('.') + 1);
  std::string bytes(64, '\0');
  std::size_t size = 0;
  // The URL-safe variant without padding has to match the wire form; the 86 characters fill the 64
  // byte buffer exactly.
  sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), signature_segment.data(),
                    signature_segment.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return bytes;
}

// The valid token with one bit of its signature flipped.
std::string with_broken_signature(std::string token) {
  // Works on the text: the tenth character from the end becomes "A", or "B" if it was "A" already,
  // so it is sure to change and stays in the alphabet. It is kept away from the last character,
  // whose unused bits would make the segment non-canonical and the token Malformed instead of
  // BadSignature.
  token[token.size() - 10] = token[token.size() - 10] == 'A' ? 'B' : 'A';
  return token;
}

// One row of the table. The last two members have defaults, so a row names an origin or a time
// only when it needs another one.
struct TokenCase {
  std::string name;
  // A function and not a string, so the token is built inside the test that uses it. A helper that
  // throws then fails that row instead of the building of the table.
  std::function<std::string()> token;
  std::optional<CapabilityError> expected;  // nothing: accepted
  std::string origin = production;
  // The current time given to verify(). The row near the end of time sets it to the largest 64-bit
  // value minus 3, where adding the 5 seconds of allowed clock difference would overflow; its iat
  // and exp lie only 10 seconds apart, so it must still be accepted.
  std::int64_t at = now;
};

// Without this, gtest would print a case as a dump of its bytes. It is found through the namespace
// of TokenCase.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }
}  // namespace

// Outside the anonymous namespace so gtest finds it for CapabilityError values.
void PrintTo(CapabilityError kind, std::ostream* out) {
  // Indexed by the numeric value of the error, so the order must be that of the enumerators in
  // CapabilityError. A new enumerator needs its name here at the same position, or the lookup
  // gives the wrong name or leaves the array.
  constexpr const char* names[] = {"Expired", "Invalid", "Malformed", "BadSignature"};
  *out << names[static_cast<int>(kind)];
}

namespace {

constexpr auto Malformed = CapabilityError::Malformed;
constexpr auto Invalid = CapabilityError::Invalid;
constexpr auto Expired = CapabilityError::Expired;
constexpr auto BadSignature = CapabilityError::BadSignature;
// Typed as the optional itself, so a row can put it in the same place as an error kind.
constexpr std::optional<CapabilityError> Accepted = std::nullopt;

// Rows with more than one fault pin the order of the checks. Wire form comes first, then the
// signature (broken JSON with a broken signature is BadSignature), then the shape of the JSON (an
// expired token with an extra claim is Malformed), then the header values, then expiry, then the
// other claim values. Malformed stands for text that cannot be read as the expected members and
// types, Invalid for a readable value that is not allowed.
std::vector<TokenCase> token_cases() {
  const std::string uuid_upper = "6F1C2B9E-3D4A-4C5B-8E7F-0A1B2C3D4E5F";
  const std::string challenge = valid_challenge();
  // A header left open after the typ key; each row adds its value and the closing brace. Lambdas
  // that use these locals capture by copy, because they run after token_cases() has returned and
  // references would dangle.
  const std::string header_with = R"({"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1","typ":)";
  // The size rows separate two limits. The 4097 byte token has segments of 2047 and 1962
  // characters, both shorter than the accepted 2048, so its total is what is refused. The token
  // with a 2050 character segment has only 2050 + 1000 + 88 = 3138 bytes, so there the segment is.
  // For times, iat may lie up to 5 seconds ahead, exp must be later than now, and a lifetime runs
  // from 1 to 60 seconds.
  return {
      // Wire form and sizes.
      {"valid", [] { return sign(valid_claims()); }, Accepted},
      {"empty_token", [] { return std::string(); }, Malformed},
      {"token_of_4096_bytes", [] { return padded_token(2048, 1960); }, Accepted},
      {"token_of_4097_bytes", [] { return padded_token(2047, 1962); }, Malformed},
      {"segment_of_2050_bytes", [] { return padded_token(2050, 1000); }, Malformed},
      {"two_segments", [] { return segment(default_header_json()) + "." + segment(valid_claims()); }, Malformed},
      {"four_segments", [] { return sign(valid_claims()) + ".AAAA"; }, Malformed},
      {"empty_header_segment", [] { return from_segments("", segment(valid_claims())); }, Malformed},
      {"empty_middle_segment",
       [] {
         const auto t = sign(valid_claims());
         // Both dots stay, so there are still three segments and only the middle one is empty. The
         // signature no longer fits this text, yet Malformed is expected: the form is judged
         // first.
         return t.substr(0, t.find('.')) + ".." + t.substr(t.rfind('.') + 1);
       },
       Malformed},
      {"empty_signature_segment", [] { return segment(default_header_json()) + "." + segment(valid_claims()) + "."; },
       Malformed},
      {"header_with_padding",
       [] {
         // A header of 1 mod 3 bytes needs two padding characters.
         return from_segments(segment(header_of_size_mod_3(1)) + "==", segment(valid_claims()));
       },
       Malformed},
      {"signature_with_padding", [] { return sign(valid_claims()) + "=="; }, Malformed},
      {"standard_alphabet_character",
       [] { return from_segments(segment(default_header_json()), "+" + segment(valid_claims()).substr(1)); },
       Malformed},
      {"byte_above_ascii_for_underscore",
       [] {
         // libsodium's own decoder reads 0x80 as "_", so there this token's
         // signature would still decode to the signed bytes and verify.
         for (std::int64_t issued = now; issued > now - 50; --issued) {
           // Each issue time gives another payload and so another signature, and about one
           // signature in four has no "_". Setting exp to issued + 60 keeps the lifetime at the
           // allowed 60 seconds, and even the oldest try, now - 49, expires at now + 11, so
           // nothing but the changed byte can be the reason for a refusal.
           std::string token = sign(claims_with("iat", number(issued), claims_with("exp", number(issued + 60))));
           // The search starts at the last dot, because an underscore in the header or payload
           // would change the signed text instead of the signature.
           const auto underscore = token.find('_', token.rfind('.'));
           if (underscore == std::string::npos) continue;
           token[underscore] = '\x80';
           return token;
         }
         // Reached only if none of the 50 signatures had the character; failing is better than
         // returning a token that does not test the byte.
         throw std::logic_error("no signature with '_'");
       },
       Malformed},
      {"segment_length_1_mod_4",
       [] { return from_segments(segment(header_of_size_mod_3(0)) + "A", segment(valid_claims())); }, Malformed},
      {"non_canonical_final_character",
       [] {
         // The last character of a 1 mod 3 byte header carries 4 unused bits;
         // it is one of A, Q, g, w and the next letter sets the lowest of them.
         std::string text = segment(header_of_size_mod_3(1));
         // A becomes B, Q becomes R, g becomes h and w becomes x, so the character stays in the
         // alphabet and only an unused bit differs.
         text.back() = static_cast<char>(text.back() + 1);
         // Signed after the change, so the signature fits. A decoder that ignored the unused bits
         // would read the same header and accept the token.
         return from_segments(text, segment(valid_claims()));
       },
       Malformed},
      {"signature_of_63_bytes",
       [] { return with_signature(base64url(signature_bytes_of_valid_token().substr(0, 63))); }, Malformed},
      {"signature_of_65_bytes", [] { return with_signature(base64url(signature_bytes_of_valid_token() + "x")); },
       Malformed},

      // Signature.
      {"foreign_key", [] { return TokenSigner::random_key().sign(default_header_json(), valid_claims()); },
       BadSignature},
      {"flipped_signature_bit", [] { return with_broken_signature(sign(valid_claims())); }, BadSignature},
      {"garbage_json_with_broken_signature", [] { return with_broken_signature(sign("not json", "[1,2]")); },
       BadSignature},

      // Header.
      {"header_fourth_member",
       [] { return sign(with_extra_member(default_header_json(), R"("cty":"x")"), valid_claims()); }, Malformed},
      {"header_missing_typ",
       [=] { return sign(R"({"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1"})", valid_claims()); }, Malformed},
      {"header_typ_lower_case", [=] { return sign(header_with + R"("zelo-capability"})", valid_claims()); }, Invalid},
      {"header_typ_with_suffix", [=] { return sign(header_with + R"("ZELO-CAPABILITY2"})", valid_claims()); }, Invalid},
      {"header_alg_differs",
       [] {
         // Only alg differs, and the token is still signed with the dev key. The header has the
         // right members and types, so the answer is Invalid and not Malformed.
         return sign(R"({"alg":"ES256","kid":"zelo-card-bridge-capability-v1","typ":"ZELO-CAPABILITY"})",
                     valid_claims());
       },
       Invalid},
      {"header_kid_differs",
       [] {
         // Only the last character of kid differs, so a comparison of a prefix would miss it.
         return sign(R"({"alg":"EdDSA","kid":"zelo-card-bridge-capability-v2","typ":"ZELO-CAPABILITY"})",
                     valid_claims());
       },
       Invalid},
      {"header_typ_number", [=] { return sign(header_with + "1}", valid_claims()); }, Malformed},
      {"header_not_json", [] { return sign("EdDSA", valid_claims()); }, Malformed},
      {"header_array", [] { return sign(R"(["EdDSA"])", valid_claims()); }, Malformed},
      {"header_checked_before_expiry",
       [=] { return sign(header_with + R"("zelo-capability"})", claims_with("exp", number(now - 1))); }, Invalid},

      // JSON reading rules, on the claims.
      {"thirteenth_claim", [] { return sign(with_extra_member(valid_claims(), R"("nbf":1)")); }, Malformed},
      {"duplicate_claim", [] { return sign(with_extra_member(valid_claims(), R"("aud":"x")")); }, Malformed},
      {"missing_claim", [] { return sign(claims_without("jti")); }, Malformed},
      {"null_value", [] { return sign(claims_with("sub", "null")); }, Malformed},
      {"boolean_value", [] { return sign(claims_with("branch_id", "true")); }, Malformed},
      {"nested_object", [] { return sign(claims_with("origin", R"({"a":1})")); }, Malformed},
      {"nested_object_holding_the_other_claims",
       [] {
         // Uses all other claims as the value of sub. Every expected name then occurs once in the
         // text, but all except sub sit one level too deep, which a reader that ignored nesting
         // would not notice.
         std::string inner = claims_without("sub");
         return sign(R"({"sub":)" + inner + "}");
       },
       Malformed},
      {"array_value", [] { return sign(claims_with("challenge", "[]")); }, Malformed},
      {"trailing_text", [] { return sign(valid_claims() + " x"); }, Malformed},
      {"second_object", [] { return sign(valid_claims() + "{}"); }, Malformed},
      {"surrounding_white_space", [] { return sign("\n " + valid_claims() + " \t\r\n"); }, Accepted},
      {"comment", [] { return sign("/**/" + valid_claims()); }, Malformed},
      {"trailing_comma", [] { return sign(with_extra_member(valid_claims(), "")); }, Malformed},
      {"duplicate_claim_spelt_with_an_escape",
       [] { return sign(with_extra_member(valid_claims(), R"("a\u0075d":"x")")); }, Malformed},
      {"claims_array", [] { return sign("[" + valid_claims() + "]"); }, Malformed},
      {"invalid_utf8", [] { return sign(claims_with("sub", "\"\xff\"")); }, Malformed},
      {"escaped_string_value", [] { return sign(claims_with("operation", R"("thai_id.masked\u005fscan")")); },
       Accepted},
      // An escape after plain text makes the parser deliver the key in parts.
      {"escaped_key", [] { return sign(valid_claims().replace(1, 5, R"("i\u0073s")")); }, Accepted},

      // Integers are judged as the literal written.
      {"branch_id_zero", [] { return sign(claims_with("branch_id", "0")); }, Invalid},
      {"clinic_id_zero", [] { return sign(claims_with("clinic_id", "0")); }, Invalid},
      {"branch_id_negative", [] { return sign(claims_with("branch_id", "-1")); }, Malformed},
      {"branch_id_negative_zero", [] { return sign(claims_with("branch_id", "-0")); }, Malformed},
      {"branch_id_fraction", [] { return sign(claims_with("branch_id", "1.5")); }, Malformed},
      {"clinic_id_whole_fraction", [] { return sign(claims_with("clinic_id", "1.0")); }, Malformed},
      {"clinic_id_exponent", [] { return sign(claims_with("clinic_id", "1e3")); }, Malformed},
      {"branch_id_string", [] { return sign(claims_with("branch_id", "\"7\"")); }, Malformed},
      {"branch_id_largest_u64", [] { return sign(claims_with("branch_id", "18446744073709551615")); }, Accepted},
      {"branch_id_beyond_u64", [] { return sign(claims_with("branch_id", "18446744073709551616")); }, Malformed},
      {"protocol_version_2", [] { return sign(claims_with("protocol_version", "2")); }, Invalid},
      {"protocol_version_65535", [] { return sign(claims_with("protocol_version", "65535")); }, Invalid},
      {"protocol_version_65536", [] { return sign(claims_with("protocol_version", "65536")); }, Malformed},
      {"protocol_version_string", [] { return sign(claims_with("protocol_version", "\"1\"")); }, Malformed},
      {"exp_beyond_i64", [] { return sign(claims_with("exp", "9223372036854775808")); }, Malformed},
      {"iat_below_i64", [] { return sign(claims_with("iat", "-9223372036854775809")); }, Malformed},
      // "-0" is an integer literal, so a signed member reads it as 0.
      {"exp_negative_zero", [] { return sign(claims_with("exp", "-0")); }, Expired},
      {"iat_negative_zero", [] { return sign(claims_with("iat", "-0", claims_with("exp", "50"))); }, Accepted,
       production, 30},

      // Expiry comes before every other claim.
      {"exp_equal_to_now", [] { return sign(claims_with("exp", number(now))); }, Expired},
      {"exp_now_plus_1", [] { return sign(claims_with("exp", number(now + 1))); }, Accepted},
      {"expired_with_foreign_origin",
       [] { return sign(claims_with("exp", number(now - 30), valid_claims("https://evil.example"))); }, Expired},
      {"expired_foreign_origin_broken_signature",
       [] {
         // The row before has the same claims with a good signature and gives Expired. Breaking
         // the signature must hide that, as no claim counts before the signature has been checked.
         return with_broken_signature(sign(claims_with("exp", number(now - 30), valid_claims("https://evil.example"))));
       },
       BadSignature},
      {"expired_with_wrong_issuer_and_zero_ids",
       [] { return sign(claims_with("iss", "\"x\"", claims_with("branch_id", "0", claims_with("exp", number(now))))); },
       Expired},
      {"expired_but_malformed", [] { return sign(with_extra_member(claims_with("exp", number(now)), R"("x":1)")); },
       Malformed},

      // Issued-at and lifetime.
      {"iat_now_plus_5", [] { return sign(claims_with("iat", number(now + 5))); }, Accepted},
      {"iat_now_plus_6", [] { return sign(claims_with("iat", number(now + 6))); }, Invalid},
      {"lifetime_60", [] { return sign(claims_with("iat", number(now - 30), claims_with("exp", number(now + 30)))); },
       Accepted},
      {"lifetime_61", [] { return sign(claims_with("iat", number(now - 31), claims_with("exp", number(now + 30)))); },
       Invalid},
      {"lifetime_0", [] { return sign(claims_with("iat", number(now + 5), claims_with("exp", number(now + 5)))); },
       Invalid},
      {"exp_before_iat", [] { return sign(claims_with("iat", number(now + 5), claims_with("exp", number(now + 4)))); },
       Invalid},
      {"lifetime_overflows",
       [] { return sign(claims_with("iat", "-9223372036854775808", claims_with("exp", number(now + 1)))); }, Invalid},
      {"clock_near_end_of_time",
       [] { return sign(claims_with("iat", "9223372036854775797", claims_with("exp", "9223372036854775807"))); },
       Accepted, production, std::numeric_limits<std::int64_t>::max() - 3},

      // Fixed claim values.
      {"issuer_differs", [] { return sign(claims_with("iss", json_string(demo))); }, Invalid},
      {"audience_differs", [] { return sign(claims_with("aud", "\"com.quandel.zeloid.cardbridg\"")); }, Invalid},
      {"operation_differs", [] { return sign(claims_with("operation", "\"thai_id.full_scan\"")); }, Invalid},

      // Origin binding.
      {"demo_origin", [] { return sign(valid_claims(demo)); }, Accepted, demo},
      {"demo_origin_with_demo_issuer", [] { return sign(claims_with("iss", json_string(demo), valid_claims(demo))); },
       Invalid, demo},
      {"origin_of_other_allowed_origin", [] { return sign(valid_claims(production)); }, Invalid, demo},
      {"origin_with_trailing_slash", [] { return sign(valid_claims(production + "/")); }, Invalid},
      {"origin_prefix", [] { return sign(valid_claims(production.substr(0, production.size() - 1))); }, Invalid},
      {"origin_upper_case", [] { return sign(valid_claims("HTTPS://APP.ZELOID.EXAMPLE")); }, Invalid},

      // UUIDs.
      {"jti_upper_case", [=] { return sign(claims_with("jti", json_string(uuid_upper))); }, Accepted},
      {"jti_without_hyphens", [] { return sign(claims_with("jti", "\"0e9d8c7b6a594847b63524130f1e2d3c\"")); }, Invalid},
      {"jti_with_braces", [] { return sign(claims_with("jti", "\"{0e9d8c7b-6a59-4847-b635-24130f1e2d3c}\"")); },
       Invalid},
      {"jti_hyphen_moved", [] { return sign(claims_with("jti", "\"0e9d8c7-b6a59-4847-b635-24130f1e2d3c\"")); },
       Invalid},
      {"sub_not_hex", [] { return sign(claims_with("sub", "\"6f1c2b9g-3d4a-4c5b-8e7f-0a1b2c3d4e5f\"")); }, Invalid},

      // Challenge format.
      {"challenge_of_44_characters", [=] { return sign(claims_with("challenge", json_string(challenge + "A"))); },
       Invalid},
      {"challenge_of_42_characters", [=] { return sign(claims_with("challenge", json_string(challenge.substr(1)))); },
       Invalid},
      {"challenge_with_plus", [=] { return sign(claims_with("challenge", json_string("+" + challenge.substr(1)))); },
       Invalid},
      {"challenge_with_slash", [=] { return sign(claims_with("challenge", json_string("/" + challenge.substr(1)))); },
       Invalid},
      {"challenge_final_bits_set",
       [=] {
         std::string text = challenge;
         // The 43rd character holds 4 bits of data and 2 unused ones. "o" (40) becomes "p" (41),
         // which sets the lower unused bit. The challenge is a claim value, so this is Invalid,
         // while the same flaw in a token segment is Malformed.
         text.back() = static_cast<char>(text.back() + 1);
         return sign(claims_with("challenge", json_string(text)));
       },
       Invalid},
  };
}

// Needs no set-up of its own; it only ties the table rows to the test body below.
class VerifyTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(VerifyTokens, GivesTheExpectedKind) {
  const auto verifier = CapabilityVerifier::from_public_key_b64(test::dev_public_key_b64);
  // Stops here on failure, because the verifier is dereferenced below.
  ASSERT_TRUE(verifier);
  const TokenCase& c = GetParam();
  // The token is built at this point, and the origin and time come from the row instead of from
  // any real request or clock.
  const auto result = verifier->verify(c.token(), c.origin, c.at);
  if (c.expected) {
    // Has to be an ASSERT: error() may be read only from a refused result.
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error(), *c.expected);
  } else {
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // touched for an accepted token.
    EXPECT_TRUE(result) << "refused as " << testing::PrintToString(result.error());
  }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, VerifyTokens, testing::ValuesIn(token_cases()),
                         [](const testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

TEST(VerifiedCapabilityValues, AreTheClaimValues) {
  const auto verifier = CapabilityVerifier::from_public_key_b64(test::dev_public_key_b64);
  ASSERT_TRUE(verifier);
  // Puts values that differ from each other into the claims, so a mix-up of two fields would show.
  // The lifetime is 50 + 3 = 53 seconds, within the allowed 60.
  const std::string claims = claims_with(
      "branch_id", "18446744073709551615",
      claims_with("clinic_id", "42", claims_with("iat", number(now - 3), claims_with("exp", number(now + 50)))));
  const auto result = verifier->verify(sign(claims), production, now);
  ASSERT_TRUE(result);
  // The largest 64-bit value would be damaged by a detour through a signed integer or a double.
  EXPECT_EQ(result->branch_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(result->clinic_id, 42u);
  EXPECT_EQ(result->iat, now - 3);
  EXPECT_EQ(result->exp, now + 50);
  EXPECT_EQ(result->challenge, valid_challenge());
  EXPECT_EQ(result->sub, test::valid_sub);
  EXPECT_EQ(result->jti, test::valid_jti);
}

// Checks the ready-made token helper itself: its token must be bound to the given origin and live
// for 60 seconds.
TEST(VerifiedCapabilityValues, SignerHelperTokenVerifiesForItsOriginUntilExpiry) {
  const auto verifier = CapabilityVerifier::from_public_key_b64(test::dev_public_key_b64);
  ASSERT_TRUE(verifier);
  const std::string token = test::sign_valid_token(demo, valid_challenge(), now);
  EXPECT_TRUE(verifier->verify(token, demo, now));
  EXPECT_TRUE(verifier->verify(token, demo, now + 59));
  // The expiry second itself no longer counts: now + 59 is accepted and now + 60 is not.
  EXPECT_EQ(verifier->verify(token, demo, now + 60).error(), Expired);
  EXPECT_EQ(verifier->verify(token, production, now).error(), Invalid);
}

}  // namespace
}  // namespace zelo
