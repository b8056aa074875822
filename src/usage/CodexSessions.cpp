#include "usage/CodexSessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/UniqueFd.hpp"
#include "core/ProjectName.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick {

namespace {

bool isRolloutLog(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  return name.starts_with("rollout-") && std::filesystem::path(std::string(name)).extension() == ".jsonl";
}

}  // namespace

std::string CodexSessions::readRange(int fd, int64_t from, int64_t max) {
  std::string out;
  if (max <= 0) return out;
  out.resize(static_cast<size_t>(max));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

using json::member;
using json::textOf;

}  // namespace

CodexSessions::Scan CodexSessions::scan(std::string_view bytes) {
  Scan out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    const size_t at = start;
    start = end + 1;
    if (line.empty()) continue;
    auto value = json::tryParse(line);
    if (!value || !value->is_object()) continue;
    const json::Value* payload = member(*value, "payload");
    const std::string* type = textOf(member(*value, "type"));
    if (!payload || !payload->is_object() || !type) continue;
    if (*type == "session_meta" || *type == "turn_context") {
      if (const std::string* cwd = textOf(member(*payload, "cwd")); cwd && !cwd->empty()) {
        out.cwd = *cwd;
        out.cwdAt = at;
      }
    }
    if (*type != "event_msg") continue;
    const std::string* kind = textOf(member(*payload, "type"));
    if (!kind || (*kind != "task_started" && *kind != "task_complete")) continue;
    const std::string* stamp = textOf(member(*value, "timestamp"));
    if (!stamp) continue;
    auto t = Date::parseInternet(*stamp, Date::Fractions::required);
    if (!t) t = Date::parseInternet(*stamp, Date::Fractions::refused);
    if (!t) continue;
    Turn turn{*kind == "task_complete", *t, std::nullopt};
    if (const std::string* m = textOf(member(*payload, "last_agent_message"))) turn.message = *m;
    out.turn = std::move(turn);
    out.turnAt = at;
  }
  return out;
}

std::optional<AgentEvent> CodexSessions::latest(const std::filesystem::path& log) {
  auto opened = platform::openRegular(log);
  if (!opened) return std::nullopt;
  const UniqueFd owned = std::move(opened->fd);
  const int fd = owned.get();
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) length = 0;
  int64_t tailFrom = length > kTail ? length - kTail : 0;
  Scan end = scan(readRange(fd, tailFrom, length - tailFrom));
  // Only the end's turn counts, and the head is only the fallback for the folder: it is read only
  // when it can matter.
  if (!end.turn) return std::nullopt;
  std::optional<std::string> cwd = end.cwd;
  if (!cwd) cwd = scan(readRange(fd, 0, std::min<int64_t>(kHead, length))).cwd;
  if (!cwd) return std::nullopt;
  return eventOf(*end.turn, *cwd);
}

std::optional<AgentEvent> CodexSessions::eventOf(const Turn& turn, const std::string& cwd) {
  std::string project = ProjectName::of(cwd);
  if (project.empty()) return std::nullopt;
  std::string message = "Working";
  if (turn.finished) {
    message = "Finished";
    if (turn.message) {
      std::string_view rest = *turn.message;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty()) {
          message = std::string(line);
          break;
        }
      }
    }
  }
  return AgentEvent(Agent::codex, std::move(project), turn.finished ? AgentEvent::Kind::stop : AgentEvent::Kind::start,
                    turn.t, text::prefix(message, AgentEvent::messageCharacters));
}

std::vector<AgentEvent> CodexSessions::events(const std::filesystem::path& home, double within, Date now) {
  return events(home, within, now, [](const std::string& log) { return latest(log); });
}

std::vector<AgentEvent> CodexSessions::events(const std::filesystem::path& home, double within, Date now,
                                              const Reader& read) {
  std::vector<AgentEvent> out;
  platform::walkTree(
      home / ".codex" / "sessions", [](const std::string& path) { return isRolloutLog(path); },
      [&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
        if (!a || !a->modifiedAt) return;
        if (now.secondsSince(*a->modifiedAt) >= within) return;
        if (auto event = read(path)) out.push_back(std::move(*event));
      });
  std::stable_sort(out.begin(), out.end(), [](const AgentEvent& a, const AgentEvent& b) { return a.t < b.t; });
  return out;
}

}  // namespace tarnwick
