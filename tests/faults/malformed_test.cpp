// Broken HTTP on a connection: each gets a 4xx or a closed connection,
// nothing is printed, and the next good request is served.
#include <random>

#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

// The fixed seed makes the generator yield the same 4096 bytes in each run, so a failure can be
// repeated. Each byte is the low eight bits of one 32-bit output, and zero bytes may occur.
std::string binary_garbage() {
  std::mt19937 random(20260101);
  std::string bytes(4096, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Many short lines instead of one long one: "X-H0: v" takes 9 bytes with its line end, "X-H1999:
// v" takes 12, and the 2000 lines come to 22890 bytes. The blank line that ends a header block is
// left to the caller.
std::string many_headers() {
  std::string headers;
  for (int i = 0; i < 2000; ++i) headers.append("X-H").append(std::to_string(i)).append(": v\r\n");
  return headers;
}

using Malformed = ServeTest;

TEST_F(Malformed, EveryBrokenRequestIsRefusedOrClosedAndTheServiceCarriesOn) {
  start_pcscd(std::nullopt);
  start_service();
  const std::string host = "Host: 127.0.0.1:48653\r\n";
  const std::string web = host + "Origin: " + web_origin() + "\r\nX-Zelo-Card-Bridge-Version: 1\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"request line without a version", "GET /v1/health\r\n" + host + "\r\n"},
      {"unknown version", "GET /v1/health HTTP/7.3\r\n" + host + "\r\n"},
      {"control byte in the target", "GET /v1/he\x01lth HTTP/1.1\r\n" + host + "\r\n"},
      {"header line without a colon", "GET /v1/health HTTP/1.1\r\n" + host + "Broken header\r\n\r\n"},
      {"one header past the header limit", "GET /v1/health HTTP/1.1\r\n" + web + "X-Filler: " +
                                               std::string(9000, 'a') + "\r\n\r\n"},
      {"many headers past the header limit", "GET /v1/health HTTP/1.1\r\n" + web + many_headers() + "\r\n"},
      {"conflicting Content-Length", "POST /v1/probe HTTP/1.1\r\n" + web +
                                         "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"Content-Length with chunked", "POST /v1/probe HTTP/1.1\r\n" + web +
                                          "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"Content-Length beyond 64 bits", "POST /v1/probe HTTP/1.1\r\n" + web +
                                            "Content-Length: 99999999999999999999999\r\n\r\n"},
      {"broken chunk size", "POST /v1/probe HTTP/1.1\r\n" + web + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"binary garbage", binary_garbage()},
      {"body larger than declared", "POST /v1/probe HTTP/1.1\r\n" + web +
                                        "Content-Type: application/json\r\nContent-Length: 5\r\n\r\n" +
                                        probe_body("Bench Reader 00 00") + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own client, so unread bytes of one broken request cannot spill into the
    // next case.
    HttpClient client{service_port, "127.0.0.1", 1s};
    ASSERT_TRUE(client.send_raw(c.bytes));
    // Whatever comes back is a refusal; an answer may also be none at all.
    int refusals = 0;
    // One case can draw more than one answer: where the body is longer than the declared 5 bytes,
    // the rest may be taken for a further request. Reading stops after four refusals, so a peer
    // that goes on answering cannot hold the loop.
    while (refusals < 4) {
      const auto answer = client.read_response();
      if (!answer) break;
      record(*answer);
      EXPECT_GE(answer->status, 400) << answer->raw;
      EXPECT_LT(answer->status, 500) << answer->raw;
      ++refusals;
    }
    // With no answer read, the peer must have closed the connection. Silence on a connection that
    // stays open fails the case.
    EXPECT_TRUE(refusals > 0 || client.peer_closed()) << "neither refused nor closed";
    EXPECT_EQ(call("GET", "/v1/health").status, 200) << "the next good request is served";
  }
  EXPECT_TRUE(service().running());
  EXPECT_EQ(service().out_so_far(), "");
  EXPECT_EQ(service().err_so_far(), "");
}

}  // namespace
}  // namespace zelo::serve_test
