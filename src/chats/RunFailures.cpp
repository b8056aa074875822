#include "chats/RunFailures.hpp"

#include <vector>

#include "base/JsonLenient.hpp"
#include "base/Text.hpp"

namespace tarnwick::runFailures {

namespace {

constexpr size_t kDiagnosticCharacters = 2000;
constexpr size_t kSideRunDetail = 400;

const std::string kWriterConflict =
    "This Codex session is open in another app or terminal on your Mac. Finish any work there, then close that "
    "Codex session before retrying. You can view it in Tarnwick → Sessions without opening a second agent.";

// The text without terminal control sequences: ESC "[", parameter bytes (0x30-0x3F), intermediate
// bytes (0x20-0x2F) and one final byte (0x40-0x7E). An unfinished sequence stays.
std::string withoutControlSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1B' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
      while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
      if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::optional<std::string> ofRun(int32_t code, std::string_view diagnostic, bool beganRun) {
  if (code == 0) return std::nullopt;
  if (!beganRun && writerConflict(diagnostic)) return kWriterConflict;
  return "The agent stopped with code " + std::to_string(code) + ". " +
         (diagnostic.empty()
              ? std::string("Check its login, usage limit or permissions on your Mac before trying again.")
              : std::string(diagnostic));
}

bool writerConflict(std::string_view text) {
  std::string lower = text::lower(text);
  return lower.find("already has an active writer") != std::string::npos &&
         (lower.find("thread-store conflict") != std::string::npos || lower.find("thread/resume") != std::string::npos);
}

std::string promptDiagnostic(std::string_view output) {
  std::string cleaned = withoutControlSequences(text::sanitizeUtf8(output));
  std::vector<std::string_view> lines;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (size_t i = lines.size(); i-- > 0;) {
    auto value = json::tryParse(lines[i]);
    if (!value || !value->is_object()) continue;
    const json::Value& o = *value;
    const std::string* found = nullptr;
    if (json::textIs(o, "type", "error")) found = json::textOf(o, "message");
    if (!found && json::textIs(o, "type", "turn.failed")) {
      if (const json::Value* error = json::objectOf(o, "error")) found = json::textOf(*error, "message");
    }
    if (!found && json::isTrue(o, "is_error")) found = json::textOf(o, "result");
    if (found) return text::suffix(*found, kDiagnosticCharacters);
  }
  return text::suffix(text::trimWhitespaceAndNewlines(cleaned), kDiagnosticCharacters);
}

std::string ofSideRun(std::string_view name, std::string_view stderrStart) {
  std::string detail = text::sanitizeUtf8(stderrStart.substr(0, kSideRunDetail));
  if (detail.empty()) return std::string(name) + " stopped before answering.";
  return std::string(name) + ": " + text::trimWhitespaceAndNewlines(detail);
}

}  // namespace tarnwick::runFailures
