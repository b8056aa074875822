#include "usage/AgentEvents.hpp"

#include <atomic>
#include <iostream>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"

namespace tarnwick {

namespace {

constexpr size_t kMessageCharacters = 240;

std::atomic<bool> reportedBadEntry{false};

}  // namespace

AgentEvent::AgentEvent(Agent agent, std::string project, Kind event, Date t, std::optional<std::string> message)
    : agent(agent), project(std::move(project)), event(event), t(t) {
  if (message) this->message = text::prefix(*message, kMessageCharacters);
}

AgentEvent AgentEvent::fromJson(const json::Reader& r) {
  return AgentEvent(r.req<Agent>("agent"), r.req<std::string>("project"), r.req<Kind>("event"), r.req<Date>("t"),
                    r.opt<std::string>("message"));
}

void AgentEvent::toJson(json::Writer& w) const {
  w.set("agent", agent).set("project", project).set("event", event).set("t", t).set("message", message);
}

std::vector<AgentEvent> AgentEvents::read(const std::filesystem::path& home) {
  std::filesystem::path folder = home / ".tarnwick";
  Config::moveOldFolder(home, folder);
  std::optional<std::string> bytes = files::read(folder / "agent-events.json");
  std::vector<AgentEvent> out;
  if (!bytes) return out;
  auto value = json::tryParse(*bytes);
  // A log that is not a list holds no events; the listing still answers.
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    try {
      out.push_back(json::fromValue<AgentEvent>(element));
    } catch (const DecodeError& e) {
      if (!reportedBadEntry.exchange(true))
        std::cerr << "tarnwick: " << (folder / "agent-events.json").string()
                  << " holds an event that could not be read; it is passed over (" << e.what() << ")\n";
    }
  }
  if (out.size() > kKept) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kKept));
  return out;
}

}  // namespace tarnwick
