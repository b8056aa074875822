#pragma once
// Claude chats that run as background agents: a message to one never starts a second agent beside it.
#include <filesystem>
#include <string>

namespace tarnwick::backgroundAgents {

// Whether `claude agents --json`, run with HOME set to `home`, lists the chat as a background agent.
// False when the program is missing, fails, prints no list or runs past `limit` seconds (then it is
// terminated). Blocking: run it through offload.
bool runsInBackground(const std::string& id, const std::filesystem::path& home, double limit = 4);

}  // namespace tarnwick::backgroundAgents
