#pragma once
// The walk of the agents' transcript folders that the chat list and the stop watcher share: Claude
// Code's logs directly inside a project folder, Codex's rollout logs and Antigravity's transcripts,
// regular files only, links never followed.
#include <filesystem>
#include <functional>

#include "base/Date.hpp"
#include "core/Models.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

// Each transcript under `home` changed less than `within` seconds before `now`, in walk order (the
// roots of Claude, Codex and Antigravity in that order), with the attributes its enumeration
// fetched. Blocking; never throws.
void walkTranscripts(
    const std::filesystem::path& home, double within, Date now,
    const std::function<void(Agent, const std::filesystem::path&, const platform::FileAttributes&)>& visit);

}  // namespace tarnwick
