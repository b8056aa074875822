#pragma once
// The commands that keep this machine's own settings in step with the program, on the user's files
// and without the service: `dazu-razovez` (the shell shortcuts), `migrate` (everything that names the
// executable, after a move or an update) and `phone-approvals` (the phone tools pre-approved in the
// agents' settings).
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CLIArguments.hpp"

namespace tarnwick::upkeepCommands {

// `arguments` start at the command word.
int dazuRazovez(const std::vector<std::string>& arguments, const std::filesystem::path& home);
int migrate(const std::filesystem::path& home);
int phoneApprovals(const CLIArguments& arguments, const std::filesystem::path& home);

}  // namespace tarnwick::upkeepCommands
