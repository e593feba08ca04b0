// The command-line grammar and output discipline, run against the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts the built command-line program as a child process for each scenario and checks its exit
// status, standard output and standard error. run_binary does the work: it builds a controlled
// environment and argument list, sends both streams to files in a scratch directory, waits with a
// deadline and returns an Outcome that no longer depends on those files. Tests that run several
// command lines go through a table or loop and label failures with the arguments or the limit in
// use. The last test also preloads a library into the child to limit how many threads it can
// start.
extern char** environ;

namespace {

struct Outcome {
  bool hung = false;
  // No process can exit with -1, so an Outcome that was never filled in cannot pass for a real
  // result.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes exactly as the child wrote them, which the whole-string comparisons
// rely on. A file that cannot be opened gives an empty string instead of an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A temporary directory for one run's captured streams, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelo-cli-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and pattern holds the
    // real directory name only after the call. If it fails, the constructor throws and the
    // destructor does not run, so there is nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the binary with its streams captured. PC/SC is pointed at a socket
// that does not exist, so no running PC/SC service can interfere. A run that
// has not ended after ten seconds is killed and reported as hung.
Outcome run_binary(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment = {}) {
  ScratchDir scratch;
  const auto out_path = scratch.path() / "stdout";
  const auto err_path = scratch.path() / "stderr";

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited setting is dropped so that the one added below is the only entry from this
    // function's own list. With two entries of the same name, which one takes effect would be up
    // to the child's lookup.
    if (std::string_view{*entry}.starts_with("PCSCLITE_CSOCK_NAME=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back("PCSCLITE_CSOCK_NAME=" + (scratch.path() / "no-pcscd.comm").string());
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());

  std::vector<char*> argv{const_cast<char*>(ZELO_BINARY)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer to the strings inside environment, so that vector must be complete before
  // this loop. A later push_back could reallocate it and leave envp pointing at freed memory. The
  // same holds for arguments and argv, and both arrays must end in a null pointer.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null so that a read sees end of file instead of waiting on a terminal.
  // Output goes to files, not pipes: a child that writes a lot can never block on a full pipe
  // while the loop below only polls for its exit.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ZELO_BINARY, &actions, nullptr, argv.data(), envp.data());
  // Destroyed before the result is checked, so the actions are released on the throwing path too.
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start " + std::string{ZELO_BINARY});

  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool hung = false;
  // With WNOHANG, waitpid returns 0 while the child is still running and reaps it once it has
  // ended. The steady clock keeps the deadline unaffected by changes to the system time.
  while (waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon. It is needed to reap the child
      // and to put the signal into wait_status, which is decoded below.
      waitpid(pid, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome outcome;
  outcome.hung = hung;
  // Follows the shell convention for signals: a run killed here with signal 9 reports 128 + 9 =
  // 137, and one that aborts with signal 6 reports 134. Neither can be confused with the status
  // 101 expected of a fatal fault.
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // The child has been reaped by now, so its output is complete. Both files must be read before
  // scratch goes out of scope and deletes them.
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  return outcome;
}

// Makes the trace label for a failing case, for example "scan --masked". An empty list gets a
// visible placeholder, as a blank label would say nothing.
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text.append(text.empty() ? "" : " ").append(argument);
  return text.empty() ? "(no arguments)" : text;
}

// The help tests look for these texts as substrings, so layout and wrapping between them may
// change, but a line break inside one of them would fail the tests.
const char* const status_description = "List PC/SC readers and card presence without reading identity fields";
const char* const scan_description = "Explicitly read and validate a card while displaying only masked facts";
const char* const serve_description = "Run the privacy-safe loopback service used by the installed background agent";
const char* const masked_help = "Required privacy boundary; no unmasked scan mode exists";
const char* const reader_help = "Exact PC/SC reader display name, required when multiple cards are present";
const char* const about = "ZeloID by Quandel Company Limited";

TEST(CommandLine, HelpGoesToStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<const char*> texts;
  };
  const Case cases[] = {
      {{"--help"}, {about, status_description, scan_description, serve_description}},
      {{"-h"}, {about, status_description, scan_description, serve_description}},
      {{"help"}, {about, status_description, scan_description, serve_description}},
      {{"help", "scan"}, {scan_description, masked_help, reader_help, "--reader READER", "--masked"}},
      {{"scan", "--help"}, {scan_description, masked_help, reader_help, "--reader READER"}},
      {{"scan", "-h"}, {scan_description, masked_help, reader_help}},
      {{"help", "status"}, {status_description}},
      {{"status", "-h"}, {status_description}},
      {{"serve", "--help"}, {serve_description}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    const auto outcome = run_binary(c.arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    for (const char* text : c.texts) EXPECT_NE(outcome.out.find(text), std::string::npos) << text << "\n" << outcome.out;
  }
}

// The whole output is compared, including the final line feed, so a version change must be made
// here as well. The subcommands refuse the same flags, as the usage error cases below check.
TEST(CommandLine, VersionOnTheProgramOnly) {
  for (const char* flag : {"-V", "--version"}) {
    const auto outcome = run_binary({flag});
    EXPECT_EQ(outcome.status, 0) << flag;
    EXPECT_EQ(outcome.out, "zelo-card-bridge 0.6.0\n") << flag;
    EXPECT_EQ(outcome.err, "") << flag;
  }
}

TEST(CommandLine, UsageErrorsExitTwoWithNothingOnStdout) {
  const std::vector<std::string> cases[] = {
      {"status", "--version"},
      {"scan", "-V"},
      {"scan"},                           // --masked is required, and refused before any PC/SC work
      {"scan", "--reader", "Reader A"},
      {"scan", "--masked", "--reader"},   // --reader without its value
      {"scan", "--masked", "--reader", "A", "--reader", "B"},
      {"scan", "--masked=false"},         // the flag takes no value
      {"scan", "--masked", "extra"},
      {"status", "extra"},
      {"bogus"},
      {"--bogus"},
      {"help", "bogus"},
      {"-m"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(joined(arguments));
    const auto outcome = run_binary(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(outcome.err.empty());
    // The PC/SC socket does not exist, so a command that got as far as PC/SC would print this code
    // and exit with 20. Its absence shows that the arguments were refused first.
    EXPECT_EQ(outcome.err.find("pcsc_failure"), std::string::npos) << "no PC/SC context was attempted";
  }
}

TEST(CommandLine, NoArgumentsShowsTheHelpOnStderr) {
  const auto outcome = run_binary({});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  for (const char* text : {about, status_description, scan_description, serve_description}) {
    EXPECT_NE(outcome.err.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, WithoutAPcscServiceTheCommandsFailWithOneLine) {
  // The line is the error's code string, a colon and its display text. Naming a reader makes no
  // difference, because the context fails before any reader can be matched.
  const std::string line =
      "pcsc_failure: PC/SC initialization failed: The Smart card resource manager is not running\n";
  const std::vector<std::string> cases[] = {{"status"}, {"scan", "--masked"}, {"scan", "--masked", "--reader", "A"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(joined(arguments));
    const auto outcome = run_binary(arguments);
    EXPECT_EQ(outcome.status, 20);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, line);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_binary = true;  // their runtimes must be loaded before any preload
#else
constexpr bool sanitized_binary = false;
#endif

// The runtime starts its two worker threads at once and, for serve only, the
// four threads of the blocking pool before it binds. Whichever of them cannot
// be started, the process ends as a fatal fault instead of aborting or
// waiting forever on the threads already running.
TEST(CommandLine, ARuntimeThatCannotStartItsThreadsIsAFatalFault) {
  if (sanitized_binary) GTEST_SKIP() << "a preloaded library cannot precede the sanitizer runtime";
  const std::string preload = std::string{"LD_PRELOAD="} + ZELO_THREAD_LIMIT_SHIM;
  const auto limited = [&](const char* command, int allowed) {
    return run_binary({command}, {preload, "ZELO_TEST_THREAD_LIMIT=" + std::to_string(allowed)});
  };
  const auto expect_fatal = [](const Outcome& outcome) {
    // A killed run would fail the status check as well, with 137, but this check states the
    // reason.
    EXPECT_FALSE(outcome.hung);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("Failed building the Runtime")) << outcome.err;
  };
  // With 0 or 1 threads allowed, the first or the second worker fails to start.
  for (int allowed = 0; allowed < 2; ++allowed) {
    SCOPED_TRACE(allowed);
    expect_fatal(limited("status", allowed));
  }
  const auto enough = limited("status", 2);
  // Status 20 is the ordinary failure for a missing PC/SC service, so the runtime was built and
  // the command ran.
  EXPECT_EQ(enough.status, 20) << "status needs only the workers: " << enough.err;
  // Fails before binding, so these never hold the service port.
  for (int allowed = 2; allowed < 6; ++allowed) {
    // serve needs 2 + 4 = 6 threads. A limit of 2 fails on the first pool thread and a limit of 5
    // on the last, so the loop has to stop short of 6, where the service would go on to bind.
    SCOPED_TRACE(allowed);
    expect_fatal(limited("serve", allowed));
  }
}

}  // namespace
