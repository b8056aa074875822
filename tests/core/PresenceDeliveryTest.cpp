#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/PresenceDelivery.hpp"

using namespace tarnwick;

TEST(PresenceDelivery, Choose) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PresenceMode mode;
    bool phoneOrigin;
    std::optional<double> idle;
    const char* expected;
  } cases[] = {
      {PresenceMode::desk, true, 0, "phone"},
      {PresenceMode::automatic, true, 5, "phone"},
      {PresenceMode::away, false, 0, "phone"},
      {PresenceMode::desk, false, std::nullopt, "mac"},
      {PresenceMode::desk, false, 1e9, "mac"},
      {PresenceMode::automatic, false, 0, "mac"},
      {PresenceMode::automatic, false, 119.9, "mac"},
      {PresenceMode::automatic, false, 120, "phone"},
      {PresenceMode::automatic, false, std::nullopt, "phone"},
      {PresenceMode::automatic, false, -1, "phone"},
      {PresenceMode::automatic, false, inf, "phone"},
      {PresenceMode::automatic, false, std::nan(""), "phone"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PresenceDelivery::choose(c.mode, c.phoneOrigin, c.idle), c.expected)
        << json::encode(c.mode) << " " << c.phoneOrigin << " " << c.idle.value_or(-99);
}
