#include "usage/LocalAgentProcesses.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "agents/AgentKind.hpp"
#include "base/Errors.hpp"
#include "base/FdIo.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"

namespace tarnwick {

namespace {

// An argument block larger than this is not read (it would hold the environment of a huge shell).
constexpr size_t kLargestArguments = 4 * 1024 * 1024;
constexpr size_t kMostArguments = 65'536;

// The whole of a small kernel file below `dir`, at most `limit` bytes; nothing when it cannot be
// opened or read (the process ended, or it is not ours to read).
std::optional<std::string> readBelow(int dir, const char* name, size_t limit = kLargestArguments + 1) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  std::string out;
  if (!fdio::readAll(fd, out, limit)) return std::nullopt;
  return out;
}

std::optional<std::string> linkBelow(int dir, const char* name) {
  std::array<char, 4096> buffer;
  ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

template <class T>
std::optional<T> number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The agent a program's file name stands for: one of the names its adapter says it runs under.
std::optional<Agent> byName(std::string_view path) {
  std::string_view name = lastComponent(path);
  for (Agent agent : kAllAgents)
    for (std::string_view process : AgentKind::of(agent).processNames())
      if (process == name) return agent;
  return std::nullopt;
}

std::vector<std::string_view> piecesOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Node runs a script: the agent is the package the script belongs to.
std::optional<Agent> byScript(std::string_view script) {
  auto pieces = piecesOf(script);
  for (Agent agent : kAllAgents) {
    std::span<const std::string_view> package = AgentKind::of(agent).nodePackage();
    if (package.empty()) continue;
    auto found = std::search(pieces.begin(), pieces.end(), package.begin(), package.end());
    if (found != pieces.end()) return agent;
  }
  return byName(script);
}

// Seconds since 1970 at which the machine started.
int64_t bootTime(const std::string& root) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  UniqueFd owned(dir);
  auto stat = readBelow(dir, "stat", 1 << 20);
  if (!stat) return 0;
  size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return 0;
  at += 7;
  size_t end = stat->find('\n', at);
  return number<int64_t>(std::string_view(*stat).substr(at, end - at)).value_or(0);
}

std::optional<std::string> cwdBelow(int dir) {
  auto path = linkBelow(dir, "cwd");
  if (path && path->starts_with('/')) return path;
  return std::nullopt;
}

}  // namespace

std::optional<LocalAgentProcesses::Stat> LocalAgentProcesses::parseStat(std::string_view line) {
  // "<pid> (<name>) <state> <ppid> ..." with the start time the 22nd field; the name may hold
  // blanks and ")", so the fields are counted from the last ")".
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || line.find('(') > close) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  // fields[0] is the state (field 3), so field n is fields[n - 3].
  if (fields.size() < 20) return std::nullopt;
  auto parent = number<int32_t>(fields[1]);
  auto start = number<uint64_t>(fields[19]);
  if (!parent || *parent < 0 || !start) return std::nullopt;
  return Stat{*parent, *start};
}

std::optional<uint32_t> LocalAgentProcesses::parseUid(std::string_view status) {
  size_t at = status.starts_with("Uid:") ? 0 : status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  at += status[at] == '\n' ? 5 : 4;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  size_t end = at;
  while (end < status.size() && status[end] >= '0' && status[end] <= '9') ++end;
  return number<uint32_t>(status.substr(at, end - at));
}

std::optional<std::vector<std::string>> LocalAgentProcesses::parseArguments(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0' || bytes.size() > kLargestArguments) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nul = bytes.find('\0', start);
    std::string_view piece = bytes.substr(start, nul - start);
    if (!text::isValidUtf8(piece) || out.size() == kMostArguments) return std::nullopt;
    out.emplace_back(piece);
    start = nul + 1;
  }
  return out;
}

