// Acting on the agents' chats: hiding one from the list, image uploads, starting chats, opening a chat
// on the Mac, messages, answers, stops and slash commands.
#include "api/SessionRoutes.hpp"

#include "accounts/UsageMeters.hpp"
#include "agents/AgentKind.hpp"
#include "api/RouteHelpers.hpp"
#include "api/SessionBodies.hpp"
#include "base/Text.hpp"
#include "chats/Sessions.hpp"
#include "core/ChatSending.hpp"
#include "core/Presence.hpp"
#include "tools/SessionCommands.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick {

namespace {

constexpr size_t kLongestID = 200;

}  // namespace

SessionRoutes::SessionRoutes(std::shared_ptr<Sessions> sessions, std::shared_ptr<Accounts> accounts,
                             std::shared_ptr<Clock> clock, std::shared_ptr<const Presence> presence,
                             std::optional<Executor> blocking, std::shared_ptr<usageMeters::Meters> meters)
    : sessions_(std::move(sessions)), clock_(std::move(clock)), presence_(std::move(presence)) {
  if (sessions_) {
    if (!meters) meters = std::make_shared<usageMeters::Meters>(providerUsage::Readings(blocking));
    commands_ = std::make_shared<SessionCommands>(sessions_, std::move(accounts),
                                                  blocking ? *blocking : sessions_->strand().get_inner_executor(),
                                                  clock_, std::move(meters));
  }
}

void SessionRoutes::addTo(RouteTable& table) {
  table.add("POST", "/v1/sessions/hide", this, &SessionRoutes::hide);
  table.add("POST", "/v1/chat-images", this, &SessionRoutes::upload);
  table.add("POST", "/v1/sessions", this, &SessionRoutes::start);
  table.add("POST", "/v1/sessions/{agent}/{}/open", this, &SessionRoutes::open);
  addSendRoutes(table);
  addCommandRoutes(table);
}

asio::awaitable<HTTPResponse> SessionRoutes::hide(RouteCall call) {
  auto body = routes::decodeBody<sessionBodies::Hide>(call.request);
  if (body.id.empty() || !text::withinLimit(body.id, kLongestID)) throw ServiceError::badRequest();
  co_await sessions_->setHidden(body.agent, std::move(body.id), body.hidden.value_or(true));
  co_return routes::ok();
}

// --- image uploads -------------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionRoutes::upload(RouteCall call) {
  auto body = routes::decodeBody<sessionBodies::Upload>(call.request);
  auto image = co_await sessions_->upload(std::move(body.id), std::move(body.mimeType), std::move(body.data));
  co_return HTTPResponse::json(200, image);
}

// --- starting chats ----------------------------------------------------------------------------------

asio::awaitable<HTTPResponse> SessionRoutes::start(RouteCall call) {
  auto body = routes::decodeBody<sessionBodies::New>(call.request);
  // The phone passes no program arguments of its own.
  StartRequest request;
  request.agent = body.agent;
  request.folder = std::move(body.folder);
  request.model = std::move(body.model);
  request.text = std::move(body.text);
  request.imageIDs = body.imageIDs.value_or(std::vector<std::string>());
  request.requestID = std::move(body.requestID);
  request.mode = std::move(body.mode);
  request.effort = std::move(body.effort);
  request.custom = std::move(body.custom);
  auto started = sessions_->start(std::move(request));
  std::string id = co_await std::move(started);
  // "ok" is the text "true" here, unlike every other answer of the family: the clients expect it so.
  json::Value answer = {{"ok", "true"}, {"sessionID", std::move(id)}};
  co_return HTTPResponse::json(201, answer);
}

// --- opening a chat on the Mac ---------------------------------------------------------------------------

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

// --- acting on one chat --------------------------------------------------------------------------------

