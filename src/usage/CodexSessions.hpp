#pragma once
// What Codex chats are doing, from Codex's own rollout logs (~/.codex/sessions/**/rollout-*.jsonl):
// at most one event per recently changed log, its project, whether its last turn runs or finished,
// and the first line of the last answer. Stateless; never fails.
#include <filesystem>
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
  // What one stretch of a log says: the last working folder named and the last turn event.
  struct Scan {
    std::optional<std::string> cwd;
    std::optional<Turn> turn;
  };

  // Of each log read, at most this much from its start (only a fallback for the folder) and this
  // much from its end.
  static constexpr int64_t kHead = 256 * 1024;
  static constexpr int64_t kTail = 1024 * 1024;

  // The events of every log modified less than `within` seconds before `now`, oldest first.
  static std::vector<AgentEvent> events(const std::filesystem::path& home, double within, Date now);
  // The event of one log, or nothing.
  static std::optional<AgentEvent> latest(const std::filesystem::path& log);
  static Scan scan(std::string_view bytes);
};

}  // namespace tarnwick
