#pragma once
// An exclusive flock held for a scope: writers of one list wait for each other, so no writer's list
// silently replaces another's.
#include <filesystem>
#include <optional>

#include "base/UniqueFd.hpp"

namespace tarnwick::files {

class ExclusiveLock {
 public:
  // Locks `path`, created 0600 when missing and never through a link (a link planted as the lock file
  // must not make us create or lock another file).
  static ExclusiveLock onFile(const std::filesystem::path& path);
  // Locks the folder itself, so nothing is left behind in it.
  static ExclusiveLock onFolder(const std::filesystem::path& folder);
  // As onFile, for writers that carry on (or give up quietly) when the lock cannot be had.
  static std::optional<ExclusiveLock> tryOnFile(const std::filesystem::path& path) noexcept;

 private:
  ExclusiveLock(UniqueFd fd, const std::filesystem::path& path);
  UniqueFd fd_;
};

}  // namespace tarnwick::files
