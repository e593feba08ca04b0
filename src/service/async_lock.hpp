// Asynchronous primitives of the service: an exclusive lock that queues its
// waiters in arrival order, and awaiting blocking work on a thread pool. Both
// suspend the awaiting coroutine without holding a thread and honour the
// cancellation slot of the awaiting coroutine (terminal, partial or total).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

namespace zelo::service {

class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  // Holds the lock while it is not empty; handing it back on destruction
  // grants the lock to the longest waiter.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    explicit operator bool() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<AsyncLock> lock) noexcept : lock_(std::move(lock)) {}
    std::shared_ptr<AsyncLock> lock_;
  };

  static std::shared_ptr<AsyncLock> create() { return std::shared_ptr<AsyncLock>(new AsyncLock); }

  // A held guard once every earlier waiter has had its turn, or an empty one
  // when the awaiting coroutine was cancelled while it waited (it has then
  // left the queue). Never completes inside the call.
  boost::asio::awaitable<Guard> acquire();

  // How many coroutines wait for the lock; for tests and diagnostics.
  std::size_t waiting() const;

  // Internal: what the initiation queues.
  struct Waiter;

 private:
  AsyncLock() = default;
  void enqueue(std::shared_ptr<Waiter> waiter);
  void withdraw(const std::shared_ptr<Waiter>& waiter);
  static void hand_over(std::shared_ptr<AsyncLock> self) noexcept;

  mutable std::mutex mutex_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
};

// A value that is reached only while its lock is held.
template <class T>
class AsyncGuarded {
 public:
  class Access {
   public:
    explicit operator bool() const noexcept { return value_ != nullptr; }
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncGuarded;
    Access(AsyncLock::Guard guard, T* value) noexcept : guard_(std::move(guard)), value_(value) {}
    AsyncLock::Guard guard_;
    T* value_;
  };

  // Empty when the awaiting coroutine was cancelled while waiting.
  boost::asio::awaitable<Access> acquire() {
    AsyncLock::Guard guard = co_await lock_->acquire();
    T* value = guard ? &value_ : nullptr;
    co_return Access(std::move(guard), value);
  }

  const AsyncLock& lock() const noexcept { return *lock_; }

 private:
  std::shared_ptr<AsyncLock> lock_ = AsyncLock::create();
  T value_{};
};

// Runs `work` on `pool` and resumes the caller on its own executor. True once
// the work has returned; false when it threw, when the pool dropped it unrun,
// or when the caller was cancelled meanwhile. A cancelled caller resumes at
// once while the work still runs to its end, so the work must own (by
// capture) everything it touches.
boost::asio::awaitable<bool> run_blocking(boost::asio::any_io_executor pool, std::function<void()> work);

// Whether the awaiting coroutine has been asked to stop. Check it before each
// further co_await after a suspension: awaiting anything once cancelled would
// raise operation_aborted as an exception.
inline bool is_cancelled(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace zelo::service
