// The agents' chats: the chat list, hiding a chat from it and one chat's page.
#include "api/SessionRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "base/Numbers.hpp"
#include "base/Text.hpp"
#include "chats/Sessions.hpp"
#include "core/Presence.hpp"
#include "tools/SessionCommands.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick {

namespace {

// The phone's list: chats changed in the last 30 days, at most 100 of them.
constexpr double kListWithin = 2'592'000;
constexpr size_t kListLimit = 100;
constexpr size_t kLongestID = 200;

struct Hide {
  Agent agent = Agent::claude;
  std::string id;
  std::optional<bool> hidden;
  static Hide fromJson(const json::Reader& r) {
    return {r.req<Agent>("agent"), r.req<std::string>("id"), r.opt<bool>("hidden")};
  }
  void toJson(json::Writer& w) const {
    w.set("agent", agent);
    w.set("id", id);
    w.set("hidden", hidden);
  }
};

// A feed cursor: absent, or a decimal whole number (a leading sign allowed, so "-0" is 0) that is
// not negative; anything else, the empty value included, is the caller's 400.
std::optional<int64_t> feedCursor(const routes::Query& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  auto value = numbers::parseInt64(it->second);
  if (!value || *value < 0) throw ServiceError::badRequest();
  return value;
}

}  // namespace

SessionRoutes::SessionRoutes(std::shared_ptr<Sessions> sessions, std::shared_ptr<Clock> clock,
                             std::shared_ptr<const Presence> presence, std::optional<Executor> blocking)
    : sessions_(std::move(sessions)), clock_(std::move(clock)), presence_(std::move(presence)) {
  if (sessions_) {
    commands_ = std::make_shared<SessionCommands>(
        sessions_, blocking ? *blocking : sessions_->strand().get_inner_executor(), clock_);
  }
}

void SessionRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/sessions", this, &SessionRoutes::list);
  table.add("POST", "/v1/sessions/hide", this, &SessionRoutes::hide);
  addTraceRoutes(table);
  addImageRoutes(table);
  addStartRoutes(table);
  addFileRoutes(table);
  addSendRoutes(table);
  addCommandRoutes(table);
  table.add("GET", "/v1/sessions/{agent}/{}", this, &SessionRoutes::feed);
}

asio::awaitable<HTTPResponse> SessionRoutes::list(RouteCall) {
  // Query values change nothing: the phone's list is always the same window.
  Date now = clock_->now();
  auto rows = co_await sessions_->list(kListWithin, now, kListLimit, false);
  co_return HTTPResponse::json(200, rows);
}

asio::awaitable<HTTPResponse> SessionRoutes::hide(RouteCall call) {
  auto body = routes::decodeBody<Hide>(call.request);
  if (body.id.empty() || text::graphemeCount(body.id) > kLongestID) throw ServiceError::badRequest();
  co_await sessions_->setHidden(body.agent, std::move(body.id), body.hidden.value_or(true));
  co_return routes::ok();
}

// --- command traces ------------------------------------------------------------------------------

void SessionRoutes::addTraceRoutes(RouteTable& table) {
  table.add("GET", "/v1/sessions/{agent}/{}/steps/{}/{}", this, &SessionRoutes::steps);
}

asio::awaitable<HTTPResponse> SessionRoutes::steps(RouteCall call) {
  // "", "v1", "sessions", agent, id, "steps", offset, part. A number that does not parse, an offset
  // below a forked parent's lowered range or a negative part leaves the path unmatched.
  auto agent = agentFromName(call.components[3]);
  auto offset = routes::pathOffset(call.components[6]);
  auto part = routes::pathNumber(call.components[7]);
  if (!agent || !offset || !part) throw ServiceError::notFound();
  auto trace = co_await sessions_->commandTrace(*agent, std::move(call.components[4]), *offset, *part);
  co_return HTTPResponse::json(200, trace);
}

// --- chat images -------------------------------------------------------------------------------------

