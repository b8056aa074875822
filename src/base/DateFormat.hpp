#pragma once
// Dates written for people, through ICU, in the host's time zone.
#include <string>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick::text {

// `date` written with an ICU date pattern ("EEE d MMM, HH:mm") in the named locale and the host's time
// zone, looked up on each call so that a TZ set later counts (GMT when it names no zone ICU knows).
std::string formatDate(Date date, std::string_view pattern, std::string_view locale);

}  // namespace tarnwick::text
