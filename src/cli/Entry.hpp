#pragma once
// The executable's front door: the fixed order of tests on the first argument that decides what the
// process becomes (pty-exec, the live-terminal wrapper, the everyday commands, the commands handled
// before parsing, a hook call, a parsed command), and what every mode shares.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::entry {

// Runs the process for argv and returns its exit status (unless a mode replaced or ended it).
int main(int argc, char** argv);

// rows x columns from a MIRROW_PTY_SIZE value: parts split at every "x" (empty parts dropped), each
// a 16-bit decimal (unparsable parts dropped); exactly two numbers, both above 0, or nothing.
std::optional<std::pair<unsigned short, unsigned short>> ptySize(std::string_view value);

// HOME when it is an absolute path, otherwise the account's home directory.
std::filesystem::path homeFolder();

// Agent names the shell shortcuts route through this executable.
bool isAgentShortcut(std::string_view word);

// Seconds after the process started at which a hook call ends it with status 0, whatever it waits
// for. Its own work on this machine (up to and including the event log's entry) is finished first,
// for at most kHookOverrun seconds more.
inline constexpr double kHookDeadline = 2.5;
inline constexpr double kHookOverrun = 2.5;

}  // namespace tarnwick::entry
