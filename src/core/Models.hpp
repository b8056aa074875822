#pragma once
// The inbox records every mode and service exchanges. They are wire and file formats at once
// (items.json, log.jsonl, request and answer bodies), so their JSON is strict: required fields fail
// the record, a missing or null optional is empty, nothing is defaulted, enum spellings are exact,
// unknown keys are dropped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

// --- vocabularies --------------------------------------------------------------------------------

enum class Agent { claude, codex, cursor, gemini, script };

inline constexpr std::array<Agent, 5> kAllAgents{Agent::claude, Agent::codex, Agent::cursor, Agent::gemini,
                                                 Agent::script};

// An agent's names, one table for every place that shows or parses one:
// - wire: in paths, files and bodies ("claude", "codex", "cursor", "gemini", "script");
// - product: as the command line and the agent tools show it ("Claude Code", ..., "Antigravity",
//   and "Script" for the developer's own programs);
// - display: the sender of a notice ("Claude", ..., "Antigravity"); none for the developer's own
//   programs, which name themselves;
// - menu: the wire name with a capital first letter, as a confirmation names the agent ("Gemini").
struct AgentNames {
  std::string_view wire;
  std::string_view product;
  std::optional<std::string_view> display;
  std::string_view menu;
};
const AgentNames& agentNames(Agent a);
std::string_view agentName(Agent a);
std::string_view agentProductName(Agent a);
// Exact wire names only ("Claude" is no agent).
std::optional<Agent> agentFromName(std::string_view name);
// The agent a program's own name stands for ("cursor-agent" -> cursor, "agy" -> gemini, anything
// else -> script).
Agent agentForClient(std::string_view programName);

enum class PresenceMode { automatic, desk, away };

inline constexpr std::array<PresenceMode, 3> kAllPresenceModes{PresenceMode::automatic, PresenceMode::desk,
                                                               PresenceMode::away};

// --- records -------------------------------------------------------------------------------------

struct From {
  Agent agent = Agent::script;
  std::string name;
  std::string project;
  std::optional<std::string> session;

  // Without a project, the project is the one of the process's current working folder.
  static From make(Agent agent, std::string name, std::optional<std::string> project = std::nullopt,
                   std::optional<std::string> session = std::nullopt);

  static constexpr auto jsonFields =
      json::fields(json::field("agent", &From::agent), json::field("name", &From::name),
                   json::field("project", &From::project), json::field("session", &From::session));
  friend bool operator==(const From&, const From&) = default;
};

struct BuildInfo {
  std::string app;
  std::string version;
  std::string installUrl;
  std::optional<std::string> iconUrl;

  static constexpr auto jsonFields =
      json::fields(json::field("app", &BuildInfo::app), json::field("version", &BuildInfo::version),
                   json::field("installUrl", &BuildInfo::installUrl), json::field("iconUrl", &BuildInfo::iconUrl));
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

struct InputAsk {
  std::string terminalID;
  std::string prompt;
  bool secret = false;

  static constexpr auto jsonFields =
      json::fields(json::field("terminalID", &InputAsk::terminalID), json::field("prompt", &InputAsk::prompt),
                   json::field("secret", &InputAsk::secret));
  friend bool operator==(const InputAsk&, const InputAsk&) = default;
};

// A command an agent asks to run as the developer.
struct RunInfo {
  std::string id;
  std::string command;
  std::string cwd;
  std::optional<std::string> why;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &RunInfo::id), json::field("command", &RunInfo::command),
                   json::field("cwd", &RunInfo::cwd), json::field("why", &RunInfo::why));
  friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

// One requested command run as the service sees it.
struct RunStatus {
  enum class State { waiting, running, finished, declined, expired };

  RunInfo run;
  State state = State::waiting;
  std::optional<std::string> itemID;
  std::optional<std::string> terminalID;
  std::optional<int32_t> exitCode;
  std::optional<std::string> output;

  static constexpr auto jsonFields =
      json::fields(json::field("run", &RunStatus::run), json::field("state", &RunStatus::state),
                   json::field("itemID", &RunStatus::itemID), json::field("terminalID", &RunStatus::terminalID),
                   json::field("exitCode", &RunStatus::exitCode), json::field("output", &RunStatus::output));
  friend bool operator==(const RunStatus&, const RunStatus&) = default;
};

struct Item {
  enum class Kind { ask, notify };
  enum class Status { waiting, answered, expired, info };

  std::string id;
  Kind kind = Kind::ask;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::vector<std::string>> options;
  From from;
  Status status = Status::waiting;
  std::optional<std::string> answer;
  Date createdAt;
  std::optional<Date> answeredAt;
  std::optional<Date> expiresAt;
  std::optional<BuildInfo> build;
  std::optional<std::string> actionRunID;
  std::optional<RunInfo> run;
  std::optional<std::string> icon;
  std::optional<std::string> delivery;
  std::optional<Date> phoneAlertedAt;
  std::optional<bool> approval;
  std::optional<InputAsk> input;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &Item::id), json::field("kind", &Item::kind), json::field("title", &Item::title),
      json::field("detail", &Item::detail), json::field("options", &Item::options), json::field("from", &Item::from),
      json::field("status", &Item::status), json::field("answer", &Item::answer),
      json::field("createdAt", &Item::createdAt), json::field("answeredAt", &Item::answeredAt),
      json::field("expiresAt", &Item::expiresAt), json::field("build", &Item::build),
      json::field("actionRunID", &Item::actionRunID), json::field("run", &Item::run), json::field("icon", &Item::icon),
      json::field("delivery", &Item::delivery), json::field("phoneAlertedAt", &Item::phoneAlertedAt),
      json::field("approval", &Item::approval), json::field("input", &Item::input));
  friend bool operator==(const Item&, const Item&) = default;
};

