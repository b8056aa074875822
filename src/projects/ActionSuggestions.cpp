#include "projects/ActionSuggestions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "base/Crypto.hpp"
#include "base/FdIo.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

namespace suggestionScan {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kScripts{{
    {"test", "Run tests"},
    {"build", "Build"},
    {"lint", "Lint"},
    {"typecheck", "Type check"},
    {"dev", "Start dev server"},
    {"start", "Start"},
    {"preview", "Preview"},
    {"deploy", "Deploy"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRunners{{
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "yarn"},
    {"bun.lockb", "bun run"},
    {"bun.lock", "bun run"},
}};

struct Manifest {
  std::string_view file;
  std::string_view test;
  std::string_view build;
};
constexpr std::array<Manifest, 3> kManifests{{
    {"Package.swift", "swift test", "swift build"},
    {"Cargo.toml", "cargo test", "cargo build"},
    {"go.mod", "go test ./...", "go build ./..."},
}};

constexpr std::array<std::string_view, 6> kMakeTargets{"test", "build", "lint", "deploy", "release", "run"};
constexpr std::array<std::string_view, 7> kConfirmWords{"deploy", "publish", "release", "ship",
                                                        "push",   "upload",  "prod"};
constexpr std::array<std::string_view, 6> kNeverEntered{"node_modules", "build", "dist",
                                                        "DerivedData",  "Pods",  "vendor"};
constexpr std::array<std::string_view, 4> kSubfolderManifests{"Package.swift", "package.json", "Cargo.toml", "go.mod"};

template <size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <size_t N>
bool holdsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The whole of a regular file of at most `limit` bytes, opened without blocking: a FIFO or a device
// planted under a manifest's name is skipped unread.
std::optional<std::string> readRegular(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(info.st_size) > limit) return std::nullopt;
  std::string bytes;
  // A file that grows while it is read is held to the same limit.
  if (!fdio::readAll(fd.get(), bytes, limit + 1) || bytes.size() > limit) return std::nullopt;
  return bytes;
}

// The names in a folder, hidden ones included; nothing when it cannot be listed.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

bool plainScriptCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == '+' || c == '-';
}

class Collector {
 public:
  Collector(const std::string& folder, const std::string& project, const std::optional<std::string>& part)
      : folder_(folder), project_(project), part_(part) {}

  void add(std::string_view rule, std::string command) {
    ActionSuggestion s;
    s.name = std::string(rule);
    if (part_) s.name += " (" + *part_ + ")";
    std::string words = text::lower(std::string(rule) + " " + command);
    s.confirm = holdsAny(words, kConfirmWords);
    s.id = ActionSuggestions::idOf(folder_, command);
    s.project = project_;
    s.directory = folder_;
    s.command = std::move(command);
    found_.push_back(std::move(s));
  }

  std::vector<ActionSuggestion> take() { return std::move(found_); }

 private:
  const std::string& folder_;
  const std::string& project_;
  const std::optional<std::string>& part_;
  std::vector<ActionSuggestion> found_;
};

void packageScripts(const fs::path& folder, Collector& out) {
  auto bytes = readRegular(folder / "package.json", ActionSuggestions::kPackageLimit);
  if (!bytes) return;
  auto parsed = json::tryParse(*bytes);
  if (!parsed || !parsed->is_object()) return;
  auto scripts = parsed->find("scripts");
  if (scripts == parsed->end() || !scripts->is_object()) return;
  std::string_view runner = "npm run";
  for (const auto& [lock, name] : kRunners) {
    if (!present(folder / lock)) continue;
    runner = name;
    break;
  }
  for (const auto& [key, name] : kScripts)
    if (scripts->contains(key)) out.add(name, std::string(runner) + " " + std::string(key));
}

void fixedManifests(const fs::path& folder, Collector& out) {
  for (const auto& manifest : kManifests) {
    if (!present(folder / manifest.file)) continue;
    out.add("Run tests", std::string(manifest.test));
    out.add("Build", std::string(manifest.build));
  }
}

void makeTargets(const fs::path& folder, Collector& out) {
  auto bytes = readRegular(folder / "Makefile", ActionSuggestions::kMakefileLimit);
  if (!bytes || !text::isValidUtf8(*bytes)) return;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    // A CR-LF line end is one line end: the CR goes with the LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '\t' || line.front() == '.') continue;
    size_t colon = line.find(':');
    if (colon == line.npos) continue;
    std::string target = text::trimSpaces(line.substr(0, colon));
    if (among(kMakeTargets, target)) out.add("make " + target, "make " + target);
  }
}

void shellScripts(const fs::path& folder, Collector& out) {
  const fs::path scripts = folder / "scripts";
  std::vector<std::string> names;
  for (auto& name : namesIn(scripts)) {
    if (!name.ends_with(".sh")) continue;
    // Only regular files: a FIFO or a device is nothing to run.
    struct stat info {};
    if (::stat((scripts / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > ActionSuggestions::kMostScripts) names.resize(ActionSuggestions::kMostScripts);
  for (const auto& name : names) {
    std::string_view stem(name.data(), name.size() - 3);
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= stem.size(); ++i) {
      if (i < stem.size() && stem[i] != '-' && stem[i] != '_') continue;
      if (i > start) words.emplace_back(stem.substr(start, i - start));
      start = i + 1;
    }
    if (words.empty()) continue;
    std::string label = text::capitalizedWords(words[0]);
    for (size_t i = 1; i < words.size(); ++i) label += " " + words[i];
    out.add(label, ActionSuggestions::scriptCommand(name));
  }
}

bool worthScanning(const fs::path& folder) {
  return std::any_of(kSubfolderManifests.begin(), kSubfolderManifests.end(),
                     [&](std::string_view file) { return present(folder / file); });
}

}  // namespace suggestionScan

}  // namespace

