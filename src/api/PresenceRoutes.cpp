// Where the developer is (presence mode), and the month's counts of asks, answers and notifications.
#include "api/RouteHelpers.hpp"
#include "api/RouteTable.hpp"
#include "api/Router.hpp"
#include "core/Store.hpp"

namespace tarnwick {

namespace {

struct Change {
  PresenceMode mode = PresenceMode::automatic;
  static Change fromJson(const json::Reader& r) { return {r.req<PresenceMode>("mode")}; }
  void toJson(json::Writer& w) const { w.set("mode", mode); }
};

HTTPResponse modeAnswer(PresenceMode mode) {
  return HTTPResponse::json(200, std::map<std::string, std::string>{{"mode", std::string(json::enumName(mode))}});
}

asio::awaitable<HTTPResponse> presence(RouteCall call) {
  auto store = call.router.store();
  PresenceMode mode = co_await store->getPresenceMode();
  co_return modeAnswer(mode);
}

asio::awaitable<HTTPResponse> changePresence(RouteCall call) {
  // Only the Mac moves the developer; a phone is refused before its body is looked at.
  if (!call.fromMac()) throw ServiceError::unauthorized();
  auto change = routes::decodeBody<Change>(call.request);
  auto store = call.router.store();
  co_await store->setPresenceMode(change.mode);
  co_return modeAnswer(change.mode);
}

asio::awaitable<HTTPResponse> stats(RouteCall call) {
  auto given = call.query.find("month");
  // The default month is the service's current month in UTC, whatever the Mac's own zone.
  std::string month = given != call.query.end() ? given->second : call.router.now().iso().substr(0, 7);
  auto store = call.router.store();
  Stats counts = co_await store->stats(std::move(month));
  co_return HTTPResponse::json(200, counts);
}

}  // namespace

void addPresenceRoutes(RouteTable& table) {
  table.add("GET", "/v1/presence", presence);
  table.add("POST", "/v1/presence", changePresence);
  table.add("GET", "/v1/stats", stats);
}

}  // namespace tarnwick
