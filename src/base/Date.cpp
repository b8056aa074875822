#include "base/Date.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/Errors.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to civil date and back (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

int64_t secondsToMicros(double seconds) {
  if (std::isnan(seconds)) return 0;
  double us = seconds * 1e6;
  if (us >= 9.2e18) return kMax;
  if (us <= -9.2e18) return kMin;
  return static_cast<int64_t>(std::floor(us));
}

int64_t secondsToMicrosRounded(double seconds) {
  double us = seconds * 1e6;
  if (us >= 9.2e18) return kMax;
  if (us <= -9.2e18) return kMin;
  return static_cast<int64_t>(std::llround(us));
}

// "YYYY-MM-DDTHH:MM:SS" at the start of `s`, as seconds since 1970; nothing for another text or an
// impossible date or time.
std::optional<int64_t> civilSeconds(std::string_view s) {
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(daysInMonth(y, mo)) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

Date Date::fromSeconds(double seconds) { return fromMicros(secondsToMicros(seconds)); }

int64_t Date::floorSeconds() const { return floorDiv(us_, 1000000); }

Date Date::addingSeconds(double seconds) const { return fromMicros(saturatingAdd(us_, secondsToMicros(seconds))); }

Date Date::addingMicros(int64_t us) const { return fromMicros(saturatingAdd(us_, us)); }

std::string Date::iso() const {
  int64_t secs = floorSeconds();
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<Date> Date::parseIso(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing more, nothing less.
  if (s.size() != 20 || s[19] != 'Z') return std::nullopt;
  auto seconds = civilSeconds(s);
  if (!seconds) return std::nullopt;
  return fromMicros(*seconds * 1000000);
}

namespace {

// 2001-01-01T00:00:00Z in microseconds since 1970.
constexpr int64_t kReferenceMicros = 978307200LL * 1000000;

}  // namespace

std::optional<Date> Date::parseInternet(std::string_view s, Fractions fractions) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|(+|-)HH:MM)
  auto seconds = s.size() >= 20 ? civilSeconds(s) : std::nullopt;
  if (!seconds) return std::nullopt;
  size_t at = 19;
  int64_t micros = 0;
  if (s[at] == '.') {
    if (fractions == Fractions::refused) return std::nullopt;
    ++at;
    size_t start = at;
    int64_t scale = 100000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      micros += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  } else if (fractions == Fractions::required) {
    return std::nullopt;
  }
  int64_t offsetSeconds = 0;
  std::string_view zone = s.substr(at);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return fromMicros((*seconds - offsetSeconds) * 1000000 + micros);
}

double Date::referenceSeconds() const { return static_cast<double>(us_ - kReferenceMicros) / 1e6; }

std::optional<Date> Date::fromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  // The nearest microsecond: a time written by referenceSeconds comes back exactly.
  return Date::fromMicros(saturatingAdd(secondsToMicrosRounded(seconds), kReferenceMicros));
}

// --- clocks --------------------------------------------------------------------------------------

std::shared_ptr<Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Date SystemClock::now() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Date::fromMicros(us.count());
}

double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

std::chrono::steady_clock::duration span(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// False when cancelled.
asio::awaitable<bool> napFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<void> SystemClock::sleep(double seconds) { return sleepFor(span(seconds)); }

asio::awaitable<bool> SystemClock::nap(double seconds) { return napFor(span(seconds)); }

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  // Kept as a statement of its own: GCC 12 miscompiles a co_await inside this condition.
  bool fired = co_await napFor(d);
  if (!fired) throw Cancelled();
}

// A sleeper holds its type-erased completion handler; whoever takes it under the lock (a wake-up
// or a cancellation) completes it, exactly once, on the handler's own executor.
struct ManualClock::Sleeper {
  struct Waker {
    virtual ~Waker() = default;
    virtual void wake(bool fired) = 0;
  };
  template <class Handler>
  struct WakerFor final : Waker {
    explicit WakerFor(Handler h) : handler(std::move(h)) {}
    void wake(bool fired) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), fired]() mutable { std::move(h)(fired); });
    }
    Handler handler;
  };
  double deadline = 0;
  std::unique_ptr<Waker> waker;
};

ManualClock::ManualClock(Date start) : now_(start) {}

Date ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

double ManualClock::monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

asio::awaitable<void> ManualClock::sleep(double seconds) {
  // Kept as a statement of its own: GCC 12 miscompiles a co_await inside this condition.
  bool fired = co_await nap(seconds);
  if (!fired) throw Cancelled();
}

asio::awaitable<bool> ManualClock::nap(double seconds) {
  bool fired = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, seconds](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(mu_);
        auto s = std::make_shared<Sleeper>();
        s->deadline = mono_ + std::max(0.0, seconds);
        s->waker = std::make_unique<Sleeper::WakerFor<Handler>>(std::move(handler));
        if (seconds <= 0) {
          s->waker->wake(true);
          return;
        }
        sleepers_.push_back(s);
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr<Sleeper>(s)](asio::cancellation_type) {
            auto sleeper = weak.lock();
            if (!sleeper) return;
            std::lock_guard inner(mu_);
            if (!sleeper->waker) return;
            std::erase(sleepers_, sleeper);
            auto waker = std::move(sleeper->waker);
            waker->wake(false);
          });
        }
      },
      asio::use_awaitable);
  co_return fired;
}

void ManualClock::wakeDueLocked() {
  std::vector<std::shared_ptr<Sleeper>> due;
  std::erase_if(sleepers_, [&](const std::shared_ptr<Sleeper>& s) {
    if (s->deadline > mono_) return false;
    due.push_back(s);
    return true;
  });
  for (auto& s : due)
    if (s->waker) {
      auto waker = std::move(s->waker);
      waker->wake(true);
    }
}

void ManualClock::set(Date d) {
  std::lock_guard lock(mu_);
  double forward = d.secondsSince(now_);
  if (forward > 0) mono_ += forward;
  now_ = d;
  wakeDueLocked();
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  now_ = now_.addingSeconds(seconds);
  mono_ += seconds;
  wakeDueLocked();
}

}  // namespace tarnwick