SavedAction ActionSuggestion::action() const {
  SavedAction saved;
  saved.id = id;
  saved.name = name;
  saved.project = project;
  saved.directory = directory;
  saved.executable = ActionSuggestions::shell();
  saved.arguments = {"-lc", command};
  if (confirm) saved.confirm = true;
  return saved;
}

std::string ActionSuggestions::idOf(std::string_view directory, std::string_view command) {
  std::string text(directory);
  text += '|';
  text += command;
  return "s-" + crypto::hex(crypto::sha256(text).substr(0, 8));
}

std::string ActionSuggestions::shell(const fs::path& zsh) {
  if (::access(zsh.c_str(), X_OK) == 0) return zsh.string();
  return "/bin/bash";
}

std::string ActionSuggestions::scriptCommand(std::string_view fileName) {
  std::string path = "scripts/" + std::string(fileName);
  if (std::all_of(path.begin(), path.end(), suggestionScan::plainScriptCharacter)) return "bash " + path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "bash " + quoted + "'";
}

std::vector<ActionSuggestion> ActionSuggestions::scanFolder(const std::string& folder, const std::string& project,
                                                            const std::optional<std::string>& part) {
  suggestionScan::Collector out(folder, project, part);
  const fs::path path(folder);
  suggestionScan::packageScripts(path, out);
  suggestionScan::fixedManifests(path, out);
  suggestionScan::makeTargets(path, out);
  suggestionScan::shellScripts(path, out);
  return out.take();
}

std::vector<ActionSuggestion> ActionSuggestions::scan(const std::string& folder, const std::string& project) {
  std::vector<ActionSuggestion> all = scanFolder(folder, project, std::nullopt);
  std::vector<std::string> names;
  for (auto& name : suggestionScan::namesIn(folder))
    if (!name.starts_with('.')) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  if (names.size() > kMostEntries) names.resize(kMostEntries);
  for (const auto& name : names) {
    const fs::path sub = fs::path(folder) / name;
    struct stat info {};
    // The entry itself: a link to a folder is not followed.
    if (::lstat(sub.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (suggestionScan::among(suggestionScan::kNeverEntered, name) || !suggestionScan::worthScanning(sub)) continue;
    auto found = scanFolder(sub.string(), project, name);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::set<std::string> seen;
  std::vector<ActionSuggestion> once;
  for (auto& s : all)
    if (seen.insert(s.id).second) once.push_back(std::move(s));
  return once;
}

int ActionSuggestions::rank(const ActionSuggestion& s) {
  const std::string_view command = s.command;
  if (command.ends_with(" test") || command.find(" test ") != command.npos ||
      (command.ends_with("./...") && command.find("test") != command.npos))
    return 0;
  const std::string words = text::lower(s.name + " " + s.command);
  using Words = std::array<std::string_view, 5>;
  if (suggestionScan::holdsAny(words, std::array<std::string_view, 3>{"build", "typecheck", "type check"})) return 1;
  if (suggestionScan::holdsAny(words, Words{"ship", "deploy", "release", "publish", "update"})) return 2;
  if (suggestionScan::holdsAny(words, std::array<std::string_view, 4>{"dev", "start", "serve", "preview"})) return 3;
  return 4;
}

std::vector<ActionSuggestion> ActionSuggestions::find(const std::vector<Folder>& folders,
                                                      const std::vector<SavedAction>& saved, size_t perProject,
                                                      const std::string& home) {
  std::set<std::string> savedIDs, savedKeys;
  for (const auto& action : saved) {
    savedIDs.insert(action.id);
    std::string key = action.directory + "|";
    for (size_t i = 0; i < action.arguments.size(); ++i) key += (i ? " " : "") + action.arguments[i];
    savedKeys.insert(std::move(key));
  }
  std::vector<ActionSuggestion> answer;
  size_t scanned = 0;
  for (const auto& folder : folders) {
    if (folder.path == home || folder.path == home + "/") continue;
    if (scanned++ == kMostFolders) break;
    std::vector<std::pair<int, ActionSuggestion>> ranked;
    for (auto& s : scan(folder.path, folder.name)) {
      if (savedIDs.contains(s.id) || savedKeys.contains(s.directory + "|-lc " + s.command)) continue;
      int klass = rank(s);
      ranked.emplace_back(klass, std::move(s));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ActionSuggestion> ordered;
    std::set<std::string> leaders;
    int lastClass = -1;
    for (const auto& [klass, s] : ranked) {
      if (klass == lastClass) continue;
      lastClass = klass;
      leaders.insert(s.id);
      ordered.push_back(s);
    }
    for (auto& [klass, s] : ranked)
      if (!leaders.contains(s.id)) ordered.push_back(std::move(s));
    if (ordered.size() > perProject) ordered.resize(perProject);
    answer.insert(answer.end(), std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end()));
  }
  return answer;
}

}  // namespace tarnwick