// What a caller gives to create an item; the kind follows from the endpoint.
struct CreateRequest {
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::vector<std::string>> options;
  From from;
  std::optional<double> timeoutSec;
  std::optional<BuildInfo> build;
  std::optional<std::string> actionRunID;
  std::optional<RunInfo> run;
  std::optional<std::string> delivery;
  std::optional<bool> approval;
  std::optional<InputAsk> input;

  // The answers of a command-run approval; the first one approves.
  static constexpr std::string_view kRunApprove = "Run on my Mac";
  static constexpr std::string_view kRunDecline = "Decline";

  // A plain request: run, delivery, approval and input empty.
  static CreateRequest make(std::string title, std::optional<std::string> detail,
                            std::optional<std::vector<std::string>> options, From from,
                            std::optional<double> timeoutSec = std::nullopt,
                            std::optional<BuildInfo> build = std::nullopt,
                            std::optional<std::string> actionRunID = std::nullopt);
  // The request that asks the developer to approve a command run, offering exactly
  // "Run on my Mac" and "Decline".
  static CreateRequest runApproval(std::string title, std::optional<std::string> detail, From from,
                                   std::optional<double> timeoutSec, RunInfo run);

  static constexpr auto jsonFields =
      json::fields(json::field("title", &CreateRequest::title), json::field("detail", &CreateRequest::detail),
                   json::field("options", &CreateRequest::options), json::field("from", &CreateRequest::from),
                   json::field("timeoutSec", &CreateRequest::timeoutSec), json::field("build", &CreateRequest::build),
                   json::field("actionRunID", &CreateRequest::actionRunID), json::field("run", &CreateRequest::run),
                   json::field("delivery", &CreateRequest::delivery), json::field("approval", &CreateRequest::approval),
                   json::field("input", &CreateRequest::input));
};

// One line of log.jsonl.
struct LogEntry {
  Date t;
  std::string event;  // "ask", "notify", "answer", "expire"
  std::string id;
  Agent agent = Agent::script;
  std::optional<double> waitSec;

  static constexpr auto jsonFields = json::fields(
      json::field("t", &LogEntry::t), json::field("event", &LogEntry::event), json::field("id", &LogEntry::id),
      json::field("agent", &LogEntry::agent), json::field("waitSec", &LogEntry::waitSec));
};

// The counts of one month of the event log.
struct Stats {
  int64_t asks = 0;
  int64_t answered = 0;
  double medianAnswerSec = 0;
  int64_t notifies = 0;

  static constexpr auto jsonFields =
      json::fields(json::field("asks", &Stats::asks), json::field("answered", &Stats::answered),
                   json::field("medianAnswerSec", &Stats::medianAnswerSec), json::field("notifies", &Stats::notifies));
  friend bool operator==(const Stats&, const Stats&) = default;
};

// --- initial values shared by the store, the HTTP layer and the router ---------------------------

namespace initial {
// The state files of the data folder and what a missing one stands for.
inline constexpr std::string_view kItemsFile = "items.json";        // missing: no items
inline constexpr std::string_view kLogFile = "log.jsonl";           // missing: no events
inline constexpr std::string_view kPhonesFile = "phones.json";      // missing (or distrusted): no phones
inline constexpr std::string_view kDevicesFile = "devices.json";    // missing: no devices
inline constexpr std::string_view kPresenceFile = "presence.json";  // missing: automatic
inline constexpr PresenceMode kPresenceMode = PresenceMode::automatic;
// The store's inbox holds at most this many items.
inline constexpr size_t kMaxItems = 500;
// An HTTP response's content type until a route sets another.
inline constexpr std::string_view kContentType = "application/json";
// Name of the HTTP server's serial strand (kept from the original queue label).
inline constexpr std::string_view kHTTPQueueLabel = "dev.mirrow.http";
}  // namespace initial

}  // namespace tarnwick

namespace tarnwick::json {

template <>
struct EnumNames<Agent> {
  static constexpr std::array names{
      std::pair{Agent::claude, std::string_view("claude")}, std::pair{Agent::codex, std::string_view("codex")},
      std::pair{Agent::cursor, std::string_view("cursor")}, std::pair{Agent::gemini, std::string_view("gemini")},
      std::pair{Agent::script, std::string_view("script")}};
};
template <>
struct EnumNames<PresenceMode> {
  static constexpr std::array names{std::pair{PresenceMode::automatic, std::string_view("automatic")},
                                    std::pair{PresenceMode::desk, std::string_view("desk")},
                                    std::pair{PresenceMode::away, std::string_view("away")}};
};
template <>
struct EnumNames<Item::Kind> {
  static constexpr std::array names{std::pair{Item::Kind::ask, std::string_view("ask")},
                                    std::pair{Item::Kind::notify, std::string_view("notify")}};
};
template <>
struct EnumNames<Item::Status> {
  static constexpr std::array names{std::pair{Item::Status::waiting, std::string_view("waiting")},
                                    std::pair{Item::Status::answered, std::string_view("answered")},
                                    std::pair{Item::Status::expired, std::string_view("expired")},
                                    std::pair{Item::Status::info, std::string_view("info")}};
};
template <>
struct EnumNames<RunStatus::State> {
  static constexpr std::array names{std::pair{RunStatus::State::waiting, std::string_view("waiting")},
                                    std::pair{RunStatus::State::running, std::string_view("running")},
                                    std::pair{RunStatus::State::finished, std::string_view("finished")},
                                    std::pair{RunStatus::State::declined, std::string_view("declined")},
                                    std::pair{RunStatus::State::expired, std::string_view("expired")}};
};

}  // namespace tarnwick::json
