// zelo-virtual-card --port P [--script card.json] [--log card.log]
// A virtual Thai ID card for another process's pcscd; see virtual_card.hpp for
// the script format. Runs until SIGTERM/SIGINT, or until the scripted removal.
// Prints "ready" on stdout once it is connected to vpcd.
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "virtual_card.hpp"

namespace {

using zelo::bench::Bytes;
namespace json = boost::json;

// Turns plain text from a script into the bytes stored for a field. Names with a branch here go
// through field_bytes(), which pads to the length of that field and throws when the text is too
// long; "20200101" for issue_date fills its 8 bytes exactly.
Bytes field_from_text(const std::string& field, const std::string& text) {
  zelo::bench::CardIdentity identity;
  // Reuse the card's own padding rules by placing the text in that field.
  if (field == "citizen_id") identity.citizen_id = text;
  else if (field == "date_of_birth") identity.date_of_birth = text;
  else if (field == "gender") identity.gender = text;
  else if (field == "issuer") identity.issuer = text;
  else if (field == "issue_date") identity.issue_date = text;
  else if (field == "expiry_date") identity.expiry_date = text;
  else if (field == "address") identity.address = text;
  else {
    // thai_name and english_name end up here, because CardIdentity builds them from parts and has
    // no member for the whole text. Unlike field_bytes(), resize() cuts text longer than 100 bytes
    // instead of throwing.
    Bytes bytes = zelo::bench::windows_874(text);
    bytes.resize(100, 0x20);
    return bytes;
  }
  return zelo::bench::field_bytes(identity, field);
}

// A missing key, a value that is not a string, or bad hex throws; main() reports it and exits with
// 1.
Bytes hex_member(const json::object& object, std::string_view key) {
  return zelo::bench::hex_bytes(std::string(object.at(key).as_string()));
}

zelo::bench::CardScript read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const auto root = json::parse(text.str()).as_object();
  // Members that the JSON leaves out keep the CardScript defaults.
  zelo::bench::CardScript script;
  if (root.contains("atr")) script.atr = hex_member(root, "atr");
  if (root.contains("select")) script.select_answer = hex_member(root, "select");
  if (root.contains("select_get_response")) script.select_get_response = hex_member(root, "select_get_response");
  if (root.contains("thai_application")) script.thai_application = root.at("thai_application").as_bool();
  if (root.contains("remove_after")) script.remove_after = root.at("remove_after").to_number<std::size_t>();
  if (root.contains("delay_ms")) script.delay_per_command = std::chrono::milliseconds(root.at("delay_ms").to_number<int>());
  if (root.contains("fields")) {
    for (const auto& [name, value] : root.at("fields").as_object()) {
      const auto& spec = value.as_object();
      // This creates the entry even when spec is empty, which does no harm: CardLogic uses the
      // identity for whatever an entry leaves unset.
      auto& field = script.fields[std::string(name)];
      if (spec.contains("text")) field.data = field_from_text(std::string(name), std::string(spec.at("text").as_string()));
      // Read after text, so data wins when both are given. It is stored without padding or a
      // length check, which lets a script send odd sizes.
      if (spec.contains("data")) field.data = hex_member(spec, "data");
      // This replaces the reply to the read command itself. With "6A82" the exchange ends there,
      // while a two-byte reply starting with 61 still lets the data be fetched.
      if (spec.contains("answer")) field.answer = hex_member(spec, "answer");
      if (spec.contains("get_response")) field.get_response = hex_member(spec, "get_response");
    }
  }
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string script_path, log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") port = std::stoi(argv[i + 1]);
    else if (flag == "--script") script_path = argv[i + 1];
    else if (flag == "--log") log_path = argv[i + 1];
    else port = -2;
  }
  // argc includes the program name, so complete pairs make it odd: "--port 5000" gives 3. An even
  // count means a flag without its value.
  if (port <= 0 || port > 65535 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: zelo-virtual-card --port P [--script card.json] [--log card.log]\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the card thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    auto script = script_path.empty() ? zelo::bench::CardScript{} : read_script(script_path);
    script.log_file = log_path;
    zelo::bench::VirtualCard card{static_cast<std::uint16_t>(port), std::move(script)};
    // The main thread is held in sigwait, so a second thread follows the card. Both of its loops
    // also end on removed(), so a stop signal that comes before any connection cannot leave it
    // spinning.
    std::thread watcher([&] {
      while (!card.connected() && !card.removed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::cout << "ready" << std::endl;
      while (!card.removed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Every thread started here inherits the blocked mask, so the signal stays pending until
      // sigwait takes it.
      kill(getpid(), SIGTERM);  // a scripted removal ends the process too
    });
    int received = 0;
    sigwait(&stop_signals, &received);
    // Must come before join(), since the watcher runs until the card is removed. After a signal
    // from outside, the watcher still sends its own SIGTERM; that one stays blocked and the
    // process returns 0.
    card.remove();
    watcher.join();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zelo-virtual-card: %s\n", error.what());
    return 1;
  }
  return 0;
}
