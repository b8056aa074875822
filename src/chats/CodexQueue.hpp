#pragma once
// The Codex app's queue: a message for a thread the app holds, handed to it instead of a second run.
#include <filesystem>
#include <string>

namespace tarnwick::codexQueue {

// Hands the message to the Codex app's queue for the thread; false on any problem. Blocking (up to
// `limit` seconds): the output reader calls it on the blocking pool.
bool add(const std::filesystem::path& home, const std::string& id, const std::string& message, const std::string& cwd,
         double limit = 20);

}  // namespace tarnwick::codexQueue