namespace {

// An image the phone stores for a later message.
struct Upload {
  std::string id;
  std::string mimeType;
  std::string data;
  static Upload fromJson(const json::Reader& r) {
    return {r.req<std::string>("id"), r.req<std::string>("mimeType"), r.req<std::string>("data")};
  }
  void toJson(json::Writer& w) const {
    w.set("id", id);
    w.set("mimeType", mimeType);
    w.set("data", data);
  }
};

}  // namespace

void SessionRoutes::addImageRoutes(RouteTable& table) {
  table.add("GET", "/v1/sessions/{agent}/{}/images/{}/{}", this, &SessionRoutes::image);
  table.add("POST", "/v1/chat-images", this, &SessionRoutes::upload);
}

asio::awaitable<HTTPResponse> SessionRoutes::image(RouteCall call) {
  // Both numbers read before the chat is looked at; one that does not read matches no route.
  auto offset = routes::pathOffset(call.components[6]);
  auto index = routes::pathNumber(call.components[7]);
  if (!offset || !index) throw ServiceError::notFound();
  auto agent = agentFromName(call.components[3]);
  if (!agent) throw ServiceError::notFound();
  std::string id = call.components[4];
  auto response = co_await sessions_->image(*agent, std::move(id), *offset, *index);
  co_return response;
}

asio::awaitable<HTTPResponse> SessionRoutes::upload(RouteCall call) {
  auto body = routes::decodeBody<Upload>(call.request);
  auto image = co_await sessions_->upload(std::move(body.id), std::move(body.mimeType), std::move(body.data));
  co_return HTTPResponse::json(200, image);
}

// --- starting chats ----------------------------------------------------------------------------------

namespace {

// The body of a new chat.
struct New {
  Agent agent = Agent::claude;
  std::string folder;
  std::optional<std::string> model;
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> custom;
  static New fromJson(const json::Reader& r) {
    return {r.req<Agent>("agent"),
            r.req<std::string>("folder"),
            r.opt<std::string>("model"),
            r.req<std::string>("text"),
            r.opt<std::vector<std::string>>("imageIDs"),
            r.opt<std::string>("requestID"),
            r.opt<std::string>("mode"),
            r.opt<std::string>("effort"),
            r.opt<std::string>("custom")};
  }
  void toJson(json::Writer& w) const {
    w.set("agent", agent);
    w.set("folder", folder);
    w.set("model", model);
    w.set("text", text);
    w.set("imageIDs", imageIDs);
    w.set("requestID", requestID);
    w.set("mode", mode);
    w.set("effort", effort);
    w.set("custom", custom);
  }
};

}  // namespace

// --- project files and opening a chat on the Mac ----------------------------------------------------

namespace {

constexpr size_t kLongestQuery = 200;

// The files of a chat's project that match the query.
struct Files {
  std::vector<std::string> files;
  static Files fromJson(const json::Reader& r) { return {r.req<std::vector<std::string>>("files")}; }
  void toJson(json::Writer& w) const { w.set("files", files); }
};

}  // namespace

void SessionRoutes::addStartRoutes(RouteTable& table) {
  table.add("POST", "/v1/sessions", this, &SessionRoutes::start);
  table.add("GET", "/v1/sessions/options", this, &SessionRoutes::options);
}

asio::awaitable<HTTPResponse> SessionRoutes::start(RouteCall call) {
  auto body = routes::decodeBody<New>(call.request);
  std::vector<std::string> images = body.imageIDs.value_or(std::vector<std::string>());
  std::vector<std::string> extra;  // the phone passes no arguments of its own
  auto started = sessions_->start(body.agent, std::move(body.folder), std::move(body.model), std::move(body.text),
                                  std::move(images), std::move(body.requestID), std::move(body.mode),
                                  std::move(body.effort), std::move(extra), std::move(body.custom));
  std::string id = co_await std::move(started);
  // "ok" is the text "true" here, unlike every other answer of the family: the clients expect it so.
  json::Value answer = {{"ok", "true"}, {"sessionID", std::move(id)}};
  co_return HTTPResponse::json(201, answer);
}

