#include <gtest/gtest.h>

#include "platform/X11Capture.hpp"

namespace tarnwick::platform {
namespace {

RandrMonitor randr(uint32_t atom, std::string name, std::vector<std::pair<uint32_t, std::string>> outputs, int w, int h,
                   bool primary) {
  RandrMonitor m;
  m.atom = atom;
  m.name = std::move(name);
  m.outputs = std::move(outputs);
  m.width = w;
  m.height = h;
  m.primary = primary;
  return m;
}

TEST(X11Monitors, IdsNamesAndTheMainOneFromRandr) {
  auto list = monitorsOf({randr(300, "left", {{0x41, "HDMI-1"}}, 1920, 1080, false),
                          randr(301, "panel", {{0x42, "eDP-1"}, {0x43, "DP-3"}}, 2560, 1600, true),
                          randr(302, "virtual", {}, 800, 600, false), randr(303, "nothing", {}, 0, 600, false)});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 0x41u);
  EXPECT_EQ(list[0].name, "HDMI-1");
  EXPECT_FALSE(list[0].main);
  EXPECT_FALSE(list[0].builtin);
  EXPECT_EQ(list[1].id, 0x42u);
  EXPECT_TRUE(list[1].main);
  EXPECT_TRUE(list[1].builtin);
  EXPECT_EQ(list[1].pixelWidth, 2560);
  EXPECT_EQ(list[1].pointWidth, 2560);
  // No output: the name atom is its id and the monitor's name its name.
  EXPECT_EQ(list[2].id, 302u);
  EXPECT_EQ(list[2].name, "virtual");
}

TEST(X11Monitors, WithoutAPrimaryTheFirstIsMain) {
  auto list = monitorsOf({randr(1, "", {{7, ""}}, 100, 100, false), randr(2, "b", {{8, "LVDS1"}}, 100, 100, false)});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].main);
  EXPECT_FALSE(list[1].main);
  EXPECT_TRUE(list[0].name.empty());  // named by kind further up
  EXPECT_TRUE(list[1].builtin);
}

}  // namespace
}  // namespace tarnwick::platform
