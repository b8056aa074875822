#pragma once
// The commands the command line answers before it parses its arguments: the words whose own
// arguments the parser does not know (migrate, live-status, dazu-razovez, statusline claude, vesk,
// tasks, usage, hook claude ask) and those of parts not in this build (account, direct).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::earlyCommands {

// The exit status when `arguments` is one of those commands, nothing otherwise.
std::optional<int> run(const std::vector<std::string>& arguments, const std::filesystem::path& home);

}  // namespace tarnwick::earlyCommands
