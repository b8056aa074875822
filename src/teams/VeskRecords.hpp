#pragma once
// The records of team runs: a run with its tasks and team chat as kept in ~/.tarnwick/vesk.json and
// served to the phone, the list row, a task as the head proposes it, and one member's token use.
// Decoding is strict: every required field present with its type, agents among the five names,
// dates with whole seconds and Z; nothing is defaulted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick {

// One line of the team chat. `from` is "you", "head" or a task id; `kind` is "event", "text",
// "question", "plan", "done" or "result".
struct VeskMessage {
  std::string id;
  Date at;
  std::string from;
  std::optional<Agent> agent;
  std::optional<std::string> to;
  std::string kind;
  std::string text;
  std::optional<std::string> task;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> answer;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &VeskMessage::id), json::field("at", &VeskMessage::at),
                   json::field("from", &VeskMessage::from), json::field("agent", &VeskMessage::agent),
                   json::field("to", &VeskMessage::to), json::field("kind", &VeskMessage::kind),
                   json::field("text", &VeskMessage::text), json::field("task", &VeskMessage::task),
                   json::field("options", &VeskMessage::options), json::field("answer", &VeskMessage::answer));
  bool operator==(const VeskMessage&) const = default;
};

// One task of a run: "t1", "t2", … in plan order. `status` is "waiting", "working", "asking",
// "quiet", "done", "failed" or "stopped".
struct VeskTask {
  std::string id;
  std::string title;
  std::string brief;
  Agent agent = Agent::claude;
  std::optional<std::string> why;
  std::optional<std::string> files;
  std::vector<std::string> after;
  std::string status;
  std::optional<std::string> folder;
  std::optional<std::string> branch;
  std::optional<std::string> sessionID;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> changed;
  std::optional<std::string> role;
  std::optional<std::string> model;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &VeskTask::id), json::field("title", &VeskTask::title), json::field("brief", &VeskTask::brief),
      json::field("agent", &VeskTask::agent), json::field("why", &VeskTask::why),
      json::field("files", &VeskTask::files), json::field("after", &VeskTask::after),
      json::field("status", &VeskTask::status), json::field("folder", &VeskTask::folder),
      json::field("branch", &VeskTask::branch), json::field("sessionID", &VeskTask::sessionID),
      json::field("summary", &VeskTask::summary), json::field("changed", &VeskTask::changed),
      json::field("role", &VeskTask::role), json::field("model", &VeskTask::model));
  bool operator==(const VeskTask&) const = default;
};

// One team run. `status` is "planning", "review", "running", "merging" (the active ones), "done",
// "failed" or "stopped"; `project` "~" stands for the whole home folder.
struct VeskRun {
  std::string id;
  std::string goal;
  std::string project;
  Agent head = Agent::claude;
  std::optional<std::string> model;
  std::vector<Agent> arms;
  std::optional<std::string> headSession;
  std::string status;
  std::optional<std::string> plan;
  std::vector<VeskTask> tasks;
  std::vector<VeskMessage> messages;
  std::optional<std::string> mergeFolder;
  std::optional<std::string> mergeBranch;
  std::optional<std::string> mergedInto;
  std::optional<int64_t> headHeard;
  Date createdAt;
  Date updatedAt;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &VeskRun::id), json::field("goal", &VeskRun::goal), json::field("project", &VeskRun::project),
      json::field("head", &VeskRun::head), json::field("model", &VeskRun::model), json::field("arms", &VeskRun::arms),
      json::field("headSession", &VeskRun::headSession), json::field("status", &VeskRun::status),
      json::field("plan", &VeskRun::plan), json::field("tasks", &VeskRun::tasks),
      json::field("messages", &VeskRun::messages), json::field("mergeFolder", &VeskRun::mergeFolder),
      json::field("mergeBranch", &VeskRun::mergeBranch), json::field("mergedInto", &VeskRun::mergedInto),
      json::field("headHeard", &VeskRun::headHeard), json::field("createdAt", &VeskRun::createdAt),
      json::field("updatedAt", &VeskRun::updatedAt));
  bool operator==(const VeskRun&) const = default;

  // The states the background pass watches, and the only ones in which a question shows as waiting.
  bool active() const;
};

// One row of the run list, built on demand.
struct VeskSummary {
  std::string id;
  std::string goal;
  std::string project;
  Agent head = Agent::claude;
  std::string status;
  std::vector<Agent> agents;  // the head, then each task's agent, each once
  int64_t done = 0;
  int64_t total = 0;
  bool asking = false;
  Date updatedAt;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &VeskSummary::id), json::field("goal", &VeskSummary::goal),
                   json::field("project", &VeskSummary::project), json::field("head", &VeskSummary::head),
                   json::field("status", &VeskSummary::status), json::field("agents", &VeskSummary::agents),
                   json::field("done", &VeskSummary::done), json::field("total", &VeskSummary::total),
                   json::field("asking", &VeskSummary::asking), json::field("updatedAt", &VeskSummary::updatedAt));
  bool operator==(const VeskSummary&) const = default;

  static VeskSummary of(const VeskRun& run);
};

// A task as the head proposes it; `agent` is the name as the head wrote it, mapped when the plan is
// taken.
struct VeskPlanTask {
  std::string title;
  std::string agent;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> why;
  std::optional<std::string> files;
  std::string brief;
  std::optional<std::vector<std::string>> after;

  static constexpr auto jsonFields =
      json::fields(json::field("title", &VeskPlanTask::title), json::field("agent", &VeskPlanTask::agent),
                   json::field("role", &VeskPlanTask::role), json::field("model", &VeskPlanTask::model),
                   json::field("why", &VeskPlanTask::why), json::field("files", &VeskPlanTask::files),
                   json::field("brief", &VeskPlanTask::brief), json::field("after", &VeskPlanTask::after));
  bool operator==(const VeskPlanTask&) const = default;
};

}  // namespace tarnwick
