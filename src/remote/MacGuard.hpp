#pragma once
// The away guard: while the developer's `guardOn` preference is on, tells the phone when somebody
// touches the machine: local input after a long idle spell, an unlock of the session's screen, the
// lid opened, the charger pulled. A step of the service pump (every 4 s), between the prompt watcher
// and the processor guard; at most one notice every 600 s.
//
// The service's own input (the phone's remote control through XTEST) resets the X idle time just as
// a person's does, so the guard tells the two apart by OwnInput.
#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/Models.hpp"
#include "platform/Power.hpp"

namespace tarnwick::platform {
class IdleSampler;
}

namespace tarnwick::remote {

class OwnInput;
class Preferences;

// The session's LockedHint as last sampled: the bus round trip (a connection of its own each time)
// stays off the pump. Any thread.
class SessionLockFlag {
 public:
  // Asks the login manager (blocking, at most its time limit).
  void sample();
  bool last() const { return locked_.load(); }

 private:
  std::atomic<bool> locked_{false};
};

class MacGuard : public Actor {
 public:
  struct Reading {
    // Seconds since the last keyboard or mouse input of any kind.
    double idle = 0;
    // The session's screen is locked.
    bool locked = false;
    // On the charger; none without any supply listed.
    std::optional<bool> onPower;
    // None without a lid, or when it cannot be read.
    std::optional<bool> lidClosed;
    // Seconds since the service's own last input.
    double ownInput = 0;
  };
  struct Alert {
    std::string kind;
    std::string title;
    bool operator==(const Alert&) const = default;
  };
  // Stores the notice and hands it to the phones.
  using Notify = std::function<asio::awaitable<void>(CreateRequest request)>;
  // One reading at `now` (blocking: it may ask the system bus).
  using Read = std::function<Reading(Date now)>;

  static constexpr double kArming = 20;
  static constexpr double kLongIdle = 300;
  static constexpr double kFreshInput = 4;
  static constexpr double kOwnMargin = 3;
  static constexpr double kOwnUnlock = 10;
  static constexpr double kInputWindow = 1'800;
  static constexpr double kWindow = 600;
  static constexpr const char* kDetail =
      "Away guard is on. If it's you, turn it off in Tarnwick → Settings. If not, open your Mac's screen in "
      "Tarnwick and lock it.";

  MacGuard(Executor executor, Executor blocking, std::shared_ptr<Preferences> preferences, Notify notify, Read read);

  // The live reading: the sampled X idle time (0 when unknown), the sampled LockedHint, the power
  // supplies and the lid, and the own input.
  static Read reading(std::shared_ptr<const platform::IdleSampler> idle, std::shared_ptr<const OwnInput> own,
                      std::shared_ptr<const SessionLockFlag> locked, platform::Power power = platform::Power());

  // The alerts two successive readings call for, in order: power, lid, unlock, input.
  static std::vector<Alert> changes(const Reading& from, const Reading& to);

  // One guard step at `now`. Never fails.
  asio::awaitable<void> tick(Date now);

 private:
  asio::awaitable<void> tickHere(Date now);

  Executor blocking_;
  std::shared_ptr<Preferences> preferences_;
  Notify notify_;
  Read read_;
  std::optional<Reading> last_;
  std::optional<Date> armedAt_;
  std::map<std::string, Date> lastAlert_;
};

}  // namespace tarnwick::remote
