#pragma once
// The failure text a run leaves for the chat's feed, from how it ended and what it printed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::runFailures {

// A headless Claude Code or Codex run's (none for code 0). `beganRun`: the agent began its turn, so
// a Codex writer conflict is no longer the reason.
std::optional<std::string> ofRun(int32_t code, std::string_view diagnostic, bool beganRun);
// The agent's own error in a run's output bytes, else the output's end.
std::string promptDiagnostic(std::string_view output);
// Whether a Codex error says another program holds the thread.
bool writerConflict(std::string_view text);
// An Antigravity or Cursor run's, named `name` ("Antigravity", "Cursor"), from the start of its
// standard error (at most 400 bytes, invalid UTF-8 replaced).
std::string ofSideRun(std::string_view name, std::string_view stderrStart);

}  // namespace tarnwick::runFailures