namespace {

constexpr int64_t kFirstOption = 1;
constexpr int64_t kLastOption = 9;
constexpr size_t kLongestLabel = 400;

// The answer to a message: the new chat's id when the message made one.
struct Sent {
  std::optional<std::string> sessionID;
  static Sent fromJson(const json::Reader& r) { return {r.opt<std::string>("sessionID")}; }
  void toJson(json::Writer& w) const {
    w.set("ok", true);
    w.set("sessionID", sessionID);
  }
};

}  // namespace

void SessionRoutes::addSendRoutes(RouteTable& table) {
  table.add("POST", "/v1/sessions/{agent}/{}/prompt", this, &SessionRoutes::prompt);
  table.add("POST", "/v1/sessions/{agent}/{}/choose", this, &SessionRoutes::choose);
  table.add("POST", "/v1/sessions/{agent}/{}/stop", this, &SessionRoutes::stop);
}

asio::awaitable<HTTPResponse> SessionRoutes::prompt(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<sessionBodies::PromptBody>(call.request);
  const bool fork = body.fork.value_or(false);
  std::vector<std::string> images = body.imageIDs.value_or(std::vector<std::string>{});
  std::optional<std::string> created;
  if (fork && AgentKind::of(agent).forksThroughRun()) {
    // A Codex chat is copied into a new thread, which the answer names.
    ForkRequest request;
    request.id = id;
    request.text = std::move(body.text);
    request.imageIDs = std::move(images);
    request.requestID = std::move(body.requestID);
    request.mode = std::move(body.mode);
    request.model = std::move(body.model);
    request.effort = std::move(body.effort);
    created = co_await sessions_->forkCodex(std::move(request));
  } else {
    PromptRequest request;
    request.agent = agent;
    request.id = id;
    request.text = std::move(body.text);
    request.imageIDs = std::move(images);
    request.requestID = std::move(body.requestID);
    request.fork = fork;
    request.mode = std::move(body.mode);
    request.model = std::move(body.model);
    request.effort = std::move(body.effort);
    created = co_await sessions_->prompt(std::move(request));
  }
  // A side question runs in a copy that never shows in the list.
  if (body.side.value_or(false) && created) co_await sessions_->setHidden(agent, *created, true);
  Sent sent{created};
  co_return HTTPResponse::json(202, sent);
}

asio::awaitable<HTTPResponse> SessionRoutes::choose(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<sessionBodies::Choice>(call.request);
  if (body.option < kFirstOption || body.option > kLastOption) throw ServiceError::badRequest();
  if (!text::withinLimit(body.label, kLongestLabel)) throw ServiceError::badRequest();
  // The master token is what every local agent holds, so the Mac's own answer needs the owner (an
  // agent must not answer its own question); a paired phone goes on without asking.
  if (!call.identity || !presence_) throw ServiceError::notConfirmed();
  Identity caller = *call.identity;
  auto reason = Presence::reasonForMenu(body.label, agentNames(agent).menu);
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

void SessionRoutes::addCommandRoutes(RouteTable& table) {
  table.add("GET", "/v1/sessions/{agent}/{}/commands", this, &SessionRoutes::commands);
  table.add("POST", "/v1/sessions/{agent}/{}/command", this, &SessionRoutes::command);
}

asio::awaitable<HTTPResponse> SessionRoutes::commands(RouteCall call) {
  // The agent's menu alone: the chat is not looked at.
  auto menu = AgentKind::of(*agentFromName(call.components[3])).slashCommands();
  sessionBodies::Listing listing{{menu.begin(), menu.end()}};
  co_return HTTPResponse::json(200, listing);
}

asio::awaitable<HTTPResponse> SessionRoutes::command(RouteCall call) {
  const Agent agent = *agentFromName(call.components[3]);
  std::string id = call.components[4];
  auto body = routes::decodeBody<sessionBodies::Run>(call.request);
  auto run = commands_->runCommand(agent, std::move(id), std::move(body.name), std::move(body.argument));
  CommandResult result = co_await std::move(run);
  co_return HTTPResponse::json(200, result);
}

// --- end of slash commands -----------------------------------------------------------------------------

}  // namespace tarnwick
