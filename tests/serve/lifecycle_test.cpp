// Start-up failures, the stop signals and the drain, and the socket layer's
// own answers, against the real binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>

#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

using Lifecycle = ServeTest;
using SocketLayer = ServeTest;

// The system's own wording follows this prefix and is left unchecked; expect_bind_failure pins the
// text on either side of it.
constexpr std::string_view bind_failure_prefix = "service_failure: the loopback service could not bind or run: ";

// Holds 127.0.0.1:48653 the way another program would.
class PortHolder {
 public:
  // Does not throw: if the socket, bind or listen call fails, listening() stays false, and the
  // test must check it before relying on the port being taken.
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR, set above, lets the bind succeed while connections of an earlier test linger
    // in TIME_WAIT. On Linux a listening socket still keeps others off the port, so listen is
    // needed as well as bind.
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool listening() const noexcept { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// Exit status 40 stands for a bind failure, and 98 is EADDRINUSE on Linux.
void expect_bind_failure(const bench::ProcessResult& result) {
  EXPECT_EQ(result.exit_status, 40) << bench::describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with(bind_failure_prefix)) << result.err;
  EXPECT_TRUE(result.err.ends_with(" (os error 98)\n")) << result.err;
  // The first newline must also be the last character. With empty output both sides would be npos
  // and match, a case the prefix check above already catches.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line only: " << result.err;
}

// Sends no signal itself: the caller signals first, then this waits up to ten seconds for status 0
// with nothing on either stream.
void expect_clean_stop(bench::Process& service) {
  const auto result = service.wait(10s);
  EXPECT_EQ(result.exit_status, 0) << bench::describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST_F(Lifecycle, APortHeldByAnotherProgramFailsAtOnce) {
  PortHolder holder;
  ASSERT_TRUE(holder.listening());
  expect_bind_failure(bench::run_binary({"serve"}));
}

TEST_F(Lifecycle, ASecondInstanceFailsWhileTheFirstServes) {
  start_pcscd(std::nullopt);
  start_service();
  // start_service has already waited for the listener, so the first instance is sure to hold the
  // port when the second one starts.
  expect_bind_failure(bench::run_binary({"serve"}));
  EXPECT_EQ(call("GET", "/v1/health").status, 200) << "the first instance keeps serving";
}

TEST_F(Lifecycle, AnUnusableEmbeddedKeyIsAConfigurationFailure) {
  // Started directly and not through start_service, which would wait for a listener that never
  // comes.
  bench::Process serve{{ZELO_BADKEY_BINARY, "serve"}};
  const auto result = serve.wait(10s);
  EXPECT_EQ(result.exit_status, 41) << bench::describe(result);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "configuration_failure: the embedded capability public key is malformed\n");
}

TEST_F(Lifecycle, AnswersOnIPv4LoopbackOnly) {
  start_pcscd(std::nullopt);
  start_service();
  EXPECT_EQ(connect_error(AF_INET), 0);
  // Any error will do, so the test also passes on a host without IPv6, where the socket call
  // itself may fail.
  EXPECT_NE(connect_error(AF_INET6), 0) << "nothing may answer on [::1]:48653";
}

TEST_F(Lifecycle, SigtermWhileIdleStopsSilently) {
  start_pcscd(std::nullopt);
  auto& serve = start_service();
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
  serve.signal(SIGTERM);
  expect_clean_stop(serve);
}

// Covers two kinds of connection with no request in progress: one kept open after a complete
// answer, and one whose request has not fully arrived.
TEST_F(Lifecycle, AnIdleKeepAliveConnectionDoesNotDelayTheStop) {
  start_pcscd(std::nullopt);
  auto& serve = start_service();
  HttpClient idle;
  EXPECT_EQ(call(idle, "GET", "/v1/health").status, 200);
  HttpClient half_sent;
  // The text breaks off inside the Host header, so the service can never see the end of this
  // request.
  ASSERT_TRUE(half_sent.send_raw("GET /v1/health HTTP/1.1\r\nHost: 127.0"));
  serve.signal(SIGTERM);
  expect_clean_stop(serve);
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_TRUE(half_sent.peer_closed());
}

// A scan that takes about two seconds on a slow card, running while the
// test signals the service.
class Drain : public ServeTest {
 protected:
  // Returns once the card has received its first command, so a signal sent by the caller lands in
  // the middle of the read. At 100 ms a command, the 20 commands of a scan leave about two seconds
  // for the checks.
  void start_slow_scan() {
    start_pcscd();
    bench::CardScript slow;
    slow.delay_per_command = 100ms;
    card_ = &insert_card(0, slow);
    start_service();
    const auto token = authorized_token();
    client_ = patient_client();
    scanned_ = std::async(std::launch::async, [this, token] { return scan(*client_, token); });
    ASSERT_TRUE(eventually([this] { return !card_->apdus().empty(); })) << "the scan never reached the card";
  }
  // A full scan is 20 commands, so a smaller count means that the card is still being read. A
  // change in the number of commands has to be made here too.
  bool card_work_running() const { return card_->apdus().size() < 20; }

