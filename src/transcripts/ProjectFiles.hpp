#pragma once
// A chat's project folder as the phone's file picker lists it, and the script that opens a chat in a
// terminal window there. Nothing here keeps state; the listings block (git, a folder walk).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::projectFiles {

// The unranked list: `git -C folder ls-files -co --exclude-standard` when it exits 0 within
// `gitLimit` seconds, else walkProject. Blocking.
std::vector<std::string> projectFileList(const std::filesystem::path& folder, double gitLimit = 5);
// The folder's files without git: hidden entries and the build and dependency folders
// (node_modules, Pods, build, .build, DerivedData, Library) are skipped with what they hold, other
// folders are entered but not listed; the walk stops after `most` entries. Empty when the folder
// cannot be read. Blocking.
std::vector<std::string> walkProject(const std::filesystem::path& folder, size_t most = 20'000);
// The paths that match `query` (trimmed, any letter case), best first, at most `limit`: the file
// name equal to it, then starting with it, then holding it, then the path holding it; shorter
// paths first within each, input order among equals. An empty query keeps every path, shortest
// first.
std::vector<std::string> rankFiles(const std::vector<std::string>& paths, std::string_view query, size_t limit);
// rankFiles over projectFileList, with git's output ranked where it lies, so that only the paths
// answered are copied. Blocking.
std::vector<std::string> matchingFiles(const std::filesystem::path& folder, std::string_view query, size_t limit,
                                       double gitLimit);
// The zsh script that opens a chat: a login shell that changes to `folder` and only then runs
// `command`.
std::string openScript(std::string_view folder, std::string_view command);

}  // namespace tarnwick::projectFiles
