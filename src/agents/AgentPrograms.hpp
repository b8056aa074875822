#pragma once
// Where the agents' programs are found: a fixed list of folders, never the search path, so a service
// started by the init system finds the same programs as the developer's shell.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::agentPrograms {

// The program `name` in ~/.npm-global/bin, ~/.local/bin, ~/.claude/local, /opt/homebrew/bin,
// /usr/local/bin or /usr/bin (the first executable file); nothing for a name with a "/".
std::optional<std::filesystem::path> locate(std::string_view name, const std::filesystem::path& home);

}  // namespace tarnwick::agentPrograms
