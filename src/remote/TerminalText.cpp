// The text of a terminal: output as plain text, and the prompt it ends with.
#include <array>

#include "base/Text.hpp"
#include "remote/Terminals.hpp"

namespace tarnwick::remote {

namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Where the escape sequence starting at `at` (an ESC) ends, or `at` when none starts there. The same
// matches as the pattern
//   \x1B(\[[0-?]*[ -/]*[@-~]|\][^\x07\x1B]*(\x07|\x1B\\)|[@-Z\\-_])
// tried at each ESC: a control sequence, an operating-system command ended by BEL or ESC "\", or a
// two-character escape (which also takes an ESC "]" whose command never ends).
size_t escapeEnd(std::string_view s, size_t at) {
  const size_t n = s.size();
  if (at + 1 >= n) return at;
  const auto c = static_cast<unsigned char>(s[at + 1]);
  if (c == '[') {
    size_t j = at + 2;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x30, 0x3f)) ++j;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2f)) ++j;
    if (j < n && in(static_cast<unsigned char>(s[j]), 0x40, 0x7e)) return j + 1;
    return at;
  }
  if (c == ']') {
    size_t j = at + 2;
    while (j < n && s[j] != '\x07' && s[j] != '\x1b') ++j;
    if (j < n && s[j] == '\x07') return j + 1;
    if (j + 1 < n && s[j] == '\x1b' && s[j + 1] == '\\') return j + 2;
    return at + 2;
  }
  if (in(c, 0x40, 0x5a) || in(c, 0x5c, 0x5f)) return at + 2;
  return at;
}

constexpr std::array<std::string_view, 7> kSecretWords{"password", "passphrase", "passcode", "verification code",
                                                       "one-time", "otp",        "pin:"};
constexpr std::array<std::string_view, 8> kQuestionWords{"(yes/no", "[y/n]",     "(y/n)",    "[yes/no]",
                                                         "[y/n/",   "continue?", "proceed?", "are you sure"};

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Terminals::plain(std::string_view text) {
  // 1. The escape sequences go.
  std::string bare;
  bare.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t next = text[i] == '\x1b' ? escapeEnd(text, i) : i;
    if (next != i) {
      i = next;
      continue;
    }
    size_t run = text.find('\x1b', i + 1);
    if (run == std::string_view::npos) run = text.size();
    bare.append(text.substr(i, run - i));
    i = run;
  }
  // 2.-5. CR LF is a line feed; each line keeps what follows its last carriage return.
  std::string out;
  out.reserve(bare.size());
  std::string_view rest(bare);
  for (;;) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t cr = line.rfind('\r');
    if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
    out.append(line);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    rest.remove_prefix(lf + 1);
  }
  return out;
}

std::optional<Terminals::Prompt> Terminals::waitingPrompt(std::string_view text) {
  std::string reduced = plain(text);
  std::string_view last(reduced);
  if (size_t lf = last.rfind('\n'); lf != std::string_view::npos) last.remove_prefix(lf + 1);
  last = trimSpacesAndTabs(last);
  if (last.empty() || text::graphemeCount(last) > kLongestPrompt) return std::nullopt;
  const std::string lower = text::lower(last);
  auto has = [&lower](const auto& words) {
    for (std::string_view w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  const bool secret = has(kSecretWords);
  const bool question = has(kQuestionWords);
  const bool ends = last.back() == ':' || last.back() == '?';
  if (question || (secret && ends)) return Prompt{std::string(last), secret};
  return std::nullopt;
}

}  // namespace tarnwick::remote
