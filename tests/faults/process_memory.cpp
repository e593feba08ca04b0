#include "process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace zelo::faults {

namespace {

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string name;
};

std::vector<Mapping> readable_mappings(pid_t pid) {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, name;
    fields >> range >> permissions >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (permissions.empty() || permissions[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    const auto dash = range.find('-');
    Mapping mapping;
    mapping.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mapping.name = name.empty() ? "[anon]" : name;
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

// The mapping's bytes; shorter (or empty) where the kernel refuses a page.
std::string read_mapping(int mem, const Mapping& mapping) {
  std::string bytes(mapping.end - mapping.begin, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(mem, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(mapping.begin + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::vector<MemoryHit> find_in_process_memory(pid_t pid, const std::vector<Needle>& needles) {
  std::vector<MemoryHit> hits;
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {{"(memory unreadable)", "/proc/" + std::to_string(pid) + "/mem", 0}};
  for (const auto& mapping : readable_mappings(pid)) {
    const std::string bytes = read_mapping(mem, mapping);
    for (const auto& needle : needles) {
      if (needle.bytes.empty()) continue;
      for (auto at = bytes.find(needle.bytes); at != std::string::npos; at = bytes.find(needle.bytes, at + 1))
        hits.push_back({needle.label, mapping.name, mapping.begin + at});
    }
  }
  ::close(mem);
  return hits;
}

std::string describe(const std::vector<MemoryHit>& hits) {
  std::string text;
  for (const auto& hit : hits) {
    char address[32];
    std::snprintf(address, sizeof address, "%#zx", static_cast<std::size_t>(hit.address));
    text.append(hit.needle_label).append(" in ").append(hit.region).append(" at ").append(address).append("\n");
  }
  return text;
}

}  // namespace zelo::faults
