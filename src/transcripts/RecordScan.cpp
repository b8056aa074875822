#include "transcripts/RecordScan.hpp"

#include <cstring>
#include <utility>

namespace tarnwick {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// From the opening quote at `i`: the index just past the closing quote, or npos. A quote preceded by
// an odd number of backslashes is escaped.
size_t skipText(std::string_view s, size_t i) {
  size_t from = i + 1;
  while (from < s.size()) {
    const void* q = std::memchr(s.data() + from, '"', s.size() - from);
    if (!q) return npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t slashes = 0;
    while (at - slashes > i + 1 && s[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    from = at + 1;
  }
  return npos;
}

// From the "{" or "[" at `i`: the index just past the bracket that closes it, or npos.
size_t skipNested(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skipText(s, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return npos;
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return npos;
}

// A number or a literal: up to the next separator.
size_t skipScalar(std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i == start ? npos : i;
}

bool hasEscape(std::string_view raw) { return raw.find('\\') != npos; }

}  // namespace

bool LineScan::typeIs(std::initializer_list<std::string_view> types) const {
  if (!type.text) return false;
  for (auto t : types)
    if (*type.text == t) return true;
  return false;
}

std::optional<std::string_view> LineScan::dateText() const {
  if (timestamp.text) return timestamp.text;
  return createdAt.text;
}

namespace {

// One object's members from the "{" at `i`: the looked-at ones go to `pick(key)` (null for others),
// and a "payload" object is scanned the same way when `payload` is given. Returns the index past the
// closing "}", or npos when the scan cannot tell.
// The looked-at keys of one object and where their members go.
struct Picks {
  std::initializer_list<std::pair<std::string_view, LineScan::Member*>> keys;
  LineScan::Member* operator()(std::string_view key) const {
    for (const auto& [name, member] : keys)
      if (key == name) return member;
    return nullptr;
  }
};

size_t scanObject(std::string_view s, size_t i, const Picks& pick, LineScan* payload) {
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  bool payloadSeen = false;
  while (true) {
    if (i >= s.size() || s[i] != '"') return npos;
    size_t end = skipText(s, i);
    if (end == npos) return npos;
    std::string_view key = s.substr(i + 1, end - i - 2);
    // An escaped key may spell any name once decoded.
    if (hasEscape(key)) return npos;
    LineScan::Member* member = pick(key);
    bool nested = payload && key == "payload";
    if (nested && std::exchange(payloadSeen, true)) return npos;
    // A repeated key: the parser keeps the last one; let it decide.
    if (member && member->present) return npos;
    i = skipSpace(s, end);
    if (i >= s.size() || s[i] != ':') return npos;
    i = skipSpace(s, i + 1);
    if (i >= s.size()) return npos;
    if (s[i] == '"') {
      end = skipText(s, i);
      if (end == npos) return npos;
      if (member) {
        member->present = true;
        member->text = s.substr(i + 1, end - i - 2);
      }
    } else if (nested && s[i] == '{') {
      if (payload->payloadType.present || payload->payloadRole.present) return npos;
      const Picks inner{{{"type", &payload->payloadType}, {"role", &payload->payloadRole}}};
      end = scanObject(s, i, inner, nullptr);
      if (end == npos) return npos;
    } else {
      end = s[i] == '{' || s[i] == '[' ? skipNested(s, i) : skipScalar(s, i);
      if (end == npos) return npos;
      if (member) member->present = true;
    }
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skipSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return i + 1;
    return npos;
  }
}

}  // namespace

LineScan scanLine(std::string_view s) {
  LineScan out;
  size_t i = skipSpace(s, 0);
  if (i == s.size() || s[i] != '{') {
    out.sure = true;
    out.notObject = true;
    return out;
  }
  const Picks pick{
      {{"type", &out.type}, {"timestamp", &out.timestamp}, {"created_at", &out.createdAt}, {"cwd", &out.cwd}}};
  size_t end = scanObject(s, i, pick, &out);
  if (end == npos || skipSpace(s, end) != s.size()) return LineScan{};
  // A looked-at text with an escape would have to be decoded (a folder is only looked at as present).
  for (const LineScan::Member* m : {&out.type, &out.timestamp, &out.createdAt, &out.payloadType, &out.payloadRole})
    if (m->text && hasEscape(*m->text)) return LineScan{};
  out.cwd.text.reset();
  out.sure = true;
  return out;
}

}  // namespace tarnwick