asio::awaitable<HTTPResponse> SessionRoutes::options(RouteCall) {
  auto offered = sessions_->startOptions();
  Sessions::StartOptions options = co_await std::move(offered);
  co_return HTTPResponse::json(200, options);
}

void SessionRoutes::addFileRoutes(RouteTable& table) {
  table.add("GET", "/v1/sessions/{agent}/{}/files", this, &SessionRoutes::files);
  table.add("POST", "/v1/sessions/{agent}/{}/open", this, &SessionRoutes::open);
}

asio::awaitable<HTTPResponse> SessionRoutes::files(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  auto q = call.query.find("q");
  std::string query = q == call.query.end() ? std::string() : q->second;
  if (text::graphemeCount(query) > kLongestQuery) throw ServiceError::badRequest();
  std::string id = std::move(call.components[4]);
  auto listed = co_await sessions_->projectFiles(agent, std::move(id), std::move(query));
  Files found{std::move(listed)};
  co_return HTTPResponse::json(200, found);
}

asio::awaitable<HTTPResponse> SessionRoutes::open(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  auto in = call.query.find("in");
  const bool app = in != call.query.end() && in->second == "app";
  std::string id = std::move(call.components[4]);
  if (app)
    co_await sessions_->openInApp(agent, std::move(id));
  else
    co_await sessions_->openOnMac(agent, std::move(id));
  co_return routes::ok();
}

// --- one chat's feed ----------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionRoutes::feed(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  auto after = feedCursor(call.query, "after");
  auto before = feedCursor(call.query, "before");
  std::string id = std::move(call.components[4]);
  Date now = clock_->now();
  auto page = co_await sessions_->feed(agent, std::move(id), after, before, now);
  co_return HTTPResponse::json(200, page);
}

// --- acting on one chat --------------------------------------------------------------------------------

