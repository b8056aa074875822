#pragma once
// Locking the desktop from the phone while agents go on working: the lock's state file
// ("~/.tarnwick/vesklock.json") records it, the key shield swallows shortcuts and system keys while
// the file says locked, keep-awake holds a logind "idle:sleep" block inhibitor until the battery
// falls to a floor, and a guard locks the session's screen once the seen marker
// ("~/.tarnwick/vesklock-seen") has gone stale. One per composition.
//
// The marker has no writer in this service: a program that wants the guard to hold off touches it
// at least every 8 seconds (see the README).
//
// Every operation blocks on the system bus (each call at most platform::Logind::kTimeoutSeconds) and
// the file system, so the awaitable forms run them on the blocking pool. The mutex guards the guard
// and watch tasks, the inhibitor and the floor, and is never held across a bus call.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "base/UniqueFd.hpp"
#include "platform/Power.hpp"

namespace tarnwick::remote {

class KeyShield;

class MacLock : public std::enable_shared_from_this<MacLock> {
 public:
  struct Status {
    bool locked = false;
    bool keepingAwake = false;
    int64_t floor = 20;
    std::optional<int> battery;
    bool charging = true;
    std::optional<bool> vesk;

    static constexpr auto jsonFields =
        json::fields(json::field("locked", &Status::locked), json::field("keepingAwake", &Status::keepingAwake),
                     json::field("floor", &Status::floor), json::field("battery", &Status::battery),
                     json::field("charging", &Status::charging), json::field("vesk", &Status::vesk));
  };

  static constexpr const char* kWhat = "idle:sleep";
  static constexpr const char* kWhy = "Tarnwick: agents keep working while the Mac is locked";
  static constexpr int64_t kDefaultFloor = 20;
  static constexpr int64_t kLowestFloor = 5;
  static constexpr int64_t kHighestFloor = 90;
  static constexpr double kFirstWatch = 5;
  static constexpr double kWatchSpacing = 60;
  static constexpr double kGuardDelay = 8;
  static constexpr double kGuardSpacing = 2;
  static constexpr double kStaleAfter = 8;

  // `home`: the developer's home folder. The tasks sleep on `clock` and run on `executor`; their
  // checks, and every operation's form below, on `blocking`.
  MacLock(std::filesystem::path home, Executor executor, Executor blocking, std::shared_ptr<Clock> clock,
          std::shared_ptr<KeyShield> shield, platform::Power power = platform::Power());
  ~MacLock();

  static std::filesystem::path stateFile(const std::filesystem::path& home);
  static std::filesystem::path seenFile(const std::filesystem::path& home);
  // The state file's "locked", read fresh: true only for an object whose "locked" is true or 1.
  static bool veskLocked(const std::filesystem::path& home);

  // The operations, on the blocking pool.
  asio::awaitable<Status> status();
  asio::awaitable<Status> lockNow(bool keepAwake, int64_t floor);
  asio::awaitable<Status> unlock();
  // Ends keep-awake only, then answers the status.
  asio::awaitable<Status> release();

  // The same, blocking.
  Status statusNow();
  Status lockNowNow(bool keepAwake, int64_t floor);
  Status unlockNow();
  void releaseNow();

  // At the service's start: the shield again when the lock is engaged (keep-awake and the guard
  // wait for the next lock).
  void resume();
  // At shutdown: the shield stops, both tasks end, the inhibitor goes; the state file stays.
  void shutdown();

  // The internal battery's charge (none without one) and whether the machine is on the charger (true
  // without a battery).
  std::pair<std::optional<int>, bool> battery() const;
  // The session's LockedHint.
  static bool screenLocked();
  // Asks the session's locker to lock; when that request fails, turns the X screen saver on.
  static void lockScreen();

 private:
  // A running task: `over` tells it that it was cancelled even when it is not sleeping.
  struct Task {
    std::shared_ptr<asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> over;
  };
  enum class Look { wait, done };

  void setVeskLocked(bool locked) const;
  void hold(int64_t floor);
  void releaseLocked();
  void startGuardLocked();
  void cancel(Task& task);
  Task spawn();
  void launch(asio::awaitable<void> body, std::shared_ptr<asio::cancellation_signal> signal);
  // One look of the battery watch (blocking); `seenLocked` remembers a locked session.
  Look watchLook(const std::shared_ptr<std::atomic<bool>>& over, bool& seenLocked);

  static asio::awaitable<void> watchTask(std::weak_ptr<MacLock> weak, std::shared_ptr<std::atomic<bool>> over,
                                         std::shared_ptr<Clock> clock, Executor blocking, double startedAt);
  static asio::awaitable<void> guardTask(std::filesystem::path home, std::shared_ptr<std::atomic<bool>> over,
                                         std::shared_ptr<Clock> clock, Executor blocking, double startedAt);

  std::filesystem::path home_;
  asio::strand<Executor> strand_;
  Executor blocking_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<KeyShield> shield_;
  platform::Power power_;

  std::mutex mu_;
  Task guard_;
  // The held inhibitor and its number (0: none held).
  UniqueFd inhibitor_;
  uint32_t assertion_ = 0;
  uint32_t lastAssertion_ = 0;
  int64_t floor_ = kDefaultFloor;
  Task watch_;
};

}  // namespace tarnwick::remote
