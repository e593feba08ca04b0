// The process runtime and the `serve` lifecycle.
#pragma once

#include <expected>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"

namespace zelo::service {

// What main builds before anything else: the main thread's own context (the
// top-level task and, for serve, the accept loop), two worker threads that run
// connections and the signal watcher, and a pool for blocking card work whose
// threads start only when serve asks for them (status and scan never use it,
// and starting and joining its threads was a large part of their run time).
class Runtime {
 public:
  // Throws std::system_error when a worker thread cannot be started; main
  // reports that as "Failed building the Runtime".
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context() noexcept { return main_; }
  boost::asio::io_context& workers() noexcept { return workers_; }
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }
  // Starts the blocking pool's threads; later calls do nothing. Throws
  // std::system_error when one cannot be started, after stopping and joining
  // those that did, which leaves the pool unusable: the caller must not go on.
  void start_blocking_threads();

 private:
  void stop_workers() noexcept;
  void stop_blocking() noexcept;

  boost::asio::io_context main_;
  boost::asio::io_context workers_;
  // Started with no threads of its own: a pool whose constructor fails part
  // way joins the threads it did start, which never stop.
  boost::asio::thread_pool blocking_{0};
  // Keeps the workers' run() from returning while idle.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;
  std::vector<std::thread> blocking_threads_;  // each attached to blocking_
  std::vector<std::thread> worker_threads_;
};

// Binds 127.0.0.1:48653, serves until SIGINT or SIGTERM, lets the requests
// in flight finish, and returns once the last connection is gone. The accept
// loop runs main_context() on the calling thread, so call it from main's own
// thread, not from inside a main_context() handler. Connections and the
// signal watcher run on workers(), card work on blocking_pool(). Prints
// nothing; the error is Io when binding or serving fails, CapabilityKey when
// the embedded key is unusable.
std::expected<void, RunError> run(Runtime& runtime);

}  // namespace zelo::service
