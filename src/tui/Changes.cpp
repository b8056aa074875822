// The project's uncommitted changes: git as the client runs it, a diff read into coloured lines, a
// file's change or new content, and the "/diff" viewer.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include "base/Errors.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "core/ProjectChanges.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace veskText {

std::vector<std::pair<std::string, DiffKind>> classifyDiff(std::string_view diff) {
  std::vector<std::pair<std::string, DiffKind>> out;
  if (diff.empty()) return out;
  // The header lines are read as such only before a file's first hunk: inside a hunk a removed
  // "-- note" line is "--- note" and an added "++ x" is "+++ x", and both are changes.
  bool header = true;
  std::string removedPath;
  size_t start = 0;
  for (size_t pieces = 0; pieces < kMostDiffLines; ++pieces) {
    const size_t end = diff.find('\n', start);
    const std::string_view piece =
        diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.starts_with("diff --git")) {
      out.emplace_back("", DiffKind::blank);
      header = true;
      removedPath.clear();
    } else if (header && piece.starts_with("--- ")) {
      std::string_view named = piece.substr(4);
      if (named.ends_with('\t')) named.remove_suffix(1);
      const std::string path = gitText::unquote(named);
      removedPath = path.starts_with("a/") ? path.substr(2) : std::string();
    } else if (header && (piece.starts_with("index ") || piece.starts_with("new file mode") ||
                          piece.starts_with("deleted file mode"))) {
    } else if (header && piece.starts_with("+++ ")) {
      std::string_view named = piece.substr(4);
      // git ends a name that holds a space with a tab.
      if (named.ends_with('\t')) named.remove_suffix(1);
      if (named == "/dev/null")
        out.emplace_back("▸ " + (removedPath.empty() ? std::string() : removedPath + " ") + "(deleted)",
                         DiffKind::file);
      else if (named.starts_with("\"")) {
        std::string path = gitText::unquote(named);
        out.emplace_back("▸ " + (path.starts_with("b/") ? path.substr(2) : path), DiffKind::file);
      } else {
        out.emplace_back("▸ " + std::string(named.substr(std::min<size_t>(2, named.size()))), DiffKind::file);
      }
    } else if (piece.starts_with("@@")) {
      out.emplace_back(std::string(piece), DiffKind::hunk);
      header = false;
    } else if (piece.starts_with("+")) {
      out.emplace_back(std::string(piece), DiffKind::added);
    } else if (piece.starts_with("-")) {
      out.emplace_back(std::string(piece), DiffKind::removed);
    } else {
      out.emplace_back(std::string(piece), DiffKind::context);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace veskText

RGB diffColour(veskText::DiffKind kind) {
  using veskText::DiffKind;
  switch (kind) {
    case DiffKind::file:
      return colour::bright;
    case DiffKind::hunk:
      return RGB{122, 156, 216};
    case DiffKind::added:
      return colour::lime;
    case DiffKind::removed:
      return colour::red;
    case DiffKind::blank:
    case DiffKind::context:
      break;
  }
  return colour::secondary;
}

namespace {

using ViewerLines = std::vector<std::pair<std::string, RGB>>;

constexpr const char* kNoChange = "No change to show.";

// A diff against the last commit as the headings are read: whatever the developer's settings say of
// external diff programs and path prefixes.
std::vector<std::string> diffArguments(std::vector<std::string> paths) {
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/", "HEAD"};
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// A new file's text: only a regular file (a FIFO or a device is never opened), opened without
// waiting, its first kMostNewFileBytes; none when it is no UTF-8 text (a NUL byte says binary).
std::optional<std::string> newFileText(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content(App::kMostNewFileBytes, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const bool cut = got == content.size();
  content.resize(got);
  if (content.find('\0') != std::string::npos) return std::nullopt;
  // A character the cut went through is dropped, not taken for a fault of the file.
  for (int drop = 0; cut && drop < 3 && !content.empty() && !text::isValidUtf8(content); ++drop) content.pop_back();
  if (!text::isValidUtf8(content)) return std::nullopt;
  return content;
}

}  // namespace

std::vector<std::string> App::splitNames(std::string_view listed, size_t most) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= listed.size() && names.size() < most) {
    size_t end = listed.find('\0', start);
    if (end == std::string_view::npos) end = listed.size();
    // A name longer than any path can be is no file's (a listing cut by the byte limit).
    if (end > start && end - start <= PATH_MAX) names.emplace_back(listed.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::optional<std::string> App::git(const std::vector<std::string>& arguments, const std::string& folder,
                                    GitCap cap) const {
  // An empty or relative folder would name wherever the client was started.
  if (!folder.starts_with("/")) return std::nullopt;
  std::vector<std::string> args = {"-C", folder, "-c", "core.quotePath=false"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options o;
  // Our reading must not take the index lock from the agent's own git, and a file name that comes
  // from a step is a name, never a pathspec with magic.
  auto environment = process::currentEnvironment();
  for (const char* name : {"GIT_OPTIONAL_LOCKS", "GIT_LITERAL_PATHSPECS"}) environment.erase(name);
  environment.emplace("GIT_OPTIONAL_LOCKS", "0");
  environment.emplace("GIT_LITERAL_PATHSPECS", "1");
  o.environment = std::move(environment);
  o.input = std::string();  // never the terminal
  o.outputOnly = true;
  o.timeout = gitLimit;
  o.outputLimit = kMostGitBytes;
  o.lineLimit = cap.lines;
  o.lineEnd = cap.lineEnd;
  process::Result r;
  try {
    r = process::run(gitProgram, args, o);
  } catch (const IntegrationError&) {
    return std::nullopt;
  }
  if (r.timedOut || (!r.capped && r.status != 0)) return std::nullopt;
  return text::sanitizeUtf8(r.output);
}

std::vector<std::pair<std::string, RGB>> App::diffLines(std::string_view diff,
                                                        const std::optional<std::string>& untracked) {
  ViewerLines lines;
  if (!diff.empty() || !untracked) {
    for (auto& [line, kind] : veskText::classifyDiff(diff)) lines.emplace_back(veskText::clean(line), diffColour(kind));
    return lines;
  }
  auto content = newFileText(*untracked);
  if (!content) return {{kNoChange, colour::secondary}};
  lines.emplace_back("New file", colour::bright);
  size_t start = 0;
  for (size_t n = 0; n < kMostNewFileLines; ++n) {
    const size_t end = content->find('\n', start);
    lines.emplace_back("+ " + veskText::clean(std::string_view(*content).substr(start, end - start)), colour::lime);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::pair<std::string, RGB>> App::fileChange(const std::string& file) const {
  const std::string folder = std::filesystem::path(file).parent_path().string();
  const std::string diff = git(diffArguments({"--", file}), folder, {veskText::kMostDiffLines}).value_or(std::string());
  if (!diff.empty()) return diffLines(diff, std::nullopt);
  // Shown as new only when git does not track it: a tracked file's empty diff is no change.
  if (git({"ls-files", "--error-unmatch", "--", file}, folder)) return {{kNoChange, colour::secondary}};
  return diffLines("", file);
}

std::string App::chatFolder(const Chat& chat) const {
  const std::string& p = chat.path;
  if (p == "~") return home.string();
  if (p.starts_with("~/")) return (home / p.substr(2)).string();
  return p;
}

unsigned long long App::showViewer(std::string title, const std::vector<std::pair<std::string, RGB>>& lines) {
  auto wrapped = veskText::wrapLines(lines, std::max(width - 8, 20));
  unsigned long long generation;
  {
    std::lock_guard g(state->lock);
    state->viewer = ViewerText{std::move(title), std::move(wrapped)};
    generation = ++state->viewerGeneration;
  }
  viewerScroll = 0;
  overlay = Overlay::viewer;
  return generation;
}

void App::openDiff() {
  auto chat = currentChat();
  if (!chat) {
    toast("Open a chat first.");
    return;
  }
  const std::string folder = chatFolder(*chat);
  // The new files are listed meanwhile: the screen waits for the longer of the two runs only.
  auto listing = std::async(std::launch::async, [this, folder] {
    return git({"ls-files", "--others", "--exclude-standard", "-z"}, folder, {kMostNewFiles, '\0'});
  });
  auto diff = git(diffArguments({}), folder, {veskText::kMostDiffLines});
  auto listed = listing.get();
  if (!diff) {
    toast("This folder isn't a git project.");
    return;
  }
  ViewerLines lines = diffLines(*diff, std::nullopt);
  diff.reset();
  const auto added = splitNames(listed.value_or(std::string()), kMostNewFiles);
  if (!added.empty()) {
    lines.emplace_back("", colour::secondary);
    lines.emplace_back("New files", colour::bright);
    for (const auto& path : added) lines.emplace_back("+ " + veskText::clean(path), colour::lime);
  }
  if (lines.empty()) lines.emplace_back("Nothing changed since the last commit.", colour::secondary);
  showViewer("Changes · " + chat->project, lines);
}

}  // namespace tarnwick::tui
