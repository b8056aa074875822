#pragma once
// Which branch a folder is on, read from the repository's own files (never by running git), cheap
// enough for every entry of a list. No state; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct GitInfo {
  // The branch name, "detached " and seven characters of the commit, or nothing. Looks for ".git"
  // in the folder and at most 11 folders above it (by the path's text, so the folder need not
  // exist); a linked worktree's ".git" file leads to its own git folder. Never fails.
  static std::optional<std::string> branch(std::string_view at);
};

}  // namespace tarnwick
