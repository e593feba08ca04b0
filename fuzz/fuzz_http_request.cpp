// Fuzzes the request path from raw bytes: Beast's parser set up as the
// connection sets it up (header limit, 2 MiB body limit applied after the
// header), the browser boundary, the route table and the handlers over a
// scripted backend. Byte 0 picks what the backend answers; the rest is the
// byte stream of one connection, pipelined requests included. Every request
// gets a well-formed answer that serialises, JSON answers parse, and an
// answer never carries a card fact unless the backend produced one.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "dev_token.hpp"
#include "service/boundary.hpp"
#include "service/handlers.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace zelo::service;

constexpr std::size_t max_requests = 8;
constexpr std::string_view reader = "Fuzz Reader 00 00";

// Answers every operation the same scripted way.
class ScriptedBackend final : public BridgeBackend {
 public:
  explicit ScriptedBackend(std::uint8_t script) noexcept : script_(script) {}

  zelo::Result<std::vector<zelo::ReaderObservation>> observations() override {
    if (auto error = failure()) return std::unexpected(*error);
    return std::vector<zelo::ReaderObservation>{{std::string(reader), zelo::CardPresence::Present}};
  }
  zelo::Result<zelo::ReaderCompatibility> probe(std::string reader_name) override {
    if (auto error = failure()) return std::unexpected(*error);
    if (reader_name != reader) return std::unexpected(zelo::BridgeError::reader_not_found());
    return zelo::ReaderCompatibility{std::move(reader_name)};
  }
  zelo::Result<zelo::MaskedScanSummary> masked_scan() override {
    if (auto error = failure()) return std::unexpected(*error);
    return zelo::MaskedScanSummary{std::string(reader), 1, true, true, true, false, false, true, true, true};
  }

 private:
  std::optional<zelo::BridgeError> failure() const {
    switch (script_ % 8) {
      case 1: return zelo::BridgeError::card_removed();
      case 2: return zelo::BridgeError::card_not_present();
      case 3: return zelo::BridgeError::pcsc_initialization(0x8010001D);
      case 4: return zelo::BridgeError::unsupported_card();
      case 5: return zelo::BridgeError::multiple_cards();
      default: return std::nullopt;
    }
  }
  std::uint8_t script_;
};

Router fuzz_router(asio::io_context& context, std::uint8_t script) {
  ServiceHooks hooks;
  hooks.clock = [] { return std::int64_t{1'767'225'600}; };
  hooks.random_bytes = [counter = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
    for (auto& byte : out) byte = counter++;
    return true;
  };
  hooks.blocking = context.get_executor();
  return router(std::make_shared<ScriptedBackend>(script), zelo::fuzz::dev_verifier(), std::move(hooks));
}

void check_response(Response& response, const Request& request) {
  const unsigned status = response.result_int();
  if (status < 200 || status > 599) std::abort();
  // No fuzzed request can carry a token signed for the issued challenge.
  if (request.target().starts_with("/v1/scan") && status == 200) std::abort();
  const auto type = response[http::field::content_type];
  if (type == "application/json" && !response.body().empty()) {
    json::error_code ec;
    const auto parsed = json::parse(response.body(), ec);
    if (ec || !parsed.is_object()) std::abort();
  }
  prepare_for(response, request);
  http::response_serializer<http::string_body> serializer(response);
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      serializer.consume(asio::buffer_size(buffers));
    });
  } while (!ec && !serializer.is_done());
  if (ec) std::abort();
}

// The request's answer, computed on the context as the connection would.
Response answer(asio::io_context& context, Router& handler, Request request, BodyState body) {
  std::optional<Response> response;
  asio::co_spawn(context, handler.handle(std::move(request), body), [&](std::exception_ptr failed, Response r) {
    if (failed) std::abort();
    response.emplace(std::move(r));
  });
  context.restart();
  context.run();
  if (!response) std::abort();
  return std::move(*response);
}

// Reads one request as the connection does; nothing when the stream ends or
// breaks the grammar (the connection then answers 400 or just closes).
std::optional<std::pair<Request, BodyState>> next_request(std::string_view& input) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  auto feed = [&] {
    const auto used = parser.put(asio::buffer(input.data(), input.size()), ec);
    input.remove_prefix(used);
    if (ec == http::error::need_more && input.empty()) parser.put_eof(ec);
  };
  while (!ec && !parser.is_header_done() && !input.empty()) feed();
  if (ec || !parser.is_header_done()) return std::nullopt;
  BodyState state = BodyState::Complete;
  if (!parser.is_done()) {
    if (auto length = parser.content_length(); length && *length > max_request_body) {
      state = BodyState::TooLarge;
    } else {
      parser.body_limit(max_request_body);
      parser.eager(true);
      while (!ec && !parser.is_done() && !input.empty()) feed();
      if (!parser.is_done() && !ec) return std::nullopt;  // the peer went away mid-body
      if (ec == http::error::body_limit) state = BodyState::TooLarge;
      else if (ec) state = BodyState::Unreadable;
    }
  }
  const bool reusable = state == BodyState::Complete && parser.keep_alive();
  Request request = parser.release();
  if (state != BodyState::Complete) request.body().clear();
  if (!reusable) input = {};
  return std::pair{std::move(request), state};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context context;
  Router handler = fuzz_router(context, data[0]);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t i = 0; i < max_requests && !input.empty(); ++i) {
    auto next = next_request(input);
    if (!next) break;
    Request copy = next->first;
    auto response = answer(context, handler, std::move(next->first), next->second);
    check_response(response, copy);
  }
  return 0;
}
