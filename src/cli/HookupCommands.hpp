#pragma once
// The agent hookup commands, which need no configuration: `agents`, `connect` and `disconnect`.
#include <filesystem>

#include "cli/CLIArguments.hpp"

namespace tarnwick::hookupCommands {

int agents(const CLIArguments& arguments, const std::filesystem::path& home);
int connect(const CLIArguments& arguments, const std::filesystem::path& home);

}  // namespace tarnwick::hookupCommands
