/*
 * Turns one parsed request into one complete response for a local card-reader service. handle()
 * asks the boundary first, then matches the route, answers health, the setup page and routing
 * errors directly, and awaits the remaining handlers before it adds headers and length. Requests
 * share a card lock, which covers backend work, and a locked challenge store; a scan spends its
 * challenge and lets go of the store before it asks for the card lock, so it does not hold both.
 * ready_answer() is a shortcut around handle() for health requests, served from bytes serialised
 * when the router is built.
 */
#include "service/handlers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "assets.hpp"
#include "build_config.hpp"
#include "service/async_lock.hpp"
#include "service/boundary.hpp"
#include "service/challenges.hpp"

namespace zelo::service {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// Shared by every request; copying it copies four handles.
struct ServiceState {
  std::shared_ptr<BridgeBackend> backend;
  std::shared_ptr<const CapabilityVerifier> verifier;
  std::shared_ptr<AsyncLock> card_lock;
  std::shared_ptr<AsyncGuarded<ChallengeStore>> challenges;
};

namespace {

// Every form of the health answer, serialised once: it depends only on the
// admitted origin, the request's version, method and keep-alive, and on
// whether the connection stays open. Serialising it took a third of the
// time the service spent on a health request.
class HealthAnswers {
 public:
  HealthAnswers();

  // The returned view points into bytes_, so it is valid as long as this object. Nothing comes
  // back for a combination that was not prepared.
  std::optional<std::string_view> find(const Request& request, std::string_view origin, bool keep_alive) const;

 private:
  static constexpr std::array<std::string_view, 3> origins{build::production_web_origin, build::demo_web_origin,
                                                           loopback_origin};
  static constexpr std::array<unsigned, 2> versions{10, 11};
  // (request keep-alive, connection kept open) as they can occur.
  static constexpr std::array<std::pair<bool, bool>, 3> keep_alives{{{false, false}, {true, false}, {true, true}}};

  // Position in bytes_, with head changing fastest. Origin 1, version 1, keep-alive 2 and head
  // give ((1 * 2 + 1) * 3 + 2) * 2 + 1 = 23; the largest indices give 35, the last of the 36
  // slots. The constructor and find() must both go through it, or a request gets another
  // combination's bytes.
  static std::size_t index(std::size_t origin, std::size_t version, std::size_t keep_alive, bool head) noexcept {
    return ((origin * versions.size() + version) * keep_alives.size() + keep_alive) * 2 + (head ? 1 : 0);
  }

  std::array<std::string, origins.size() * versions.size() * keep_alives.size() * 2> bytes_;
};

}  // namespace

struct Router::State {
  ServiceState shared;
  ServiceHooks hooks;
  // Filled by its constructor while the State is created and read-only afterwards, so lookups need
  // no lock.
  HealthAnswers health_answers;
};

namespace {

constexpr std::string_view scan_operation = "thai_id.masked_scan";
constexpr std::int64_t protocol_version = 1;

// ---- Responses --------------------------------------------------------

Response json_ok(const json::object& body) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = json::serialize(body);
  return response;
}

Response service_failure() {
  return json_error(http::status::internal_server_error, as_str(ServiceExitCode::ServiceFailure),
                    "the bridge could not complete the local operation");
}

Response origin_not_allowed() {
  return json_error(http::status::forbidden, "origin_not_allowed", "the requesting web origin is not allowed");
}

Response capability_invalid() {
  return json_error(http::status::unauthorized, "capability_invalid", "the product scan capability is invalid");
}

Response invalid_probe_request() {
  return json_error(http::status::bad_request, "invalid_request",
                    "the compatibility request must contain one exact reader_name");
}

// What a request abandoned by the socket layer answers. Nobody reads it; it
// only has to be a valid response.
Response abandoned() { return service_failure(); }

struct PublicError {
  http::status status;
  std::string_view message;
};

constexpr std::string_view card_unreadable = "the card could not be read and validated";
constexpr std::string_view pcsc_unavailable = "the operating-system smart-card service is unavailable";

// Indexed by BridgeErrorKind; the code comes from the error table.
constexpr std::array<PublicError, bridge_error_kind_count> public_errors{{
    {http::status::conflict, "no card reader is available"},
    {http::status::conflict, "multiple inserted cards require explicit reader selection"},
    {http::status::conflict, "the selected reader does not contain a card"},
    {http::status::conflict, "the card was removed before the read completed"},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::service_unavailable, pcsc_unavailable},
    {http::status::unprocessable_entity, "the inserted card is not a supported Thai national ID"},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
    {http::status::unprocessable_entity, card_unreadable},
}};
// Checks the number of rows against the last enumerator, not their order. A kind inserted in the
// middle needs its row at the same position, or card_error_response sends the wrong status and
// message for the kinds after it.
static_assert(static_cast<std::size_t>(BridgeErrorKind::UnsupportedCode) + 1 == public_errors.size());

