#pragma once
// The terminal client's entry: `tarnwick tui [agent] [task…]`, or a bare `tarnwick` in a terminal.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::tui {

inline constexpr const char* kNotSetUp = "Tarnwick isn't set up on this Mac. Open the Tarnwick app first.";

// The agent a first word picks, exactly as written; any other first word starts the task.
struct StartArguments {
  std::string agent = "claude";
  std::optional<std::string> task;
};
StartArguments startArguments(std::vector<std::string> args);

// Loads the configuration (kNotSetUp and status 1 when it cannot), then runs the client on the
// process's terminal until it ends. Returns the exit status.
int run(const std::filesystem::path& home, const std::vector<std::string>& args);

}  // namespace tarnwick::tui
