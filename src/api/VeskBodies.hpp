#pragma once
// The request and answer bodies of the team-run routes.
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"
#include "core/Models.hpp"
#include "teams/Vesk.hpp"
#include "teams/VeskRecords.hpp"

namespace tarnwick::veskBodies {

struct NewVesk {
  std::string goal;
  std::string project;
  Agent head = Agent::claude;
  std::optional<std::string> model;
  std::vector<Agent> arms;

  static constexpr auto jsonFields = json::fields(
      json::field("goal", &NewVesk::goal), json::field("project", &NewVesk::project),
      json::field("head", &NewVesk::head), json::field("model", &NewVesk::model), json::field("arms", &NewVesk::arms));
};

// The body of every verb on a run; each verb takes the fields it needs.
struct Body {
  std::optional<std::string> text, to, message, task, from, summary;
  std::optional<std::vector<VeskPlanTask>> tasks;
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> outcome;
  std::optional<std::vector<std::string>> files;

  static constexpr auto jsonFields = json::fields(
      json::field("text", &Body::text), json::field("to", &Body::to), json::field("message", &Body::message),
      json::field("task", &Body::task), json::field("from", &Body::from), json::field("summary", &Body::summary),
      json::field("tasks", &Body::tasks), json::field("question", &Body::question),
      json::field("options", &Body::options), json::field("outcome", &Body::outcome),
      json::field("files", &Body::files));
};

// What a member's tool passes back to the agent.
struct Reply {
  std::string text;
  static constexpr auto jsonFields = json::fields(json::field("text", &Reply::text));
};

struct Listing {
  std::vector<VeskSummary> runs;
  static constexpr auto jsonFields = json::fields(json::field("runs", &Listing::runs));
};

// The token use of a run's head and members.
struct Usage {
  std::vector<Vesk::MemberUse> members;
  static constexpr auto jsonFields = json::fields(json::field("members", &Usage::members));
};

}  // namespace tarnwick::veskBodies
