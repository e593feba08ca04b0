#include "service/async_lock.hpp"

#include <atomic>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelo::service {
namespace asio = boost::asio;

namespace {

// The kinds of cancellation that abandon a wait; all three leave nothing
// half-done here, so all three are honoured.
constexpr auto abandoning =
    asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;

bool abandons(asio::cancellation_type type) noexcept { return (type & abandoning) != asio::cancellation_type::none; }

// Keeps the caller's executor from running out of work while it waits.
template <class Handler>
asio::any_io_executor tracked_home(const Handler& handler) {
  return asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
}

}  // namespace

// ---- AsyncLock ----------------------------------------------------------

// The handler is only ever move-constructed in place: Boost 1.81's move
// assignment of any_completion_handler wraps the handler in itself without end.
struct AsyncLock::Waiter {
  Waiter(asio::any_completion_handler<void(Guard)> handler, asio::any_io_executor home,
         asio::cancellation_slot slot) noexcept
      : handler(std::move(handler)), home(std::move(home)), slot(slot) {}
  asio::any_completion_handler<void(Guard)> handler;
  asio::any_io_executor home;
  asio::cancellation_slot slot;
  // Both guarded by the lock's mutex.
  bool queued = false;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

namespace {

// Completes a waiter on its own executor, never inside the caller. The slot is
// cleared there, on the waiter's side, where the cancellation is emitted too.
// Should the executor drop the completion unrun, the guard inside it still
// hands the lock on.
void deliver(std::shared_ptr<AsyncLock::Waiter> waiter, AsyncLock::Guard guard) {
  auto home = waiter->home;
  asio::post(home, [waiter = std::move(waiter), guard = std::move(guard)]() mutable {
    waiter->slot.clear();
    std::move(waiter->handler)(std::move(guard));
  });
}

}  // namespace

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_) hand_over(std::move(lock_));
    lock_ = std::move(other.lock_);
  }
  return *this;
}

AsyncLock::Guard::~Guard() {
  if (lock_) hand_over(std::move(lock_));
}

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  auto initiation = [](auto handler, std::shared_ptr<AsyncLock> self) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = tracked_home(handler);
    self->enqueue(std::make_shared<Waiter>(std::move(handler), std::move(home), slot));
  };
  // Built apart from the co_await: see the note on temporaries in handlers.cpp.
  auto grant = asio::async_initiate<const asio::use_awaitable_t<>&, void(Guard)>(initiation, asio::use_awaitable,
                                                                                 shared_from_this());
  co_return co_await std::move(grant);
}

std::size_t AsyncLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void AsyncLock::enqueue(std::shared_ptr<Waiter> waiter) {
  std::unique_lock lock(mutex_);
  if (!held_) {
    held_ = true;
    lock.unlock();
    deliver(std::move(waiter), Guard(shared_from_this()));
    return;
  }
  // The canceller goes in before the waiter is visible to a granting thread,
  // so its installation never races with a delivery's clear().
  if (waiter->slot.is_connected()) {
    struct Canceller {
      std::weak_ptr<AsyncLock> lock;
      std::weak_ptr<Waiter> waiter;
      void operator()(asio::cancellation_type type) const {
        if (!abandons(type)) return;
        auto owner = lock.lock();
        auto self = waiter.lock();
        if (owner && self) owner->withdraw(self);
      }
    };
    waiter->slot.emplace<Canceller>(weak_from_this(), waiter);
  }
  waiter->queued = true;
  waiter->position = queue_.insert(queue_.end(), waiter);
}

// A grant that won the race against the cancellation stands: the waiter then
// resumes holding the guard and hands it back as it unwinds.
void AsyncLock::withdraw(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;
    waiter->queued = false;
    queue_.erase(waiter->position);
  }
  deliver(waiter, Guard{});
}

void AsyncLock::hand_over(std::shared_ptr<AsyncLock> self) noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(self->mutex_);
    if (self->queue_.empty()) {
      self->held_ = false;
      return;
    }
    next = std::move(self->queue_.front());
    self->queue_.pop_front();
    next->queued = false;
  }
  deliver(std::move(next), Guard(std::move(self)));
}

// ---- run_blocking -------------------------------------------------------

namespace {

struct BlockingCall {
  BlockingCall(asio::any_completion_handler<void(bool)> handler, asio::any_io_executor home,
               asio::cancellation_slot slot) noexcept
      : handler(std::move(handler)), home(std::move(home)), slot(slot) {}
  std::atomic<bool> settled{false};
  asio::any_completion_handler<void(bool)> handler;
  asio::any_io_executor home;
  asio::cancellation_slot slot;

  // The first of return, drop and cancellation answers the caller; the others
  // find it settled and do nothing.
  static void settle(const std::shared_ptr<BlockingCall>& call, bool ran) {
    if (call->settled.exchange(true, std::memory_order_acq_rel)) return;
    auto home = call->home;
    asio::post(home, [call, ran] {
      call->slot.clear();
      std::move(call->handler)(ran);
    });
  }
};

struct BlockingCanceller {
  std::weak_ptr<BlockingCall> call;
  void operator()(asio::cancellation_type type) const {
    if (!abandons(type)) return;
    if (auto pending = call.lock()) BlockingCall::settle(pending, false);
  }
};

// The function object the pool runs. Destroyed unrun (the pool stopped), it
// still answers the caller.
class PoolTask {
 public:
  PoolTask(std::shared_ptr<BlockingCall> call, std::function<void()> work) noexcept
      : call_(std::move(call)), work_(std::move(work)) {}
  PoolTask(PoolTask&&) noexcept = default;
  PoolTask& operator=(PoolTask&&) = delete;
  ~PoolTask() {
    if (call_) BlockingCall::settle(call_, false);
  }

  void operator()() {
    bool ran = false;
    try {
      work_();
      ran = true;
    } catch (...) {
      // Reported to the caller as failed work; nothing more is known.
    }
    work_ = nullptr;  // let go of what the work captured, here on the pool
    const auto call = std::move(call_);
    BlockingCall::settle(call, ran);
  }

 private:
  std::shared_ptr<BlockingCall> call_;
  std::function<void()> work_;
};

}  // namespace

asio::awaitable<bool> run_blocking(asio::any_io_executor pool, std::function<void()> work) {
  if (!pool) co_return false;
  auto initiation = [](auto handler, asio::any_io_executor pool, std::function<void()> work) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = tracked_home(handler);
    const std::shared_ptr<BlockingCall> call = std::make_shared<BlockingCall>(std::move(handler), std::move(home), slot);
    if (call->slot.is_connected()) call->slot.emplace<BlockingCanceller>(call);
    asio::post(pool, PoolTask(call, std::move(work)));
  };
  auto completion = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      initiation, asio::use_awaitable, std::move(pool), std::move(work));
  co_return co_await std::move(completion);
}

}  // namespace zelo::service
