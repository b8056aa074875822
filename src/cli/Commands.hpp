#pragma once
// Runs one parsed command (everything but `help`) and returns the exit status: the commands that
// need no configuration first, then the configuration is loaded, a ServiceClient built on it, and
// the command talks to the service. Every failure ends in the common report (status 1).
#include <filesystem>

#include "cli/CLIArguments.hpp"

namespace tarnwick::commands {

int run(const CLIArguments& arguments, const std::filesystem::path& home);

}  // namespace tarnwick::commands
