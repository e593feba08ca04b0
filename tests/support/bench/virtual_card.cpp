/*
 * Plays a Thai ID card over a loopback connection to vpcd. A thread connects, reads frames that
 * start with a two-byte length, and passes card commands to CardLogic, which answers from the
 * script or from its CardIdentity. Each connection gets a new CardLogic, so a pending answer is
 * lost on reconnect, while the event log and the command count carry on. Callers on other threads
 * read the log under mutex_ and use remove() to break a blocked read.
 */
#include "virtual_card.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace zelo::bench {
namespace {

// p1 and p2 read as one number give the place of the field: thai_name at 0x0011 plus its 100 bytes
// ends at 0x0075, where english_name begins. length is both the last byte of the read command and
// the padded size of the field.
struct FieldLayout {
  std::string_view name;
  std::uint8_t p1, p2, length;
};

// The card's fixed read commands: 80 B0 P1 P2 02 00 LL.
constexpr std::array<FieldLayout, 9> field_layouts{{
    {"citizen_id", 0x00, 0x04, 13},
    {"thai_name", 0x00, 0x11, 100},
    {"english_name", 0x00, 0x75, 100},
    {"date_of_birth", 0x00, 0xD9, 8},
    {"gender", 0x00, 0xE1, 1},
    {"issuer", 0x00, 0xF6, 100},
    {"issue_date", 0x01, 0x67, 8},
    {"expiry_date", 0x01, 0x6F, 8},
    {"address", 0x15, 0x79, 100},
}};

const FieldLayout* layout_of(std::string_view field) {
  for (const auto& layout : field_layouts)
    if (layout.name == field) return &layout;
  return nullptr;
}

// All seven bytes must match, the length too. A read of 13 bytes at 00 04 finds citizen_id; the
// same read for 12 bytes finds nothing and is answered with 6D 00.
const FieldLayout* layout_of_read(const Bytes& command) {
  if (command.size() != 7 || command[0] != 0x80 || command[1] != 0xB0 || command[4] != 0x02 || command[5] != 0x00)
    return nullptr;
  for (const auto& layout : field_layouts)
    if (layout.p1 == command[2] && layout.p2 == command[3] && layout.length == command[6]) return &layout;
  return nullptr;
}

// The names must stay in step with field_layouts. A row added there without a branch here makes
// field_bytes() throw for that field.
std::string field_text(const CardIdentity& id, std::string_view field) {
  if (field == "citizen_id") return id.citizen_id;
  if (field == "thai_name") return id.thai_name();
  if (field == "english_name") return id.english_name();
  if (field == "date_of_birth") return id.date_of_birth;
  if (field == "gender") return id.gender;
  if (field == "issuer") return id.issuer;
  if (field == "issue_date") return id.issue_date;
  if (field == "expiry_date") return id.expiry_date;
  if (field == "address") return id.address;
  throw std::invalid_argument("unknown card field " + std::string(field));
}

Bytes with_status(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// The last two bytes are not compared, so the pending data is returned whole whatever length is
// asked for.
bool is_get_response(const Bytes& command) {
  return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0x00;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes bytes_of(std::string_view ascii) { return Bytes(ascii.begin(), ascii.end()); }

Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs. Separators are skipped even inside a
  // pair, so "6 1" and "61" both give one byte.
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    const int d = hex_digit(c);
    if (d < 0) throw std::invalid_argument("not hex: " + std::string(hex));
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + std::string(hex));
  return out;
}

std::string hex_of(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

Bytes windows_874(std::string_view utf8) {
  Bytes out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Thai characters take three bytes in UTF-8, with a lead byte of the form Ex. The size test
    // rejects a sequence cut off at the end of the text.
    if ((lead & 0xF0) != 0xE0 || i + 2 >= utf8.size())
      throw std::invalid_argument("only ASCII and Thai text can be stored on the card");
    const unsigned cp = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
    // The Thai block maps onto A1..FB in windows-874, offset for offset.
    if (cp < 0x0E01 || cp > 0x0E5B || (cp > 0x0E3A && cp < 0x0E3F))
      throw std::invalid_argument("character has no windows-874 byte");
    // For example E0 B8 81 decodes to U+0E01 and becomes A1; U+0E3F becomes DF.
    out.push_back(static_cast<std::uint8_t>(cp - 0x0E00 + 0xA0));
    i += 3;
  }
  return out;
}

// Separators stay when a part is empty, so without a middle name two '#' stand side by side and
// the family name keeps its fourth place.
std::string CardIdentity::thai_name() const {
  return thai_title + "#" + thai_given + "#" + thai_middle + "#" + thai_family;
}

std::string CardIdentity::english_name() const {
  return english_title + "#" + english_given + "#" + english_middle + "#" + english_family;
}

std::vector<std::string> CardIdentity::secret_values() const {
  std::vector<std::string> values{citizen_id, thai_given, thai_family, english_given, english_family,
                                  date_of_birth, issuer, issue_date, expiry_date, address};
  // Empty middle names are left out because a search for an empty string succeeds in any output,
  // which would make reveals_no_identity() fail every time.
  for (const auto* middle : {&thai_middle, &english_middle})
    if (!middle->empty()) values.push_back(*middle);
  std::string_view rest = address;
  while (!rest.empty()) {
    const auto cut = rest.find('#');
    const auto part = rest.substr(0, cut);
    // Very short parts would turn up in unrelated output by chance. "12#Soi 5##Road" adds "Soi 5"
    // and "Road". The size is in UTF-8 bytes, so a single Thai character counts as 3 and is kept.
    if (part.size() >= 3) values.emplace_back(part);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return values;
}

// The byte 08 is the length of the application identifier that fills the rest of the command.
Bytes thai_id_select_command() { return hex_bytes("00A4040008A000000054480001"); }

Bytes thai_id_read_command(std::string_view field) {
  const auto* layout = layout_of(field);
  if (!layout) throw std::invalid_argument("unknown card field " + std::string(field));
  return {0x80, 0xB0, layout->p1, layout->p2, 0x02, 0x00, layout->length};
}

Bytes get_response_command(std::uint8_t p2, std::uint8_t le) { return {0x00, 0xC0, 0x00, p2, le}; }

const std::vector<std::string>& thai_id_field_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& layout : field_layouts) out.emplace_back(layout.name);
    return out;
  }();
  return names;
}

