// Searches the memory of a (stopped) child process for byte strings, as root
// reads it through /proc/PID/maps and /proc/PID/mem.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelo::faults {

struct MemoryHit {
  std::string needle_label;  // which value, never the value itself
  std::string region;        // the mapping's path or [heap], [stack], [anon]
  std::uintptr_t address = 0;
};

struct Needle {
  std::string label;
  std::string bytes;
};

// Every occurrence of every needle in the readable mappings of `pid`.
// Mappings that cannot be read (guard pages, [vvar]) are skipped.
std::vector<MemoryHit> find_in_process_memory(pid_t pid, const std::vector<Needle>& needles);

// "label in region at 0x...", one per line, for failure messages.
std::string describe(const std::vector<MemoryHit>& hits);

}  // namespace zelo::faults
