// Runs a program as a child process and captures what it prints.
//
//   auto result = zelo::bench::run_binary({"scan", "--masked"});
//   EXPECT_EQ(result.exit_status, 0);
//   EXPECT_EQ(result.out, "scan: ok\n...");
//
//   zelo::bench::Process serve{{ZELO_BINARY, "serve"}};
//   ...; serve.signal(SIGTERM);
//   auto done = serve.wait(std::chrono::seconds(5));
//
// stdout and stderr are drained by a thread while the child runs, so a child
// that prints a lot never blocks on a full pipe; stdin is /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelo::bench {

struct ProcessResult {
  int exit_status = -1;       // the status of a normal exit, else -1
  int term_signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;     // wait() gave up and killed it
  std::string out;
  std::string err;
};

class Process {
 public:
  // argv[0] is the program (searched on PATH when it has no slash).
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills (SIGKILL) and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool running();
  void signal(int signo) const;

  // Waits for the exit and for both pipes to close. On timeout the child is
  // killed and the result says so.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // What the child printed so far (safe while it runs).
  std::string out_so_far() const;
  std::string err_so_far() const;

 private:
  struct Capture;
  static void drain(int out_fd, int err_fd, Capture* capture);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Capture> capture_;
};

// Runs the built zelo-card-bridge with these arguments to completion.
ProcessResult run_binary(std::vector<std::string> args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

// "exit 10" / "signal 9" / "timed out", for assertion messages.
std::string describe(const ProcessResult& result);

}  // namespace zelo::bench
