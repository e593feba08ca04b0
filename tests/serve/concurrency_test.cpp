// Requests running side by side through the socket: card operations take
// turns in arrival order, health never waits, and a client that leaves gives
// up its place at once.
#include <future>
#include <string>
#include <vector>

#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

using Concurrency = ServeTest;

const HttpHeaders json{{"Content-Type", "application/json"}};

bench::CardScript slow_card(std::chrono::milliseconds delay, CommandOrder* order = nullptr, int number = 0) {
  bench::CardScript script;
  script.delay_per_command = delay;
  if (order) order->record_on(script, number);
  return script;
}

TEST_F(Concurrency, HealthAnswersWhileACardOperationHoldsTheCard) {
  start_pcscd();
  auto& card = insert_card(0, slow_card(500ms));
  start_service();
  auto probing = std::async(std::launch::async, [&] {
    auto client = patient_client();
    return call(*client, "POST", "/v1/probe", json, probe_body(reader(0)));
  });
  ASSERT_TRUE(eventually([&] { return !card.apdus().empty(); }));

  EXPECT_EQ(call("GET", "/v1/health").status, 200);
  EXPECT_EQ(probing.wait_for(0s), std::future_status::timeout) << "health waited for the card";
  EXPECT_EQ(probing.get().status, 200);
}

TEST_F(Concurrency, CardRequestsAreServedInArrivalOrder) {
  start_pcscd();
  CommandOrder order;
  insert_card(0, slow_card(200ms, &order, 0));
  insert_card(1, slow_card(200ms, &order, 1));
  start_service();
  const auto probe_in = [&](int slot) {
    return std::async(std::launch::async, [this, slot] {
      auto client = patient_client();
      return call(*client, "POST", "/v1/probe", json, probe_body(reader(slot)));
    });
  };

  auto first = probe_in(0);
  ASSERT_TRUE(eventually([&] { return !order.cards().empty(); }));
  auto second = probe_in(1);
  std::this_thread::sleep_for(100ms);
  auto third = probe_in(0);

  EXPECT_EQ(first.get().body, compatibility_body(reader(0)));
  EXPECT_EQ(second.get().body, compatibility_body(reader(1)));
  EXPECT_EQ(third.get().body, compatibility_body(reader(0)));
  // Each probe is SELECT and GET RESPONSE; no two probes interleave.
  EXPECT_EQ(order.cards(), (std::vector<int>{0, 0, 1, 1, 0, 0}));
}

TEST_F(Concurrency, AClientThatLeavesTheQueueDoesNotHoldUpTheNext) {
  start_pcscd();
  CommandOrder order;
  insert_card(0, slow_card(300ms, &order, 0));
  insert_card(1, slow_card(0ms, &order, 1));
  start_service();

  auto first = std::async(std::launch::async, [&] {
    auto client = patient_client();
    return call(*client, "POST", "/v1/probe", json, probe_body(reader(0)));
  });
  ASSERT_TRUE(eventually([&] { return !order.cards().empty(); }));
  {
    HttpClient leaving;
    ASSERT_TRUE(leaving.send_raw(request_text("POST", "/v1/probe", web_app_headers(json), probe_body(reader(1)))));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(50ms);
  auto next = std::async(std::launch::async, [&] {
    auto client = patient_client();
    return call(*client, "POST", "/v1/probe", json, probe_body(reader(0)));
  });

  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(next.get().body, compatibility_body(reader(0)));
  EXPECT_EQ(order.cards(), (std::vector<int>{0, 0, 0, 0})) << "the request that left reached a card";
}

// pcscd itself makes every other connection to the card wait for the open
// transaction, so through the socket the release shows as the next request
// being served right after the abandoned read, not before it ends.
TEST_F(Concurrency, AClientThatLeavesDuringCardWorkGivesUpTheCardLock) {
  start_pcscd();
  auto& card = insert_card(0, slow_card(100ms));
  start_service();
  const auto token = authorized_token();
  {
    HttpClient leaving;
    ASSERT_TRUE(leaving.send_raw(request_text("POST", "/v1/scan", web_app_headers({{"Authorization", "Bearer " + token}}))));
    ASSERT_TRUE(eventually([&] { return !card.apdus().empty(); }));
  }
  // The abandoned read runs to its end on the card, its result discarded.
  const auto readers = call("GET", "/v1/readers");
  EXPECT_EQ(readers.status, 200);
  EXPECT_EQ(card.apdus().size(), 20u);
  EXPECT_EQ(call("POST", "/v1/probe", json, probe_body(reader(0))).body, compatibility_body(reader(0)));
}

}  // namespace
}  // namespace zelo::serve_test
