#pragma once
// What /proc tells of a running process: one figure of its status ("VmRSS" and "VmHWM" in KiB,
// "Threads" as a count; none when the process or the line is gone), and its open descriptors.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarnwick::test {

// Under AddressSanitizer freed memory waits in its quarantine and every block carries shadow and
// guards, so memory figures say nothing about the program's own use there: checks of them hold only
// in the ordinary builds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

inline std::optional<long> procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    try {
      return std::stol(line.substr(field.size() + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// How many descriptors the process holds open (each connection is one).
inline size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace tarnwick::test
