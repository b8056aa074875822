#include "transcripts/RecordFields.hpp"

#include "base/Text.hpp"
#include "http/Target.hpp"

namespace tarnwick::fields {

std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string shortCommand(std::string_view s) {
  std::string_view line = s;
  for (size_t start = 0; start <= s.size();) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) {
      line = s.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  std::string shown = text::prefix(line, 70);
  if (shown.size() < line.size()) shown += "\u2026";
  return shown;
}

std::optional<std::string> fileURLPath(std::string_view address) {
  if (!address.starts_with("file://")) return std::nullopt;
  std::string_view rest = address.substr(5);  // "//authority/path?query#fragment"
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // A fragment is not part of the path, but it must still be made of URL characters.
    if (!parseTarget("/?" + std::string(rest.substr(hash + 1)))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  auto parts = parseTarget(rest);
  if (!parts) return std::nullopt;
  std::string path = std::move(parts->path);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

namespace {

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

size_t nameRun(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && isNameByte(s[end])) ++end;
  return end - at;
}

std::optional<std::string_view> ownToolName(std::string_view code) {
  for (size_t at = code.find("mcp__"); at != std::string_view::npos; at = code.find("mcp__", at + 1)) {
    std::string_view rest = code.substr(at + 5);
    for (std::string_view server : {"mirrow__", "tarnwick__"}) {
      if (!rest.starts_with(server)) continue;
      size_t run = nameRun(code, at + 5 + server.size());
      if (run > 0) return code.substr(at, 5 + server.size() + run);
    }
  }
  return std::nullopt;
}

namespace {

bool isLineTerminator(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

// The title without a final "\s\(\d{1,3}\)" (the " (2)" a copied chat's title gets), which may stand
// before one final line terminator, as the pattern's "$" allows.
std::string withoutCopyNumber(std::string_view title) {
  size_t end = title.size();
  if (end > 0) {
    size_t at = end;
    char32_t c = text::previousCodePoint(title, at);
    if (c == U'\n' && at > 0 && title[at - 1] == '\r') --at;
    if (isLineTerminator(c)) end = at;
  }
  std::string_view body = title.substr(0, end);
  size_t at = body.size();
  if (at == 0 || body[at - 1] != ')') return std::string(title);
  --at;
  int digits = 0;
  while (at > 0) {
    size_t before = at;
    char32_t c = text::previousCodePoint(body, before);
    if (!text::isDecimalDigit(c)) break;
    at = before;
    ++digits;
  }
  if (digits < 1 || digits > 3 || at == 0 || body[at - 1] != '(') return std::string(title);
  --at;
  if (at == 0) return std::string(title);
  size_t space = at;
  if (!text::isRegexSpace(text::previousCodePoint(body, space))) return std::string(title);
  std::string out(title.substr(0, space));
  out += title.substr(end);
  return out;
}

}  // namespace tarnwick::fields
