#include "core/Models.hpp"

#include <filesystem>

#include "base/Text.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {
// In the order of the enumeration.
constexpr std::array<AgentNames, 5> kAgentNames{{
    {"claude", "Claude Code", "Claude", "Claude"},
    {"codex", "Codex", "Codex", "Codex"},
    {"cursor", "Cursor", "Cursor", "Cursor"},
    {"gemini", "Antigravity", "Antigravity", "Gemini"},
    {"script", "Script", std::nullopt, "Script"},
}};
}  // namespace

const AgentNames& agentNames(Agent a) { return kAgentNames.at(static_cast<size_t>(a)); }

std::string_view agentName(Agent a) { return agentNames(a).wire; }

std::string_view agentProductName(Agent a) { return agentNames(a).product; }

std::optional<Agent> agentFromName(std::string_view name) { return json::enumFromName<Agent>(name); }

Agent agentForClient(std::string_view programName) {
  std::string name = text::lower(programName);
  // The Antigravity agent's program is "agy"; "agyx" is some other program.
  if (name.find("antigravity") != std::string::npos || name == "agy" || name.starts_with("agy-") ||
      name.starts_with("agy "))
    return Agent::gemini;
  for (Agent a : kAllAgents) {
    if (a == Agent::script) continue;
    if (name.find(agentName(a)) != std::string::npos) return a;
  }
  return Agent::script;
}

// --- From ------------------------------------------------------------------------------------------

From From::make(Agent agent, std::string name, std::optional<std::string> project, std::optional<std::string> session) {
  if (!project) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    project = ProjectName::of(ec ? std::string() : cwd.string());
  }
  return From{agent, std::move(name), std::move(*project), std::move(session)};
}

From From::fromJson(const json::Reader& r) {
  return From{r.req<Agent>("agent"), r.req<std::string>("name"), r.req<std::string>("project"),
              r.opt<std::string>("session")};
}

void From::toJson(json::Writer& w) const {
  w.set("agent", agent).set("name", name).set("project", project).set("session", session);
}

// --- BuildInfo ---------------------------------------------------------------------------------

BuildInfo BuildInfo::fromJson(const json::Reader& r) {
  return BuildInfo{r.req<std::string>("app"), r.req<std::string>("version"), r.req<std::string>("installUrl"),
                   r.opt<std::string>("iconUrl")};
}

void BuildInfo::toJson(json::Writer& w) const {
  w.set("app", app).set("version", version).set("installUrl", installUrl).set("iconUrl", iconUrl);
}

// --- InputAsk ----------------------------------------------------------------------------------

InputAsk InputAsk::fromJson(const json::Reader& r) {
  return InputAsk{r.req<std::string>("terminalID"), r.req<std::string>("prompt"), r.req<bool>("secret")};
}

void InputAsk::toJson(json::Writer& w) const {
  w.set("terminalID", terminalID).set("prompt", prompt).set("secret", secret);
}

// --- RunInfo / RunStatus -----------------------------------------------------------------------

RunInfo RunInfo::fromJson(const json::Reader& r) {
  return RunInfo{r.req<std::string>("id"), r.req<std::string>("command"), r.req<std::string>("cwd"),
                 r.opt<std::string>("why")};
}

void RunInfo::toJson(json::Writer& w) const { w.set("id", id).set("command", command).set("cwd", cwd).set("why", why); }

RunStatus RunStatus::fromJson(const json::Reader& r) {
  return RunStatus{r.req<RunInfo>("run"),        r.req<State>("state"),
                   r.opt<std::string>("itemID"), r.opt<std::string>("terminalID"),
                   r.opt<int32_t>("exitCode"),   r.opt<std::string>("output")};
}

void RunStatus::toJson(json::Writer& w) const {
  w.set("run", run)
      .set("state", state)
      .set("itemID", itemID)
      .set("terminalID", terminalID)
      .set("exitCode", exitCode)
      .set("output", output);
}

// --- Item --------------------------------------------------------------------------------------

