#pragma once
// Text fixtures as lines: split at line feeds, a final line feed ending the last line.
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test {

inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace tarnwick::test
