#pragma once
// What Codex chats are doing, from Codex's own rollout logs (~/.codex/sessions/**/rollout-*.jsonl):
// at most one event per recently changed log, its project, whether its last turn runs or finished,
// and the first line of the last answer. Stateless; never fails (usage/CodexEventCache keeps what
// was read between listings).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "core/AgentEvents.hpp"

namespace tarnwick {

struct CodexSessions {
  struct Turn {
    bool finished = false;
    Date t;
    std::optional<std::string> message;
    friend bool operator==(const Turn&, const Turn&) = default;
  };
  // What one stretch of a log says: the last working folder named and the last turn event, each
  // with the offset in the stretch of the line that said it.
  struct Scan {
    std::optional<std::string> cwd;
    std::optional<Turn> turn;
    size_t cwdAt = 0;
    size_t turnAt = 0;
  };

  // Of each log read, at most this much from its start (only a fallback for the folder) and this
  // much from its end.
  static constexpr int64_t kHead = 256 * 1024;
  static constexpr int64_t kTail = 1024 * 1024;

  // The events of every log modified less than `within` seconds before `now`, oldest first.
  static std::vector<AgentEvent> events(const std::filesystem::path& home, double within, Date now);
  // The same with each log's event from `read` (a cache's).
  using Reader = std::function<std::optional<AgentEvent>(const std::string& log)>;
  static std::vector<AgentEvent> events(const std::filesystem::path& home, double within, Date now, const Reader& read);
  // The event of one log, or nothing.
  static std::optional<AgentEvent> latest(const std::filesystem::path& log);
  static Scan scan(std::string_view bytes);
  // The event a log's last turn and working folder make; nothing without a project.
  static std::optional<AgentEvent> eventOf(const Turn& turn, const std::string& cwd);
  // At most `max` bytes of the open file from `from`.
  static std::string readRange(int fd, int64_t from, int64_t max);
};

}  // namespace tarnwick
