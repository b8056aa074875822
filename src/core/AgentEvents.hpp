#pragma once
// The agent hook event log, ~/.tarnwick/agent-events.json: what the agents last reported through
// their hooks (started, stopped, needs the developer). Written by the short-lived hook processes,
// read by the live-agents listing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick {

struct AgentEvent {
  enum class Kind { notification, stop, start };

  Agent agent = Agent::script;
  std::string project;
  Kind event = Kind::notification;
  Date t;
  std::optional<std::string> message;  // at most messageCharacters characters

  static constexpr size_t messageCharacters = 240;

  AgentEvent() = default;
  // The message is cut to its first 240 characters.
  AgentEvent(Agent agent, std::string project, Kind event, Date t, std::optional<std::string> message);

  static AgentEvent fromJson(const json::Reader& r);
  void toJson(json::Writer& w) const;
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

struct AgentEvents {
  static constexpr size_t kKept = 200;

  // The events of the log, oldest first, at most the newest 200. A missing log, or one that is not
  // a JSON array, reads as empty; an element that does not decode is passed over (and logged once
  // per process), so one bad entry never hides the others. Throws std::system_error when the file
  // exists but cannot be read.
  static std::vector<AgentEvent> read(const std::filesystem::path& home);

  // Adds one event at the end of the log: the whole read, cut to 200 and atomic replacement (0600)
  // happen under an exclusive flock on ~/.tarnwick/agent-events.lock, so concurrent hook processes
  // never lose each other's events. A log that is not a JSON list is first moved aside as
  // agent-events.json.bad-<time> and a new one started. Throws std::system_error when the lock file
  // cannot be opened (a symbolic link in its place is refused) or locked, or the log cannot be read
  // or written; nothing is written then.
  static void append(const AgentEvent& event, const std::filesystem::path& home);
};

namespace json {
template <>
struct EnumNames<AgentEvent::Kind> {
  static constexpr std::array names{std::pair{AgentEvent::Kind::notification, std::string_view("Notification")},
                                    std::pair{AgentEvent::Kind::stop, std::string_view("Stop")},
                                    std::pair{AgentEvent::Kind::start, std::string_view("Start")}};
};
}  // namespace json

}  // namespace tarnwick
