#include "api/ActionRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "base/JsonFields.hpp"
#include "base/Uuid.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "projects/ActionSuggestions.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

namespace actionBodies {

struct Listing {
  std::vector<SavedAction> actions;
  std::vector<ActionRun> runs;
  static constexpr auto jsonFields =
      json::fields(json::field("actions", &Listing::actions), json::field("runs", &Listing::runs));
};

struct Set {
  std::string id;
  std::optional<ActionSchedule> schedule;
  static constexpr auto jsonFields = json::fields(json::field("id", &Set::id), json::field("schedule", &Set::schedule));
};

struct Start {
  std::string actionID;
  std::string requestID;
  static constexpr auto jsonFields =
      json::fields(json::field("actionID", &Start::actionID), json::field("requestID", &Start::requestID));
};

struct Suggestions {
  std::vector<ActionSuggestion> suggestions;
  static constexpr auto jsonFields = json::fields(json::field("suggestions", &Suggestions::suggestions));
};

struct Named {
  std::string id;
  static constexpr auto jsonFields = json::fields(json::field("id", &Named::id));
};

}  // namespace actionBodies

// The folders the phone offers for new chats, as the scan takes them.
asio::awaitable<std::vector<ActionSuggestions::Folder>> suggestedFolders(Sessions& sessions) {
  auto offered = co_await sessions.projectFolders();
  std::vector<ActionSuggestions::Folder> folders;
  for (auto& folder : offered) folders.push_back({std::move(folder.path), std::move(folder.name)});
  co_return folders;
}

// The run id of /v1/action-runs/{id}[/stop], passed on as written; a piece that is no UUID makes the
// path no run path at all.
std::string actionRunID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (!uuid::isValid(id)) throw ServiceError::notFound();
  return id;
}

}  // namespace

ActionRoutes::ActionRoutes(std::shared_ptr<Actions> actions, std::shared_ptr<Sessions> sessions, fs::path home,
                           Executor blocking)
    : actions_(std::move(actions)), sessions_(std::move(sessions)), home_(std::move(home)), blocking_(blocking) {}

void ActionRoutes::addTo(RouteTable& table) {
  if (!actions_) return;
  table.add("GET", "/v1/actions", this, &ActionRoutes::listing);
  table.add("POST", "/v1/actions/schedule", this, &ActionRoutes::schedule);
  table.add("POST", "/v1/action-runs", this, &ActionRoutes::start);
  table.add("GET", "/v1/action-runs/{}", this, &ActionRoutes::run);
  table.add("POST", "/v1/action-runs/{}/stop", this, &ActionRoutes::stop);
  if (!sessions_) return;
  table.add("GET", "/v1/actions/suggestions", this, &ActionRoutes::suggestions);
  table.add("POST", "/v1/actions/add", this, &ActionRoutes::add);
  table.add("POST", "/v1/actions/remove", this, &ActionRoutes::remove);
}

asio::awaitable<HTTPResponse> ActionRoutes::listing(RouteCall) {
  actionBodies::Listing listing;
  auto saved = co_await actions_->definitions();
  listing.actions = std::move(saved);
  // No environment value leaves the Mac through the listing.
  for (auto& action : listing.actions) action.environment.reset();
  auto runs = co_await actions_->list();
  listing.runs = std::move(runs);
  co_return HTTPResponse::json(200, listing);
}

asio::awaitable<HTTPResponse> ActionRoutes::schedule(RouteCall call) {
  auto body = routes::decodeBody<actionBodies::Set>(call.request);
  co_await actions_->setSchedule(std::move(body.id), std::move(body.schedule));
  co_return routes::ok();
}

asio::awaitable<HTTPResponse> ActionRoutes::start(RouteCall call) {
  auto body = routes::decodeBody<actionBodies::Start>(call.request);
  auto run = co_await actions_->start(std::move(body.actionID), std::move(body.requestID));
  co_return HTTPResponse::json(201, run);
}

asio::awaitable<HTTPResponse> ActionRoutes::run(RouteCall call) {
  std::string id = actionRunID(call);
  auto run = co_await actions_->run(std::move(id));
  // A run carries up to 256 KiB of output, and phones poll running ones: its encoding is done on the
  // blocking pool, not on the network threads every other request is answered on.
  auto encode = [run = std::move(run)] { return HTTPResponse::json(200, run); };
  auto answer = co_await offload(blocking_, std::move(encode));
  co_return answer;
}

asio::awaitable<HTTPResponse> ActionRoutes::stop(RouteCall call) {
  std::string id = actionRunID(call);
  auto run = co_await actions_->stop(std::move(id));
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> ActionRoutes::suggestions(RouteCall) {
  auto saved = co_await actions_->definitions();
  auto folders = co_await suggestedFolders(*sessions_);
  auto scan = [folders = std::move(folders), saved = std::move(saved), home = home_.string()] {
    return ActionSuggestions::find(folders, saved, ActionSuggestions::kListed, home);
  };
  actionBodies::Suggestions answer;
  auto found = co_await offload(blocking_, std::move(scan));
  answer.suggestions = std::move(found);
  co_return HTTPResponse::json(200, answer);
}

asio::awaitable<HTTPResponse> ActionRoutes::add(RouteCall call) {
  auto body = routes::decodeBody<actionBodies::Named>(call.request);
  auto folders = co_await suggestedFolders(*sessions_);
  // Searched with nothing saved, so a suggestion accepted twice is found again (and saved once).
  auto search = [folders = std::move(folders), home = home_.string(),
                 id = body.id]() -> std::optional<ActionSuggestion> {
    for (auto& s : ActionSuggestions::find(folders, {}, ActionSuggestions::kSearched, home))
      if (s.id == id) return std::move(s);
    return std::nullopt;
  };
  auto found = co_await offload(blocking_, std::move(search));
  if (!found) throw ServiceError::notFound();
  co_await actions_->add(std::move(*found));
  co_return routes::ok(201);
}

asio::awaitable<HTTPResponse> ActionRoutes::remove(RouteCall call) {
  auto body = routes::decodeBody<actionBodies::Named>(call.request);
  co_await actions_->remove(std::move(body.id));
  co_return routes::ok();
}

}  // namespace tarnwick
