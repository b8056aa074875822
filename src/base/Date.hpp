#pragma once
// Wall-clock instants with microsecond precision, their ISO 8601 text, and the injectable clock.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromMicros(int64_t us) {
    Date d;
    d.us_ = us;
    return d;
  }
  static Date fromSeconds(double seconds);                                                // saturating
  static constexpr Date distantPast() { return fromMicros(-62135596800LL * 1000000); }    // 0001-01-01
  static constexpr Date distantFuture() { return fromMicros(253402300799LL * 1000000); }  // 9999-12-31T23:59:59

  constexpr int64_t micros() const { return us_; }
  double seconds() const { return static_cast<double>(us_) / 1e6; }
  // Whole seconds since 1970, rounded toward the earlier second (also before 1970).
  int64_t floorSeconds() const;
  Date floored() const { return fromMicros(floorSeconds() * 1000000); }

  // Saturating: a duration from outside can never wrap the instant around.
  Date addingSeconds(double seconds) const;
  Date addingMicros(int64_t us) const;
  // Seconds from `earlier` to this instant (negative when this is earlier).
  double secondsSince(Date earlier) const { return static_cast<double>(us_ - earlier.us_) / 1e6; }

  // "2026-12-16T03:24:31Z": UTC, whole seconds (fraction cut toward the earlier second).
  std::string iso() const;
  // Strict reader of the same form; fractions, offsets other than Z and missing times are refused.
  static std::optional<Date> parseIso(std::string_view text);
  // The internet date-time the agents write: "2026-12-16T03:24:31Z", "2026-12-16T03:24:31.123456Z" or
  // "2026-12-16T04:24:31+01:00"; fractions beyond the microsecond are cut toward the earlier instant.
  // `fractions` asks for the form with a fraction ("required"), without one ("refused") or either.
  enum class Fractions { required, refused, either };
  static std::optional<Date> parseInternet(std::string_view text, Fractions fractions = Fractions::either);

  // Seconds since 2001-01-01T00:00:00Z, the reference date of the stop receipts. fromReferenceSeconds
  // reads back what referenceSeconds wrote to the same microsecond.
  double referenceSeconds() const;
  static std::optional<Date> fromReferenceSeconds(double seconds);  // nothing for a non-finite value

  friend constexpr auto operator<=>(Date, Date) = default;

 private:
  int64_t us_ = 0;
};

// The one source of time. Services take a shared Clock so that tests move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  // Seconds on a monotonic scale, for deadlines and windows that must not jump with the wall clock.
  virtual double monotonic() const = 0;
  // Suspends for `seconds` of this clock's time. Throws Cancelled when the awaiting operation is cancelled.
  virtual asio::awaitable<void> sleep(double seconds) = 0;
  // The same sleep, answering false instead of throwing when it is cancelled: for waits that are
  // ended on purpose thousands at a time, where an exception each is the larger part of the cost.
  virtual asio::awaitable<bool> nap(double seconds) = 0;

  static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
 public:
  Date now() const override;
  double monotonic() const override;
  asio::awaitable<void> sleep(double seconds) override;
  asio::awaitable<bool> nap(double seconds) override;
};

// Time that moves only when a test calls advance(); sleepers wake when their deadline is passed.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Date start = Date::fromSeconds(1'800'000'000));
  Date now() const override;
  double monotonic() const override;
  asio::awaitable<void> sleep(double seconds) override;
  asio::awaitable<bool> nap(double seconds) override;
  void set(Date d);
  void advance(double seconds);
  // Number of coroutines currently sleeping on this clock.
  size_t sleepers() const;

 private:
  struct Sleeper;
  void wakeDueLocked();
  mutable std::mutex mu_;
  Date now_;
  double mono_ = 1000.0;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// Cancellable sleep on the system clock, for code that takes no clock.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

}  // namespace tarnwick
