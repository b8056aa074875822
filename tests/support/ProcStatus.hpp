#pragma once
// What /proc tells of a running process: one figure of its status ("VmRSS" and "VmHWM" in KiB,
// "Threads" as a count; none when the process or the line is gone), and its open descriptors.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// The state letter of a process ('Z' for a zombie waiting for its reaper); none once it has gone.
inline std::optional<char> procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// Whether the process still runs: it has neither gone nor ended as a zombie.
inline bool stillRuns(pid_t pid) {
  auto state = procState(pid);
  return state && *state != 'Z' && *state != 'X';
}

// The processes of process group `group` that still run.
inline std::vector<pid_t> runningInGroup(pid_t group) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long parent = 0, itsGroup = 0;
    if (!(fields >> state >> parent >> itsGroup)) continue;
    if (itsGroup == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace tarnwick::test
