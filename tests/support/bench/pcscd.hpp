// A private pcscd with one vpcd entry (two virtual reader slots), for tests
// that already run in their own namespace (bench_main or zelo-test-ns).
//
//   zelo::bench::Pcscd pcscd{"Bench Reader"};      // readers "Bench Reader 00 00", "... 00 01"
//   zelo::bench::VirtualCard card{pcscd.port(1)};  // a card in the second slot
//   ASSERT_TRUE(pcscd.wait_for_card(1, true));
//   ... pcscd.stop(); ... pcscd.start();           // restartable
//
//   zelo::bench::Pcscd none{std::nullopt};         // pcscd with zero readers
//
// The reader name may be any bytes, Thai UTF-8 or bytes that are not UTF-8.
// pcscd is killed on destruction; start() throws when it does not come up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelo::bench {

class Process;

inline constexpr std::uint16_t default_vpcd_port = 35963;

class Pcscd {
 public:
  explicit Pcscd(std::optional<std::string> friendly_name, std::uint16_t port = default_vpcd_port);
  ~Pcscd();
  Pcscd(const Pcscd&) = delete;
  Pcscd& operator=(const Pcscd&) = delete;

  void start();  // writes the reader.conf folder, starts pcscd, waits until it lists the readers
  void stop();   // SIGTERM, then SIGKILL if it lingers
  bool running() const noexcept { return process_ != nullptr; }

  // The vpcd port of reader slot 0 or 1.
  std::uint16_t port(int slot) const noexcept { return static_cast<std::uint16_t>(port_ + slot); }
  // "NAME 00 00" / "NAME 00 01", as PC/SC lists them.
  std::string reader_name(int slot) const;
  std::vector<std::string> reader_names() const;

  // Polls PC/SC from this process until the slot shows (or stops showing) a card.
  bool wait_for_card(int slot, bool present, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // What pcscd printed, for diagnosing a failed start.
  std::string output() const;

 private:
  std::optional<std::string> friendly_name_;
  std::uint16_t port_;
  std::filesystem::path config_dir_;
  std::unique_ptr<Process> process_;
  std::string last_output_;
};

// Reader names as this process sees them through PC/SC right now (empty when
// there are none or no pcscd).
std::vector<std::string> list_readers();

// Whether the reader holds a card according to PC/SC.
bool reader_has_card(const std::string& reader);

}  // namespace zelo::bench