Bytes field_bytes(const CardIdentity& identity, std::string_view field) {
  const auto* layout = layout_of(field);
  if (!layout) throw std::invalid_argument("unknown card field " + std::string(field));
  Bytes bytes = windows_874(field_text(identity, field));
  // Checked after conversion, because a Thai character is three bytes in UTF-8 but one on the
  // card: 100 of them still fit a 100-byte field.
  if (bytes.size() > layout->length) throw std::invalid_argument(std::string(field) + " does not fit the card");
  bytes.resize(layout->length, 0x20);  // cards pad text fields with spaces
  return bytes;
}

// Data is fetched in two steps. The read 80 B0 00 04 02 00 0D is answered with 61 0D, and the
// following 00 C0 00 00 0D returns the 13 bytes and 90 00. pending_ names what is waiting between
// the two.
Bytes CardLogic::answer(const Bytes& command) {
  // Cleared on every command, so the data can be fetched once and only by the very next command. A
  // repeated GET RESPONSE gets 69 85.
  const auto pending = std::exchange(pending_, std::nullopt);
  if (command == thai_id_select_command()) {
    if (!script_.thai_application) return {0x6A, 0x82};
    if (script_.select_answer.size() == 2 && script_.select_answer[0] == 0x61) pending_ = "select";
    return script_.select_answer;
  }
  if (is_get_response(command)) {
    if (!pending) return {0x69, 0x85};  // conditions of use not satisfied
    if (*pending == "select") return script_.select_get_response;
    const auto it = script_.fields.find(*pending);
    // A scripted get_response is sent as it stands and must carry its own status bytes. Scripted
    // data, or else the identity's field, gets 90 00 appended below.
    if (it != script_.fields.end() && it->second.get_response) return *it->second.get_response;
    Bytes data = it != script_.fields.end() && it->second.data ? *it->second.data
                                                               : field_bytes(script_.identity, *pending);
    return with_status(std::move(data), 0x90, 0x00);
  }
  if (const auto* layout = layout_of_read(command)) {
    const auto it = script_.fields.find(layout->name);
    Bytes reply = it != script_.fields.end() && it->second.answer ? *it->second.answer
                                                                  : Bytes{0x61, layout->length};
    // A scripted reply of the form 61 xx also arms the second step; an error status such as 6A 82
    // does not.
    if (reply.size() == 2 && reply[0] == 0x61) pending_ = std::string(layout->name);
    return reply;
  }
  // An unknown class byte gives 6E 00. Known classes with an unknown instruction, and commands
  // shorter than two bytes, fall through to 6D 00.
  if (command.size() >= 2 && command[0] != 0x00 && command[0] != 0x80) return {0x6E, 0x00};
  return {0x6D, 0x00};  // nothing else is implemented: no writes, no photo
}

