// Fuzzes the strict JSON reader of token headers and claims. Byte 0 picks
// whether the rest is the header (with good claims) or the claims (with a
// good header); the token is signed here so the reader is reached. Whatever
// the strict reader accepts must be a JSON object to Boost.JSON too, with no
// member named twice and the very values the verifier reported.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "build_config.hpp"
#include "dev_token.hpp"

namespace {

namespace json = boost::json;

constexpr std::int64_t now = 1'767'225'600;
constexpr std::string_view good_header =
    R"({"alg":"EdDSA","kid":"zelo-card-bridge-capability-v1","typ":"ZELO-CAPABILITY"})";
constexpr std::string_view good_claims =
    R"({"iss":"https://app.zeloid.example","aud":"com.quandel.zeloid.cardbridge",)"
    R"("operation":"thai_id.masked_scan","protocol_version":1,"origin":"https://app.zeloid.example",)"
    R"("branch_id":7,"clinic_id":9,"iat":1767225600,"exp":1767225660,)"
    R"("sub":"6f1c2b9e-3d4a-4c5b-8e7f-0a1b2c3d4e5f","jti":"0e9d8c7b-6a59-4847-b635-24130f1e2d3c",)"
    R"("challenge":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo"})";

// Boost.JSON's object keeps the last of duplicate names, so the top-level
// names are counted by a parser of their own.
class TopLevelNames {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return ++depth_, true; }
  bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_array_begin(json::error_code&) { return ++depth_, true; }
  bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
  bool on_key_part(std::string_view part, std::size_t, json::error_code&) { return key_.append(part), true; }
  bool on_key(std::string_view part, std::size_t, json::error_code&) {
    key_.append(part);
    if (depth_ == 1 && !names_.insert(key_).second) duplicate_ = true;
    key_.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(std::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, json::error_code&) { return true; }
  bool on_double(double, std::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(std::string_view, json::error_code&) { return true; }
  bool on_comment(std::string_view, json::error_code&) { return true; }

  bool duplicate() const noexcept { return duplicate_; }

 private:
  int depth_ = 0;
  std::string key_;
  std::set<std::string> names_;
  bool duplicate_ = false;
};

// The text as Boost.JSON reads it, when it is an object with distinct names.
bool read_object(std::string_view text, json::object& out) {
  json::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return false;
  json::basic_parser<TopLevelNames> names(json::parse_options{});
  names.write_some(false, text.data(), text.size(), ec);
  if (ec || names.handler().duplicate()) return false;
  out = std::move(parsed.as_object());
  return true;
}

void check_claims(std::string_view text, const zelo::VerifiedCapability& accepted) {
  json::object claims;
  if (!read_object(text, claims)) std::abort();
  const auto* branch = claims.if_contains("branch_id");
  const auto* challenge = claims.if_contains("challenge");
  const auto* jti = claims.if_contains("jti");
  if (!branch || !challenge || !jti) std::abort();
  if (!branch->is_number() || branch->to_number<std::uint64_t>() != accepted.branch_id) std::abort();
  if (!challenge->is_string() || challenge->as_string() != accepted.challenge) std::abort();
  if (!jti->is_string() || jti->as_string() != accepted.jti) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool as_header = data[0] % 2 == 0;
  const auto token = as_header ? zelo::fuzz::signed_token(text, good_claims) : zelo::fuzz::signed_token(good_header, text);
  const auto result = zelo::fuzz::dev_verifier().verify(token, zelo::build::production_web_origin, now);
  if (!result) return 0;
  json::object object;
  if (as_header) {
    if (!read_object(text, object)) std::abort();
  } else {
    check_claims(text, *result);
  }
  return 0;
}
