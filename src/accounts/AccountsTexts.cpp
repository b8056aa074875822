// Reading usage-limit texts and writing reset times: the limit pattern, reset times that agents
// report in their JSON output or name in words, and the short clock text the phone shows.
#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <memory>

#include "accounts/Accounts.hpp"
#include "accounts/UsageMeters.hpp"
#include "base/JsonLenient.hpp"
#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr const char* kLimitPattern =
    "(you've|you have) hit your .{0,30}limit|usage limit reached|usage limit has been reached|rate limit "
    "exceeded|out of credits";
// Reported resets further ahead than this are not believed.
constexpr double kLongestReset = 691'200;
// Above this a reported time is in milliseconds.
constexpr double kMilliseconds = 1e12;

const text::Regex& limitPattern() {
  static const text::Regex pattern(kLimitPattern, true);
  return pattern;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A decimal number of ASCII digits; nothing when it does not read (another script's digits, too
// many of them).
std::optional<int64_t> decimal(const std::optional<std::string>& digits) {
  if (!digits || digits->empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The zone with this id, or none when the system does not know it.
std::unique_ptr<icu::TimeZone> knownZone(std::string_view id) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(unicode(id)));
  if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
  return zone;
}

UDate udate(Date d) { return static_cast<UDate>(d.micros() / 1000); }
Date fromUDate(UDate u) { return Date::fromMicros(static_cast<int64_t>(u) * 1000); }

}  // namespace

bool Accounts::isLimit(std::string_view text) { return limitPattern().search(text); }

std::optional<Date> Accounts::reportedReset(std::string_view output, Date now) {
  std::string text = text::sanitizeUtf8(output);
  std::optional<Date> latest;
  for (auto line : nonEmptyLines(text)) {
    if (line.find("resetsAt") == std::string_view::npos && line.find("resets_at") == std::string_view::npos) continue;
    auto value = json::tryParse(line);
    if (!value) continue;
    for (const char* key : {"resetsAt", "resets_at"}) {
      auto found = usageMeters::find(key, *value);
      if (!found || !found->is_number()) continue;
      double seconds = found->get<double>();
      if (seconds > kMilliseconds) seconds /= 1000;
      Date at = Date::fromSeconds(seconds);
      if (at <= now || at >= now.addingSeconds(kLongestReset)) continue;
      if (!latest || at > *latest) latest = at;
    }
  }
  return latest;
}

std::optional<Date> Accounts::resetTime(std::string_view text, Date now, std::string_view timeZone) {
  // 1. Epoch seconds after a bar.
  static const text::Regex bar(R"(\|(\d{10}))");
  if (auto m = bar.firstMatch(text)) {
    if (auto seconds = decimal(m->groups[1])) {
      Date at = Date::fromSeconds(static_cast<double>(*seconds));
      if (at > now) return at;
    }
  }

  // 2. A time from now.
  static const text::Regex relative(R"(in ((\d+)\s*(days?|d|hours?|hrs?|h|minutes?|mins?|m)[ ,and]*)+)");
  static const text::Regex part(R"((\d+)\s*(days?|d\b|hours?|hrs?|h\b|minutes?|mins?|m\b))");
  std::string lowered = text::lower(text);
  if (auto m = relative.firstMatch(lowered)) {
    double sum = 0;
    for (const auto& p : part.allMatches(m->groups[0].value_or(""))) {
      double n = static_cast<double>(decimal(p.groups[1]).value_or(0));
      const std::string unit = p.groups[2].value_or("");
      double each = unit.starts_with("d") ? 86'400 : unit.starts_with("h") ? 3'600 : 60;
      sum += n * each;
    }
    if (sum > 0) return now.addingSeconds(sum);
  }

  // 3. A clock time, with a date and a zone when the text names them.
  static const text::Regex clockTime(
      R"((?:resets|reset at|resets at|try again at|again at)\s+(?:([a-z]{3,9})\s+(\d{1,2}),?\s+(?:at\s+)?)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)?(?:\s*\(([A-Za-z_]+/[A-Za-z_/]+)\))?)",
      true);
  auto m = clockTime.firstMatch(text);
  if (!m) return std::nullopt;
  auto hourRead = decimal(m->groups[3]);
  if (!hourRead) return std::nullopt;
  int64_t hour = *hourRead;
  int64_t minute = decimal(m->groups[4]).value_or(0);
  if (m->groups[5]) {
    std::string half = text::asciiLower(*m->groups[5]);
    if (half == "pm" && hour <= 11) hour += 12;
    if (half == "am" && hour == 12) hour = 0;
  }
  if (hour > 23 || minute > 59) return std::nullopt;

  std::unique_ptr<icu::TimeZone> zone;
  if (m->groups[6]) zone = knownZone(*m->groups[6]);
  if (!zone) zone = knownZone(timeZone);
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone.release(), status);
  if (U_FAILURE(status)) return std::nullopt;
  calendar.setTime(udate(now), status);
  if (U_FAILURE(status)) return std::nullopt;
  calendar.set(UCAL_HOUR_OF_DAY, static_cast<int32_t>(hour));
  calendar.set(UCAL_MINUTE, static_cast<int32_t>(minute));
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);

  bool dated = false;
  if (m->groups[1]) {
    if (auto day = decimal(m->groups[2])) {
      static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
      std::string name = text::asciiLower(*m->groups[1]).substr(0, 3);
      auto it = std::find(months.begin(), months.end(), name);
      if (it != months.end()) {
        calendar.set(UCAL_MONTH, static_cast<int32_t>(it - months.begin()));
        calendar.set(UCAL_DATE, static_cast<int32_t>(*day));
        dated = true;
      }
    }
  }
  UDate at = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  if (fromUDate(at) > now) return fromUDate(at);
  calendar.add(dated ? UCAL_YEAR : UCAL_DATE, 1, status);
  if (U_FAILURE(status)) return fromUDate(at);
  UDate later = calendar.getTime(status);
  if (U_FAILURE(status)) return fromUDate(at);
  return fromUDate(later);
}

