// A virtual Thai national-ID card for vpcd, the virtual reader of pcscd.
//
// vpcd listens on a TCP port per reader slot; the card connects to it as a
// client and answers what pcscd forwards. In-process use (a thread):
//
//   zelo::bench::Pcscd pcscd{"Bench Reader"};
//   zelo::bench::CardScript script;                       // a valid card
//   script.fields["gender"].data = zelo::bench::bytes_of("3");
//   zelo::bench::VirtualCard card{pcscd.port(0), script};
//   pcscd.wait_for_card(0, true);
//   ... run the program ...
//   EXPECT_EQ(card.apdus().back(), zelo::bench::thai_id_read_command("gender"));
//
// The standalone executable zelo-virtual-card offers the same card to other
// processes (node tests, benchmarks):
//
//   zelo-virtual-card --port 35963 [--script card.json] [--log card.log]
//
// card.json: {"atr": "3B68...", "select": "610A", "select_get_response": "9000",
//   "thai_application": false, "remove_after": 4, "delay_ms": 5,
//   "fields": {"gender": {"text": "3"}, "citizen_id": {"data": "31...",
//              "answer": "6B00", "get_response": "6105"}}}
// (byte strings in hex; "text" is UTF-8, stored windows-874 and padded).
// The log has one line per message received: "control 01" or "apdu 00A40400...".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelo::bench {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view ascii);
Bytes hex_bytes(std::string_view hex);  // "6A 82" or "6A82"; throws on bad hex
std::string hex_of(const Bytes& bytes);  // upper case, no separators

// UTF-8 Thai and ASCII text to windows-874 bytes (throws on other characters).
Bytes windows_874(std::string_view utf8);

// The identity values written on the default card, as UTF-8. Every one is
// distinctive enough to search for in program output.
struct CardIdentity {
  std::string citizen_id = "3101234567893";
  std::string thai_title = "นาย";
  std::string thai_given = "ทดสอบพิเศษ";
  std::string thai_middle = "กลางชื่อ";
  std::string thai_family = "สกุลยาวมาก";
  std::string english_title = "Mr.";
  std::string english_given = "Tadsobpiset";
  std::string english_middle = "Klangchue";
  std::string english_family = "Sakulyaomak";
  std::string date_of_birth = "25300615";
  std::string gender = "1";
  std::string issuer = "อำเภอเมืองทดสอบ";
  std::string issue_date = "25630120";
  std::string expiry_date = "25720614";
  std::string address = "77/12#หมู่ที่ 9#ซอยทดสอบ#ตำบลตัวอย่าง#อำเภอสมมุติ#จังหวัดจำลอง";

  std::string thai_name() const;     // title#given#middle#family
  std::string english_name() const;
  // Values that must never appear in any output: each whole field and every
  // name and address part. Titles and the one-character gender are left out:
  // "1" or "Mr." occur in ordinary text.
  std::vector<std::string> secret_values() const;
};

// Everything sent in place of the default answer to one read command.
struct FieldScript {
  std::optional<Bytes> data;          // the field's bytes (default: from the identity, padded)
  std::optional<Bytes> answer;        // the whole answer to the read command (default 61 LL)
  std::optional<Bytes> get_response;  // the whole answer to its GET RESPONSE (default data + 90 00)
};

struct CardScript {
  CardIdentity identity;
  Bytes atr = {0x3B, 0x68, 0x00, 0x00, 0x00, 0x73, 0xC8, 0x40, 0x12, 0x00, 0x90, 0x00};
  bool thai_application = true;                 // false: SELECT is answered 6A 82
  Bytes select_answer = {0x61, 0x0A};
  Bytes select_get_response = {0x90, 0x00};
  std::map<std::string, FieldScript, std::less<>> fields;  // by field name, e.g. "gender"
  // After answering this many command APDUs the card closes its connection:
  // the card is pulled out.
  std::optional<std::size_t> remove_after;
  std::chrono::milliseconds delay_per_command{0};
  // Also write every event as one text line to this file (see describe()).
  std::string log_file;
  // Called with the 1-based number of each command APDU before it is answered.
  std::function<void(std::size_t)> on_command;
};

// One message the card received from vpcd.
struct CardEvent {
  enum class Kind { Control, Apdu } kind;
  Bytes bytes;  // the control byte, or the command APDU
  friend bool operator==(const CardEvent&, const CardEvent&) = default;
};

inline constexpr std::uint8_t vpcd_power_off = 0;
inline constexpr std::uint8_t vpcd_power_on = 1;
inline constexpr std::uint8_t vpcd_reset = 2;
inline constexpr std::uint8_t vpcd_get_atr = 4;

// The program's fixed commands, for comparing with the log.
Bytes thai_id_select_command();
Bytes thai_id_read_command(std::string_view field);  // throws for an unknown field
Bytes get_response_command(std::uint8_t p2, std::uint8_t le);
// The field names in read order.
const std::vector<std::string>& thai_id_field_names();

// The bytes the card stores for a field of this identity (padded to the
// field's length).
Bytes field_bytes(const CardIdentity& identity, std::string_view field);

// The answer the card gives to one command APDU; pure, for testing the card
// itself. `pending` carries the field whose GET RESPONSE is awaited.
struct CardLogic {
  explicit CardLogic(const CardScript& script) : script_(script) {}
  Bytes answer(const Bytes& command);

 private:
  const CardScript& script_;
  std::optional<std::string> pending_;  // field name, or "select"
};

class VirtualCard {
 public:
  // Connects to vpcd on 127.0.0.1:port in a thread of its own (retrying until
  // vpcd listens) and serves until removed or destroyed.
  explicit VirtualCard(std::uint16_t port, CardScript script = {});
  ~VirtualCard();  // pulls the card out
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  const CardScript& script() const noexcept { return script_; }
  const CardIdentity& identity() const noexcept { return script_.identity; }

  // Closes the connection now: vpcd reports the reader empty soon after.
  void remove();
  bool connected() const noexcept { return connected_.load(); }
  bool removed() const noexcept { return removed_.load(); }

  std::vector<CardEvent> log() const;
  std::vector<Bytes> apdus() const;  // the command APDUs only, in order
  void clear_log();
  // An optional file that also gets every event as one text line.
  void log_to_file(std::string path);

 private:
  void serve();
  void record(CardEvent event);

  std::uint16_t port_;
  CardScript script_;
  mutable std::mutex mutex_;
  std::vector<CardEvent> log_;
  std::string log_path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> removed_{false};
  std::atomic<int> socket_{-1};
  std::thread thread_;
};

// Writes the event as the text line used by the log file.
std::string describe(const CardEvent& event);

}  // namespace zelo::bench
