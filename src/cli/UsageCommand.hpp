#pragma once
// `tarnwick usage`: the agents' usage meters as the service reads them, printed as it answers.
#include <filesystem>

namespace tarnwick::usageCommand {

inline constexpr const char* kNotRunning = "Tarnwick isn't running. Open the Tarnwick app first.";

// Loads the configuration, asks GET /v1/usage and prints the answer; the exit status.
int run(const std::filesystem::path& home);

}  // namespace tarnwick::usageCommand
