#include "remote/MacLock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <system_error>

#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "platform/Logind.hpp"
#include "platform/ScreenSaver.hpp"
#include "remote/KeyShield.hpp"

namespace tarnwick::remote {

namespace fs = std::filesystem;

namespace {

// When the marker was last touched; the distant past when it is missing or unreadable.
Date touchedAt(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Date::distantPast();
  return Date::fromSeconds(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

}  // namespace

MacLock::MacLock(fs::path home, Executor executor, Executor blocking, std::shared_ptr<Clock> clock,
                 std::shared_ptr<KeyShield> shield, platform::Power power)
    : home_(std::move(home)),
      strand_(asio::make_strand(std::move(executor))),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      shield_(std::move(shield)),
      power_(std::move(power)) {}

MacLock::~MacLock() = default;

fs::path MacLock::stateFile(const fs::path& home) { return home / ".tarnwick" / "vesklock.json"; }
fs::path MacLock::seenFile(const fs::path& home) { return home / ".tarnwick" / "vesklock-seen"; }

bool MacLock::veskLocked(const fs::path& home) {
  auto bytes = files::read(stateFile(home));
  if (!bytes) return false;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return false;
  auto it = value->find("locked");
  if (it == value->end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_number() && it->get<double>() == 1;
}

void MacLock::setVeskLocked(bool locked) const {
  try {
    files::ensureFolder(home_ / ".tarnwick");
    json::Value state = json::Value::object();
    state["locked"] = locked;
    state["at"] = clock_->now().seconds();
    files::atomicWrite(stateFile(home_), json::encode(state), 0600);
  } catch (const std::exception&) {
    // A failed write leaves the previous state in place; nothing is reported.
    logCaught("lock state file");
  }
}

std::pair<std::optional<int>, bool> MacLock::battery() const {
  auto reading = power_.read();
  return {reading.batteryPercent, reading.onCharger};
}

bool MacLock::screenLocked() {
  auto id = platform::Logind::sessionId();
  return id && platform::Logind::lockedHint(*id);
}

void MacLock::lockScreen() {
  auto id = platform::Logind::sessionId();
  if (id && platform::Logind::lockSession(*id)) return;
  platform::activateScreenSaver();
}

MacLock::Status MacLock::statusNow() {
  auto [percent, charging] = battery();
  const bool vesk = veskLocked(home_);
  Status out;
  // The session is asked only when the lock's own state does not settle it.
  out.locked = vesk || screenLocked();
  {
    std::lock_guard lock(mu_);
    out.keepingAwake = assertion_ != 0;
    out.floor = floor_;
  }
  out.battery = percent;
  out.charging = charging;
  out.vesk = vesk;
  return out;
}

MacLock::Status MacLock::lockNowNow(bool keepAwake, int64_t floor) {
  setVeskLocked(true);
  shield_->start();
  if (keepAwake) {
    hold(std::clamp(floor, kLowestFloor, kHighestFloor));
  } else {
    std::lock_guard lock(mu_);
    releaseLocked();
  }
  {
    std::lock_guard lock(mu_);
    startGuardLocked();
  }
  return statusNow();
}

MacLock::Status MacLock::unlockNow() {
  setVeskLocked(false);
  shield_->stop();
  {
    std::lock_guard lock(mu_);
    cancel(guard_);
    releaseLocked();
  }
  return statusNow();
}

void MacLock::releaseNow() {
  std::lock_guard lock(mu_);
  releaseLocked();
}

void MacLock::resume() {
  if (veskLocked(home_)) shield_->start();
}

void MacLock::shutdown() {
  shield_->stop();
  std::lock_guard lock(mu_);
  cancel(guard_);
  releaseLocked();
}

asio::awaitable<MacLock::Status> MacLock::status() {
  auto run = [self = shared_from_this()] { return self->statusNow(); };
  return offload(blocking_, std::move(run));
}

asio::awaitable<MacLock::Status> MacLock::lockNow(bool keepAwake, int64_t floor) {
  auto run = [self = shared_from_this(), keepAwake, floor] { return self->lockNowNow(keepAwake, floor); };
  return offload(blocking_, std::move(run));
}

asio::awaitable<MacLock::Status> MacLock::unlock() {
  auto run = [self = shared_from_this()] { return self->unlockNow(); };
  return offload(blocking_, std::move(run));
}

asio::awaitable<MacLock::Status> MacLock::release() {
  auto run = [self = shared_from_this()] {
    self->releaseNow();
    return self->statusNow();
  };
  return offload(blocking_, std::move(run));
}

void MacLock::hold(int64_t floor) {
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    floor_ = floor;
    wanted = assertion_ == 0;
  }
  // The bus call outside the mutex; a refused or unanswered inhibitor leaves keep-awake off.
  std::optional<UniqueFd> fd;
  if (wanted) fd = platform::Logind::inhibit(kWhat, "Tarnwick", kWhy, "block");
  std::lock_guard lock(mu_);
  if (fd && assertion_ == 0) {
    inhibitor_ = std::move(*fd);
    if (++lastAssertion_ == 0) ++lastAssertion_;
    assertion_ = lastAssertion_;
  }
  cancel(watch_);
  watch_ = spawn();
  auto weak = weak_from_this();
  auto body = watchTask(weak, watch_.over, clock_, blocking_, clock_->monotonic());
  launch(std::move(body), watch_.signal);
}

void MacLock::releaseLocked() {
  inhibitor_.reset();
  assertion_ = 0;
  cancel(watch_);
}

void MacLock::startGuardLocked() {
  cancel(guard_);
  guard_ = spawn();
  auto body = guardTask(home_, guard_.over, clock_, blocking_, clock_->monotonic());
  launch(std::move(body), guard_.signal);
}

void MacLock::launch(asio::awaitable<void> body, std::shared_ptr<asio::cancellation_signal> signal) {
  // The completion keeps the signal: the task's slot points into it until the task has ended.
  auto slot = signal->slot();
  asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
}

MacLock::Task MacLock::spawn() {
  return Task{std::make_shared<asio::cancellation_signal>(), std::make_shared<std::atomic<bool>>(false)};
}

void MacLock::cancel(Task& task) {
  if (!task.signal) return;
  task.over->store(true);
  // The signal is emitted where the task runs, which wakes it from its sleep.
  asio::post(strand_, [signal = task.signal] { signal->emit(asio::cancellation_type::all); });
  task = Task{};
}

MacLock::Look MacLock::watchLook(const std::shared_ptr<std::atomic<bool>>& over, bool& seenLocked) {
  auto [percent, charging] = battery();
  bool end = false;
  if (!charging) {
    const int level = percent.value_or(100);
    std::lock_guard lock(mu_);
    end = floor_ >= level;
  }
  if (!end) {
    // Keep-awake ends once the developer is back: a session this watch has seen locked and now finds
    // unlocked (the first look comes before the guard's first lock).
    const bool locked = screenLocked();
    if (locked) seenLocked = true;
    end = !locked && seenLocked;
  }
  if (!end) return Look::wait;
  std::lock_guard lock(mu_);
  // Only the current watch may end keep-awake.
  if (!over->load()) releaseLocked();
  return Look::done;
}

asio::awaitable<void> MacLock::watchTask(std::weak_ptr<MacLock> weak, std::shared_ptr<std::atomic<bool>> over,
                                         std::shared_ptr<Clock> clock, Executor blocking, double startedAt) {
  try {
    auto seen = std::make_shared<bool>(false);
    // Counted from the lock, however late the task itself begins.
    double pause = startedAt + kFirstWatch - clock->monotonic();
    for (;;) {
      bool slept = co_await clock->nap(pause);
      if (!slept || over->load()) co_return;
      pause = kWatchSpacing;
      if (weak.expired()) co_return;
      auto look = [weak, over, seen] {
        auto self = weak.lock();
        return self ? self->watchLook(over, *seen) : Look::done;
      };
      Look result = co_await offload(blocking, std::move(look));
      if (result == Look::done) co_return;
    }
  } catch (const std::exception&) {
    logCaught("keep-awake watch");
  }
}

asio::awaitable<void> MacLock::guardTask(fs::path home, std::shared_ptr<std::atomic<bool>> over,
                                         std::shared_ptr<Clock> clock, Executor blocking, double startedAt) {
  try {
    double pause = startedAt + kGuardDelay - clock->monotonic();
    for (;;) {
      bool slept = co_await clock->nap(pause);
      if (!slept || over->load()) co_return;
      pause = kGuardSpacing;
      auto look = [home, over, clock] {
        if (over->load() || !veskLocked(home)) return Look::done;
        if (clock->now().secondsSince(touchedAt(seenFile(home))) <= kStaleAfter) return Look::wait;
        // At most once per start.
        lockScreen();
        return Look::done;
      };
      Look result = co_await offload(blocking, std::move(look));
      if (result == Look::done) co_return;
    }
  } catch (const std::exception&) {
    logCaught("re-lock guard");
  }
}

}  // namespace tarnwick::remote
