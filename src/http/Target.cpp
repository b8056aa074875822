#include "http/Target.hpp"

#include "base/Text.hpp"

namespace tarnwick {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Every character is either allowed by `extra`, a pchar, or a complete percent escape.
template <class Extra>
bool conforms(std::string_view s, Extra extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(c) && c != ':' && c != '@' && !extra(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  if (!text::isValidUtf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<TargetComponents> parseTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string_view path = target;
  std::optional<std::string_view> query;
  if (size_t mark = target.find('?'); mark != std::string_view::npos) {
    path = target.substr(0, mark);
    query = target.substr(mark + 1);
  }
  if (path.starts_with("//")) {
    size_t end = path.find('/', 2);
    std::string_view authority = path.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (!conforms(authority, [](char c) { return c == '[' || c == ']'; })) return std::nullopt;
    path = end == std::string_view::npos ? std::string_view() : path.substr(end);
  }
  if (!conforms(path, [](char c) { return c == '/'; })) return std::nullopt;
  if (query && !conforms(*query, [](char c) { return c == '/' || c == '?'; })) return std::nullopt;

  TargetComponents out;
  auto decodedPath = percentDecode(path);
  if (!decodedPath) return std::nullopt;
  out.path = std::move(*decodedPath);
  if (query && !query->empty()) {
    size_t start = 0;
    while (true) {
      size_t amp = query->find('&', start);
      std::string_view piece =
          query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      TargetComponents::QueryItem item;
      size_t eq = piece.find('=');
      auto name = percentDecode(piece.substr(0, eq));
      if (!name) return std::nullopt;
      item.name = std::move(*name);
      if (eq != std::string_view::npos) {
        auto value = percentDecode(piece.substr(eq + 1));
        if (!value) return std::nullopt;
        item.value = std::move(*value);
      }
      out.queryItems.push_back(std::move(item));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return out;
}

}  // namespace tarnwick

namespace tarnwick {

std::string encodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarnwick
