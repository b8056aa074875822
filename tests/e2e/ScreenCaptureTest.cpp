// What the service captures of a virtual display: the picture against ImageMagick's own grab, the
// pointer, the display chosen for an unknown id, a server without shared memory, a server killed
// under a wait, a display that shrinks under a wait, and a screen saver woken for the first frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/Process.hpp"
#include "platform/X11Capture.hpp"
#include "support/Painter.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// An RGB picture, 3 bytes a pixel.
struct Rgb {
  int width = 0;
  int height = 0;
  std::string bytes;
  const uint8_t* at(int x, int y) const {
    return reinterpret_cast<const uint8_t*>(bytes.data()) + (size_t(y) * width + x) * 3;
  }
};

// A binary PPM (P6, maximum 255) as djpeg and ImageMagick write it.
Rgb readPpm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  Rgb out;
  if (magic != "P6" || max != 255 || w <= 0 || h <= 0) return out;
  out.width = w;
  out.height = h;
  out.bytes.resize(size_t(w) * h * 3);
  in.read(out.bytes.data(), std::streamsize(out.bytes.size()));
  if (!in) return {};
  return out;
}

Rgb decodeStill(const TempHome& home, const std::string& jpeg) {
  auto file = home.path() / "still.jpg";
  std::ofstream(file, std::ios::binary) << jpeg;
  auto ppm = home.path() / "still.ppm";
  process::Options o;
  o.timeout = 30;
  auto r = process::run("/usr/bin/djpeg", {"-pnm", "-outfile", ppm.string(), file.string()}, o);
  EXPECT_EQ(r.status, 0) << r.output;
  return readPpm(ppm);
}

int onScreen(const VirtualDisplay& display, const std::string& program, std::vector<std::string> args) {
  process::Options o;
  o.timeout = 60;
  o.environment = {{"DISPLAY", display.name()}, {"PATH", "/usr/bin:/bin"}};
  auto r = process::run(program, std::move(args), o);
  EXPECT_EQ(r.status, 0) << program << ": " << r.output;
  return r.status;
}

// Peak signal to noise over the three channels, in decibels; `swap` reads b's red as blue.
double psnr(const Rgb& a, const Rgb& b, bool swap = false) {
  if (a.width != b.width || a.height != b.height || a.bytes.empty()) return 0;
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const uint8_t* p = a.at(x, y);
      const uint8_t* q = b.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const double d = double(p[c]) - double(q[swap ? 2 - c : c]);
        sum += d * d;
      }
    }
  }
  const double mse = sum / (double(a.width) * a.height * 3);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A service on the display, with no Wayland session in sight.
void onDisplay(Service& service, const VirtualDisplay& display) {
  service.setEnv("DISPLAY", display.name());
  service.setEnv("WAYLAND_DISPLAY", "");
  service.setEnv("XDG_SESSION_TYPE", "x11");
}

// A 256-pixel tile of four squares, tiled over the root: big shapes that survive the scaling, in two
// colours whose red and blue differ (a swap of the two shows), not so far apart that the JPEG's
// halved colour resolution at their edges is all the test measures.
void paintSquares(const TempHome& home, const VirtualDisplay& display) {
  std::ostringstream xbm;
  xbm << "#define squares_width 256\n#define squares_height 256\nstatic unsigned char squares_bits[] = {\n";
  for (int row = 0; row < 256; ++row) {
    for (int byte = 0; byte < 32; ++byte) {
      const bool set = (row < 128) == (byte < 16);
      xbm << (set ? "0xff" : "0x00") << ((row == 255 && byte == 31) ? "" : ",");
    }
    xbm << "\n";
  }
  xbm << "};\n";
  auto file = home.path() / "squares.xbm";
  std::ofstream(file) << xbm.str();
  onScreen(display, "/usr/bin/xsetroot", {"-bitmap", file.string(), "-fg", "#c05838", "-bg", "#3858a8"});
}

TEST(ScreenCapture, TheStillMatchesTheScreenScaledTo1600) {
  VirtualDisplay display(VirtualDisplay::Options{.width = 1920, .height = 1080, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  paintSquares(home, display);
  // The pointer out of the way: ImageMagick's grab leaves it out.
  onScreen(display, "/usr/bin/xdotool", {"mousemove", "1919", "1079"});
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto still = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(still.status, 200) << still.body;
  auto mine = decodeStill(home, still.body);
  ASSERT_EQ(mine.width, 1600);
  ASSERT_EQ(mine.height, 900);

  auto grabbed = home.path() / "grabbed.ppm";
  onScreen(display, "/usr/bin/import",
           {"-window", "root", "-resize", "1600x900!", "-depth", "8", "ppm:" + grabbed.string()});
  auto theirs = readPpm(grabbed);
  ASSERT_EQ(theirs.width, 1600);
  const double same = psnr(mine, theirs);
  EXPECT_GE(same, 26) << "channel order, stride or scaling differ";
  // The bound tells a swapped red and blue apart.
  EXPECT_LT(psnr(mine, theirs, true), same - 10);
}

TEST(ScreenCapture, ThePointerIsDrawnWhereItIs) {
  VirtualDisplay display(VirtualDisplay::Options{.width = 1920, .height = 1080, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  onScreen(display, "/usr/bin/xsetroot", {"-solid", "#808080"});
  onScreen(display, "/usr/bin/xdotool", {"mousemove", "600", "300"});
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto still = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(still.status, 200) << still.body;
  auto picture = decodeStill(home, still.body);
  ASSERT_EQ(picture.width, 1600);
  // The pixels far from the grey are the pointer's; their middle is where xdotool put it, scaled.
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.at(x, y);
      if (std::abs(int(p[0]) - 128) + std::abs(int(p[1]) - 128) + std::abs(int(p[2]) - 128) > 90) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  ASSERT_GT(n, 4) << "no pointer in the still";
  EXPECT_NEAR(sx / n, 600 * 1600 / 1920.0, 12);
  EXPECT_NEAR(sy / n, 300 * 900 / 1080.0, 12);
}

TEST(ScreenCapture, AnUnknownDisplayIdCapturesTheMainDisplay) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto state = service.get("/v1/screen").json();
  ASSERT_EQ(state["displays"].size(), 1u);
  const std::string id = std::to_string(state["displays"][0]["id"].get<uint32_t>());
  auto still = service.get("/v1/screen/frame?display=12345&wait=5");
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(still.headers["x-display"], id);
  EXPECT_EQ(still.headers["x-seq"], "1");
}

TEST(ScreenCapture, AServerWithoutSharedMemoryStillServes) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset", "-extension", "MIT-SHM"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  onScreen(display, "/usr/bin/xsetroot", {"-solid", "#00ff00"});
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto still = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(still.status, 200) << still.body;
  auto picture = decodeStill(home, still.body);
  ASSERT_EQ(picture.width, 64);
  const uint8_t* p = picture.at(5, 5);
  EXPECT_LT(p[0], 40);
  EXPECT_GT(p[1], 215);
  EXPECT_LT(p[2], 40);
}

TEST(ScreenCapture, AServerKilledUnderAWaitFailsItAndTheNextRequestStartsAnew) {
  // A display number far above those Xvfb picks for itself (the lowest free), so that another test's
  // display cannot take it while this one is down.
  auto display =
      std::make_unique<VirtualDisplay>(VirtualDisplay::Options{.name = ":" + std::to_string(300 + ::getpid() % 600)});
  ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
  const std::string name = display->name();
  TempHome home;
  Service service(home);
  onDisplay(service, *display);
  service.start();
  auto first = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.headers["x-seq"], "1");

  auto waiting = std::async(std::launch::async, [&] { return service.get("/v1/screen/frame?after=1&wait=8"); });
  // The wait is under way well before the server goes (a late one is refused for want of a display).
  std::this_thread::sleep_for(1s);
  display->kill();
  auto failed = waiting.get();
  EXPECT_TRUE(failed.status == 500 || failed.status == 403)
      << failed.status << " " << failed.body << " after " << failed.seconds
      << " s; the service said: " << service.err();
  EXPECT_LT(failed.seconds, 7) << "the wait went on after its capture ended";
  auto without = service.get("/v1/screen/frame?after=1&wait=0");
  EXPECT_EQ(without.status, 403) << without.body;

  // The server comes back on the same display: the next request starts a new capture.
  display.reset();
  VirtualDisplay again(VirtualDisplay::Options{.name = name});
  ASSERT_EQ(again.name(), name) << "Xvfb did not come back on " << name;
  auto next = service.get("/v1/screen/frame?after=1&wait=5");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.headers["x-seq"], "2");
}

TEST(ScreenCapture, ADisplayThatShrinksUnderAWaitFailsItAndTheNextRequestHasTheNewSize) {
  VirtualDisplay display(VirtualDisplay::Options{.width = 320, .height = 240, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Painter painter(display.name());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE(painter.fill(0x0000ff));
  TempHome home;
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto first = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.headers["x-seq"], "1");
  EXPECT_EQ(decodeStill(home, first.body).width, 320);

  auto waiting = std::async(std::launch::async, [&] { return service.get("/v1/screen/frame?after=1&wait=8"); });
  std::this_thread::sleep_for(1s);
  // xrandr shrinks the screen and complains that its output no longer fits (its status is not looked
  // at); a paint in what is left makes the capture look again.
  process::Options o;
  o.timeout = 30;
  o.environment = {{"DISPLAY", display.name()}, {"PATH", "/usr/bin:/bin"}};
  process::run("/usr/bin/xrandr", {"--fb", "160x120"}, o);
  ASSERT_TRUE(painter.fill(0, 0, 16, 16, 0x00ff00));
  auto failed = waiting.get();
  EXPECT_EQ(failed.status, 500) << failed.body << " after " << failed.seconds << " s";
  EXPECT_LT(failed.seconds, 7) << "the wait went on after its capture could no longer capture";

  auto next = service.get("/v1/screen/frame?after=1&wait=5");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.headers["x-seq"], "2");
  auto picture = decodeStill(home, next.body);
  EXPECT_EQ(picture.width, 160);
  EXPECT_EQ(picture.height, 120);
}

TEST(ScreenCapture, ASleepingScreenIsWokenForItsFirstFrame) {
  VirtualDisplay display(VirtualDisplay::Options{.arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  onScreen(display, "/usr/bin/xsetroot", {"-solid", "#ff0000"});
  onScreen(display, "/usr/bin/xset", {"s", "activate"});
  platform::X11Capture probe(display.name());
  ASSERT_TRUE(probe.asleep(probe.mainDisplay()));
  Service service(home);
  onDisplay(service, display);
  service.start();
  auto still = service.get("/v1/screen/frame?wait=5");
  ASSERT_EQ(still.status, 200) << still.body;
  EXPECT_FALSE(probe.asleep(probe.mainDisplay()));
  auto picture = decodeStill(home, still.body);
  ASSERT_EQ(picture.width, 64);
  const uint8_t* p = picture.at(5, 5);
  EXPECT_GT(p[0], 215) << "the saver's picture, not the screen's";
  EXPECT_LT(p[1], 40);
  EXPECT_LT(p[2], 40);
}

}  // namespace
}  // namespace tarnwick::test
