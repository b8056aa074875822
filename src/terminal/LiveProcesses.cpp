#include "terminal/LiveProcesses.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Files.hpp"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Ending a wrapper without a window: probes of whether it is gone, the pause after each, and the
// pause after the last.
constexpr int kEndProbes = 30;
constexpr auto kEndProbePause = std::chrono::milliseconds(100);
constexpr auto kEndSettle = std::chrono::milliseconds(600);

// A decimal number that fills the whole text.
template <class T>
std::optional<T> decimal(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses):
// state, parent, process group, session, controlling terminal, ...
std::optional<std::vector<std::string_view>> statFields(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> out;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", start);
    out.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end);
  }
  return out;
}

std::optional<std::string> readProc(const fs::path& file) {
  try {
    return files::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The processes whose parent is `pid`, lowest id first.
std::vector<int32_t> childrenOf(int32_t pid) {
  std::vector<int32_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto child = decimal<int32_t>(it->path().filename().string());
    if (!child) continue;
    auto stat = readProc(it->path() / "stat");
    if (!stat) continue;
    auto fields = statFields(*stat);
    if (!fields || fields->size() < 2) continue;
    if (decimal<int32_t>((*fields)[1]) == pid) out.push_back(*child);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The account a configuration folder stands for: an account folder is <...>/accounts/<agent>/<id>.
std::string accountOfFolder(std::string_view value) {
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  fs::path p(path);
  if (p.parent_path().parent_path().filename() == "accounts" && !p.filename().empty()) return p.filename().string();
  return "main";
}

}  // namespace

bool LiveProcesses::running(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> LiveProcesses::agentAccount(const LiveRecord& record, std::string_view name) {
  if (record.pid <= 0) return std::nullopt;
  // The agent is the wrapper's child; its environment says which configuration folder it uses.
  const std::string variable = std::string(name) + "=";
  bool read = false;
  for (int32_t child : childrenOf(record.pid)) {
    // Empty while the child is between fork and exec's new image (or a zombie): no answer yet, so
    // the default account is never remembered for a terminal whose agent is still starting.
    auto environ = readProc(fs::path("/proc") / std::to_string(child) / "environ");
    if (!environ || environ->empty()) continue;
    read = true;
    std::string_view rest = *environ;
    while (!rest.empty()) {
      size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.starts_with(variable)) return accountOfFolder(entry.substr(variable.size()));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!read) return std::nullopt;
  return "main";
}

bool LiveProcesses::hasWindow(int32_t pid) {
  if (pid <= 0) return false;
  auto stat = readProc(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return false;
  auto fields = statFields(*stat);
  // state, parent, group, session, terminal: 0 is none.
  if (!fields || fields->size() < 5) return false;
  auto tty = decimal<int64_t>((*fields)[4]);
  return tty && *tty != 0;
}

void LiveProcesses::endWindowless(const LiveRecord& record) {
  // Zero and negative ids name process groups, never one wrapper.
  if (record.pid <= 0) return;
  ::kill(record.pid, SIGTERM);
  for (int i = 0; i < kEndProbes && running(record.pid); ++i) std::this_thread::sleep_for(kEndProbePause);
  std::this_thread::sleep_for(kEndSettle);
}

}  // namespace tarnwick
