#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "core/GitInfo.hpp"
#include "core/ProjectGit.hpp"

namespace tarnwick {

namespace {

// A C-quoted name starting at s[0] == '"': the name and the length it took, or nothing when it never
// closes.
std::optional<std::pair<std::string, size_t>> quotedName(std::string_view s) {
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') return std::make_pair(std::move(out), i + 1);
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    char e = s[i + 1];
    if (e >= '0' && e <= '7') {
      int value = 0;
      size_t j = i + 1;
      for (int k = 0; k < 3 && j < s.size() && s[j] >= '0' && s[j] <= '7'; ++k, ++j) value = value * 8 + (s[j] - '0');
      out += static_cast<char>(value & 0xff);
      i = j;
      continue;
    }
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        out += e;
        break;  // \" and \\ and anything else git may add
    }
    i += 2;
  }
  return std::nullopt;
}

std::vector<std::string_view> nonEmptyLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    size_t end = s.find('\n');
    std::string_view line = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Tab-separated fields, at most three, empty ones dropped.
std::vector<std::string_view> numstatFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (int splits = 0; splits < 2; ++splits) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    if (tab > 0) fields.push_back(line.substr(0, tab));
    line = line.substr(tab + 1);
  }
  if (!line.empty()) fields.push_back(line);
  return fields;
}

std::optional<int64_t> countOf(std::string_view piece) {
  if (piece.empty() || piece.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The lines of a file's text: split at line feeds, the empty piece after a final one dropped.
std::vector<std::string_view> fileLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() > 1 && text.ends_with('\n')) lines.pop_back();
  return lines;
}

// An untracked regular file's text, at most kUntrackedBytes of valid UTF-8; nothing for anything else.
// A symbolic link is never followed: its target may be a secret outside the repository.
std::optional<std::string> untrackedText(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<uintmax_t>(info.st_size) > ProjectChanges::kUntrackedBytes) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > ProjectChanges::kUntrackedBytes) return std::nullopt;
  }
  if (!text::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

// Whether `inner`, a path text under `top`, stays inside it.
bool staysInside(const std::string& top, const std::string& inner) {
  std::string standardized = files::standardize(inner);
  return standardized.size() > top.size() && standardized.starts_with(top) && standardized[top.size()] == '/';
}

// The characters of `diff` up to `limit`: exact below it, `limit + 1` for anything longer. Only a
// window of the text is segmented when that already holds more than the limit.
size_t charactersUpTo(std::string_view diff, size_t limit) {
  if (diff.size() <= limit) return text::graphemeCount(diff);
  std::string_view window = diff.substr(0, std::min(diff.size(), text::byteBound(limit) + 1));
  size_t counted = text::graphemeCount(window);
  if (counted > limit) return limit + 1;
  if (window.size() == diff.size()) return counted;
  return std::min(text::graphemeCount(diff), limit + 1);
}

}  // namespace

namespace gitText {

std::string unquote(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"') {
    auto quoted = quotedName(name);
    if (quoted && quoted->second == name.size()) return std::move(quoted->first);
  }
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

std::optional<StatusLine> statusLine(std::string_view line) {
  if (line.size() < 4) return std::nullopt;
  std::string_view code = line.substr(0, 2);
  std::string_view rest = line.substr(3);
  std::string path;
  if (rest.starts_with('"')) {
    auto quoted = quotedName(rest);
    if (quoted) {
      std::string_view after = rest.substr(quoted->second);
      path = after.starts_with(" -> ") ? unquote(after.substr(4)) : std::move(quoted->first);
    } else {
      path = unquote(rest);
    }
  } else {
    size_t arrow = rest.find(" -> ");
    path = unquote(arrow == std::string_view::npos ? rest : rest.substr(arrow + 4));
  }
  std::string status = code == "??"                               ? "new"
                       : code.find('D') != std::string_view::npos ? "deleted"
                       : code.find('R') != std::string_view::npos ? "renamed"
                       : code.find('A') != std::string_view::npos ? "added"
                                                                  : "modified";
  return StatusLine{std::move(path), std::move(status)};
}

std::string numstatPath(std::string_view piece) {
  if (piece.starts_with('"')) {
    auto quoted = quotedName(piece);
    if (quoted) {
      std::string_view after = piece.substr(quoted->second);
      return after.starts_with(" => ") ? unquote(after.substr(4)) : std::move(quoted->first);
    }
  }
  size_t arrow = piece.find(" => ");
  if (arrow == std::string_view::npos) return unquote(piece);
  size_t open = piece.rfind('{', arrow);
  size_t close = piece.find('}', arrow);
  if (open == std::string_view::npos || close == std::string_view::npos) return unquote(piece.substr(arrow + 4));
  // pre/{old => new}/post: the new path is pre + new + post, one "/" where new is empty.
  std::string pre(piece.substr(0, open));
  std::string added(piece.substr(arrow + 4, close - arrow - 4));
  std::string post(piece.substr(close + 1));
  if (added.empty() && pre.ends_with('/') && post.starts_with('/')) post.erase(0, 1);
  if (added.empty() && pre.empty() && post.starts_with('/')) post.erase(0, 1);
  return pre + added + post;
}

}  // namespace gitText

