// No identity value survives in the program's memory after card work: the
// running service after twenty authorized scans, and the scan command at its
// last write, are searched byte for byte (UTF-8 and windows-874 forms).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <memory>
#include <string_view>

#include "process_memory.hpp"
#include "serve_fixture.hpp"

namespace zelo::serve_test {
namespace {

using faults::Needle;

std::vector<Needle> identity_needles(const bench::CardIdentity& identity) {
  std::vector<Needle> needles;
  const auto values = identity.secret_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto number = std::to_string(i);
    needles.push_back({"identity value " + number + " as UTF-8", values[i]});
    const auto stored = bench::windows_874(values[i]);
    const std::string as_card(stored.begin(), stored.end());
    if (as_card != values[i]) needles.push_back({"identity value " + number + " as windows-874", as_card});
  }
  return needles;
}

// Stops the process while its memory is read.
std::vector<faults::MemoryHit> scan_stopped(pid_t pid, const std::vector<Needle>& needles) {
  ::kill(pid, SIGSTOP);
  auto hits = faults::find_in_process_memory(pid, needles);
  ::kill(pid, SIGCONT);
  return hits;
}

using MemoryScan = ServeTest;

TEST_F(MemoryScan, TheServiceKeepsNoIdentityValueAfterTwentyScans) {
  start_pcscd();
  auto& card = insert_card(0);
  start_service();
  HttpClient client;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(scan(client, authorized_token()).status, 200);
  // A card refused at its last field (no such day) has had every other value
  // decoded when the error path drops them.
  card.remove();
  ASSERT_TRUE(eventually([&] { return !bench::reader_has_card(reader(0)); }));
  bench::CardScript late_fault;
  late_fault.fields["expiry_date"].data = bench::bytes_of("25721399");
  insert_card(0, late_fault);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(scan(client, authorized_token()).status, 422);

  const auto needles = identity_needles(card.identity());
  ASSERT_FALSE(faults::find_in_process_memory(service().pid(), {{"the reader name", reader(0)}}).empty())
      << "the search reads the service's memory";
  ASSERT_FALSE(faults::find_in_process_memory(::getpid(), needles).empty())
      << "the search finds the values where they are (the virtual card in this process)";
  const auto hits = scan_stopped(service().pid(), needles);
  EXPECT_TRUE(hits.empty()) << faults::describe(hits);
}

// The scan command blocks in its one write of the summary when stdout is a
// pipe that is already full: after all card work, before exit.
class FullPipe {
 public:
  FullPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  ~FullPipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int write_end() const noexcept { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Whether the process sleeps inside write(1, ...): /proc/PID/syscall starts
// with the number of the call it is blocked in and its first argument.
bool blocked_writing_stdout(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  const auto n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 && std::string_view(text, static_cast<std::size_t>(n)).starts_with("1 0x1 ");
}

TEST_F(MemoryScan, TheScanCommandKeepsNoIdentityValueAtItsLastWrite) {
  start_pcscd();
  const auto& card = insert_card(0);
  const FullPipe stdout_pipe;
  ASSERT_GE(stdout_pipe.write_end(), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(stdout_pipe.write_end(), STDOUT_FILENO);
    ::execl(ZELO_BINARY, ZELO_BINARY, "scan", "--masked", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The card answers every command, then the program writes and blocks.
  const bool blocked = eventually([&] { return card.apdus().size() >= 20 && blocked_writing_stdout(child); }, 10s);
  std::vector<faults::MemoryHit> hits;
  std::size_t reader_copies = 0;
  if (blocked) {
    reader_copies = faults::find_in_process_memory(child, {{"the reader name", reader(0)}}).size();
    hits = scan_stopped(child, identity_needles(card.identity()));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(blocked) << "the scan did not reach its write";
  EXPECT_GT(reader_copies, 0u) << "the search reads the program's memory";
  EXPECT_TRUE(hits.empty()) << faults::describe(hits);
}

}  // namespace
}  // namespace zelo::serve_test
