/*
 * Runs the real service as a child process next to a pcscd with virtual cards, and gives the tests
 * the requests to send and the exact bodies to expect. A test starts pcscd first if it needs one,
 * then inserts cards, then starts the service, and only then makes calls. Answers obtained through
 * call and read_answer are also kept in raw form, and TearDown searches them for the card holder's
 * identity. Tests may call from several threads, so the kept answers and the command log are each
 * guarded by a mutex.
 */
#include "serve_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/json.hpp>

#include "build_config.hpp"
#include "privacy.hpp"
#include "token_signer.hpp"

namespace zelo::serve_test {

std::string web_origin() { return std::string(build::production_web_origin); }

// Extra headers are appended and replace nothing: passing another Origin would send two.
HttpHeaders web_app_headers(HttpHeaders extra) {
  HttpHeaders headers{{"Host", "127.0.0.1:48653"}, {"Origin", web_origin()}, {"X-Zelo-Card-Bridge-Version", "1"}};
  for (auto& header : extra) headers.push_back(std::move(header));
  return headers;
}

std::string request_text(std::string_view method, std::string_view target, const HttpHeaders& headers,
                         std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  // Written for a non-empty body only. A caller that sends chunks leaves the body out and appends
  // it to the returned text.
  if (!body.empty()) text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  return text.append("\r\n").append(body);
}

// The code and message go in unescaped, so they must not contain quotes or backslashes. The same
// holds for the reader names in the bodies below.
std::string error_body(std::string_view code, std::string_view message) {
  return std::string(R"({"ok":false,"error":{"code":")") + std::string(code) + R"(","message":")" +
         std::string(message) + R"("}})";
}

std::string probe_body(std::string_view reader) {
  return std::string(R"({"reader_name":")") + std::string(reader) + R"("})";
}

std::string compatibility_body(std::string_view reader) {
  return std::string(R"({"ok":true,"compatibility":{"reader_name":")") + std::string(reader) +
         R"(","thai_id_application_verified":true,"identity_fields_read":false,"card_write":false}})";
}

// The expected answer holds the reader name, a version and yes-or-no flags, but no value read from
// the card.
std::string scan_body(std::string_view reader) {
  return std::string(R"({"ok":true,"scan":{"schema_version":1,"reader_name":")") + std::string(reader) +
         R"(","citizen_id_checksum_valid":true,"thai_name_present":true,"english_name_present":true,)"
         R"("thai_middle_name_present":true,"english_middle_name_present":true,"address_present":true,)"
         R"("issuer_present":true,"dates_valid":true}})";
}

// Returns 0 if something accepted the connection, otherwise the errno of the step that failed, be
// it socket or connect.
int connect_error(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int result = 0;
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(service_port);
    address.sin6_addr = in6addr_loopback;
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // Saved before close, which may overwrite errno.
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Tries a new connection each time and accepts nothing but ECONNREFUSED, so a timeout or another
// error does not pass for a closed listener.
bool becomes_refusing(std::chrono::milliseconds patience) {
  return eventually([] { return connect_error(AF_INET) == ECONNREFUSED; }, patience);
}

// Replaces the script's on_command hook with one that logs the card's number. Cards sharing one
// log give a common sequence: two commands on card 0, then two on card 1, read 0, 0, 1, 1. The
// hook keeps a pointer to this object, which must outlive the commands.
void CommandOrder::record_on(bench::CardScript& script, int card) {
  script.on_command = [this, card](std::size_t) {
    std::lock_guard lock(mutex_);
    cards_.push_back(card);
  };
}

// Returns a copy made under the lock, so a test can poll it while cards are still adding entries.
std::vector<int> CommandOrder::cards() const {
  std::lock_guard lock(mutex_);
  return cards_;
}

void ServeTest::SetUp() { ZELO_REQUIRE_BENCH(); }

void ServeTest::TearDown() {
  // Every card of these tests carries the default identity.
  const bench::CardIdentity identity;
  // A test that inserts a card with another identity has to extend this check, which looks for the
  // default one only.
  std::lock_guard lock(seen_mutex_);
  for (const auto& raw : seen_) EXPECT_TRUE(bench::reveals_no_identity(raw, identity));
}

// Without a name pcscd runs with no reader at all, and the service then lists none.
bench::Pcscd& ServeTest::start_pcscd(std::optional<std::string> name) {
  pcscd_ = std::make_unique<bench::Pcscd>(std::move(name));
  return *pcscd_;
}

// Needs start_pcscd first, since the port comes from it. Waits until pcscd reports the card, so
// that the next request cannot miss it. Each card is held by its own pointer, so returned
// references survive later insertions.
bench::VirtualCard& ServeTest::insert_card(int slot, bench::CardScript script) {
  cards_.push_back(std::make_unique<bench::VirtualCard>(pcscd_->port(slot), std::move(script)));
  EXPECT_TRUE(pcscd_->wait_for_card(slot, true)) << "the virtual card did not appear in slot " << slot;
  return *cards_.back();
}

bench::Process& ServeTest::start_service(const std::string& binary) {
  service_ = std::make_unique<bench::Process>(std::vector<std::string>{binary, "serve"});
  // Requests sent before the service listens would be refused. If it never does, its error output
  // so far goes into the failure message.
  EXPECT_TRUE(bench::wait_for_listener(service_port)) << "serve did not listen; stderr: " << service_->err_so_far();
  return *service_;
}

// A transport failure is reported here and yields an empty response, so the test carries on and
// its own checks fail too.
HttpResponse ServeTest::call(HttpClient& client, std::string_view method, std::string_view target,
                             HttpHeaders extra, std::string_view body) {
  auto response = client.request(method, target, web_app_headers(std::move(extra)), body);
  if (!response) {
    ADD_FAILURE() << method << " " << target << ": " << response.error();
    return {};
  }
  record(*response);
  return std::move(*response);
}

// Uses a connection of its own, closed on return; pass a client to test keep-alive.
HttpResponse ServeTest::call(std::string_view method, std::string_view target, HttpHeaders extra,
                             std::string_view body) {
  HttpClient client;
  return call(client, method, target, std::move(extra), body);
}

// For requests sent with send_raw, so that these answers are also searched in TearDown.
HttpResponse ServeTest::read_answer(HttpClient& client) {
  auto response = client.read_response();
  if (!response) {
    ADD_FAILURE() << "no answer: " << response.error();
    return {};
  }
  record(*response);
  return std::move(*response);
}

void ServeTest::record(const HttpResponse& response) {
  std::lock_guard lock(seen_mutex_);
  seen_.push_back(response.raw);
}

// Asks the running service for a challenge and signs it for the web origin at the current time. A
// body that does not parse leaves the challenge empty, and the length check then prints that body.
std::string ServeTest::authorized_token() {
  const auto issued = call("POST", "/v1/challenge");
  EXPECT_EQ(issued.status, 200) << issued.raw;
  std::string challenge;
  boost::system::error_code error;
  const auto parsed = boost::json::parse(issued.body, error);
  if (!error && parsed.is_object())
    if (const auto* text = parsed.as_object().if_contains("challenge"); text && text->is_string())
      challenge = std::string(text->as_string());
  EXPECT_EQ(challenge.size(), 43u) << issued.body;
  return test::sign_valid_token(web_origin(), challenge, static_cast<std::int64_t>(std::time(nullptr)));
}

HttpResponse ServeTest::scan(HttpClient& client, const std::string& token) {
  return call(client, "POST", "/v1/scan", {{"Authorization", "Bearer " + token}});
}

}  // namespace zelo::serve_test
