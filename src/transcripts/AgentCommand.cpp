#include "transcripts/AgentCommand.hpp"

#include "base/Text.hpp"

namespace tarnwick {

namespace {

bool isParameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool isIntermediate(char c) { return c >= ' ' && c <= '/'; }
bool isFinal(char c) { return c >= '@' && c <= '~'; }

// The end of the control sequence that starts at `at` (an ESC), or `at` when none does. The three
// byte classes do not overlap, so taking each run whole is the only way to match.
size_t sequenceEnd(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i >= s.size() || s[i] != '[') return at;
  ++i;
  while (i < s.size() && isParameter(s[i])) ++i;
  while (i < s.size() && isIntermediate(s[i])) ++i;
  if (i >= s.size() || !isFinal(s[i])) return at;
  return i + 1;
}

}  // namespace

std::string AgentCommand::plain(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  size_t from = 0;
  for (size_t esc = text.find('\x1B'); esc != std::string_view::npos; esc = text.find('\x1B', esc + 1)) {
    size_t end = sequenceEnd(text, esc);
    if (end == esc) continue;
    kept.append(text.substr(from, esc - from));
    from = end;
    esc = end - 1;
  }
  kept.append(text.substr(from));
  return text::trimWhitespaceAndNewlines(kept);
}

}  // namespace tarnwick