Item Item::fromJson(const json::Reader& r) {
  Item i;
  i.id = r.req<std::string>("id");
  i.kind = r.req<Kind>("kind");
  i.title = r.req<std::string>("title");
  i.detail = r.opt<std::string>("detail");
  i.options = r.opt<std::vector<std::string>>("options");
  i.from = r.req<From>("from");
  i.status = r.req<Status>("status");
  i.answer = r.opt<std::string>("answer");
  i.createdAt = r.req<Date>("createdAt");
  i.answeredAt = r.opt<Date>("answeredAt");
  i.expiresAt = r.opt<Date>("expiresAt");
  i.build = r.opt<BuildInfo>("build");
  i.actionRunID = r.opt<std::string>("actionRunID");
  i.run = r.opt<RunInfo>("run");
  i.icon = r.opt<std::string>("icon");
  i.delivery = r.opt<std::string>("delivery");
  i.phoneAlertedAt = r.opt<Date>("phoneAlertedAt");
  i.approval = r.opt<bool>("approval");
  i.input = r.opt<InputAsk>("input");
  return i;
}

void Item::toJson(json::Writer& w) const {
  w.set("id", id)
      .set("kind", kind)
      .set("title", title)
      .set("detail", detail)
      .set("options", options)
      .set("from", from)
      .set("status", status)
      .set("answer", answer)
      .set("createdAt", createdAt)
      .set("answeredAt", answeredAt)
      .set("expiresAt", expiresAt)
      .set("build", build)
      .set("actionRunID", actionRunID)
      .set("run", run)
      .set("icon", icon)
      .set("delivery", delivery)
      .set("phoneAlertedAt", phoneAlertedAt)
      .set("approval", approval)
      .set("input", input);
}

// --- CreateRequest -----------------------------------------------------------------------------

CreateRequest CreateRequest::make(std::string title, std::optional<std::string> detail,
                                  std::optional<std::vector<std::string>> options, From from,
                                  std::optional<double> timeoutSec, std::optional<BuildInfo> build,
                                  std::optional<std::string> actionRunID) {
  CreateRequest c;
  c.title = std::move(title);
  c.detail = std::move(detail);
  c.options = std::move(options);
  c.from = std::move(from);
  c.timeoutSec = timeoutSec;
  c.build = std::move(build);
  c.actionRunID = std::move(actionRunID);
  return c;
}

CreateRequest CreateRequest::runApproval(std::string title, std::optional<std::string> detail, From from,
                                         std::optional<double> timeoutSec, RunInfo run) {
  CreateRequest c;
  c.title = std::move(title);
  c.detail = std::move(detail);
  c.options = std::vector<std::string>{std::string(kRunApprove), std::string(kRunDecline)};
  c.from = std::move(from);
  c.timeoutSec = timeoutSec;
  c.run = std::move(run);
  return c;
}

CreateRequest CreateRequest::fromJson(const json::Reader& r) {
  CreateRequest c;
  c.title = r.req<std::string>("title");
  c.detail = r.opt<std::string>("detail");
  c.options = r.opt<std::vector<std::string>>("options");
  c.from = r.req<From>("from");
  c.timeoutSec = r.opt<double>("timeoutSec");
  c.build = r.opt<BuildInfo>("build");
  c.actionRunID = r.opt<std::string>("actionRunID");
  c.run = r.opt<RunInfo>("run");
  c.delivery = r.opt<std::string>("delivery");
  c.approval = r.opt<bool>("approval");
  c.input = r.opt<InputAsk>("input");
  return c;
}

void CreateRequest::toJson(json::Writer& w) const {
  w.set("title", title)
      .set("detail", detail)
      .set("options", options)
      .set("from", from)
      .set("timeoutSec", timeoutSec)
      .set("build", build)
      .set("actionRunID", actionRunID)
      .set("run", run)
      .set("delivery", delivery)
      .set("approval", approval)
      .set("input", input);
}

// --- LogEntry / Stats --------------------------------------------------------------------------

LogEntry LogEntry::fromJson(const json::Reader& r) {
  return LogEntry{r.req<Date>("t"), r.req<std::string>("event"), r.req<std::string>("id"), r.req<Agent>("agent"),
                  r.opt<double>("waitSec")};
}

void LogEntry::toJson(json::Writer& w) const {
  w.set("t", t).set("event", event).set("id", id).set("agent", agent).set("waitSec", waitSec);
}

Stats Stats::fromJson(const json::Reader& r) {
  return Stats{r.req<int64_t>("asks"), r.req<int64_t>("answered"), r.req<double>("medianAnswerSec"),
               r.req<int64_t>("notifies")};
}

void Stats::toJson(json::Writer& w) const {
  w.set("asks", asks).set("answered", answered).set("medianAnswerSec", medianAnswerSec).set("notifies", notifies);
}

}  // namespace tarnwick
