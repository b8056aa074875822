#include "base/DateFormat.hpp"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnwick::text {

std::string formatDate(Date date, std::string_view pattern, std::string_view locale) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone || *zone == icu::TimeZone::getUnknown()) zone.reset(icu::TimeZone::getGMT()->clone());
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size()));
  icu::SimpleDateFormat format(utf16, icu::Locale(std::string(locale).c_str()), status);
  if (U_FAILURE(status)) return {};
  format.setTimeZone(*zone);
  icu::UnicodeString out;
  format.format(static_cast<UDate>(date.micros()) / 1000.0, out);
  std::string bytes;
  out.toUTF8String(bytes);
  return bytes;
}

}  // namespace tarnwick::text
