// Still frames of a virtual display through the real service: the first frame, a still screen, a
// paint.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Process.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

// The size a JPEG declares, as djpeg reads it.
std::pair<int, int> stillSize(const TempHome& home, const std::string& bytes) {
  auto file = home.path() / "frame.jpg";
  std::ofstream(file, std::ios::binary) << bytes;
  process::Options o;
  o.timeout = 30;
  o.outputOnly = true;
  auto r = process::run("/usr/bin/djpeg", {"-pnm", file.string()}, o);
  int w = -1, h = -1;
  char kind[3] = {};
  if (std::sscanf(r.output.c_str(), "%2s %d %d", kind, &w, &h) != 3) return {-1, -1};
  return {w, h};
}

TEST(StillFrames, FirstFrameStillScreenAndAPaint) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  Service service(home);
  service.setEnv("DISPLAY", display.name());
  service.setEnv("WAYLAND_DISPLAY", "");
  service.start();
  auto state = service.get("/v1/screen").json();
  ASSERT_EQ(state["displays"].size(), 1u);
  const std::string id = std::to_string(state["displays"][0]["id"].get<uint32_t>());

  auto first = service.get("/v1/screen/frame?wait=10");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "image/jpeg");
  EXPECT_EQ(first.headers["x-seq"], "1");
  EXPECT_EQ(first.headers["x-display"], id);
  EXPECT_EQ(stillSize(home, first.body), std::make_pair(64, 64));

  // Nothing changes: nothing newer, answered with the still's type and no numbers.
  auto still = service.get("/v1/screen/frame?after=1&wait=0");
  EXPECT_EQ(still.status, 204);
  EXPECT_TRUE(still.body.empty());
  EXPECT_EQ(still.headers["content-type"], "image/jpeg");
  EXPECT_FALSE(still.headers.contains("x-seq"));
  EXPECT_FALSE(still.headers.contains("x-display"));

  // A paint is the next frame.
  process::Options paint;
  paint.timeout = 30;
  paint.environment = {{"DISPLAY", display.name()}, {"PATH", "/usr/bin:/bin"}};
  auto painted = process::run("/usr/bin/xsetroot", {"-solid", "red"}, paint);
  ASSERT_EQ(painted.status, 0) << painted.output;
  auto next = service.get("/v1/screen/frame?after=1&wait=10");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(next.headers["x-seq"], "2");
  EXPECT_NE(next.body, first.body);
}

}  // namespace
}  // namespace tarnwick::test
