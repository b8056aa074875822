// `tarnwick screen-access` against the real service, with and without a display.
#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

RunOptions commandIn(const TempHome& home) {
  RunOptions o;
  o.env["HOME"] = home.path().string();
  return o;
}

TEST(ScreenAccessCommand, WithoutADisplayNeitherIsAllowed) {
  TempHome home;
  Service service(home);
  service.setEnv("DISPLAY", "");
  service.setEnv("WAYLAND_DISPLAY", "");
  service.start();
  auto r = runTarnwick({"screen-access"}, commandIn(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "See the screen: not allowed yet\nControl the Mac: not allowed yet\n");
  auto asked = runTarnwick({"screen-access", "--ask", "--json"}, commandIn(home));
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, R"({"canControl":false,"canSee":false,"clipboard":true,"displays":[],"tapEvents":true})"
                       "\n");
  auto twice = runTarnwick({"screen-access", "--ask", "--ask"}, commandIn(home));
  EXPECT_NE(twice.status, 0);
}

TEST(ScreenAccessCommand, OnAVirtualDisplayBothAreAllowed) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  Service service(home);
  service.setEnv("DISPLAY", display.name());
  service.setEnv("WAYLAND_DISPLAY", "");
  service.start();
  auto r = runTarnwick({"screen-access"}, commandIn(home));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "See the screen: allowed\nControl the Mac: allowed\n");
  auto json = runTarnwick({"screen-access", "--json"}, commandIn(home));
  EXPECT_EQ(json.status, 0) << json.err;
  auto state = json::parse(json.out);
  EXPECT_EQ(state["displays"].size(), 1u) << json.out;
}

TEST(ScreenAccessCommand, AStoppedServiceIsAFailure) {
  TempHome home;
  Service service(home);  // configured, never started
  auto r = runTarnwick({"screen-access"}, commandIn(home));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace tarnwick::test
