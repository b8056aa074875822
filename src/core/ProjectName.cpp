#include "core/ProjectName.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/Files.hpp"

namespace tarnwick {

std::string ProjectName::of(std::string_view path) {
  if (path.empty()) return {};
  std::string standard = files::standardize(path);

  std::vector<std::string> components;
  size_t start = 0;
  if (!standard.empty() && standard[0] == '/') {
    components.push_back("/");
    start = 1;
  }
  while (start < standard.size()) {
    size_t end = standard.find('/', start);
    if (end == std::string::npos) end = standard.size();
    components.push_back(standard.substr(start, end - start));
    start = end + 1;
  }
  if (components.empty()) return {};
  const std::string& last = components.back();
  size_t n = components.size();
  if (n < 4) return last;

  const std::string& holder = components[n - 2];
  std::string candidate;
  if (holder == ".worktrees") {
    candidate = components[n - 3];
  } else if (holder == "worktrees" && (components[n - 3] == ".claude" || components[n - 3] == ".codex")) {
    candidate = components[n - 4];
  } else {
    return last;
  }
  // A repository at the root would name the project "/"; the folder's own name says more.
  if (candidate == "/") return last;

  // A worktree checkout has a ".git" file; a ".git" folder is a repository of its own.
  struct stat info {};
  std::string git = (standard == "/" ? std::string() : standard) + "/.git";
  if (::lstat(git.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return candidate;
  return last;
}

}  // namespace tarnwick