std::optional<std::string> Accounts::limitMessage(std::string_view output) {
  std::string text = text::sanitizeUtf8(output);
  auto lines = nonEmptyLines(text);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto value = json::tryParse(*line);
    if (!value || !value->is_object()) continue;
    const json::Value& v = *value;
    const std::string* type = json::textOf(v, "type");
    if (!type) continue;
    const std::string& kind = *type;
    std::vector<std::string> texts;
    if (kind == "result") {
      const std::string* result = json::textOf(v, "result");
      if (json::isTrue(v, "is_error") && result) texts.push_back(*result);
    } else if (kind == "error") {
      if (const std::string* message = json::textOf(v, "message")) texts.push_back(*message);
    } else if (kind == "turn.failed") {
      if (const json::Value* error = json::objectOf(v, "error")) {
        if (const std::string* message = json::textOf(*error, "message")) texts.push_back(*message);
      }
    } else if (kind == "assistant") {
      const json::Value* message = json::objectOf(v, "message");
      if (json::textIs(v, "error", "rate_limit") && message) {
        const json::Value* content = json::member(*message, "content");
        if (content && content->is_array()) {
          for (const auto& item : *content)
            if (const std::string* t = json::textOf(item, "text")) texts.push_back(*t);
        }
      }
    }
    for (const auto& t : texts)
      if (isLimit(t)) return t;
  }
  return std::nullopt;
}

std::string Accounts::currentTimeZone() {
  // Asked each time, so a TZ set after start counts.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  std::string out = utf8(id);
  return out.empty() ? "Etc/Unknown" : out;
}

std::string Accounts::clock(Date date, Date now) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZone> zone = knownZone(currentTimeZone());
  if (!zone) zone.reset(icu::TimeZone::getGMT()->clone());
  icu::GregorianCalendar calendar(*zone, status);
  auto dayOf = [&](Date d) {
    calendar.setTime(udate(d), status);
    return std::pair(calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_DAY_OF_YEAR, status));
  };
  bool sameDay = dayOf(date) == dayOf(now);
  icu::SimpleDateFormat format(unicode(sameDay ? "HH:mm" : "EEE HH:mm"), icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return {};
  format.setTimeZone(*zone);
  icu::UnicodeString out;
  format.format(udate(date), out);
  return utf8(out);
}

}  // namespace tarnwick
