#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/Numbers.hpp"

using namespace tarnwick;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

enum class Reads { refused, value, nan };

struct DoubleCase {
  std::string text;
  Reads reads;
  double value = 0;
};

TEST(ParseDouble, ReadsTheWholeTextLikeTheStandardTextToDouble) {
  const std::vector<DoubleCase> cases = {
      {"5", Reads::value, 5},
      {"+3", Reads::value, 3},
      {"-2.5", Reads::value, -2.5},
      {"0.25", Reads::value, 0.25},
      {".5", Reads::value, 0.5},
      {"5.", Reads::value, 5},
      {"007", Reads::value, 7},
      {"1e3", Reads::value, 1000},
      {"1E-2", Reads::value, 0.01},
      {"0x10", Reads::value, 16},  // hexadecimal, as the platform's parse reads it
      {"0x1p3", Reads::value, 8},
      {"-0x1.8p1", Reads::value, -3},
      {"inf", Reads::value, kInf},
      {"-Infinity", Reads::value, -kInf},
      {"INF", Reads::value, kInf},
      {"nan", Reads::nan},
      {"NaN", Reads::nan},
      {"-nan", Reads::nan},
      {"snan", Reads::nan},
      // Beyond the double range: infinity, as the platform answers (callers refuse it as not finite).
      {"1e400", Reads::value, kInf},
      {"-1e400", Reads::value, -kInf},
      {"1e-400", Reads::value, 0},
      {"", Reads::refused},
      {" 5", Reads::refused},
      {"5 ", Reads::refused},
      {"\t5", Reads::refused},
      {"\n5", Reads::refused},
      {"5\n", Reads::refused},
      {"\xC2\xA0"
       "5",
       Reads::refused},
      {"1_000", Reads::refused},
      {"1,5", Reads::refused},
      {"1.5.2", Reads::refused},
      {"5x", Reads::refused},
      {"0x", Reads::refused},
      {"1e", Reads::refused},
      {"+", Reads::refused},
      {"-", Reads::refused},
      {"+-1", Reads::refused},
      {"infinit", Reads::refused},
      {"\xD9\xA1\xD9\xA2", Reads::refused},  // Arabic-Indic digits
      {std::string("5\0", 2), Reads::refused},
      {std::string("5\0"
                   "1",
                   3),
       Reads::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = numbers::parseDouble(c.text);
    switch (c.reads) {
      case Reads::refused:
        EXPECT_EQ(got, std::nullopt);
        break;
      case Reads::nan:
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::isnan(*got));
        break;
      case Reads::value:
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.value);
        break;
    }
  }
  // Negative zero keeps its sign; callers decide what it means.
  auto negativeZero = numbers::parseDouble("-0");
  ASSERT_TRUE(negativeZero);
  EXPECT_EQ(*negativeZero, 0.0);
  EXPECT_TRUE(std::signbit(*negativeZero));
}

TEST(ParseDouble, ReadsExactDecimalValues) {
  EXPECT_EQ(numbers::parseDouble("90.7"), 90.7);
  EXPECT_EQ(numbers::parseDouble("1.7976931348623157e308"), std::numeric_limits<double>::max());
  EXPECT_EQ(numbers::parseDouble("4.9e-324"), std::numeric_limits<double>::denorm_min());
}

TEST(ParseInt64, SignThenDigitsWithinRange) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"\xD9\xA1\xD9\xA2", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(numbers::parseInt64(text), expected) << '"' << text << '"';
}

TEST(ParseUInt32, PlusAcceptedMinusOnlyForZero) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"0", 0u},
      {"7", 7u},
      {"+7", 7u},
      {"007", 7u},
      {"-0", 0u},
      {"-00", 0u},
      {"+0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-0", std::nullopt},
      {"-+0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(numbers::parseUInt32(text), expected) << '"' << text << '"';

  EXPECT_EQ(numbers::parseUInt32("-0", false), std::nullopt);
  EXPECT_EQ(numbers::parseUInt32("+7", false), 7u);
}

}  // namespace