namespace {

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  // TCP may deliver a frame in pieces, so this reads until size bytes are there. Quick ACK mode is
  // not permanent on Linux, hence the option is set again before each recv(). A size of zero
  // succeeds without reading.
  while (size > 0) {
    // Without quick ACKs every exchange waits for the delayed-ACK timer.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_frame(int fd, const Bytes& payload) {
  // The length goes first, high byte first: 100 data bytes and two status bytes give 00 66. Two
  // bytes limit a payload to 65535.
  Bytes frame{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; a SIGPIPE would by default end
    // the whole process.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

VirtualCard::VirtualCard(std::uint16_t port, CardScript script)
    : port_(port), script_(std::move(script)), log_path_(script_.log_file) {
  // The constructor returns without waiting for a connection, so callers that need one must poll
  // connected().
  thread_ = std::thread([this] { serve(); });
}

VirtualCard::~VirtualCard() {
  // Shuts the socket down, which wakes a thread blocked in recv(); otherwise join() could wait
  // without end.
  remove();
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void VirtualCard::remove() {
  // The flag is set before socket_ is read, while serve() stores socket_ before it tests the flag.
  // So one of the two sees the other and shuts the socket down. Only serve() closes the
  // descriptor.
  removed_ = true;
  const int fd = socket_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void VirtualCard::serve() {
  std::size_t commands = 0;
  while (!stop_ && !removed_) {
    const int fd = connect_to(port_);
    if (fd < 0) {
      // A failed connect is retried, so the card may be created before pcscd listens and finds its
      // way back after a restart.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socket_ = fd;
    if (removed_) ::shutdown(fd, SHUT_RDWR);  // removed while connecting
    connected_ = true;
    CardLogic logic{script_};
    for (;;) {
      std::array<std::uint8_t, 2> header{};
      if (!read_exact(fd, header.data(), header.size())) break;
      Bytes payload(static_cast<std::size_t>(header[0] << 8 | header[1]));
      if (!read_exact(fd, payload.data(), payload.size())) break;
      // One-byte frames are control codes, not commands. Only the ATR request is answered; the
      // others are just recorded.
      if (payload.size() == 1) {
        record({CardEvent::Kind::Control, payload});
        if (payload[0] == vpcd_get_atr && !send_frame(fd, script_.atr)) break;
        continue;
      }
      // Recorded before the answer is sent, so a client that has its reply can already find the
      // command in the log.
      record({CardEvent::Kind::Apdu, payload});
      ++commands;
      // Runs on the card thread before the reply goes out, with a count that starts at 1, so a
      // slow callback delays the answer.
      if (script_.on_command) script_.on_command(commands);
      if (script_.delay_per_command.count() > 0) std::this_thread::sleep_for(script_.delay_per_command);
      if (!send_frame(fd, logic.answer(payload))) break;
      // Tested after the reply, so the last command is still answered: with 3, the card goes away
      // after the third reply. The count spans reconnects.
      if (script_.remove_after && commands >= *script_.remove_after) {
        removed_ = true;
        break;
      }
    }
    // Reset before close(), so a later remove() does not shut down a descriptor number that has
    // been reused.
    socket_ = -1;
    connected_ = false;
    ::close(fd);
  }
}

void VirtualCard::record(CardEvent event) {
  std::lock_guard lock(mutex_);
  // The file is opened and closed for each event, so each line is on disk at once for other
  // processes to read. This must precede the move of event below.
  if (!log_path_.empty()) std::ofstream(log_path_, std::ios::app) << describe(event) << '\n';
  log_.push_back(std::move(event));
}

std::vector<CardEvent> VirtualCard::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Bytes> VirtualCard::apdus() const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const auto& event : log_)
    if (event.kind == CardEvent::Kind::Apdu) out.push_back(event.bytes);
  return out;
}

// Empties only the log in memory; lines already written to the file stay.
void VirtualCard::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Applies from the next event on, and an empty path turns file logging off.
void VirtualCard::log_to_file(std::string path) {
  std::lock_guard lock(mutex_);
  log_path_ = std::move(path);
}

// A read of citizen_id is written as "apdu 80B0000402000D".
std::string describe(const CardEvent& event) {
  return (event.kind == CardEvent::Kind::Control ? "control " : "apdu ") + hex_of(event.bytes);
}

}  // namespace zelo::bench