namespace {

constexpr int64_t kFirstOption = 1;
constexpr int64_t kLastOption = 9;
constexpr size_t kLongestLabel = 400;

// A message for a chat.
struct PromptBody {
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<bool> fork;
  std::optional<std::string> mode, model, effort;
  std::optional<bool> side;
  static PromptBody fromJson(const json::Reader& r) {
    PromptBody b;
    b.text = r.req<std::string>("text");
    b.imageIDs = r.opt<std::vector<std::string>>("imageIDs");
    b.requestID = r.opt<std::string>("requestID");
    b.fork = r.opt<bool>("fork");
    b.mode = r.opt<std::string>("mode");
    b.model = r.opt<std::string>("model");
    b.effort = r.opt<std::string>("effort");
    b.side = r.opt<bool>("side");
    return b;
  }
  void toJson(json::Writer& w) const {
    w.set("text", text);
    w.set("imageIDs", imageIDs);
    w.set("requestID", requestID);
    w.set("fork", fork);
    w.set("mode", mode);
    w.set("model", model);
    w.set("effort", effort);
    w.set("side", side);
  }
};

// The answer to a message: the new chat's id when the message made one.
struct Sent {
  std::optional<std::string> sessionID;
  static Sent fromJson(const json::Reader& r) { return {r.opt<std::string>("sessionID")}; }
  void toJson(json::Writer& w) const {
    w.set("ok", true);
    w.set("sessionID", sessionID);
  }
};

// The option chosen in a numbered question and the text it showed.
struct Choice {
  int64_t option = 0;
  std::string label;
  static Choice fromJson(const json::Reader& r) { return {r.req<int64_t>("option"), r.req<std::string>("label")}; }
  void toJson(json::Writer& w) const {
    w.set("option", option);
    w.set("label", label);
  }
};

// The agent's name as a confirmation shows it: "Claude", "Codex", ...
std::string displayName(Agent agent) {
  std::string name(agentName(agent));
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

void SessionRoutes::addSendRoutes(RouteTable& table) {
  table.add("POST", "/v1/sessions/{agent}/{}/prompt", this, &SessionRoutes::prompt);
  table.add("POST", "/v1/sessions/{agent}/{}/choose", this, &SessionRoutes::choose);
  table.add("POST", "/v1/sessions/{agent}/{}/stop", this, &SessionRoutes::stop);
}

asio::awaitable<HTTPResponse> SessionRoutes::prompt(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<PromptBody>(call.request);
  const bool fork = body.fork.value_or(false);
  std::vector<std::string> images = body.imageIDs.value_or(std::vector<std::string>{});
  std::optional<std::string> created;
  if (agent == Agent::codex && fork) {
    // A Codex chat is copied into a new thread, which the answer names.
    created = co_await sessions_->forkCodex(id, std::move(body.text), std::move(images), std::move(body.requestID),
                                            std::move(body.mode), std::move(body.model), std::move(body.effort));
  } else {
    std::vector<std::string> extra;
    created = co_await sessions_->prompt(agent, id, std::move(body.text), std::move(images), std::move(body.requestID),
                                         fork, std::move(body.mode), std::move(body.model), std::move(body.effort),
                                         std::move(extra), false);
  }
  // A side question runs in a copy that never shows in the list.
  if (body.side.value_or(false) && created) co_await sessions_->setHidden(agent, *created, true);
  Sent sent{created};
  co_return HTTPResponse::json(202, sent);
}

asio::awaitable<HTTPResponse> SessionRoutes::choose(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<Choice>(call.request);
  if (body.option < kFirstOption || body.option > kLastOption) throw ServiceError::badRequest();
  if (text::graphemeCount(body.label) > kLongestLabel) throw ServiceError::badRequest();
  // The master token is what every local agent holds, so the Mac's own answer needs the owner (an
  // agent must not answer its own question); a paired phone goes on without asking.
  if (!call.identity || !presence_) throw ServiceError::notConfirmed();
  Identity caller = *call.identity;
  auto reason = Presence::reasonForMenu(body.label, displayName(agent));
  co_await presence_->ownerConfirms(std::move(caller), std::move(reason));
  co_await sessions_->choose(agent, std::move(id), static_cast<int>(body.option), std::move(body.label));
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> SessionRoutes::stop(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  co_await sessions_->stop(agent, std::move(id));
  co_return routes::ok();
}

// --- slash commands ---------------------------------------------------------------------------------

namespace {

// A slash command to run: its name with the slash, and one of its options when it takes any.
struct Run {
  std::string name;
  std::optional<std::string> argument;
  static Run fromJson(const json::Reader& r) { return {r.req<std::string>("name"), r.opt<std::string>("argument")}; }
  void toJson(json::Writer& w) const {
    w.set("name", name);
    w.set("argument", argument);
  }
};

// The menu of a chat.
struct Listing {
  std::vector<AgentCommand> commands;
  static Listing fromJson(const json::Reader& r) { return {r.req<std::vector<AgentCommand>>("commands")}; }
  void toJson(json::Writer& w) const { w.set("commands", commands); }
};

}  // namespace

void SessionRoutes::addCommandRoutes(RouteTable& table) {
  table.add("GET", "/v1/sessions/{agent}/{}/commands", this, &SessionRoutes::commands);
  table.add("POST", "/v1/sessions/{agent}/{}/command", this, &SessionRoutes::command);
}

asio::awaitable<HTTPResponse> SessionRoutes::commands(RouteCall call) {
  // The agent's menu alone: the chat is not looked at.
  Listing listing{AgentCommand::list(*agentFromName(call.components[3]))};
  co_return HTTPResponse::json(200, listing);
}

asio::awaitable<HTTPResponse> SessionRoutes::command(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<Run>(call.request);
  auto run = commands_->runCommand(agent, std::move(id), std::move(body.name), std::move(body.argument));
  CommandResult result = co_await std::move(run);
  co_return HTTPResponse::json(200, result);
}

// --- end of slash commands -----------------------------------------------------------------------------

}  // namespace tarnwick
