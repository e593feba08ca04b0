// A thousand keep-alive connections at once, a hundred requests each, all
// answered, within a bounded time.
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

constexpr int connections = 1000;
constexpr int requests_per_connection = 100;
constexpr int threads = 20;
constexpr auto time_bound = 120s;

// Room for our thousand clients, and for the service, which inherits it.
void raise_descriptor_limit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 8192);
  limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

using Load = ServeTest;

TEST_F(Load, AThousandKeepAliveConnectionsGetAHundredThousandAnswers) {
  raise_descriptor_limit();
  start_pcscd(std::nullopt);
  start_service();
  const std::string request = request_text("GET", "/v1/health", web_app_headers());

  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  const auto deadline = std::chrono::steady_clock::now() + time_bound;
  // Each thread keeps its share of the connections busy: one request out on
  // every connection, then every answer in, round after round.
  auto drive = [&](int share) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < share; ++i) {
      clients.push_back(std::make_unique<HttpClient>(service_port, "127.0.0.1", 20s));
      if (!clients.back()->connect(20s)) ++failed;
    }
    for (int round = 0; round < requests_per_connection; ++round) {
      if (std::chrono::steady_clock::now() > deadline) return;
      for (auto& client : clients)
        if (!client->send_raw(request)) ++failed;
      for (auto& client : clients) {
        const auto response = client->read_response();
        if (response && response->status == 200 && response->header("connection") != "close") ++answered;
        else ++failed;
      }
    }
  };
  std::vector<std::thread> drivers;
  for (int t = 0; t < threads; ++t) drivers.emplace_back(drive, connections / threads);
  for (auto& driver : drivers) driver.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), connections * requests_per_connection) << "within " << time_bound.count() << " s";
  EXPECT_TRUE(service().running());
  EXPECT_EQ(service().err_so_far(), "");
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

}  // namespace
}  // namespace zelo::serve_test
