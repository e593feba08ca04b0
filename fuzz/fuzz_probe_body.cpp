// Fuzzes the strict reader of POST /v1/probe bodies. Byte 0 picks the
// Content-Type and body state; the rest is the body. An accepted body names a
// non-empty reader exactly once, and the answer never depends on anything but
// the request.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/handlers.hpp"

namespace {

namespace http = boost::beast::http;
using zelo::service::BodyState;

constexpr const char* content_types[] = {"application/json", "application/problem+json; charset=utf-8",
                                         "text/plain", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  zelo::service::Request request{http::verb::post, "/v1/probe", 11};
  const char* type = content_types[data[0] % 4];
  if (*type) request.set(http::field::content_type, type);
  const BodyState body = (data[0] >> 2) % 8 == 7 ? BodyState::TooLarge : BodyState::Complete;
  request.body().assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto name = zelo::service::read_probe_request(request, body);
  const auto again = zelo::service::read_probe_request(request, body);
  if (name != again) std::abort();
  if (!name) return 0;
  if (name->empty() || body != BodyState::Complete || !zelo::service::is_json_media_type(type)) std::abort();
  // The body is one JSON object, so it starts with "{" after white space.
  const auto first = request.body().find_first_not_of(" \t\r\n");
  if (first == std::string::npos || request.body()[first] != '{') std::abort();
  return 0;
}
