/*
 * Runs pcscd as a child process on a temporary configuration folder and asks PC/SC which readers
 * and cards it shows. start() writes the configuration, launches the daemon and polls until the
 * reader list equals reader_names(). stop() ends the child and keeps its output, but leaves the
 * folder for a later start(). The free functions open a new PC/SC context on each call, so no
 * context outlives a restart of the daemon.
 */
#include "pcscd.hpp"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace zelo::bench {
namespace {

// Four digits and the terminator take five of the eight bytes, so a 16-bit value fits; 35963
// becomes "8C7B".
std::string hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Every PC/SC call here is from the test process itself, independent of the
// program under test.
class Context {
 public:
  Context() { ok_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle_) == SCARD_S_SUCCESS; }
  ~Context() {
    if (ok_) SCardReleaseContext(handle_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  bool ok() const noexcept { return ok_; }
  SCARDCONTEXT get() const noexcept { return handle_; }

 private:
  SCARDCONTEXT handle_ = 0;
  bool ok_ = false;
};

// The first call asks only for the size, the second fills the buffer. With no readers PC/SC
// reports an error instead of an empty list, so that case also ends as an empty vector, which
// start() expects when there is no friendly name.
std::vector<std::string> readers_of(const Context& context) {
  DWORD size = 0;
  if (SCardListReaders(context.get(), nullptr, nullptr, &size) != SCARD_S_SUCCESS) return {};
  std::string buffer(size, '\0');
  if (SCardListReaders(context.get(), nullptr, buffer.data(), &size) != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  // The buffer holds zero-terminated names closed by an empty one. For "A\0B\0\0" the loop takes
  // "A" at 0 and "B" at 2, then stops at 4.
  for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const auto end = buffer.find('\0', at);
    names.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

std::vector<std::string> list_readers() {
  Context context;
  return context.ok() ? readers_of(context) : std::vector<std::string>{};
}

bool reader_has_card(const std::string& reader) {
  Context context;
  if (!context.ok()) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  // UNAWARE with a zero timeout makes the call return the current state at once instead of waiting
  // for a change.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  if (SCardGetStatusChange(context.get(), 0, &state, 1) != SCARD_S_SUCCESS) return false;
  return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

Pcscd::Pcscd(std::optional<std::string> friendly_name, std::uint16_t port)
    : friendly_name_(std::move(friendly_name)), port_(port) {
  start();
}

Pcscd::~Pcscd() {
  stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!config_dir_.empty()) std::filesystem::remove_all(config_dir_, ignored);
}

std::string Pcscd::reader_name(int slot) const {
  return friendly_name_.value_or("") + (slot == 0 ? " 00 00" : " 00 01");
}

std::vector<std::string> Pcscd::reader_names() const {
  if (!friendly_name_) return {};
  return {reader_name(0), reader_name(1)};
}

void Pcscd::start() {
  if (process_) return;
  if (config_dir_.empty()) {
    std::string pattern = "/run/zelo-bench-readers-XXXXXX";
    // mkdtemp() replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the reader.conf folder");
    config_dir_ = pattern;
  }
  {
    // The enclosing scope flushes and closes the file before pcscd is launched. Without a friendly
    // name the file is still written, but empty.
    std::ofstream conf(config_dir_ / "reader.conf", std::ios::trunc);
    if (friendly_name_) {
      conf << "FRIENDLYNAME \"" << *friendly_name_ << "\"\n"
           << "DEVICENAME /dev/null:0x" << hex4(port_) << "\n"
           << "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
           << "CHANNELID 0x" << hex4(port_) << "\n";
    }
  }
  process_ = std::make_unique<Process>(std::vector<std::string>{"pcscd", "-f", "-c", config_dir_.string()});
  const auto expected = reader_names();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Early rounds may find no daemon to talk to, so failure just means another try. A child that
  // has already exited ends the loop without using up the ten seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) break;
    {
      Context context;
      if (context.ok() && readers_of(context) == expected) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string printed = output();
  stop();
  throw std::runtime_error("pcscd did not come up with the expected readers: " + printed);
}

void Pcscd::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  auto result = process_->wait(std::chrono::seconds(3));
  // The text must be saved before reset() destroys the process, because output() falls back to it
  // from then on.
  last_output_ = result.out + result.err;
  process_.reset();
  // A socket file left by a killed pcscd would make clients wait for it.
  std::error_code ignored;
  std::filesystem::remove("/run/pcscd/pcscd.comm", ignored);
}

bool Pcscd::wait_for_card(int slot, bool present, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto name = reader_name(slot);
  // The state is checked before the clock, so even a zero timeout gets one look at the reader.
  do {
    if (reader_has_card(name) == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string Pcscd::output() const {
  return process_ ? process_->out_so_far() + process_->err_so_far() : last_output_;
}

}  // namespace zelo::bench
