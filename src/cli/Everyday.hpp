#pragma once
// The everyday commands a developer types at the Mac (glance, sessions, requests, presence, …): the
// set of their words and the dispatcher that runs one and turns every failure into one message and
// status 1. Only a Problem shows its own text; every other failure reads as "not running".
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::everyday {

// A failure whose message the developer sees word for word.
struct Problem : std::runtime_error {
  explicit Problem(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr std::string_view kNotRunning =
    "Tarnwick isn't running on this Mac. Open the Tarnwick app, then try again.";

// "tui", "glance", "start", "answer", "stop", "stats", "sessions", "session", "requests", "respond",
// "presence"; exact match.
bool isCommand(std::string_view word);

// Runs the everyday command in `args` (the arguments after the program name, possibly none) and
// returns the exit status. Never throws.
int run(const std::vector<std::string>& args, const std::filesystem::path& home);

}  // namespace tarnwick::everyday