// The static is initialised on the first call, once even with concurrent callers, and the
// reference stays valid until the program ends.
const std::string& health_body() {
  // Fixed at build time, so serialised once.
  static const std::string body = json::serialize(json::object{
      {"ok", true},
      {"service", "zelo_card_bridge"},
      {"product_name", "ZeloID"},
      {"product_identifier", build::product_identifier},
      {"publisher", "Quandel Company Limited"},
      {"copyright", build::copyright},
      {"release_channel", "production"},
      {"bridge_version", build::version},
      {"protocol_version", protocol_version},
      {"card_schema_version", 1},
      {"capability_key_id", "zelo-card-bridge-capability-v1"},
      {"capabilities",
       json::array{"reader_status", "compatibility_probe", "capability_challenge", "authorized_masked_scan"}},
      {"sensitive_card_data_exposed", false},
  });
  return body;
}

// ---- The probe body ---------------------------------------------------

bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view{"!#$%&'*+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Sees the whole document as events: the top level must be an object, whose
// "reader_name" member must occur once and be a string. Everything nested
// deeper is skipped. Duplicates are caught here, which a DOM parse would hide.
class ReaderNameHandler {
 public:
  // basic_parser reads these four limits from its handler. They can stay at the maximum because
  // read_probe_request has already bounded the body size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::string> take_name() && {
    if (!found_) return std::nullopt;
    return std::move(name_);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return enter(ec, true); }
  bool on_object_end(std::size_t, json::error_code&) { return leave(); }
  bool on_array_begin(json::error_code& ec) { return enter(ec, false); }
  bool on_array_end(std::size_t, json::error_code&) { return leave(); }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    // The parser may hand over a key in pieces, the last through on_key. At depth 1 the pieces are
    // joined, so a split key is still compared whole.
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    // Keys of nested objects do not count: in {"a":{"reader_name":1},"reader_name":"X"} the inner
    // one arrives at depth 2 and the name is X.
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    const bool names_reader = key_ == "reader_name";
    key_.clear();
    if (!names_reader) return true;
    if (seen_key_) return fail(ec);  // the member occurs twice
    seen_key_ = true;
    // The next value must be the name: on_string clears this flag, and scalar() and enter() fail
    // while it is set.
    expecting_name_ = true;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (expecting_name_) name_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (expecting_name_) {
      name_.append(part.data(), part.size());
      // Cleared at the end of the string, so later values are not appended to the name. An empty
      // string still counts as found; read_probe_request refuses it.
      expecting_name_ = false;
      found_ = true;
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static bool fail(json::error_code& ec) {
    // The parser stops at a false return and reports the error set here, so both are needed.
    ec = json::error::syntax;
    return false;
  }
  bool enter(json::error_code& ec, bool object) {
    if ((depth_ == 0 && !object) || expecting_name_) return fail(ec);
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  // A non-string where the name is expected, or a bare scalar document.
  bool scalar(json::error_code& ec) {
    if (depth_ == 0 || expecting_name_) return fail(ec);
    return true;
  }

  // Open objects and arrays: 0 outside the document, 1 directly inside the top-level object, more
  // in nested values.
  std::size_t depth_ = 0;
  std::string key_;
  std::string name_;
  bool seen_key_ = false;
  bool expecting_name_ = false;
  bool found_ = false;
};

// The parser recurses once per nesting level on the thread's stack, so a body
// of nothing but brackets would overflow it long before the size limit; no
// probe body needs more than a few levels.
constexpr std::size_t max_probe_nesting = 512;

std::optional<std::string> reader_name_of(std::string_view body) {
  json::parse_options options;
  options.max_depth = max_probe_nesting;
  json::basic_parser<ReaderNameHandler> parser(options);
  json::error_code ec;
  // The false says that no more input follows, so a truncated document ends in an error. Text
  // after the document, as in {"reader_name":"X"} x, leaves used short of the body size and is
  // refused too.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || used != body.size() || !parser.done()) return std::nullopt;
  return std::move(parser.handler()).take_name();
}

// ---- Card work --------------------------------------------------------
//
// g++ 12 mishandles temporaries with destructors inside a co_await
// expression (they can be destroyed twice), so every awaitable that takes
// such arguments is built in a statement of its own and then awaited.

// The result of a backend operation, or nothing when the blocking work failed
// or the caller was cancelled. The operation owns its captures, so it can
// outlive an abandoned caller.
template <class T>
asio::awaitable<std::optional<T>> on_pool(asio::any_io_executor pool, std::function<T()> operation) {
  // Shared with the worker, because the blocking work may still write its result after the
  // awaiting coroutine is gone; a local would dangle.
  auto outcome = std::make_shared<std::optional<T>>();
  auto work = run_blocking(std::move(pool), [outcome, operation = std::move(operation)] { outcome->emplace(operation()); });
  if (!co_await std::move(work)) co_return std::nullopt;
  co_return std::move(*outcome);
}

// Holds card_lock from its grant until the response is built.
template <class T>
asio::awaitable<Response> card_operation(const Router::State& state, std::function<Result<T>()> operation,
                                         Response (*answer)(const T&)) {
  const AsyncLock::Guard guard = co_await state.shared.card_lock->acquire();
  // A request can be cancelled while it queues. Checking after the grant keeps an abandoned
  // request from starting card work.
  if (!guard || is_cancelled(co_await asio::this_coro::cancellation_state)) co_return abandoned();
  auto work = on_pool(state.hooks.blocking, std::move(operation));
  const auto outcome = co_await std::move(work);
  // There are three layers: no outcome means the work failed or was abandoned, an outcome without
  // a value carries the backend's BridgeError, and **outcome is the value that answer() formats.
  if (!outcome) co_return work_failed_response();
  if (!*outcome) co_return card_error_response(outcome->error());
  co_return answer(**outcome);
}

Response status_response(const std::vector<ReaderObservation>& observations) {
  json::array readers;
  readers.reserve(observations.size());
  for (const auto& observation : observations) readers.emplace_back(to_json(observation));
  return json_ok(json::object{{"ok", true}, {"readers", std::move(readers)}});
}

Response probe_response(const ReaderCompatibility& compatibility) {
  return json_ok(json::object{{"ok", true}, {"compatibility", to_json(compatibility)}});
}

Response scan_response(const MaskedScanSummary& summary) {
  return json_ok(json::object{{"ok", true}, {"scan", to_json(summary)}});
}

// ---- Handlers ---------------------------------------------------------

asio::awaitable<Response> readers(const Router::State& state) {
  // The awaitable of card_operation keeps a reference to state, which the frame of handle() keeps
  // alive until the answer is there. The lambda takes its own backend handle because the pool work
  // can outlive the request.
  return card_operation<std::vector<ReaderObservation>>(
      state, [backend = state.shared.backend] { return backend->observations(); }, status_response);
}

asio::awaitable<Response> probe(const Router::State& state, const Request& request, BodyState body) {
  // The body is read in full before the lock is asked for.
  auto name = read_probe_request(request, body);
  // A malformed request is refused here without queueing for the card.
  if (!name) co_return invalid_probe_request();
  auto operation = card_operation<ReaderCompatibility>(
      state, [backend = state.shared.backend, name = std::move(*name)] { return backend->probe(name); },
      probe_response);
  co_return co_await std::move(operation);
}

asio::awaitable<Response> issue_challenge(const Router::State& state, const Request& request) {
  // allowed_web_origin returns the bridge's own copy, so the view stored with the challenge does
  // not depend on this request's lifetime. A request the boundary admitted without an origin is
  // refused here.
  const auto origin = allowed_web_origin(header_value(request, http::field::origin));
  if (!origin) co_return origin_not_allowed();
  // Read before the wait for the store, so time spent waiting counts against the lifetime: with
  // now at 1000 the challenge expires at 1090, however late the lock is granted.
  const std::int64_t now = state.hooks.clock();

  auto store = co_await state.shared.challenges->acquire();
  if (!store) co_return abandoned();
  // The purge stands even when this request then fails.
  store->purge_expired(now);
  // After the purge the size counts unexpired challenges alone, so with 128 of them the next is
  // refused until one expires or is consumed.
  if (store->size() >= ChallengeStore::capacity) {
    co_return json_error(http::status::service_unavailable, "challenge_capacity_reached",
                         "the bridge cannot issue another capability challenge yet");
  }
  // The guard is held from this check to the insert, with no await between, so another request
  // cannot store the same text in the meantime.
  auto challenge = create_unique_challenge(*store, state.hooks.random_bytes);
  if (!challenge) co_return service_failure();
  const std::int64_t expires_at = saturating_add(now, challenge_lifetime_seconds);
  // Built before the insert, because that moves the challenge text away.
  Response response = json_ok(json::object{
      {"ok", true},
      {"challenge", *challenge},
      {"expires_at", expires_at},
      {"operation", scan_operation},
      {"protocol_version", protocol_version},
  });
  store->insert(std::move(*challenge), IssuedChallenge{*origin, expires_at});
  co_return response;
}

// Consumes the challenge a verified token names: nothing once it is removed,
// else the refusal. Holds `challenges` only for this.
asio::awaitable<std::optional<Response>> consume_challenge(const Router::State& state, std::string_view challenge,
                                                           std::string_view origin, std::int64_t now) {
  // The lookup and the removal share one guard, so of two requests with the same token one removes
  // the entry and the other finds nothing.
  auto store = co_await state.shared.challenges->acquire();
  if (!store) co_return abandoned();
  store->purge_expired(now);
  const IssuedChallenge* entry = store->find(challenge);
  // Unknown, used and expired challenges look alike here, since the purge has just dropped the
  // entries due at now. The answer is a 409.
  if (entry == nullptr) {
    co_return json_error(http::status::conflict, "capability_replayed",
                         "the product scan capability was already used or is no longer active");
  }
  // Left in place: it stays usable from the origin it was issued to.
  if (entry->origin != origin || entry->expires_at <= now) co_return capability_invalid();
  // This invalidates entry, which points into the store.
  store->remove(challenge);
  co_return std::nullopt;
}

// The order of the checks matters: origin, token present, token verified, challenge consumed, card
// read. Consuming comes after verification, so a token that fails to verify cannot use up a
// challenge, and before the card read, so a failed read cannot be repeated with the same token.
asio::awaitable<Response> masked_scan(const Router::State& state, const Request& request) {
  const auto origin = allowed_web_origin(header_value(request, http::field::origin));
  if (!origin) co_return origin_not_allowed();
  const auto token = bearer_token(header_value(request, http::field::authorization));
  if (!token) {
    co_return json_error(http::status::unauthorized, "capability_required", "a product scan capability is required");
  }
  // One reading of the clock serves both the token and the challenge, so they are judged at the
  // same second.
  const std::int64_t now = state.hooks.clock();
  const auto capability = state.shared.verifier->verify(*token, *origin, now);
  if (!capability) {
    // Expiry has its own code; the other verification errors are merged into capability_invalid.
    if (capability.error() == CapabilityError::Expired) {
      co_return json_error(http::status::unauthorized, "capability_expired", "the product scan capability has expired");
    }
    co_return capability_invalid();
  }

  if (auto refused = co_await consume_challenge(state, capability->challenge, *origin, now)) {
    co_return std::move(*refused);
  }
  // From here the challenge is spent, whatever the card does.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return abandoned();
  auto operation = card_operation<MaskedScanSummary>(
      state, [backend = state.shared.backend] { return backend->masked_scan(); }, scan_response);
  co_return co_await std::move(operation);
}

// Handlers that answer without waiting for anything.
std::optional<Response> answer_at_once(const RouteMatch& match) {
  switch (match.kind) {
    case RouteMatch::Kind::NotFound:
      return not_found();
    case RouteMatch::Kind::MethodNotAllowed:
      return method_not_allowed(match.allow);
    case RouteMatch::Kind::Found:
      break;
  }
  if (match.route == Route::Health) return health();
  if (match.route == Route::SetupPage) return setup_page();
  return std::nullopt;
}

asio::awaitable<Response> answer_later(const Router::State& state, Route route, const Request& request,
                                       BodyState body) {
  // Health and SetupPage must be answered by answer_at_once before this point, since the default
  // runs a masked scan. A new route that has to wait needs its own case for the same reason.
  switch (route) {
    case Route::Readers:
      return readers(state);
    case Route::Probe:
      return probe(state, request, body);
    case Route::Challenge:
      return issue_challenge(state, request);
    default:
      return masked_scan(state, request);
  }
}

// Built the way handle() and the connection build the answer, so the bytes
// are the same.
HealthAnswers::HealthAnswers() {
  // Walks the full product of the four dimensions, 3 * 2 * 3 * 2 = 36 answers, one per slot.
  for (std::size_t o = 0; o < origins.size(); ++o) {
    for (std::size_t v = 0; v < versions.size(); ++v) {
      for (std::size_t k = 0; k < keep_alives.size(); ++k) {
        for (const bool head : {false, true}) {
          Request request{head ? http::verb::head : http::verb::get, "/v1/health", versions[v]};
          request.keep_alive(keep_alives[k].first);
          Response response = health();
          with_browser_headers(response, origins[o]);
          prepare_for(response, request);
          // prepare_for follows the request's keep-alive; this overrides it for the pair {true,
          // false}, where the client asks to keep the connection and the service closes it.
          if (!keep_alives[k].second) response.keep_alive(false);
          std::string& out = bytes_[index(o, v, k, head)];
          append_head(out, response);
          // For HEAD, prepare_for has already removed the body, so this appends nothing while the
          // Content-Length stays.
          out.append(response.body());
        }
      }
    }
  }
}

std::optional<std::string_view> HealthAnswers::find(const Request& request, std::string_view origin,
                                                    bool keep_alive) const {
  const auto o = std::find(origins.begin(), origins.end(), origin);
  const auto v = std::find(versions.begin(), versions.end(), request.version());
  const auto k = std::find(keep_alives.begin(), keep_alives.end(), std::pair{request.keep_alive(), keep_alive});
  if (o == origins.end() || v == versions.end() || k == keep_alives.end()) return std::nullopt;
  // A method other than HEAD counts as GET here. ready_answer matches the health route first,
  // which admits those two alone.
  const bool head = request.method() == http::verb::head;
  return bytes_[index(o - origins.begin(), v - versions.begin(), k - keep_alives.begin(), head)];
}

}  // namespace

// ---- Exposed pieces ---------------------------------------------------

Response card_error_response(const BridgeError& error) {
  // The kind is the row number and is not range-checked, so the table must cover each enumerator.
  // The client gets the error's code and the row's fixed text.
  const PublicError& row = public_errors[static_cast<std::size_t>(error.kind())];
  return json_error(row.status, as_str(code_of(error)), row.message);
}

Response work_failed_response() { return service_failure(); }

// Sets no length and ignores HEAD; prepare_for deals with both later.
Response health() {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = health_body();
  return response;
}

Response setup_page() {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() = assets::setup_document();
  // handle() stamps a header set again afterwards. The setters replace headers of the same name,
  // so the repetition adds no duplicates.
  with_setup_document_headers(response);
  return response;
}

bool is_json_media_type(std::string_view content_type) noexcept {
  // "application/json; charset=utf-8" is cut at the semicolon; without one, find gives npos and
  // substr keeps the whole text.
  const std::string_view essence = trim_whitespace(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  // A second slash ends up in the subtype, where is_token refuses it.
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  constexpr std::string_view suffix = "+json";
  if (iequals(subtype, "json")) return true;
  // "ld+json" has 7 characters, so the last 5 are compared and match. A bare "+json" is refused,
  // as something must precede the suffix.
  return subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

std::optional<std::string> read_probe_request(const Request& request, BodyState body) {
  const auto content_type = header_value(request, http::field::content_type);
  if (!content_type || !is_json_media_type(*content_type)) return std::nullopt;
  // An incomplete or oversized body is refused before the parser sees it.
  if (body != BodyState::Complete || request.body().size() > max_request_body) return std::nullopt;
  auto name = reader_name_of(request.body());
  if (!name || name->empty()) return std::nullopt;  // no trimming: spaces are a name
  return name;
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) noexcept {
  // The match is case-sensitive and includes one space: "bearer abc" gives nothing, while a second
  // space after "Bearer" becomes part of the token. The result is a view into the header value.
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization || !authorization->starts_with(scheme)) return std::nullopt;
  const std::string_view token = authorization->substr(scheme.size());
  if (token.empty()) return std::nullopt;
  return token;
}

asio::awaitable<Response> Router::handle(Request request, BodyState body) {
  // The frame keeps the state alive for as long as the request is in flight.
  const std::shared_ptr<State> state = state_;
  // Comes before routing, so a request refused here is not told whether its path exists.
  BoundaryDecision decision = browser_boundary(request);
  Response response;
  if (auto* answered = std::get_if<Response>(&decision)) {
    response = std::move(*answered);
  } else {
    const std::optional<std::string_view> origin = std::get<Forward>(decision).origin;
    const RouteMatch match = match_route(request.method(), request_path(request.target()));
    if (auto ready = answer_at_once(match)) {
      response = std::move(*ready);
    } else {
      // The handlers hold references to request and *state; both are kept alive by this frame
      // across the await.
      response = co_await answer_later(*state, match.route, request, body);
    }
    // Routing errors and handler failures are stamped as well as successes. An answer from the
    // boundary skips this step, as it already carries its headers.
    if (origin) {
      with_browser_headers(response, *origin);
    } else {
      with_setup_document_headers(response);
    }
  }
  // Comes last, because Content-Length must match the final body.
  prepare_for(response, request);
  co_return response;
}

// Answers without a coroutine or a lock. Nothing means that the request has to go through
// handle(), not that it is refused. The view stays valid while the router state lives.
std::optional<std::string_view> Router::ready_answer(const Request& request, bool keep_alive) const {
  const RouteMatch match = match_route(request.method(), request_path(request.target()));
  if (match.kind != RouteMatch::Kind::Found || match.route != Route::Health) return std::nullopt;
  // Refusals are left to handle(), which decides again: they are rare.
  const BoundaryDecision decision = browser_boundary(request);
  const auto* forward = std::get_if<Forward>(&decision);
  // A request admitted without an origin needs the setup-document headers, which the prepared
  // answers do not carry.
  if (forward == nullptr || !forward->origin) return std::nullopt;
  return state_->health_answers.find(request, *forward->origin, keep_alive);
}

// Appends the status line, the header fields and the empty line that ends them; the body is left
// to the caller. Existing text in out is kept.
void append_head(std::string& out, const Response& response) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  // Version 11 splits into 1 and 1, and code 404 into 4, 0 and 4, so this needs a three-digit code
  // and a version below 100. The array has no terminating zero, so its size of 13 is passed along.
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const std::string_view reason = response.reason();
  // A response without a reason of its own gets the standard phrase for its status, such as Not
  // Found for 404.
  if (reason.empty()) {
    const std::string_view standard = http::obsolete_reason(response.result());
    out.append(standard);
  } else {
    out.append(reason);
  }
  out.append("\r\n");
  for (const auto& field : response) out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  out.append("\r\n");
}

// Empty clock and random hooks get the system defaults, which must be set before hooks moves into
// the state. The blocking executor gets no default here, so the caller has to supply it.
Router router(std::shared_ptr<BridgeBackend> backend, CapabilityVerifier verifier, ServiceHooks hooks) {
  if (!hooks.clock) hooks.clock = unix_seconds_now;
  if (!hooks.random_bytes) hooks.random_bytes = os_random_bytes;
  // Creating the State also serialises the health answers, so that cost falls here and not on the
  // first request.
  auto state = std::make_shared<Router::State>();
  state->shared = ServiceState{
      std::move(backend),
      std::make_shared<const CapabilityVerifier>(std::move(verifier)),
      AsyncLock::create(),
      std::make_shared<AsyncGuarded<ChallengeStore>>(),
  };
  state->hooks = std::move(hooks);
  return Router(std::move(state));
}

}  // namespace zelo::service
