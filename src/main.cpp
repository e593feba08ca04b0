// Process entry: build the runtime, parse, run one command, report its outcome.
#include <exception>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "cli.hpp"
#include "error.hpp"
#include "service/lifecycle.hpp"

namespace {

using Outcome = std::expected<std::string, zelo::RunError>;

[[noreturn]] void runtime_failed(const std::exception& error) {
  zelo::cli::fatal_internal_fault(std::string{"Failed building the Runtime: "} + error.what());
}

// Only serve runs card work on the pool, so only serve starts its threads.
void start_card_pool(zelo::service::Runtime& runtime) {
  try {
    runtime.start_blocking_threads();
  } catch (const std::exception& error) {
    runtime_failed(error);
  }
}

Outcome run_command(zelo::service::Runtime& runtime, const zelo::cli::Command& command) {
  if (std::holds_alternative<zelo::cli::Serve>(command)) {
    start_card_pool(runtime);
    auto served = zelo::service::run(runtime);
    if (!served) return std::unexpected(served.error());
    return std::string{};
  }
  auto text = zelo::cli::execute(command);
  if (!text) return std::unexpected(zelo::RunError{text.error()});
  return std::move(*text);
}

// A result is one text and a line feed on stdout; a failure is one line on
// stderr and the exit status of its code.
int report(const Outcome& outcome) {
  if (outcome) {
    if (!outcome->empty()) std::cout << *outcome << '\n' << std::flush;
    return 0;
  }
  const auto code = outcome.error().code();
  std::cerr << zelo::as_str(code) << ": " << outcome.error().display() << '\n' << std::flush;
  return zelo::exit_code(code);
}

int top_level_task(zelo::service::Runtime& runtime, int argc, const char* const* argv) {
  auto parsed = zelo::cli::parse(argc, argv);
  if (const auto* status = std::get_if<int>(&parsed)) return *status;
  return report(run_command(runtime, std::get<zelo::cli::Command>(parsed)));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<zelo::service::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {  // std::system_error from std::thread, boost's own from Asio
    runtime_failed(error);
  }
  return top_level_task(*runtime, argc, argv);
}
