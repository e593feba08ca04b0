/*
 * Starts a child with posix_spawnp, collects its stdout and stderr from a reader thread, and reaps
 * it. Capture is the state shared with that thread, and its mutex guards the two texts and the
 * closed flag. status_ is filled when the child is reaped and tells the other methods that pid_
 * must no longer be used. running() and wait() change status_ without a lock, so calls to them
 * must not overlap.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelo::bench {

struct Process::Capture {
  mutable std::mutex mutex;
  std::condition_variable closed_cv;
  std::string out;
  std::string err;
  bool closed = false;
  std::thread reader;
};

namespace {

std::array<int, 2> make_pipe() {
  std::array<int, 2> fds{};
  // O_CLOEXEC keeps these descriptors out of other children, whose copies would hold the pipe open
  // and delay its end. The copies made by dup2 in the child do not carry the flag.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return fds;
}

}  // namespace

Process::Process(std::vector<std::string> argv) : capture_(std::make_shared<Capture>()) {
  if (argv.empty()) throw std::invalid_argument("Process needs a program");
  auto out = make_pipe();
  auto err = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The pointers in args refer to the strings of argv, which must stay unchanged until this
  // returns. Errors come back as the return value, not in errno. The parent then closes its write
  // ends, or the reader would never see the end of the pipes.
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  capture_->reader = std::thread(
      [o = out[0], e = err[0], c = capture_.get()] { drain(o, e, c); });
}

// Owns both descriptors and closes them. The closed flag is set last, so a caller that sees it has
// the complete output.
void Process::drain(int out_fd, int err_fd, Capture* capture) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  int open = 2;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll() skips negative descriptors, which is how a finished pipe drops out. A hang-up also
      // leads to read(), so bytes left behind by an exited child are collected before read()
      // returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::lock_guard lock(capture->mutex);
        (i == 0 ? capture->out : capture->err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  std::lock_guard lock(capture->mutex);
  capture->closed = true;
  capture->closed_cv.notify_all();
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipes close once the child (and anything it spawned) is gone.
  if (capture_->reader.joinable()) capture_->reader.join();
}

bool Process::running() {
  if (status_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child still runs. The raw status is stored here and decoded in
  // wait().
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return !status_;
}

void Process::signal(int signo) const {
  // Once reaped, the pid may be given to another process, so it is not signalled any more.
  if (!status_ && pid_ > 0) ::kill(pid_, signo);
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    // The pipes get until one second past the original deadline. With a 3 s timeout and an exit
    // after 1 s, this waits up to 3 s more, then returns whatever has arrived.
    std::unique_lock lock(capture_->mutex);
    // A grandchild may still hold the pipes; do not wait for it forever.
    capture_->closed_cv.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return capture_->closed; });
    result.out = capture_->out;
    result.err = capture_->err;
  }
  // status_ is set on both ways out of the loop: by running() or by the timeout branch.
  if (WIFEXITED(*status_)) result.exit_status = WEXITSTATUS(*status_);
  if (WIFSIGNALED(*status_)) result.term_signal = WTERMSIG(*status_);
  return result;
}

std::string Process::out_so_far() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->out;
}

std::string Process::err_so_far() const {
  std::lock_guard lock(capture_->mutex);
  return capture_->err;
}

ProcessResult run_binary(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  args.insert(args.begin(), ZELO_BINARY);
  Process process{std::move(args)};
  return process.wait(timeout);
}

std::string describe(const ProcessResult& result) {
  // Tested first because a child killed on timeout normally has term_signal 9 as well.
  if (result.timed_out) return "timed out";
  if (result.term_signal != 0) return "signal " + std::to_string(result.term_signal);
  return "exit " + std::to_string(result.exit_status);
}

}  // namespace zelo::bench
