#include "remote/MacGuard.hpp"

#include <utility>

#include "base/Caught.hpp"
#include "platform/IdleTime.hpp"
#include "remote/MacLock.hpp"
#include "remote/OwnInput.hpp"
#include "remote/Preferences.hpp"

namespace tarnwick::remote {

MacGuard::MacGuard(Executor executor, Executor blocking, std::shared_ptr<Preferences> preferences, Notify notify,
                   Read read)
    : Actor(std::move(executor)),
      blocking_(std::move(blocking)),
      preferences_(std::move(preferences)),
      notify_(std::move(notify)),
      read_(std::move(read)) {}

void SessionLockFlag::sample() { locked_.store(MacLock::screenLocked()); }

MacGuard::Read MacGuard::reading(std::shared_ptr<const platform::IdleSampler> idle, std::shared_ptr<const OwnInput> own,
                                 std::shared_ptr<const SessionLockFlag> locked, platform::Power power) {
  return
      [idle = std::move(idle), own = std::move(own), locked = std::move(locked), power = std::move(power)](Date now) {
        Reading r;
        r.idle = idle ? idle->last().value_or(0) : 0;
        r.locked = locked && locked->last();
        const auto supplies = power.read();
        if (supplies.anySupply) r.onPower = supplies.onCharger;
        r.lidClosed = supplies.lidClosed;
        r.ownInput = own ? own->since(now) : 1e300;
        return r;
      };
}

std::vector<MacGuard::Alert> MacGuard::changes(const Reading& from, const Reading& to) {
  std::vector<Alert> out;
  if (from.onPower == true && to.onPower == false) out.push_back({"power", "Your Mac was unplugged from its charger"});
  if (from.lidClosed == true && to.lidClosed == false) out.push_back({"lid", "Your Mac's lid was opened"});
  if (from.locked && !to.locked && to.ownInput > kOwnUnlock) out.push_back({"unlock", "Your Mac was unlocked"});
  if (to.idle < kFreshInput && from.idle >= kLongIdle && to.ownInput > to.idle + kOwnMargin)
    out.push_back({"input", to.locked ? "Someone is touching your Mac's own keyboard or trackpad (it's locked)"
                                      : "Someone is using your Mac's own keyboard or trackpad"});
  return out;
}

asio::awaitable<void> MacGuard::tick(Date now) { return onStrand(tickHere(now)); }

asio::awaitable<void> MacGuard::tickHere(Date now) {
  try {
    auto get = [prefs = preferences_, now] { return prefs->get(now); };
    auto values = co_await offload(blocking_, std::move(get));
    if (!values.guardOn) {
      last_.reset();
      armedAt_.reset();
      co_return;
    }
    auto take = [read = read_, now] { return read(now); };
    Reading current = co_await offload(blocking_, std::move(take));
    if (!armedAt_) {
      armedAt_ = now;
      last_ = current;
      co_return;
    }
    if (!last_ || now.secondsSince(*armedAt_) <= kArming) {
      last_ = current;
      co_return;
    }
    const Reading previous = *last_;
    last_ = current;
    const auto alerts = changes(previous, current);
    std::vector<Alert> fresh;
    for (const auto& alert : alerts) {
      auto it = lastAlert_.find(alert.kind);
      const double window = alert.kind == "input" ? kInputWindow : kWindow;
      if (it == lastAlert_.end() || now.secondsSince(it->second) > window) fresh.push_back(alert);
    }
    if (fresh.empty()) co_return;
    auto any = lastAlert_.find("any");
    if (any != lastAlert_.end() && now.secondsSince(any->second) <= kWindow) co_return;
    // Before the notice is made, and kept when making it fails.
    for (const auto& alert : alerts) lastAlert_[alert.kind] = now;
    lastAlert_["any"] = now;
    auto request =
        CreateRequest::make(fresh.front().title, kDetail, std::nullopt, From::make(Agent::script, "Away guard", ""));
    co_await notify_(std::move(request));
  } catch (const std::exception&) {
    logCaught("away guard");
  }
}

}  // namespace tarnwick::remote
