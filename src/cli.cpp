/*
 * Turns the command line into a Command and runs the commands that finish with one text. parse
 * builds a Grammar on CLI11 and returns either a Command or an exit status, in which case help,
 * version or usage text has already been printed. execute opens a PC/SC context, moves it into a
 * PcscService and returns the status or masked scan text, or the error that stopped it. Serve is
 * parsed here too, but execute ends the process if it is given one.
 */
#include "cli.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "build_config.hpp"
#include "masked.hpp"

namespace zelo::cli {
namespace {

constexpr const char* program_name = "zelo-card-bridge";
constexpr const char* about = "ZeloID by Quandel Company Limited";

std::string version_text() {
  std::string text{program_name};
  text.append(" ").append(build::version);
  return text;
}

// The parser with the grammar attached, and the places its values land.
struct Grammar {
  // The options added in the constructor write into `scan_values` and `help_topic` by reference,
  // so a Grammar must stay where it was built while parsing.
  CLI::App app{about, program_name};
  CLI::App* status = nullptr;
  CLI::App* scan = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* help = nullptr;
  Scan scan_values;
  std::string help_topic;

  Grammar() {
    app.set_version_flag("-V,--version", version_text(), "Print version");
    // Exactly one subcommand must be given, which lets parse treat whatever is not help, status or
    // scan as serve.
    app.require_subcommand(1);
    status = app.add_subcommand("status", "List PC/SC readers and card presence without reading identity fields");
    scan = app.add_subcommand("scan", "Explicitly read and validate a card while displaying only masked facts");
    scan->add_flag("--masked", scan_values.masked, "Required privacy boundary; no unmasked scan mode exists")
        ->required()
        ->disable_flag_override();  // "--masked=false" must not reach execute
    scan->add_option("--reader", scan_values.reader,
                     "Exact PC/SC reader display name, required when multiple cards are present")
        ->type_name("READER")
        ->expected(1);
    serve = app.add_subcommand("serve", "Run the privacy-safe loopback service used by the installed background agent");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("subcommand", help_topic, "The subcommand whose help to print")
        ->check(CLI::IsMember({"status", "scan", "serve", "help"}));
  }

  // The help of the program, or of the subcommand `help` names.
  // App::help hands over to the parsed subcommand, which here is `help` itself.
  std::string requested_help() const {
    // `help` without a topic prints the program's own help, built through the formatter to get
    // round that hand-over.
    if (help_topic.empty()) return app.get_formatter()->make_help(&app, program_name, CLI::AppFormatMode::Normal);
    return app.get_subcommand(help_topic)->help(program_name);
  }
};

}  // namespace

std::variant<Command, int> parse(int argc, const char* const* argv) {
  Grammar grammar;
  if (argc <= 1) {
    // No arguments at all is a usage error that deserves the whole help.
    std::cerr << grammar.app.help() << std::flush;
    return 2;
  }
  try {
    grammar.app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version come back as status 0; every usage error is status 2.
    return grammar.app.exit(error) == 0 ? 0 : 2;
  }
  if (grammar.help->parsed()) {
    std::cout << grammar.requested_help() << std::flush;
    return 0;
  }
  if (grammar.status->parsed()) return Command{Status{}};
  // The values can be moved out because the grammar ends with this return.
  if (grammar.scan->parsed()) return Command{std::move(grammar.scan_values)};
  return Command{Serve{}};
}

[[noreturn]] void fatal_internal_fault(std::string_view message) {
  // _Exit neither flushes streams nor runs destructors, so both outputs are flushed by hand first.
  std::cout.flush();
  std::cerr << message << '\n' << std::flush;
  std::_Exit(fatal_exit_status);
}

Result<std::string> render_status(std::span<const ReaderObservation> observations) {
  // No readers is an error, not a count of 0.
  if (observations.empty()) return std::unexpected(BridgeError::reader_not_found());
  // A 64-bit count has at most 20 digits, so the conversion cannot run out of room and its error
  // code is not tested.
  char count[24];
  const auto converted = std::to_chars(count, count + sizeof count, observations.size());
  std::string text{"reader_count: "};
  text.append(count, converted.ptr);
  for (const auto& observation : observations) {
    text.append("\nreader: ").append(observation.name);
    text.append("\ncard: ").append(to_string(observation.card_presence));
  }
  return text;
}

namespace {

Result<std::string> status_text(const PcscService& service) {
  auto observations = service.observations();
  if (!observations) return std::unexpected(observations.error());
  return render_status(*observations);
}

Result<std::string> masked_scan_text(const PcscService& service, const Scan& scan) {
  // Declared outside the block so that it outlives the card record.
  MaskedScanSummary summary;
  {
    auto card = service.scan(scan.reader);
    if (!card) return std::unexpected(card.error());
    summary = MaskedScanSummary::from_card(*card);
  }  // the card record is wiped here; only the summary goes on
  return summary.render();
}

}  // namespace

Result<std::string> execute(const Command& command, const PcscApi& api) {
  // Both faults are raised before the PC/SC context is opened, so a wrongly dispatched command
  // never reaches a reader.
  if (std::holds_alternative<Serve>(command)) {
    fatal_internal_fault("internal fault: the service command is dispatched by main");
  }
  // Null for the status command, which the last line of this function then serves.
  const auto* scan = std::get_if<Scan>(&command);
  if (scan != nullptr && !scan->masked) {
    fatal_internal_fault("internal fault: scan runs only with --masked; no unmasked scan mode exists");
  }

  auto context = PcscContext::establish(api);
  if (!context) return std::unexpected(context.error());
  const PcscService service{std::move(*context)};
  if (scan != nullptr) return masked_scan_text(service, *scan);
  return status_text(service);
}

}  // namespace zelo::cli
