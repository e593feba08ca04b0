/*
 * Finds copies of given byte strings in another process's memory through /proc. The process's map
 * listing gives the address ranges, and each readable range of acceptable size is read piece by
 * piece through one descriptor and searched for the needles. A hit carries the needle's label, the
 * region and the address, which are then turned into text for a test's message. Listing and
 * reading are separate steps, so the caller must stop the process if the result is to show a
 * single moment.
 */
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

// The range is half open: end is the first address past the mapping, so end - begin is its size.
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
    // The name is the rest of the line, not one more word, because a path may contain spaces. An
    // anonymous mapping has none and leaves it empty.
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

// Read in pieces that overlap by a needle's length less one, so that a value
// across a piece boundary is still found.
constexpr std::size_t piece_size = 1 << 20;
// Sanitizer shadow reservations span terabytes of untouched zero pages; our
// own data never lives in one mapping that large.
constexpr std::uintptr_t largest_mapping = std::uintptr_t{1} << 32;

// Calls visit with the bytes, the address of the first one, and how many were carried over from
// the piece before. A short read moves on only by what was read.
template <class Visit>
void read_mapping(int mem, const Mapping& mapping, std::size_t overlap, Visit visit) {
  std::string piece;
  for (std::uintptr_t at = mapping.begin; at < mapping.end;) {
    const std::size_t want = std::min<std::uintptr_t>(piece_size, mapping.end - at);
    const std::size_t kept = piece.size();
    piece.resize(kept + want);
    const ssize_t n = ::pread(mem, piece.data() + kept, want, static_cast<off_t>(at));
    if (n <= 0) return;  // the kernel refuses the rest (a guard page)
    piece.resize(kept + static_cast<std::size_t>(n));
    visit(piece, at - kept, kept);
    at += static_cast<std::size_t>(n);
    // With a longest needle of 10 bytes, 9 are kept. A shorter needle can lie wholly inside them,
    // which is why visit is told their number.
    piece.erase(0, piece.size() > overlap ? piece.size() - overlap : 0);
  }
}

}  // namespace

std::vector<MemoryHit> find_in_process_memory(pid_t pid, const std::vector<Needle>& needles) {
  std::vector<MemoryHit> hits;
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // Reported as a hit, so that a test expecting no hits fails when nothing could be searched.
  if (mem < 0) return {{"(memory unreadable)", "/proc/" + std::to_string(pid) + "/mem", 0}};
  std::size_t overlap = 0;
  for (const auto& needle : needles) overlap = std::max(overlap, needle.bytes.size());
  for (const auto& mapping : readable_mappings(pid)) {
    if (mapping.end - mapping.begin > largest_mapping) continue;
    read_mapping(mem, mapping, overlap > 0 ? overlap - 1 : 0, [&](const std::string& bytes, std::uintptr_t base,
                                                                                std::size_t seen) {
      for (const auto& needle : needles) {
        // An empty string would match at each position.
        if (needle.bytes.empty()) continue;
        // A copy that lies wholly in the carried-over bytes was counted before.
        for (auto at = bytes.find(needle.bytes); at != std::string::npos; at = bytes.find(needle.bytes, at + 1))
          if (at + needle.bytes.size() > seen) hits.push_back({needle.label, mapping.name, base + at});
      }
    });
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
