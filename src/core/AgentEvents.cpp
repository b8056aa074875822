#include "core/AgentEvents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "base/FileLock.hpp"
#include "base/Files.hpp"
#include "base/MoveAside.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"

namespace tarnwick {

namespace {

std::atomic<bool> reportedBadEntry{false};

std::system_error writeError() { return std::system_error(std::make_error_code(std::errc::io_error)); }

}  // namespace

AgentEvent::AgentEvent(Agent agent, std::string project, Kind event, Date t, std::optional<std::string> message)
    : agent(agent), project(std::move(project)), event(event), t(t) {
  // A text of no more bytes than the limit has no more characters either: the character count is
  // only needed for longer ones, and every read decodes up to 200 events.
  if (message)
    this->message = message->size() <= AgentEvent::messageCharacters
                        ? std::move(*message)
                        : text::prefix(*message, AgentEvent::messageCharacters);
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

namespace tarnwick {

void AgentEvents::append(const AgentEvent& event, const std::filesystem::path& home) {
  std::filesystem::path folder = home / ".tarnwick";
  Config::moveOldFolder(home, folder);
  files::ensureFolder(folder);

  auto lock = files::ExclusiveLock::tryOnFile(folder / "agent-events.lock");
  if (!lock) throw writeError();

  std::filesystem::path log = folder / "agent-events.json";
  // One undecodable log must not stop the log for good: a file that is no list is kept aside for a
  // look and the log starts again; single bad elements are dropped by read and so by the rewrite.
  if (std::optional<std::string> bytes = files::read(log)) {
    auto value = json::tryParse(*bytes);
    if (!value || !value->is_array()) {
      std::error_code ec;
      if (!files::moveAside(log, SystemClock(), ec)) throw std::system_error(ec, log.string());
    }
  }
  std::vector<AgentEvent> events = read(home);
  events.push_back(event);
  if (events.size() > kKept) events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kKept));
  // Unsynced: every hook call rewrites this short status log under the lock, and two fsyncs per call
  // held there would serialise a burst of hooks past their 2.5 s deadline.
  files::atomicWrite(log, json::encode(events), 0600, files::Sync::none);
}

}  // namespace tarnwick
