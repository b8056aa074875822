#pragma once
// `tarnwick tasks`: the per-project task list and its automatic mode, sent to the service and its
// answer printed as it comes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tasksCommand {

inline constexpr std::string_view kUsage =
    "Usage: tarnwick tasks | tasks add <folder> \"<task>\" | tasks auto <folder> on|off [agent]";

// `arguments` starts with the word "tasks"; `here` is the command's folder, against which a relative
// folder is taken. Returns the exit status; never throws.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& home, const std::string& here);

}  // namespace tarnwick::tasksCommand
