#include "transcripts/CommandRecording.hpp"

#include <unicode/uchar.h>

#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick {

namespace {

using fields::textOf;

// Exactly `digits` ASCII hexadecimal digits at `at`.
std::optional<char32_t> hexAt(std::string_view s, size_t at, size_t digits) {
  if (at > s.size() || s.size() - at < digits) return std::nullopt;
  char32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    char c = s[at + k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The regex engine's word boundary: combining marks and format characters are looked through, on
// both sides, as if they were not there.
bool lookedThrough(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || u_charType(cp) == U_FORMAT_CHAR;
}

bool wordBoundaryAt(std::string_view s, size_t at) {
  bool here = false;
  if (at < s.size()) {
    size_t i = at;
    char32_t c = text::nextCodePoint(s, i);
    if (lookedThrough(c)) return false;
    here = text::isRegexWord(c);
  }
  bool before = false;
  for (size_t i = at; i > 0;) {
    char32_t c = text::previousCodePoint(s, i);
    if (!lookedThrough(c)) {
      before = text::isRegexWord(c);
      break;
    }
  }
  return here != before;
}

// Optional white space, a colon, optional white space from `at`: the offset after them.
std::optional<size_t> colonAfter(std::string_view s, size_t at) {
  auto skipSpace = [s](size_t i) {
    while (i < s.size()) {
      size_t next = i;
      if (!text::isRegexSpace(text::nextCodePoint(s, next))) break;
      i = next;
    }
    return i;
  };
  size_t i = skipSpace(at);
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  return skipSpace(i + 1);
}

bool isFieldQuote(char c) { return c == '"' || c == '\''; }

// The field pattern tried at one start: the bare name after a word boundary first, then the name
// between two quotes. The end of the match, or nothing.
std::optional<size_t> fieldAt(std::string_view field, std::string_view in, size_t at) {
  if (in.substr(at).starts_with(field) && wordBoundaryAt(in, at))
    if (auto end = colonAfter(in, at + field.size())) return end;
  if (at < in.size() && isFieldQuote(in[at]) && in.substr(at + 1).starts_with(field)) {
    size_t close = at + 1 + field.size();
    if (close < in.size() && isFieldQuote(in[close]))
      if (auto end = colonAfter(in, close + 1)) return end;
  }
  return std::nullopt;
}

bool hasWhiteSpace(std::string_view word) {
  for (size_t i = 0; i < word.size();)
    if (u_isUWhiteSpace(static_cast<UChar32>(text::nextCodePoint(word, i)))) return true;
  return false;
}

}  // namespace

std::optional<std::string> CommandRecording::command(std::string_view tool, const json::Value& input) {
  if (tool == "exec") {
    const std::string* code = textOf(input, "patch");
    auto values = literals("cmd", code ? std::string_view(*code) : std::string_view());
    if (values.empty()) return std::nullopt;
    std::string out = std::move(values[0]);
    for (size_t k = 1; k < values.size(); ++k) out.append("\n\n").append(values[k]);
    return out;
  }
  if (tool != "Bash" && tool != "shell" && tool != "exec_command" && tool != "local_shell") return std::nullopt;
  if (const std::string* c = textOf(input, "command")) return *c;
  if (const std::string* c = textOf(input, "cmd")) return *c;
  auto it = input.is_object() ? input.find("command") : input.end();
  if (it == input.end() || !it->is_array()) return std::nullopt;
  for (const auto& word : *it)
    if (!word.is_string()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& element : *it) {
    const auto& word = element.get_ref<const std::string&>();
    if (!first) out += ' ';
    first = false;
    if (!hasWhiteSpace(word)) {
      out += word;
      continue;
    }
    out += '\'';
    for (char c : word) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

std::vector<std::string> CommandRecording::literals(std::string_view field, std::string_view in) {
  std::vector<std::string> out;
  // A match starts at an occurrence of the name (bare form) or just before one (quoted form), so
  // only those starts are tried, in order; `tried` is the first start not tried yet.
  size_t tried = 0;
  size_t from = 0;
  while (from <= in.size()) {
    size_t found = in.find(field, from);
    if (found == std::string_view::npos) break;
    std::optional<size_t> end;
    for (size_t at = found == 0 ? 0 : found - 1; at <= found && !end; ++at) {
      if (at < tried) continue;
      tried = at + 1;
      end = fieldAt(field, in, at);
    }
    if (!end) {
      from = found + 1;
      continue;
    }
    if (auto literal = quoted(in, *end)) out.push_back(std::move(literal->first));
    // The search goes on after the match, before the literal.
    tried = *end;
    from = *end;
  }
  return out;
}

std::vector<std::string> CommandRecording::digitValues(std::string_view field, std::string_view in) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  size_t from = 0;
  for (size_t found; (found = in.find(field, from)) != std::string_view::npos;) {
    from = found + 1;
    if (!wordBoundaryAt(in, found)) continue;
    auto value = colonAfter(in, found + field.size());
    if (!value) continue;
    size_t end = *value;
    while (end < in.size()) {
      size_t next = end;
      if (!text::isDecimalDigit(text::nextCodePoint(in, next))) break;
      end = next;
    }
    if (end == *value) continue;
    out.emplace_back(in.substr(*value, end - *value));
    // Matches do not overlap: the search goes on after this one.
    from = end;
  }
  return out;
}

std::optional<std::pair<std::string, size_t>> CommandRecording::quoted(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  const char quote = text[at];
  if (quote != '"' && quote != '\'' && quote != '`') return std::nullopt;
  const char stops[] = {quote, '\\'};
  std::string out;
  size_t i = at + 1;
  for (;;) {
    size_t stop = text.find_first_of(std::string_view(stops, 2), i);
    if (stop == std::string_view::npos) return std::nullopt;
    out.append(text.substr(i, stop - i));
    if (text[stop] == quote) return std::pair{std::move(out), stop + 1};
    if (stop + 1 >= text.size()) return std::nullopt;
    const char escaped = text[stop + 1];
    i = stop + 2;
    switch (escaped) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case '\n':
        break;
      case 'u':
      case 'x': {
        auto value = hexAt(text, i, escaped == 'u' ? 4 : 2);
        if (!value) return std::nullopt;
        i += escaped == 'u' ? 4 : 2;
        if (isHighSurrogate(*value)) {
          // Only a low surrogate escape right after completes it; otherwise it is dropped and what
          // follows is read on its own.
          if (text.substr(i, 2) == "\\u")
            if (auto low = hexAt(text, i + 2, 4); low && isLowSurrogate(*low)) {
              text::appendCodePoint(out, 0x10000 + ((*value - 0xD800) << 10) + (*low - 0xDC00));
              i += 6;
            }
        } else if (!isLowSurrogate(*value) && *value <= 0x10FFFF) {
          text::appendCodePoint(out, *value);
        }
        break;
      }
      default: {
        // Any other character stands for itself, the whole of it.
        size_t next = stop + 1;
        text::nextCodePoint(text, next);
        out.append(text.substr(stop + 1, next - stop - 1));
        i = next;
      }
    }
  }
}

}  // namespace tarnwick
