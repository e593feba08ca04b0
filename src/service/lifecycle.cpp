#include "service/lifecycle.hpp"

#include <cerrno>

namespace zelo::service {

Runtime::Runtime() : blocking_(4), work_guard_(boost::asio::make_work_guard(workers_)) {
  worker_threads_.reserve(2);
  for (int i = 0; i < 2; ++i) worker_threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
  work_guard_.reset();
  workers_.stop();
  for (auto& thread : worker_threads_) thread.join();
  blocking_.join();
}

// Placeholder until the listener lands.
std::expected<void, RunError> run(Runtime&) {
  return std::unexpected(RunError::io(std::error_code(ENOSYS, std::generic_category())));
}

}  // namespace zelo::service
