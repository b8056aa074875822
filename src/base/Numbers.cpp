#include "base/Numbers.hpp"

#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick::numbers {

namespace {

locale_t cLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) throw std::runtime_error("the C locale is unavailable");
    return l;
  }();
  return locale;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space by itself; a NUL inside would end the text early.
  unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  // "snan" names a signalling NaN, which strtod does not know.
  const char* body = copy.c_str() + ((copy[0] == '+' || copy[0] == '-') ? 1 : 0);
  if (strcasecmp(body, "snan") == 0)
    return copy[0] == '-' ? -std::numeric_limits<double>::signaling_NaN()
                          : std::numeric_limits<double>::signaling_NaN();
  char* end = nullptr;
  errno = 0;
  // Out of range: strtod gives ±HUGE_VAL (infinity) or a value rounded towards zero, which is
  // taken as it is.
  double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint32_t> parseUInt32(std::string_view text, bool allowNegativeZero) {
  auto value = parseInt64(text);
  if (!value || *value < 0 || *value > UINT32_MAX) return std::nullopt;
  if (text.front() == '-' && !allowNegativeZero) return std::nullopt;  // "-0": the only negative left
  return static_cast<uint32_t>(*value);
}

}  // namespace tarnwick::numbers
