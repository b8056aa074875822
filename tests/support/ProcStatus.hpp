#pragma once
// One figure of a running process from /proc/<pid>/status: "VmRSS" and "VmHWM" in KiB, "Threads" as a
// count. None when the process or the line is gone.
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace tarnwick::test {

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

}  // namespace tarnwick::test
