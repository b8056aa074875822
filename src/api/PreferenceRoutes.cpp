#include "api/PreferenceRoutes.hpp"

#include "api/RouteHelpers.hpp"
#include "core/Presence.hpp"
#include "core/ServiceError.hpp"
#include "remote/Preferences.hpp"

namespace tarnwick {

namespace {

using remote::Preferences;

// Whether turning Ultra on with `change` at `now` makes it last longer than `current` does: from off,
// or to a later end (no end is the latest). Turning it off or shortening it never does.
bool lastsLonger(const Preferences::Change& change, const Preferences::Values& current, Date now) {
  if (!change.ultra || !*change.ultra) return false;
  if (!current.ultra) return true;
  if (!current.ultraUntil) return false;
  auto end = Preferences::ultraEnd(change.ultraHours, now);
  return !end || *end > *current.ultraUntil;
}

}  // namespace

PreferenceRoutes::PreferenceRoutes(std::shared_ptr<remote::Preferences> preferences,
                                   std::shared_ptr<const Presence> presence, std::shared_ptr<Clock> clock,
                                   Executor blocking)
    : preferences_(std::move(preferences)),
      presence_(std::move(presence)),
      clock_(std::move(clock)),
      blocking_(std::move(blocking)) {}

void PreferenceRoutes::addTo(RouteTable& table) {
  table.add("GET", "/v1/preferences", this, &PreferenceRoutes::read);
  table.add("POST", "/v1/preferences", this, &PreferenceRoutes::change);
}

asio::awaitable<HTTPResponse> PreferenceRoutes::read(RouteCall) {
  // An expiry found here rewrites the file: off the connection's thread.
  auto get = [prefs = preferences_, clock = clock_] { return prefs->get(clock->now()); };
  auto values = co_await offload(blocking_, std::move(get));
  co_return HTTPResponse::json(200, values);
}

asio::awaitable<HTTPResponse> PreferenceRoutes::change(RouteCall call) {
  auto change = routes::decodeBody<Preferences::Change>(call.request);
  if (call.fromMac() && change.ultra && *change.ultra) {
    auto get = [prefs = preferences_, clock = clock_] { return prefs->get(clock->now()); };
    auto current = co_await offload(blocking_, std::move(get));
    if (lastsLonger(change, current, clock_->now())) {
      bool confirmed = co_await presence_->confirm(kUltraReason);
      if (!confirmed) throw ServiceError::notConfirmed();
    }
  }
  // The values are read again under the lock, with the time at which the edit runs.
  auto update = [prefs = preferences_, clock = clock_, change] {
    return prefs->update([&](Preferences::Values& v) { Preferences::apply(change, clock->now(), v); });
  };
  auto values = co_await offload(blocking_, std::move(update));
  co_return HTTPResponse::json(200, values);
}

}  // namespace tarnwick
