// A chat's project folder as the phone's file picker lists it: what git tracks plus the untracked
// files it does not ignore, else a walk of the folder, ranked against what the developer typed.
#include "transcripts/ProjectFiles.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <system_error>

#include "base/Errors.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::projectFiles {

namespace {

namespace fs = std::filesystem;

constexpr const char* kGit = "/usr/bin/git";

// Folders whose contents are never the developer's own sources: build products and dependencies.
bool skippedFolder(std::string_view name) {
  return name == "node_modules" || name == "Library" || name == "DerivedData" || name == "build" || name == ".build" ||
         name == "Pods";
}

// git's list of the folder's files: its standard output when it exits 0 within `limit` seconds. The
// output is read while git runs, so a long list never fills the pipe; the child lives on a context of
// this call's own, so the calling thread is the only one it blocks.
std::optional<std::string> gitListing(const fs::path& folder, double limit) {
  // No time at all: git is not asked (a quick git could otherwise end before its limit is looked at).
  if (!(limit > 0)) return std::nullopt;
  process::Child::Spec spec;
  spec.program = kGit;
  // NUL-separated: otherwise git quotes names with non-ASCII letters or quotes in them ("\303\251.txt"),
  // and the phone would show and send back the quoted form.
  spec.args = {"-C", folder.string(), "ls-files", "-z", "-co", "--exclude-standard"};
  spec.pipe = process::Child::Pipe::output;
  asio::io_context io;
  std::shared_ptr<process::Child> child;
  try {
    child = process::Child::start(io.get_executor(), spec);
  } catch (const IntegrationError&) {
    return std::nullopt;  // no git: the walk answers
  }
  // Past the limit the child goes, and whatever it wrote does not count.
  std::optional<process::Child::Ending> ending;
  asio::co_spawn(io, child->endWithin(limit, 0), [&ending](std::exception_ptr e, process::Child::Ending done) {
    if (!e) ending = std::move(done);
  });
  io.run();
  if (!ending || !ending->inTime || ending->status != 0) return std::nullopt;
  if (!text::isValidUtf8(ending->output)) ending->output = text::sanitizeUtf8(ending->output);
  return std::move(ending->output);
}

// The NUL-separated entries of `bytes` without the empty ones, as views into it.
std::vector<std::string_view> nonEmptyEntries(std::string_view bytes) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0')) + 1);
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    std::string_view line = bytes.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

// The project's paths and the bytes they are views into: git's output, or the walk's paths.
struct ProjectList {
  std::string listed;
  std::vector<std::string> walked;
  std::vector<std::string_view> paths;
};

ProjectList listProject(const fs::path& folder, double gitLimit) {
  ProjectList out;
  if (auto listed = gitListing(folder, gitLimit)) {
    out.listed = std::move(*listed);
    out.paths = nonEmptyEntries(out.listed);
  } else {
    out.walked = walkProject(folder);
    out.paths.assign(out.walked.begin(), out.walked.end());
  }
  return out;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length in characters. Most paths are ASCII, where every byte is a character except that CR LF is
// one; the rest go through the grapheme rules.
size_t characters(std::string_view s) {
  if (!isAscii(s)) return text::graphemeCount(s);
  size_t pairs = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] == '\r' && s[i] == '\n') ++pairs;
  return s.size() - pairs;
}

// `s` in lower case, into `out` (reused from path to path, so ranking a long list allocates little).
void lowerInto(std::string_view s, std::string& out) {
  if (!isAscii(s)) {
    out = text::lower(s);
    return;
  }
  out.assign(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The ranking of rankFiles over views, so that a listing ranks git's output where it lies and copies
// only the paths it answers with.
std::vector<std::string> rankViews(const std::vector<std::string_view>& paths, std::string_view query, size_t limit) {
  std::string wanted;
  lowerInto(text::trimWhitespaceAndNewlines(query), wanted);
  // Each path's rank is worked out once, before the sort: lower-casing or counting inside the
  // comparator would repeat it some log n times per path.
  struct Ranked {
    int score = 0;
    size_t length = 0;
    size_t index = 0;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(paths.size());
  std::string path;
  for (size_t i = 0; i < paths.size(); ++i) {
    int score = 0;
    if (!wanted.empty()) {
      lowerInto(paths[i], path);
      // "dir/" names "dir", as git lists an untracked repository inside.
      const std::string_view name = fields::lastComponent(path);
      if (name == wanted)
        score = 0;
      else if (name.starts_with(wanted))
        score = 1;
      else if (name.find(wanted) != std::string_view::npos)
        score = 2;
      else if (path.find(wanted) != std::string::npos)
        score = 3;
      else
        continue;
    }
    ranked.push_back({score, characters(paths[i]), i});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score < b.score : a.length < b.length;
  });
  std::vector<std::string> out;
  const size_t n = std::min(limit, ranked.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(paths[ranked[i].index]);
  return out;
}

}  // namespace

std::vector<std::string> projectFileList(const fs::path& folder, double gitLimit) {
  ProjectList list = listProject(folder, gitLimit);
  if (list.listed.empty()) return std::move(list.walked);
  return std::vector<std::string>(list.paths.begin(), list.paths.end());
}

std::vector<std::string> walkProject(const fs::path& folder, size_t most) {
  std::vector<std::string> out;
  std::string prefix = folder.string();
  if (!prefix.ends_with('/')) prefix += '/';
  const auto options = fs::directory_options::skip_permission_denied;
  std::error_code ec;
  // Depth first, each folder's entries before the next of its siblings, as the folders list them.
  std::vector<fs::directory_iterator> open;
  open.emplace_back(folder, options, ec);
  if (ec) return out;
  size_t seen = 0;
  while (!open.empty() && seen < most) {
    fs::directory_iterator& at = open.back();
    if (at == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    fs::directory_entry entry = *at;
    at.increment(ec);
    if (ec) open.back() = fs::directory_iterator();  // the rest of an unreadable folder is passed over
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    ++seen;
    if (skippedFolder(name)) continue;
    std::error_code typeError;
    // The entry itself: a linked folder is listed, never entered.
    if (entry.symlink_status(typeError).type() == fs::file_type::directory && !typeError) {
      std::error_code openError;
      fs::directory_iterator inside(entry.path(), options, openError);
      if (!openError) open.push_back(std::move(inside));
      continue;
    }
    const std::string& path = entry.path().native();
    out.push_back(text::sanitizeUtf8(std::string_view(path).substr(prefix.size())));
  }
  return out;
}

std::vector<std::string> rankFiles(const std::vector<std::string>& paths, std::string_view query, size_t limit) {
  return rankViews(std::vector<std::string_view>(paths.begin(), paths.end()), query, limit);
}

std::vector<std::string> matchingFiles(const fs::path& folder, std::string_view query, size_t limit, double gitLimit) {
  ProjectList list = listProject(folder, gitLimit);
  return rankViews(list.paths, query, limit);
}

std::string openScript(std::string_view folder, std::string_view command) {
  std::string quoted = "'";
  for (char c : folder) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return "#!/bin/zsh -il\ncd " + quoted + " && " + std::string(command) + "\n";
}

}  // namespace tarnwick::projectFiles
