#pragma once
// Small checks the setup code shares.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::setupChecks {

// A regular file this user may run.
inline bool executableFile(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

// A DNS name without its leading and trailing dots (Tailscale's names end in one).
inline std::string withoutOuterDots(std::string_view name) {
  const size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const size_t last = name.find_last_not_of('.');
  return std::string(name.substr(first, last - first + 1));
}

}  // namespace tarnwick::setupChecks
