#pragma once
// What is not yet committed in a project, as the phone shows it: the changed files with their line
// counts and one unified diff, cut to a size a phone can take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick {

struct ProjectChanges {
  struct File {
    std::string path;    // as git lists it, relative to the repository's top folder
    std::string status;  // "new" (untracked), "added", "deleted", "renamed" or "modified"
    std::optional<int64_t> added;
    std::optional<int64_t> removed;
    static constexpr auto jsonFields =
        json::fields(json::field("path", &File::path), json::field("status", &File::status),
                     json::field("added", &File::added), json::field("removed", &File::removed));
    bool operator==(const File&) const = default;
  };

  // The diff sent is at most this many characters; git's own diff output is read up to kDiffBytes.
  static constexpr size_t kDiffCharacters = 200000;
  static constexpr size_t kDiffBytes = 16 * 1024 * 1024;
  // At most this many files are listed (an un-ignored dependency folder has hundreds of thousands).
  static constexpr size_t kFiles = 5000;
  // Untracked files above this size get no block of their own.
  static constexpr uintmax_t kUntrackedBytes = 99999;

  std::string path;  // the folder as asked for, not the repository's top folder
  std::optional<std::string> branch;
  std::vector<File> files;
  std::string diff;
  bool truncated = false;
  bool canOpenPR = false;
  static constexpr auto jsonFields = json::fields(
      json::field("path", &ProjectChanges::path), json::field("branch", &ProjectChanges::branch),
      json::field("files", &ProjectChanges::files), json::field("diff", &ProjectChanges::diff),
      json::field("truncated", &ProjectChanges::truncated), json::field("canOpenPR", &ProjectChanges::canOpenPR));
};

namespace gitText {

// A path as git writes it: a C-quoted name ("caf\303\251.txt", with \t, \n, \" and \\) is unquoted,
// any other is taken as it is.
std::string unquote(std::string_view name);
// The path one line of `git status --porcelain=v1` names (the new one of a rename) and its status word;
// nothing for a line too short to hold one.
struct StatusLine {
  std::string path;
  std::string status;
};
std::optional<StatusLine> statusLine(std::string_view line);
// The path of a numstat line's third piece: "old => new" gives new, "pre/{old => new}/post" gives
// pre + new + post, a quoted path is unquoted.
std::string numstatPath(std::string_view piece);

}  // namespace gitText

}  // namespace tarnwick