std::optional<Agent> LocalAgentProcesses::identify(std::string_view executable,
                                                   const std::vector<std::string>& arguments) {
  if (auto a = byName(executable)) return a;
  if (!arguments.empty())
    if (auto a = byName(arguments[0])) return a;
  std::string_view program = lastComponent(executable);
  if (program == "agent" || program == "cursor-agent" || program == "node") {
    for (size_t i = 0; i < arguments.size() && i < 4; ++i)
      if (arguments[i].find("/cursor-agent/versions/") != std::string::npos) return Agent::cursor;
  }
  if ((program == "node" || program == "nodejs") && arguments.size() >= 2) {
    for (size_t i = 1; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      if (a == "--") continue;
      if (a == "-e" || a == "--eval" || a == "-p" || a == "--print" || a == "-c" || a == "--check") return std::nullopt;
      if (a.starts_with("--eval=") || a.starts_with("--print=")) return std::nullopt;
      if (a == "-r" || a == "--require" || a == "--import" || a == "--loader" || a == "--experimental-loader" ||
          a == "--conditions" || a == "-C" || a == "--title") {
        if (i + 1 == arguments.size()) return std::nullopt;
        ++i;
        continue;
      }
      if (a.starts_with('-')) continue;
      return byScript(a);
    }
  }
  return std::nullopt;
}

std::optional<std::string> LocalAgentProcesses::workingDirectory(int32_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  return cwdBelow(fd);
}

std::string LocalAgentProcesses::ownName() {
  int root = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return {};
  UniqueFd owned(root);
  auto exe = linkBelow(root, "exe");
  if (!exe) return {};
  std::string path = *exe;
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return std::string(lastComponent(path));
}

std::vector<AgentProcess> LocalAgentProcesses::scan() { return scan("/proc", ownName()); }

std::vector<AgentProcess> LocalAgentProcesses::scan(const std::string& procRoot, const std::string& ownName) {
  std::vector<int32_t> pids;
  {
    DIR* table = ::opendir(procRoot.c_str());
    if (!table) throw IntegrationError(std::string(kUnreadable));
    while (dirent* e = ::readdir(table)) {
      if (auto pid = number<int32_t>(e->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(table);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  const uid_t me = ::getuid();
  const int64_t boot = bootTime(procRoot);
  const long ticks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  int root = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) throw IntegrationError(std::string(kUnreadable));
  UniqueFd ownedRoot(root);

  std::vector<AgentProcess> out;
  for (int32_t pid : pids) {
    std::string name = std::to_string(pid);
    int dir = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;  // ended meanwhile
    UniqueFd owned(dir);
    auto status = readBelow(dir, "status", 1 << 16);
    auto uid = status ? parseUid(*status) : std::nullopt;
    if (!uid || *uid != me) continue;
    auto statLine = readBelow(dir, "stat", 1 << 16);
    auto stat = statLine ? parseStat(*statLine) : std::nullopt;
    if (!stat) continue;

    AgentProcess p;
    p.pid = pid;
    p.parentPID = stat->parentPID;
    p.startedAt =
        Date::fromMicros((boot + static_cast<int64_t>(stat->startTicks / static_cast<uint64_t>(ticks))) * 1'000'000);
    auto block = readBelow(dir, "cmdline");
    std::vector<std::string> arguments;
    if (block)
      if (auto parsed = parseArguments(*block)) arguments = std::move(*parsed);
    std::string executable;
    if (auto exe = linkBelow(dir, "exe")) {
      // The kernel marks a program whose file was removed or replaced after it started.
      if (exe->ends_with(" (deleted)")) exe->resize(exe->size() - 10);
      executable = text::sanitizeUtf8(*exe);
    }
    p.agent = identify(executable, arguments);
    if (!ownName.empty() && lastComponent(executable) == ownName) {
      p.isMirrowMCP = arguments.size() >= 2 && arguments[1] == "mcp";
      p.isMirrowService = arguments.size() >= 2 && arguments[1] == "serve";
    }
    if (p.agent) p.workingDirectory = cwdBelow(dir);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarnwick
