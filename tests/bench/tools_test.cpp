// The helpers other suites build on: the process runner, the HTTP client and
// the stand-alone virtual card.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e.hpp"
#include "http_client.hpp"

namespace zelo::bench {
namespace {

// Tries the shared test tools on cases with known results. Process is checked for captured output,
// exit codes, signals and timeouts; HttpClient talks to CannedServer, a loopback server that
// replays fixed answers from its own thread; and the virtual card program is run as a separate
// process against pcscd. The server's recorded requests may be read only through requests(), which
// joins the thread first.
TEST(ProcessRunner, CapturesOutputStatusAndSignals) {
  Process shell{{"sh", "-c", "printf out; printf err >&2; exit 7"}};
  const auto done = shell.wait();
  EXPECT_EQ(describe(done), "exit 7");
  EXPECT_EQ(done.out, "out");
  EXPECT_EQ(done.err, "err");

  Process sleeper{{"sleep", "30"}};
  sleeper.signal(SIGTERM);
  EXPECT_EQ(describe(sleeper.wait()), "signal 15");

  Process stuck{{"sleep", "30"}};
  // Fifty milliseconds against a 30 second sleep, so the wait has to give up and say so.
  EXPECT_TRUE(stuck.wait(std::chrono::milliseconds(50)).timed_out);
}

// Serves canned bytes to one connection, after reading each request head.
class CannedServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. The port is left at zero, which makes the kernel pick a free one.
  explicit CannedServer(std::vector<std::string> answers) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the address to learn which port the kernel chose.
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this, answers = std::move(answers)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // Lives across all answers, because one recv may bring bytes that belong to the next
      // request.
      std::string received;
      char chunk[1024];
      for (const auto& answer : answers) {
        while (received.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          received.append(chunk, static_cast<std::size_t>(n));
        }
        requests_.push_back(received.substr(0, received.find("\r\n\r\n") + 4));
        // Removes only the head. A body stays in the buffer and leads the next recorded request,
        // as the {} of the POST does.
        received.erase(0, received.find("\r\n\r\n") + 4);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  ~CannedServer() {
    // The thread uses listener_, so it must end before the socket is closed.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    // After the join nothing else touches requests_, so it needs no lock.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

TEST(HttpClient, ReadsLengthAndChunkedBodiesOnOneConnection) {
  // Three ways to end a body: a length of 11 bytes, chunks of 3 and 2 bytes closed by a zero
  // chunk, and status 204, which has none.
  CannedServer server{{
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: a\r\nvary: b\r\nContent-Length: 11\r\n\r\n{\"ok\":true}",
      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
  }};
  HttpClient client{server.port()};
  auto first = client.request("POST", "/v1/probe", {{"Host", "127.0.0.1"}}, "{}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->reason, "OK");
  EXPECT_EQ(first->header("content-type"), "application/json");
  // Vary and vary are sent as two headers; the lookup ignores case and counts both.
  EXPECT_EQ(first->header_count("VARY"), 2u);
  EXPECT_EQ(first->body, "{\"ok\":true}");
  auto second = client.request("GET", "/missing");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "abcde");
  auto third = client.request("OPTIONS", "/v1/scan");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->status, 204);
  EXPECT_EQ(third->body, "");
  // The server closes its end after the third answer, so the client must notice that here.
  EXPECT_TRUE(client.peer_closed());
  EXPECT_FALSE(client.request("GET", "/").has_value()) << "a closed connection is an error, not a hang";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server splits at each head, so the first body leads the second part.
  EXPECT_EQ(requests[0] + requests[1],
            "POST /v1/probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"
            "GET /missing HTTP/1.1\r\n\r\n");
}

TEST(StandaloneVirtualCard, ServesAScriptedCardAndLogsWhatItReceived) {
  ZELO_REQUIRE_BENCH();
  Pcscd pcscd{e2e::reader_label};
  const std::string script = "/run/card.json", log = "/run/card.log";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the card program starts.
  std::ofstream(script) << R"({"fields": {"gender": {"text": "3"}}, "delay_ms": 1})";
  Process card{{ZELO_VIRTUAL_CARD, "--port", std::to_string(pcscd.port(0)), "--script", script, "--log", log}};
  ASSERT_TRUE(pcscd.wait_for_card(0, true));

  const auto result = run_binary({"scan", "--masked"});
  e2e::expect_failure(result, 33, "unsupported_code: gender contains unsupported code 51");
  std::stringstream logged;
  logged << std::ifstream(log).rdbuf();
  // A SELECT whose length byte 08 is followed by the eight bytes of the application identifier.
  EXPECT_NE(logged.str().find("apdu 00A4040008A000000054480001\n"), std::string::npos) << logged.str();
  // The two literals join into 80B01579020064, a read of 0x0064 = 100 bytes.
  EXPECT_NE(logged.str().find("apdu 80B0157902006" "4\n"), std::string::npos) << "read up to the address";

  card.signal(SIGTERM);
  // Exit 0 rather than "signal 15" shows that the program handles SIGTERM and ends by itself.
  EXPECT_EQ(describe(card.wait()), "exit 0");
  EXPECT_TRUE(pcscd.wait_for_card(0, false));
}

}  // namespace
}  // namespace zelo::bench
