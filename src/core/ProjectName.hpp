#pragma once
// The project name shown for a working folder, seeing through the worktree folders that agents
// and teams create inside a repository.
#include <string>
#include <string_view>

namespace tarnwick {

struct ProjectName {
  // The folder's own name, or the repository's name when the folder is a git worktree checkout in
  // "<repo>/.worktrees/", "<repo>/.claude/worktrees/" or "<repo>/.codex/worktrees/".
  static std::string of(std::string_view path);
};

}  // namespace tarnwick
