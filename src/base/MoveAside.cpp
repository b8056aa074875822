#include "base/MoveAside.hpp"

#include <string>

#include "base/Files.hpp"

namespace tarnwick::files {

namespace {

// "20261217T023000Z": the time in a file name, without the separators some tools dislike.
std::string asideStamp(Date d) {
  std::string out;
  for (char c : d.iso())
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, const Clock& clock,
                                               std::error_code& ec, std::string_view label) {
  const std::string base = file.filename().string() + "." + std::string(label) + "-" + asideStamp(clock.now());
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (renameNoReplace(file, aside, ec)) return aside;
    if (ec != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarnwick::files
