#include "api/ActionRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "base/JsonFields.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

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

}  // namespace actionBodies

// The run id of /v1/action-runs/{id}[/stop], passed on as written; a piece that is no UUID makes the
// path no run path at all.
std::string actionRunID(const RouteCall& call) {
  const std::string& id = call.components.at(3);
  if (!uuid::isValid(id)) throw ServiceError::notFound();
  return id;
}

}  // namespace

ActionRoutes::ActionRoutes(std::shared_ptr<Actions> actions) : actions_(std::move(actions)) {}

void ActionRoutes::addTo(RouteTable& table) {
  if (!actions_) return;
  table.add("GET", "/v1/actions", this, &ActionRoutes::listing);
  table.add("POST", "/v1/actions/schedule", this, &ActionRoutes::schedule);
  table.add("POST", "/v1/action-runs", this, &ActionRoutes::start);
  table.add("GET", "/v1/action-runs/{}", this, &ActionRoutes::run);
  table.add("POST", "/v1/action-runs/{}/stop", this, &ActionRoutes::stop);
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
  co_return HTTPResponse::json(200, run);
}

asio::awaitable<HTTPResponse> ActionRoutes::stop(RouteCall call) {
  std::string id = actionRunID(call);
  auto run = co_await actions_->stop(std::move(id));
  co_return HTTPResponse::json(200, run);
}

}  // namespace tarnwick
