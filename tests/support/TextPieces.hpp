#pragma once
// Texts built and taken apart by the tests: a piece repeated, the pieces counted.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::test {

inline std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// How often `piece` occurs in `s`, occurrences not overlapping.
inline size_t count(std::string_view s, std::string_view piece) {
  size_t n = 0;
  for (size_t at = s.find(piece); at != std::string_view::npos; at = s.find(piece, at + piece.size())) ++n;
  return n;
}

}  // namespace tarnwick::test
