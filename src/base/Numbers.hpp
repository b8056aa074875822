#pragma once
// Strict number parsing: the whole text, C locale, no surrounding blanks.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::numbers {

// A decimal (or hex-float such as "0x1p3", "inf", "infinity", "nan") text read as a double the way
// Double("…") reads it; callers that need a finite value check it. A value too large for a double
// reads as ±infinity ("1e400"), one too small as zero or a subnormal. Empty text, white space at
// either end, a NUL or a trailing junk character fail.
std::optional<double> parseDouble(std::string_view text);
// The one parser of a decimal whole number: an optional "+" or "-", then decimal digits only (leading
// zeros allowed, "-0" is 0); no blanks, overflow fails. Callers that want a narrower range (not
// negative, 32 bits) check the value it answers.
std::optional<int64_t> parseInt64(std::string_view text);
// parseInt64 narrowed to 0...4294967295. A leading "-" is accepted only when the value is zero
// ("-0", "-00") and allowNegativeZero is set.
std::optional<uint32_t> parseUInt32(std::string_view text, bool allowNegativeZero = true);

}  // namespace tarnwick::numbers
