// The command-line grammar, the one-shot commands and their text output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "pcsc_transport.hpp"
#include "reader.hpp"

namespace zelo::cli {

struct Status {};
struct Scan {
  bool masked = false;
  std::optional<std::string> reader;
};
struct Serve {};
using Command = std::variant<Status, Scan, Serve>;

// Parses the arguments. Help, version and usage errors are answered here
// (printed as the parser does); the result then holds the exit status.
std::variant<Command, int> parse(int argc, const char* const* argv);

// Runs `status` or `scan` synchronously on the calling thread.
Result<std::string> execute(const Command& command, const PcscApi& api = system_pcsc_api());

Result<std::string> render_status(std::span<const ReaderObservation> observations);

// Ends the process at once with status 101 after one line on standard error.
// Only for states ordinary input cannot reach.
[[noreturn]] void fatal_internal_fault(std::string_view message);

}  // namespace zelo::cli