  bench::VirtualCard* card_ = nullptr;
  std::unique_ptr<HttpClient> client_;
  // Declared after client_ so that it is destroyed first: the destructor of a std::async future
  // waits for its thread, which still uses the client.
  std::future<HttpResponse> scanned_;
};

TEST_F(Drain, SigintLetsTheScanInFlightFinishAndRefusesNewConnections) {
  start_slow_scan();
  service().signal(SIGINT);
  EXPECT_TRUE(becomes_refusing());
  // Has to come right after the refusal and before get(), which waits for the scan to end and
  // would make this check fail.
  EXPECT_TRUE(card_work_running()) << "refused while the scan was still being read";

  const auto scanned = scanned_.get();
  EXPECT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.body, scan_body(reader(0)));
  EXPECT_EQ(scanned.header("connection"), "close");
  EXPECT_TRUE(client_->peer_closed());
  expect_clean_stop(service());
}

TEST_F(Drain, ASecondSigtermDoesNotCutTheDrainShort) {
  start_slow_scan();
  service().signal(SIGTERM);
  // The refusal proves that the first signal has taken effect, so the second one arrives during
  // the drain and not before it.
  ASSERT_TRUE(becomes_refusing());
  service().signal(SIGTERM);
  // Gives the second signal time to do harm, yet costs only about one of the 20 commands.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(card_work_running());
  EXPECT_TRUE(service().running());

  const auto scanned = scanned_.get();
  EXPECT_EQ(scanned.status, 200);
  EXPECT_EQ(scanned.body, scan_body(reader(0)));
  expect_clean_stop(service());
}

// Each case needs its own client because the service closes the connection after the answer.
TEST_F(SocketLayer, MalformedRequestsGetAnEmpty400AndTheConnectionCloses) {
  start_pcscd(std::nullopt);
  start_service();
  const std::string host = "Host: 127.0.0.1:48653\r\n";
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n"},
      {"conflicting Content-Length", "POST /v1/probe HTTP/1.1\r\n" + host +
                                         "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"chunked and Content-Length", "POST /v1/probe HTTP/1.1\r\n" + host +
                                         "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc"},
      {"header too large", "GET /v1/health HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client;
    ASSERT_TRUE(client.send_raw(c.request));
    const auto answer = read_answer(client);
    // Compares the raw bytes: the socket layer answers these itself, without the browser headers
    // that the endpoints add.
    EXPECT_EQ(answer.raw, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.peer_closed());
  }
  EXPECT_EQ(call("GET", "/v1/health").status, 200) << "the service keeps serving";
}

TEST_F(SocketLayer, ABodyBeyondTwoMebibytesIsRefusedAndClosesTheConnection) {
  start_pcscd();
  start_service();
  // JSON allows blanks after the value, so padding changes the size but not the meaning. The size
  // must be at least that of the bare body, or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) {
    std::string body = probe_body(reader(0));
    body.append(size - body.size(), ' ');
    return body;
  };
  const HttpHeaders json{{"Content-Type", "application/json"}};

  // At the limit the body is read in full and reaches the card backend.
  HttpClient client;
  // No card is inserted, so the 409 shows that the body passed parsing and the reader was looked
  // up. One byte more, below, gets a 400 instead.
  const auto at_limit = call(client, "POST", "/v1/probe", json, padded(2097152));
  EXPECT_EQ(at_limit.status, 409) << at_limit.body;
  EXPECT_EQ(call(client, "GET", "/v1/health").status, 200) << "the connection stays usable";

  const auto invalid = error_body("invalid_request", "the compatibility request must contain one exact reader_name");
  const auto over = call(client, "POST", "/v1/probe", json, padded(2097153));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, invalid);
  EXPECT_EQ(over.header("connection"), "close");
  EXPECT_TRUE(client.peer_closed());

  // Chunked: the limit applies to the decoded body.
  HttpClient chunked;
  const auto body = padded(2097153);
  // Passes no body, so request_text adds no Content-Length, which would clash with the chunked
  // encoding.
  std::string request = request_text("POST", "/v1/probe", web_app_headers({{"Content-Type", "application/json"},
                                                                            {"Transfer-Encoding", "chunked"}}));
  // Cuts 2,097,153 bytes into 32 chunks of 65,536, with the size line "10000" in hexadecimal, and
  // a last chunk of one byte.
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const auto piece = body.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    request.append(size).append(piece).append("\r\n");
  }
  // The chunk of size zero ends the body.
  request.append("0\r\n\r\n");
  ASSERT_TRUE(chunked.send_raw(request));
  const auto chunked_over = read_answer(chunked);
  EXPECT_EQ(chunked_over.status, 400);
  EXPECT_EQ(chunked_over.body, invalid);
  EXPECT_TRUE(chunked.peer_closed());
}

TEST_F(SocketLayer, PipelinedRequestsAreAnsweredInOrder) {
  start_pcscd(std::nullopt);
  start_service();
  HttpClient client;
  const auto headers = web_app_headers();
  // Both requests leave in one write, before any answer is read. Their answers differ, so a
  // swapped order would show.
  ASSERT_TRUE(client.send_raw(request_text("GET", "/v1/readers", headers) + request_text("GET", "/v1/nowhere", headers)));
  EXPECT_EQ(read_answer(client).body, R"({"ok":true,"readers":[]})");
  EXPECT_EQ(read_answer(client).status, 404);
}

}  // namespace
}  // namespace zelo::serve_test
