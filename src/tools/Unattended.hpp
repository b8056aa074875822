#pragma once
// The extra command-line arguments of an agent chat that runs with nobody watching it: the task
// list's chats and the team runs' members.
#include <optional>
#include <string>
#include <vector>

#include "core/Models.hpp"

namespace tarnwick::vesk {

// For Codex: the agent tool server's tools pre-approved (only when Codex's config.toml, in $CODEX_HOME
// or else ~/.codex, registers the server "tarnwick"), and, when `folder` is a linked git worktree,
// its repository's common git folder made writable in the sandbox (so the agent can commit). For every
// other agent nothing. Runs git in the folder (at most 60 seconds): blocking, so call it through
// offload inside the service. Never fails; a git that fails only leaves out the second override.
std::vector<std::string> unattended(Agent agent, const std::optional<std::string>& folder);

// The override that approves the tools of the server registered as "tarnwick".
inline constexpr const char* kApproveTools = "mcp_servers.tarnwick.default_tools_approval_mode=\"approve\"";

}  // namespace tarnwick::vesk
