// Where the developer is (presence mode), and the month's counts of asks, answers and notifications.
#include "api/PresenceRoutes.hpp"

#include "api/PresenceBodies.hpp"
#include "api/RouteHelpers.hpp"
#include "core/Store.hpp"

namespace tarnwick {

namespace {

HTTPResponse modeAnswer(PresenceMode mode) {
  return HTTPResponse::json(200, std::map<std::string, std::string>{{"mode", std::string(json::enumName(mode))}});
}

}  // namespace

PresenceRoutes::PresenceRoutes(std::shared_ptr<Store> store, std::shared_ptr<Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

void PresenceRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/presence", this, &PresenceRoutes::presence);
  table.add("POST", "/v1/presence", this, &PresenceRoutes::changePresence);
  table.add("GET", "/v1/stats", this, &PresenceRoutes::stats);
}

asio::awaitable<HTTPResponse> PresenceRoutes::presence(RouteCall) {
  PresenceMode mode = co_await store_->getPresenceMode();
  co_return modeAnswer(mode);
}

asio::awaitable<HTTPResponse> PresenceRoutes::changePresence(RouteCall call) {
  // Only the Mac moves the developer; a phone is refused before its body is looked at.
  if (!call.fromMac()) throw ServiceError::unauthorized();
  auto change = routes::decodeBody<presenceBodies::Change>(call.request);
  co_await store_->setPresenceMode(change.mode);
  co_return modeAnswer(change.mode);
}

asio::awaitable<HTTPResponse> PresenceRoutes::stats(RouteCall call) {
  auto given = call.query.find("month");
  // The default month is the service's current month in UTC, whatever the Mac's own zone.
  std::string month = given != call.query.end() ? given->second : clock_->now().iso().substr(0, 7);
  Stats counts = co_await store_->stats(std::move(month));
  co_return HTTPResponse::json(200, counts);
}

}  // namespace tarnwick
