#pragma once
// Every status the executable ends with, in one table, so that scripts can branch on them.
#include <cstdint>

namespace tarnwick::exitStatus {

inline constexpr int success = 0;
// A failure report was written to standard error.
inline constexpr int failure = 1;
// Usage error of the team-run and task commands and the everyday dispatcher's unknown word.
inline constexpr int usage = 2;
// `ask` ended unanswered, `wait` timed out, `run` did not finish in time.
inline constexpr int unanswered = 2;
// `wait`: the agent is waiting for the developer.
inline constexpr int waitingForDeveloper = 3;
// `wait`: the agent is not running.
inline constexpr int notRunning = 4;
// `run`: the developer declined.
inline constexpr int declined = 5;
// `pty-exec` or the agent wrapper could not start its program.
inline constexpr int cannotStart = 127;

// A status reported by something else (a command's own exit code): a process can only end with 0 to
// 255, and exit() keeps the low 8 bits, so 256 would read as success. Anything out of range is 1.
constexpr int fromCode(int64_t code) { return code >= 0 && code <= 255 ? static_cast<int>(code) : failure; }

}  // namespace tarnwick::exitStatus
