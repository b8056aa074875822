#pragma once
// Commands worth a button, found in the developer's project folders: package.json scripts, the Swift,
// Cargo and Go manifests, Makefile targets and the shell scripts of a `scripts` folder. Plain
// functions of the file system: nothing is cached, every call looks again, and no scan ever fails
// (what cannot be read only takes its own suggestions away). They block: the service calls them
// through offload.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFields.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

struct ActionSuggestion {
  std::string id;  // "s-" + the first 8 bytes of SHA-256(directory + "|" + command), in hex
  std::string name;
  std::string project;
  std::string directory;
  std::string command;  // one shell command line
  bool confirm = false;

  // The saved action that accepting it stores: the shell of `shell()` with "-lc" and the command.
  SavedAction action() const;

  friend bool operator==(const ActionSuggestion&, const ActionSuggestion&) = default;
  static constexpr auto jsonFields = json::fields(
      json::field("id", &ActionSuggestion::id), json::field("name", &ActionSuggestion::name),
      json::field("project", &ActionSuggestion::project), json::field("directory", &ActionSuggestion::directory),
      json::field("command", &ActionSuggestion::command), json::field("confirm", &ActionSuggestion::confirm));
};

class ActionSuggestions {
 public:
  struct Folder {
    std::string path;  // standardised, no leading "~"
    std::string name;
  };

  static constexpr size_t kMostFolders = 8;
  static constexpr size_t kMostEntries = 40;
  static constexpr size_t kMostScripts = 8;
  static constexpr size_t kPackageLimit = 999'999;   // a package.json of 1,000,000 bytes is ignored
  static constexpr size_t kMakefileLimit = 4 << 20;  // 4 MiB
  static constexpr size_t kListed = 20;              // per project, in the phone's listing
  static constexpr size_t kSearched = 50;            // per project, when one is accepted

  // Every folder's suggestions in the order of `folders` (the home folder left out, at most 8
  // folders), without those `saved` already holds, each folder's ranked and cut to `perProject`.
  static std::vector<ActionSuggestion> find(const std::vector<Folder>& folders, const std::vector<SavedAction>& saved,
                                            size_t perProject, const std::string& home);
  // The folder's own suggestions and those of its eligible subfolders, one level deep, each id once.
  static std::vector<ActionSuggestion> scan(const std::string& folder, const std::string& project);
  // One folder's suggestions in the order of the manifest rules; `part` names a subfolder.
  static std::vector<ActionSuggestion> scanFolder(const std::string& folder, const std::string& project,
                                                  const std::optional<std::string>& part);
  // 0 tests, 1 build, 2 ship, 3 dev, 4 other.
  static int rank(const ActionSuggestion& suggestion);
  // The id of a command in a folder.
  static std::string idOf(std::string_view directory, std::string_view command);
  // The shell an accepted suggestion runs under: `zsh` when it is there, else /bin/bash (zsh is no
  // part of a stock Debian).
  static std::string shell(const std::filesystem::path& zsh = "/bin/zsh");
  // «bash scripts/<name>», the path single-quoted when the name holds anything beyond
  // [A-Za-z0-9._/+-], so a cloned repository's file name never becomes shell syntax.
  static std::string scriptCommand(std::string_view fileName);
};

}  // namespace tarnwick
