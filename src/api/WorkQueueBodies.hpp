#pragma once
// The bodies the task list and up-next routes read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick::workQueueBodies {

// POST /v1/tasks.
struct NewTask {
  std::string project, text;
  static constexpr auto jsonFields =
      json::fields(json::field("project", &NewTask::project), json::field("text", &NewTask::text));
};

// POST /v1/tasks/auto: whether a project's tasks start on their own, and with which agent.
struct Auto {
  std::string project;
  bool on = false;
  std::optional<Agent> agent;
  static constexpr auto jsonFields = json::fields(json::field("project", &Auto::project), json::field("on", &Auto::on),
                                                  json::field("agent", &Auto::agent));
};

// POST /v1/sessions/next: a message queued for a chat.
struct AddNext {
  Agent agent = Agent::claude;
  std::string id;
  std::string text;
  static constexpr auto jsonFields = json::fields(json::field("agent", &AddNext::agent),
                                                  json::field("id", &AddNext::id), json::field("text", &AddNext::text));
};

// POST /v1/sessions/next/edit.
struct EditNext {
  std::string id, text;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &EditNext::id), json::field("text", &EditNext::text));
};

// POST /v1/sessions/next/move.
struct MoveNext {
  std::string id;
  int64_t position = 0;
  static constexpr auto jsonFields =
      json::fields(json::field("id", &MoveNext::id), json::field("position", &MoveNext::position));
};

// POST /v1/sessions/next/remove.
struct RemoveNext {
  std::string id;
  static constexpr auto jsonFields = json::fields(json::field("id", &RemoveNext::id));
};

}  // namespace tarnwick::workQueueBodies
