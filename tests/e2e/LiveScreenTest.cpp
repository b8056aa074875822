// The live screen socket of the real service on a virtual display of the test's own, with a phone's
// key and python3-websockets as the phone: the state first, stills paced by acknowledgements at the
// widths asked for, a display that is not there, the H.264 stream as ffmpeg and ffprobe read it, the
// errors without a display, the master key refused, and TERM with sockets open.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/Images.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

void needTools() {
  for (const char* tool :
       {"/usr/bin/python3", "/usr/bin/heif-info", "/usr/bin/ffprobe", "/usr/bin/ffmpeg", "/usr/bin/xsetroot"}) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is not installed (scripts/setup installs it)";
  }
}

struct LiveRig {
  explicit LiveRig(VirtualDisplay::Options options = {.width = 1920, .height = 1080}) : display(options) {}
  VirtualDisplay display;
  TempHome home;
  Service service{home};
  std::string key;

  void start(bool withDisplay = true) {
    service.setEnv("DISPLAY", withDisplay ? display.name() : "");
    service.setEnv("WAYLAND_DISPLAY", "");
    service.setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    key = service.seedPhone("Phone");
    service.start();
  }

  // Runs the phone through one scenario; what it saw.
  json::Value phone(const std::string& scenario, const std::string& bearer, bool paint = true) {
    std::vector<std::string> args = {TARNWICK_TEST_DATA "/remote/live_screen_client.py", std::to_string(service.port()),
                                     bearer, scenario, home.path().string()};
    if (paint) args.push_back(display.name());
    process::Options o;
    o.timeout = 90;
    auto r = process::run("/usr/bin/python3", args, o);
    EXPECT_EQ(r.status, 0) << r.output << "\nservice: " << service.err();
    // The result is the last line; what comes before is the client's complaints.
    std::string last = r.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    auto parsed = json::tryParse(last);
    EXPECT_TRUE(parsed) << r.output;
    return parsed ? *parsed : json::Value::object();
  }

  std::string run(const std::string& program, const std::vector<std::string>& args) {
    process::Options o;
    o.timeout = 60;
    return process::run(program, args, o).output;
  }
};

TEST(LiveScreen, StillsComeFirstAfterTheStateAndWaitForAcknowledgements) {
  needTools();
  LiveRig rig;
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  auto seen = rig.phone("stills", rig.key);
  ASSERT_TRUE(seen.contains("state")) << seen.dump();
  EXPECT_EQ(seen["state"]["t"], "state");
  EXPECT_EQ(seen["state"]["video"], true);
  EXPECT_EQ(seen["state"]["canSee"], true);
  ASSERT_EQ(seen["two"].size(), 2u) << seen.dump();
  EXPECT_LT(seen["two"][0]["seq"].get<int64_t>(), seen["two"][1]["seq"].get<int64_t>());
  EXPECT_FALSE(seen["third_without_ack"].get<bool>());
  EXPECT_LT(seen["third_after_ack_s"].get<double>(), 1.0);
  // Width 100 is taken as 320; 5,000 as the widest the capture has, 1,600.
  auto narrow = rig.run("/usr/bin/heif-info", {(rig.home.path() / "narrow.heic").string()});
  EXPECT_NE(narrow.find("320x180"), std::string::npos) << narrow;
  auto wide = rig.run("/usr/bin/heif-info", {(rig.home.path() / "wide.heic").string()});
  EXPECT_NE(wide.find("1600x900"), std::string::npos) << wide;
  // An unknown display shows the main one; the socket lived through the hostile views.
  ASSERT_TRUE(seen["other_display"].is_object()) << seen.dump();
  EXPECT_GE(seen["other_display"]["x"].get<double>(), 0.0);
  EXPECT_LE(seen["other_display"]["x"].get<double>(), 1.0);
}

