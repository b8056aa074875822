// Schedules: no timer per schedule and no record of fired slots. Each pass of the pump finds every
// scheduled action's latest slot and starts it while the slot is under 120 s old, with a request id
// made from the slot, so every pass that sees the same slot asks for the same run.
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Caught.hpp"
#include "base/Crypto.hpp"
#include "projects/Actions.hpp"

namespace tarnwick {

namespace {

constexpr double kSlotWindow = 120;
constexpr double kHour = 3600;
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

std::unique_ptr<icu::Calendar> calendarIn(const std::string& zone) {
  std::unique_ptr<icu::TimeZone> tz;
  if (zone.empty()) {
    // The host's zone as it is now: TZ or /etc/localtime may have changed since the last pass.
    ::tzset();
    tz.reset(icu::TimeZone::detectHostTimeZone());
  } else {
    tz.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  }
  if (!tz) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(tz.release(), status);
  if (U_FAILURE(status)) return nullptr;
  // A time the clock jumps over gives the next one that exists; a time it shows twice, the first.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  return calendar;
}

UDate udateOf(Date d) { return static_cast<UDate>(d.micros() / 1000); }
Date dateOf(UDate u) { return Date::fromMicros(static_cast<int64_t>(u) * 1000); }

}  // namespace

std::optional<Date> Actions::lastSlot(const ActionSchedule& schedule, Date before, const std::string& zone) {
  if (!schedule.valid()) return std::nullopt;
  auto calendar = calendarIn(zone);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const int minute = static_cast<int>(schedule.minute.value_or(0));
  // Instants below the millisecond play no part in a slot.
  const Date t = Date::fromMicros(before.micros() - ((before.micros() % 1000) + 1000) % 1000);
  if (schedule.every == "hourly") {
    calendar->setTime(udateOf(t), status);
    bool onSecond = calendar->get(UCAL_SECOND, status) == 0 && calendar->get(UCAL_MILLISECOND, status) == 0 &&
                    t.micros() == before.micros();
    calendar->set(UCAL_MILLISECOND, 0);
    calendar->set(UCAL_SECOND, 0);
    if (!onSecond) calendar->add(UCAL_MINUTE, 1, status);
    int current = calendar->get(UCAL_MINUTE, status);
    if (current != minute) calendar->add(UCAL_MINUTE, (minute - current + 60) % 60, status);
    if (U_FAILURE(status)) return std::nullopt;
    Date b = dateOf(calendar->getTime(status));
    if (U_FAILURE(status)) return std::nullopt;
    while (b > before) b = b.addingSeconds(-kHour);
    while (before.secondsSince(b) >= kHour) b = b.addingSeconds(kHour);
    return b;
  }
  const int hour = static_cast<int>(schedule.hour.value_or(9));
  // D: the calendar day that holds T, walked back a day at a time.
  calendar->setTime(udateOf(t), status);
  int year = calendar->get(UCAL_YEAR, status);
  int month = calendar->get(UCAL_MONTH, status);
  int day = calendar->get(UCAL_DATE, status);
  if (U_FAILURE(status)) return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    calendar->clear();
    calendar->set(year, month, day, hour, minute, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    UDate c = calendar->getTime(status);
    if (U_SUCCESS(status) && dateOf(c) <= before) {
      if (schedule.every == "daily") return dateOf(c);
      int weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
      if (U_SUCCESS(status) && weekday != UCAL_SUNDAY && weekday != UCAL_SATURDAY) return dateOf(c);
    }
    status = U_ZERO_ERROR;
    // The day before, by the calendar.
    calendar->clear();
    calendar->set(year, month, day, 12, 0, 0);
    calendar->add(UCAL_DATE, -1, status);
    year = calendar->get(UCAL_YEAR, status);
    month = calendar->get(UCAL_MONTH, status);
    day = calendar->get(UCAL_DATE, status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  return std::nullopt;
}

std::string Actions::slotRequestID(std::string_view actionID, Date slot) {
  // Whole seconds cut toward zero.
  int64_t seconds = slot.micros() / 1'000'000;
  std::string text = "schedule|" + std::string(actionID) + "|" + std::to_string(seconds);
  std::string digest = crypto::sha256(text);
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto byte = static_cast<unsigned char>(digest[i]);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
  }
  return out;
}

asio::awaitable<void> Actions::tickSchedules(Date now) {
  std::vector<SavedAction> list;
  try {
    auto read = co_await definitions();
    list = std::move(read);
  } catch (...) {  // expected: an unreadable list makes the pass do nothing
    co_return;
  }
  // The slots are worked out on the blocking pool: each builds a calendar in the host's zone taken
  // anew, and the list may hold 100 actions. Only the starts run on the actor.
  auto due = [list = std::move(list), now] {
    std::vector<std::pair<std::string, std::string>> starts;
    for (const auto& action : list) {
      if (!action.schedule) continue;
      std::optional<Date> slot = lastSlot(*action.schedule, now);
      if (!slot || !(now.secondsSince(*slot) < kSlotWindow)) continue;
      starts.emplace_back(action.id, slotRequestID(action.id, *slot));
    }
    return starts;
  };
  auto starts = co_await offload(blocking_, std::move(due));
  for (auto& [actionID, requestID] : starts) {
    try {
      auto started = co_await start(actionID, requestID);
      (void)started;
    } catch (...) {  // expected: the next pass tries again while the slot is young
    }
  }
}

}  // namespace tarnwick
