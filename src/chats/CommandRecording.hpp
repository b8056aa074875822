#pragma once
// The shell command a recorded tool call ran, and the quoted values code text gives a field. Agents
// record a command as a "command" or "cmd" text, as a list of words, or, for a script tool, as the
// quoted value of a field in the script. Nothing here keeps state or throws.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.hpp"

namespace tarnwick {

struct CommandRecording {
  // The command text of one tool call, or nothing. "exec" scripts give the "cmd" values of their
  // code joined with a blank line; the shell tools give "command", else "cmd", else the "command"
  // word list joined with spaces (words holding white space single-quoted); other tools nothing.
  static std::optional<std::string> command(std::string_view tool, const json::Value& input);

  // The string literals that stand as the value of `field` in code or JSON-like text, in order: the
  // field name after a word boundary or between two quotes (each " or '), optional white space, a
  // colon, optional white space, then a literal. A scan, not a regex: scripts can be megabytes.
  static std::vector<std::string> literals(std::string_view field, std::string_view in);

  // The quoted literal (", ' or `) that opens at `at`, decoded, and the offset just past its closing
  // quote; nothing when no well-formed literal starts there.
  static std::optional<std::pair<std::string, size_t>> quoted(std::string_view text, size_t at);
};

}  // namespace tarnwick
