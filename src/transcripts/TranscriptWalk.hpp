#pragma once
// The walk of the agents' transcript folders that the chat list and the stop watcher share: Claude
// Code's logs directly inside a project folder, Codex's rollout logs and Antigravity's transcripts,
// regular files only, links never followed.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "core/Models.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

// Each transcript under `home` changed less than `within` seconds before `now`, in walk order (the
// roots of Claude, Codex and Antigravity in that order), with the attributes its enumeration
// fetched. Blocking; never throws.
// A transcript root the walk enters: the agent, the root folder under the home folder and which paths
// in it are transcripts.
struct TranscriptRoot {
  Agent agent = Agent::claude;
  std::filesystem::path path;
  bool (*isTranscript)(std::string_view path) = nullptr;
};
// The roots under `home`, in walk order, that hold transcripts now: links inside a root are never
// followed, so a root whose own resolved path is not where the resolved home folder says it should be
// (a linked ".claude") is left out. Blocking; never throws.
std::vector<TranscriptRoot> transcriptRoots(const std::filesystem::path& home);

void walkTranscripts(
    const std::filesystem::path& home, double within, Date now,
    const std::function<void(Agent, const std::filesystem::path&, const platform::FileAttributes&)>& visit);

}  // namespace tarnwick
