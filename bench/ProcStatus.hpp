#pragma once
// One figure of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
#include <fstream>
#include <string>

namespace tarnwick::bench {

inline long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

}  // namespace tarnwick::bench
