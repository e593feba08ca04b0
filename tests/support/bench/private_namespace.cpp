/*
 * Moves the calling process into its own mount and network namespace and keeps the reason when
 * that is not possible. The order matters: unshare comes first, mounts are then made private, the
 * tmpfs covers /run, and lo is brought up last. A failing step ends the sequence with its name and
 * the errno text, and earlier steps are not undone.
 */
#include "private_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelo::bench {
namespace {

// Call this directly after the failed step, while errno still belongs to it.
std::unexpected<std::string> failure(const char* step) {
  return std::unexpected(std::string(step) + ": " + std::strerror(errno));
}

std::expected<void, std::string> bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket for lo");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::expected<void, std::string> result;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    result = failure("reading the flags of lo");
  } else {
    // The flags just read are kept and only added to, since the next ioctl sets the whole flag
    // word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) result = failure("bringing lo up");
  }
  ::close(fd);
  return result;
}

std::string& unavailable_reason() {
  // Starting with a non-empty text makes the bench count as unavailable until a caller records an
  // empty reason.
  static std::string reason = "the private namespace was not set up (link zelo_test_bench's main)";
  return reason;
}

}  // namespace

std::expected<void, std::string> enter_private_namespace() {
  if (::geteuid() != 0) return std::unexpected(std::string("the bench needs root for a private /run and loopback"));
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWNS | CLONE_NEWNET)");
  // Without this our tmpfs would propagate back to the machine's /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making / private");
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return failure("tmpfs on /run");
  return bring_loopback_up();
}

const std::string& bench_unavailable_reason() { return unavailable_reason(); }

void record_bench_unavailable(std::string reason) { unavailable_reason() = std::move(reason); }

}  // namespace zelo::bench