TEST(LiveScreen, VideoIsMainProfileH264WithKeyFramesWhereAskedFor) {
  needTools();
  LiveRig rig;
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  auto seen = rig.phone("video", rig.key);
  ASSERT_TRUE(seen.contains("units")) << seen.dump();
  const auto& units = seen["units"];
  ASSERT_GE(units.size(), 20u) << seen.dump();
  // The first message: a key frame led by a start code and the sequence parameter set (type 7).
  EXPECT_EQ(units[0]["kind"], 2);
  EXPECT_EQ(units[0]["key"], 1);
  EXPECT_EQ(seen["first_head"], "0000000167");
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i]["vseq"].get<int64_t>(), int64_t(i + 1));
  // "key" gives a key frame within a few frames.
  ASSERT_TRUE(seen["key_after"].is_number()) << seen.dump();
  EXPECT_LE(seen["key_after"].get<int>(), 4);
  // Over 5 unacknowledged messages the stream pauses; "key" resumes it with a key frame.
  EXPECT_GE(seen["unacked_before_pause"].get<int>(), 5);
  EXPECT_LE(seen["unacked_before_pause"].get<int>(), 8);
  EXPECT_TRUE(seen["resumed_with_key"].get<bool>());
  // Key frames at most 4 s of frame time apart.
  int64_t lastKey = -1;
  for (const auto& u : units) {
    if (u["key"] != 1) continue;
    int64_t t = u["time"].get<int64_t>();
    if (lastKey >= 0) EXPECT_LE(t - lastKey, 4'100'000);
    lastKey = t;
  }

  const std::string file = (rig.home.path() / "video.h264").string();
  process::Options o;
  o.timeout = 60;
  auto decoded = process::run("/usr/bin/ffmpeg", {"-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"}, o);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_EQ(decoded.output, "");
  auto streams = rig.run("/usr/bin/ffprobe", {"-v", "error", "-show_streams", "-f", "h264", file});
  EXPECT_NE(streams.find("profile=Main"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=1600"), std::string::npos) << streams;
  auto frames = rig.run("/usr/bin/ffprobe", {"-v", "error", "-show_frames", "-f", "h264", file});
  EXPECT_EQ(frames.find("pict_type=B"), std::string::npos);
  // The first frame is a key frame.
  auto first = frames.find("key_frame=");
  ASSERT_NE(first, std::string::npos) << frames.substr(0, 2000);
  EXPECT_EQ(frames.substr(first, 11), "key_frame=1");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LiveScreen, AButtonHeldByAPhoneThatGoesIsReleased) {
  needTools();
  LiveRig rig({.width = 800, .height = 600});
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  const auto log = rig.home.path() / "xev.txt";
  const std::string on = "DISPLAY=" + rig.display.name() + " ";
  Child xev("/bin/sh", {"sh", "-c",
                        "until " + on + "/usr/bin/xev -geometry 400x300+0+0 -event button -event keyboard > '" +
                            log.string() + "'; do sleep 0.3; done"});
  ASSERT_TRUE(eventually([&] { return readBytes(log).find("Outer window is") != std::string::npos; }, 60s))
      << "xev did not come up";
  ASSERT_TRUE(eventually(
      [&] {
        return rig.run("/bin/sh", {"-c", on + "/usr/bin/xwininfo -name 'Event Tester'"}).find("IsViewable") !=
               std::string::npos;
      },
      20s));
  rig.phone("press", rig.key, false);
  ASSERT_TRUE(eventually([&] { return count(readBytes(log), "ButtonRelease") == 1; }, 10s)) << readBytes(log);
  EXPECT_EQ(count(readBytes(log), "ButtonPress"), 1u);
}

// Views that change the display faster than the screen answers leave no sink behind: once the phone
// has gone, the capture stops as after any viewer, so a poll 22 s later finds no frame at once.
TEST(LiveScreen, RapidViewsLeaveNoCaptureRunningAfterTheViewerGoes) {
  needTools();
  LiveRig rig;
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  rig.phone("flip", rig.key);
  // The capture runs (the poll waits for its first frame under load).
  auto running = rig.service.get("/v1/screen/frame?wait=5");
  EXPECT_EQ(running.status, 200) << running.body;
  std::this_thread::sleep_for(22s);
  auto fresh = rig.service.get("/v1/screen/frame?wait=0");
  EXPECT_EQ(fresh.status, 204) << fresh.body;
}

// Node's ws as the phone, acknowledging everything, on stills and on video at once.
TEST(LiveScreen, NodeWsViewersGetTheStateFirstThenStillsOrVideo) {
  needTools();
  ASSERT_TRUE(std::filesystem::exists(TARNWICK_TEST_DATA "/remote/ws-client/node_modules/ws/package.json"))
      << "node ws is not installed (scripts/setup installs it)";
  LiveRig rig;
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  Child painter("/bin/sh", {"sh", "-c",
                            "while :; do for c in '#203040' '#a05010' '#10a050'; do DISPLAY=" + rig.display.name() +
                                " /usr/bin/xsetroot -solid \"$c\"; sleep 0.03; done; done"});
  auto viewer = [&](const std::string& mode) {
    process::Options o;
    o.timeout = 60;
    o.outputOnly = true;
    auto r = process::run(
        "/usr/bin/node",
        {TARNWICK_TEST_DATA "/remote/ws-client/viewer.js", std::to_string(rig.service.port()), rig.key, mode, "6"}, o);
    EXPECT_EQ(r.status, 0) << r.output;
    auto parsed = json::tryParse(r.output);
    EXPECT_TRUE(parsed) << r.output;
    return parsed ? *parsed : json::Value::object();
  };
  json::Value stills, video;
  std::thread other([&] { video = viewer("video"); });
  stills = viewer("stills");
  other.join();
  for (const auto* seen : {&stills, &video}) {
    EXPECT_EQ((*seen)["firstWasState"], true) << seen->dump();
    EXPECT_EQ((*seen)["state"]["video"], true) << seen->dump();
  }
  EXPECT_GE(stills["stills"].get<int>(), 3) << stills.dump();
  EXPECT_EQ(stills["video"], 0);
  EXPECT_GE(video["video"].get<int>(), 20) << video.dump();
  EXPECT_GE(video["keys"].get<int>(), 1);
  EXPECT_EQ(video["vseqInOrder"], true);
  auto refused =
      process::run("/usr/bin/node", {TARNWICK_TEST_DATA "/remote/ws-client/viewer.js",
                                     std::to_string(rig.service.port()), rig.service.masterKey(), "stills", "1"});
  EXPECT_NE(refused.output.find("\"refused\":401"), std::string::npos) << refused.output;
}

TEST(LiveScreen, WithoutADisplayEachStreakIsReportedOnce) {
  needTools();
  LiveRig rig;
  rig.start(false);
  auto seen = rig.phone("errors", rig.key, false);
  EXPECT_EQ(seen["state"]["canSee"], false);
  ASSERT_EQ(seen["errors"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["errors"][0]["t"], "error");
  EXPECT_EQ(seen["errors"][0]["code"], "needs_permission");
}

TEST(LiveScreen, TheMasterKeyCannotOpenTheSocket) {
  needTools();
  LiveRig rig;
  rig.start(false);
  auto seen = rig.phone("errors", rig.service.masterKey(), false);
  EXPECT_EQ(seen["refused"], 401) << seen.dump();
}

TEST(LiveScreen, TermWithSocketsOpenEndsTheServiceWithinASecond) {
  needTools();
  LiveRig rig;
  ASSERT_FALSE(rig.display.name().empty());
  rig.start();
  // Two phones: one on stills, one on video, both mid-stream when TERM comes.
  std::vector<std::thread> phones;
  for (const char* scenario : {"stills", "video"}) {
    phones.emplace_back([&rig, scenario] {
      std::vector<std::string> args = {TARNWICK_TEST_DATA "/remote/live_screen_client.py",
                                       std::to_string(rig.service.port()),
                                       rig.key,
                                       scenario,
                                       rig.home.path().string(),
                                       rig.display.name()};
      process::Options o;
      o.timeout = 60;
      process::run("/usr/bin/python3", args, o);
    });
  }
  std::this_thread::sleep_for(3s);
  auto begin = std::chrono::steady_clock::now();
  ::kill(rig.service.pid(), SIGTERM);
  auto status = rig.service.waitExit(10s);
  auto took = std::chrono::steady_clock::now() - begin;
  for (auto& t : phones) t.join();
  ASSERT_TRUE(status.has_value()) << "still running 10 s after TERM";
  EXPECT_EQ(*status, 0) << rig.service.err();
  EXPECT_LT(took, kServiceStopLimit) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace tarnwick::test
