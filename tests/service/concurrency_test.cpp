/*
 * Checks that the card lock serves one holder at a time in arrival order, first alone and then
 * behind the router. The lock tests spawn coroutines on one io_context and step it by hand, so
 * each grant or cancellation lands at a chosen moment. The router tests block the backend's
 * "observations" call at a gate, which keeps the lock held while other requests queue, are
 * abandoned or pass by. The last two tests swap that control for real worker threads and for a
 * pool that has stopped.
 */
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "service/async_lock.hpp"
#include "service_fixture.hpp"

namespace zelo::service::testing {
namespace {

// ---- The lock on its own ---------------------------------------------------

// One coroutine asking for the lock, abandonable through its own signal.
struct Contender {
  asio::cancellation_signal cancel;
  std::optional<bool> granted;  // set once acquire() has completed
  // Holding the guard here keeps the lock taken after the coroutine has ended; reset() releases
  // it.
  std::optional<AsyncLock::Guard> kept;
};

// Queues one acquire() on `io`; nothing runs until the context is polled. `who` is captured by
// reference, so it must outlive the coroutine, while the shared_ptr copy keeps the lock alive.
void contend(asio::io_context& io, const std::shared_ptr<AsyncLock>& lock, Contender& who, bool keep,
             std::vector<int>* order = nullptr, int id = 0, bool partial = false) {
  asio::co_spawn(
      io,
      [&, lock, keep, order, id, partial]() -> asio::awaitable<void> {
        // A coroutine started by co_spawn reacts only to terminal cancellation by default, so a
        // partial signal would be ignored without this.
        if (partial) co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
        AsyncLock::Guard guard = co_await lock->acquire();
        // Recorded for an empty guard too, so `granted` tells three states apart: unset while
        // waiting, false when cancelled, true when granted.
        who.granted = static_cast<bool>(guard);
        if (guard && order) order->push_back(id);
        // Without `keep` the guard dies with the coroutine, which gives the lock back straight
        // away.
        if (keep) who.kept.emplace(std::move(guard));
      },
      asio::bind_cancellation_slot(who.cancel.slot(), asio::detached));
}

class AsyncLockTest : public ::testing::Test {
 protected:
  void settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    io.poll();
  }
  asio::io_context io;
  std::shared_ptr<AsyncLock> lock = AsyncLock::create();
};

TEST_F(AsyncLockTest, GrantsInArrivalOrder) {
  std::vector<int> order;
  Contender holders[4];
  for (int i = 0; i < 4; ++i) contend(io, lock, holders[i], true, &order, i);
  settle();
  EXPECT_EQ(order, std::vector<int>{0});
  EXPECT_EQ(lock->waiting(), 3u);
  // Each reset passes the lock to the next in line: dropping guard 0 lets 1 in, and dropping guard
  // 3 finds nobody waiting.
  for (int i = 0; i < 4; ++i) {
    holders[i].kept.reset();
    settle();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(lock->waiting(), 0u);
}

TEST_F(AsyncLockTest, CancelledWaiterLeavesTheQueue) {
  // Both rounds share the fixture's lock, so each must end with it free; that is why `third` is
  // released at the bottom.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial" : "terminal");
    Contender first, second, third;
    std::vector<int> order;
    contend(io, lock, first, true, &order, 1);
    contend(io, lock, second, true, &order, 2, partial);
    contend(io, lock, third, true, &order, 3);
    settle();
    second.cancel.emit(partial ? asio::cancellation_type::partial : asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(second.granted, false);  // resumed at once, empty-handed
    EXPECT_EQ(lock->waiting(), 1u);
    first.kept.reset();
    settle();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    third.kept.reset();
    settle();
  }
}

TEST_F(AsyncLockTest, GrantThatWinsTheRaceIsHandedBack) {
  Contender first, second, third;
  contend(io, lock, first, true);
  settle();
  contend(io, lock, second, false);  // lets go of whatever it gets
  settle();
  // There must be no settle() between the release and the signal, or `second` would finish before
  // it could be cancelled.
  first.kept.reset();              // the grant to `second` is now on its way...
  second.cancel.emit(asio::cancellation_type::terminal);  // ...when its request is abandoned
  settle();
  EXPECT_EQ(second.granted, true);
  contend(io, lock, third, true);
  settle();
  EXPECT_EQ(third.granted, true);  // not leaked
}

TEST_F(AsyncLockTest, NeverCompletesInsideTheCall) {
  Contender only;
  contend(io, lock, only, true);
  // Asks whether the optional is set at all, not whether the grant was true: even a free lock
  // reports back only once the context runs.
  EXPECT_FALSE(only.granted);
  settle();
  EXPECT_EQ(only.granted, true);
}

// ---- Card work through the router -----------------------------------------

Request probe_of(std::string_view name) {
  // The name is pasted into the JSON unescaped, so callers must pass one without quotes or
  // backslashes.
  Request request = web_request(http::verb::post, "/v1/probe", production,
                                std::string(R"({"reader_name":")") + std::string(name) + "\"}");
  request.set(http::field::content_type, "application/json");
  return request;
}

class CardLockTest : public ::testing::Test {
 protected:
  CardLockTest() {
    // Only "observations" stops at the gate; probes run straight through, so a probe that stays
    // pending is waiting for the lock.
    harness.backend->on_call = [this](const std::string& call) {
      if (call == "observations") gate.pass();
    };
  }
  // Runs before the members are destroyed, so a backend call still blocked at the gate is let go
  // before the harness is torn down.
  ~CardLockTest() override { gate.open(); }

  // A readers request holding card_lock, blocked inside the backend.
  std::shared_ptr<Pending> hold_the_card() {
    auto holder = harness.start(web_request(http::verb::get, "/v1/readers"));
    EXPECT_TRUE(harness.pump_until([&] { return gate.someone_waiting(); }));
    return holder;
  }

  std::shared_ptr<Pending> queue(Request request) {
    auto pending = harness.start(std::move(request));
    harness.io.poll();  // runs it up to its place in the lock queue
    return pending;
  }

  // Declared before the harness so that it is destroyed after it, since backend calls use the
  // gate.
  Gate gate;
  RouterHarness harness;
};

TEST_F(CardLockTest, HealthAnswersWhileCardWorkHoldsTheLock) {
  auto holder = hold_the_card();
  const Response health = harness.call(web_request(http::verb::get, "/v1/health"));
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_FALSE(holder->done);
  gate.open();
  EXPECT_EQ(harness.finish(holder).result_int(), 200);
}

TEST_F(CardLockTest, WaitersAreServedInArrivalOrder) {
  auto holder = hold_the_card();
  std::vector<std::shared_ptr<Pending>> waiting;
  for (const char* name : {"1", "2", "3"}) waiting.push_back(queue(probe_of(name)));
  // The three probes are queued but none has reached the backend, because the holder still has the
  // lock.
  EXPECT_EQ(harness.backend->calls(), std::vector<std::string>{"observations"});
  gate.open();
  harness.finish(holder);
  for (auto& pending : waiting) EXPECT_EQ(harness.finish(pending).result_int(), 200);
  EXPECT_EQ(harness.backend->calls(), (std::vector<std::string>{"observations", "probe:1", "probe:2", "probe:3"}));
}

TEST_F(CardLockTest, AbandonedWaiterLeavesAndDoesNotHoldUpTheNext) {
  auto holder = hold_the_card();
  auto abandoned = queue(probe_of("gone"));
  auto next = queue(probe_of("next"));
  abandoned->abandon();
  EXPECT_TRUE(harness.pump_until([&] { return abandoned->done.load(); }));
  EXPECT_FALSE(holder->done);
  gate.open();
  harness.finish(holder);
  EXPECT_EQ(harness.finish(next).result_int(), 200);
  EXPECT_EQ(harness.backend->calls(), (std::vector<std::string>{"observations", "probe:next"}));
}

TEST_F(CardLockTest, AbandonedCardWorkReleasesTheLockAtOnce) {
  auto holder = hold_the_card();
  auto next = queue(probe_of("next"));
  holder->abandon();
  // The next request runs while the abandoned work is still blocked on the pool.
  EXPECT_TRUE(harness.pump_until([&] { return holder->done && next->done; }));
  EXPECT_EQ(next->response->result_int(), 200);
  EXPECT_TRUE(gate.someone_waiting());
  // The one finished call is the probe; the abandoned call is still at the gate and brings the
  // count to 2 once it opens.
  EXPECT_EQ(harness.backend->finished(), 1u);

  // The abandoned work finishes later; its result goes nowhere.
  gate.open();
  EXPECT_TRUE(harness.pump_until([&] { return harness.backend->finished() == 2; }));
  harness.io.poll();
  EXPECT_EQ(harness.call(web_request(http::verb::get, "/v1/readers")).result_int(), 200);
}

TEST_F(CardLockTest, ExceptionInTheBackendIsServiceFailureAndFreesTheLock) {
  gate.open();
  // Replaces the gate hook, so the throw comes from inside the backend call while the request
  // holds the lock.
  harness.backend->on_call = [](const std::string& call) {
    if (call == "masked_scan" || call == "probe:boom") throw std::runtime_error("backend fault");
  };
  const Response failed = harness.call(probe_of("boom"));
  EXPECT_EQ(failed.result_int(), 500);
  EXPECT_EQ(failed.body(),
            R"({"ok":false,"error":{"code":"service_failure","message":"the bridge could not complete the local operation"}})");
  EXPECT_EQ(header(failed, "access-control-allow-origin"), std::string(production));
  EXPECT_EQ(harness.call(probe_of("fine")).result_int(), 200);
}

TEST(CardWork, SerialisedAcrossWorkerThreadsAndStrands) {
  RouterHarness harness;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  harness.backend->on_call = [&](const std::string&) {
    const int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends once this count is stored or another
    // thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stretches each call so that two overlapping ones would be caught with `inside` at 2.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    --inside;
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { harness.io.run(); });

  constexpr int requests = 120;
  std::vector<std::shared_ptr<Pending>> pending;
  for (int i = 0; i < requests; ++i) {
    Request request = i % 3 == 0   ? web_request(http::verb::get, "/v1/readers")
                      : i % 3 == 1 ? probe_of(std::to_string(i))
                                   : web_request(http::verb::get, "/v1/health");
    // Every request gets its own strand, so strands put no order between requests and only the
    // lock can keep card work apart.
    pending.push_back(harness.start(std::move(request), BodyState::Complete, asio::make_strand(harness.io)));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto all_done = [&] {
    for (const auto& p : pending) {
      if (!p->done) return false;
    }
    return true;
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The threads are joined before the ASSERT, which returns early on failure; destroying a
  // joinable std::thread would terminate the program.
  harness.io.stop();
  for (auto& worker : workers) worker.join();

  ASSERT_TRUE(all_done());
  for (const auto& p : pending) EXPECT_EQ(p->response->result_int(), 200);
  EXPECT_EQ(most.load(), 1);
  // Of 120 requests, 40 are readers, 40 probes and 40 health; health makes no backend call, which
  // leaves 80.
  EXPECT_EQ(harness.backend->calls().size(), std::size_t{80});
}

TEST(CardWork, DroppedUnrunByAStoppedPoolIsServiceFailure) {
  RouterHarness harness;
  harness.pool->stop();
  harness.pool->join();
  auto pending = harness.start(web_request(http::verb::get, "/v1/readers"));
  harness.io.poll();
  // The stopped pool has no thread to run the posted work, so the request stays pending until the
  // pool is destroyed.
  EXPECT_FALSE(pending->done);
  harness.pool.reset();  // destroys the queued work without running it
  EXPECT_EQ(harness.finish(pending).result_int(), 500);
  EXPECT_TRUE(harness.backend->calls().empty());
}

}  // namespace
}  // namespace zelo::service::testing