ProjectChanges ProjectGit::changes(const std::string& at) {
  auto top = git({"rev-parse", "--show-toplevel"}, at);
  if (top.status != 0) throw IntegrationError("This folder isn't a git repository.");
  // Status and numstat paths count from the top folder, not from the folder asked about.
  std::string topFolder = top.output;
  while (!topFolder.empty() && (topFolder.back() == '\n' || topFolder.back() == '\r')) topFolder.pop_back();
  topFolder = files::standardize(topFolder);

  std::map<std::string, ProjectChanges::File> byPath;
  std::vector<std::string> order;
  // Both lists are read up to the diff's byte limit; a cut list loses its last, partial line.
  auto wholeLines = [](ProjectGit::Result& result) {
    if (result.capped) result.output.erase(result.output.rfind('\n') + 1);
  };
  auto status = git({"status", "--porcelain=v1", "--untracked-files=all"}, at, ProjectChanges::kDiffBytes);
  wholeLines(status);
  for (auto line : nonEmptyLines(status.output)) {
    auto parsed = gitText::statusLine(line);
    if (!parsed) continue;
    if (!byPath.contains(parsed->path)) order.push_back(parsed->path);
    byPath[parsed->path] = ProjectChanges::File{parsed->path, parsed->status, std::nullopt, std::nullopt};
  }

  // The repository's own config must not change what is read: no external diff or textconv, paths
  // from the top, the usual a/ and b/ prefixes.
  auto numstat = git({"diff", "HEAD", "--numstat", "--no-ext-diff", "--no-textconv", "--no-relative"}, at,
                     ProjectChanges::kDiffBytes);
  wholeLines(numstat);
  for (auto line : nonEmptyLines(numstat.output)) {
    auto fields = numstatFields(line);
    if (fields.size() != 3) continue;
    std::string path = gitText::numstatPath(fields[2]);
    auto [entry, made] = byPath.try_emplace(path, ProjectChanges::File{path, "modified", std::nullopt, std::nullopt});
    if (made) order.push_back(path);
    entry->second.added = countOf(fields[0]);
    entry->second.removed = countOf(fields[1]);
  }

  ProjectChanges changes;
  changes.path = at;
  changes.truncated = status.capped || numstat.capped || order.size() > ProjectChanges::kFiles;
  if (order.size() > ProjectChanges::kFiles) order.resize(ProjectChanges::kFiles);
  // Read just past what the phone is sent, then git is stopped: a generated file of hundreds of
  // megabytes must not sit in memory whole.
  auto diff = git({"diff", "HEAD", "--no-color", "--unified=3", "--no-ext-diff", "--no-textconv", "--no-relative",
                   "--src-prefix=a/", "--dst-prefix=b/"},
                  at, ProjectChanges::kDiffBytes);
  changes.diff = std::move(diff.output);
  constexpr size_t kLimit = ProjectChanges::kDiffCharacters;
  size_t characters = charactersUpTo(changes.diff, kLimit);
  for (const auto& path : order) {
    if (characters >= kLimit) break;
    auto& entry = byPath[path];
    if (entry.status != "new") continue;
    std::string file = topFolder + "/" + path;
    if (!staysInside(topFolder, file)) continue;
    auto content = untrackedText(file);
    if (!content) continue;
    auto lines = fileLines(*content);
    entry.added = static_cast<int64_t>(lines.size());
    entry.removed = 0;
    std::string block = "diff --git a/" + path + " b/" + path + "\nnew file\n--- /dev/null\n+++ b/" + path +
                        "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
    for (auto piece : lines) {
      block += '+';
      block += piece;
      block += '\n';
    }
    characters += text::graphemeCount(block);
    changes.diff += block;
  }
  if (diff.capped || characters > kLimit) {
    std::string_view whole = changes.diff;
    std::string cut = text::prefix(whole.substr(0, std::min(whole.size(), text::byteBound(kLimit))), kLimit);
    // Characters of more than eight bytes on average: the window was too small.
    if (cut.size() < whole.size() && text::graphemeCount(cut) < kLimit) cut = text::prefix(whole, kLimit);
    changes.diff = std::move(cut);
    changes.truncated = true;
  }

  bool origin = false;
  try {
    origin = git({"remote", "get-url", "origin"}, at).status == 0;
  } catch (const IntegrationError&) {  // expected: no git to ask counts as no origin
  }
  changes.branch = GitInfo::branch(at);
  for (const auto& path : order) changes.files.push_back(std::move(byPath[path]));
  changes.canOpenPR = origin && gh().has_value();
  return changes;
}

}  // namespace tarnwick
