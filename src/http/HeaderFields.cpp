#include "http/HeaderFields.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/Text.hpp"

namespace tarnwick::headerFields {

namespace {

bool isTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '|':
    case '~':
    case '`':
      return true;
    default:
      return false;
  }
}

// Blanks are the tab and the Unicode space separators (the space among them).
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// s is valid UTF-8 here (the whole header block was checked).
std::string_view trimBlanks(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, length, c);
    if (!isBlank(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(p, start, previous, c);
    if (!isBlank(c)) break;
    end = previous;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

std::optional<std::map<std::string, std::string>> read(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = text::asciiLower(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!isTokenByte(static_cast<unsigned char>(c))) return std::nullopt;
    if (fields.contains(name)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      if ((b <= 0x1F && b != 0x09) || b == 0x7F) return std::nullopt;
    }
    fields.emplace(std::move(name), std::string(trimBlanks(value)));
  }
  return fields;
}

std::optional<size_t> contentLength(std::string_view value, size_t max) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return static_cast<size_t>(n);
}

}  // namespace tarnwick::headerFields
