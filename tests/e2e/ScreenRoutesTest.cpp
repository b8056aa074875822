// The screen and Mac access routes through the real service: without a display, on a virtual one,
// and the settings pane handed to the desktop's handler.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Json.hpp"
#include "remote/MacAccess.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// A service with no display at all.
void withoutDisplay(Service& service) {
  service.setEnv("DISPLAY", "");
  service.setEnv("WAYLAND_DISPLAY", "");
}

TEST(ScreenRoutes, WithoutADisplayNothingCanBeSeenAndNoFrameIsServed) {
  TempHome home;
  Service service(home);
  withoutDisplay(service);
  auto key = service.seedPhone("Phone");
  service.start();
  auto state = service.get("/v1/screen");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.body, R"({"canControl":false,"canSee":false,"clipboard":true,"displays":[],"tapEvents":true})");
  auto asked = service.post("/v1/screen/access", "ignored");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, state.body);
  auto frame = service.get("/v1/screen/frame");
  EXPECT_EQ(frame.status, 403);
  EXPECT_EQ(frame.body, R"({"error":"needs_permission"})");
  // A phone may ask too.
  EXPECT_EQ(service.get("/v1/screen", key).status, 200);
}

TEST(ScreenRoutes, TheFrameQueryIsCheckedBeforeAnythingElse) {
  TempHome home;
  Service service(home);
  withoutDisplay(service);
  service.start();
  for (const char* bad : {"display=abc", "display=-1", "display=4294967296", "display=", "display=1.5",
                          "display=%2B%2B1", "after=-1", "after=inf", "after=1e19", "after=9223372036854775808",
                          "after=nan", "wait=x", "wait=-1", "wait=nan", "wait=inf"}) {
    auto reply = service.get(std::string("/v1/screen/frame?") + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})") << bad;
  }
  // Accepted: the permission is what refuses them.
  for (const char* good : {"display=%2B2", "display=-0", "display=4294967295", "display=007", "after=2.9",
                           "after=9223372036854774784", "wait=0", "wait=60", "after=0&wait=1e300"}) {
    EXPECT_EQ(service.get(std::string("/v1/screen/frame?") + good).status, 403) << good;
  }
}

TEST(ScreenRoutes, AVirtualDisplayIsListedAndMayBeSeenAndControlled) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  Service service(home);
  service.setEnv("DISPLAY", display.name());
  service.setEnv("WAYLAND_DISPLAY", "");
  service.start();
  auto state = service.get("/v1/screen");
  ASSERT_EQ(state.status, 200) << state.body;
  auto value = state.json();
  EXPECT_EQ(value["canSee"], true);
  EXPECT_EQ(value["canControl"], true);
  ASSERT_EQ(value["displays"].size(), 1u) << state.body;
  EXPECT_EQ(value["displays"][0]["main"], true);
  EXPECT_EQ(value["displays"][0]["width"], 64);
  EXPECT_EQ(value["displays"][0]["height"], 64);
  EXPECT_FALSE(value["displays"][0]["name"].get<std::string>().empty());
  auto access = service.get("/v1/mac/access");
  ASSERT_EQ(access.status, 200) << access.body;
  EXPECT_EQ(access.body, R"({"control":true,"files":true,"screen":true})");
}

TEST(MacAccessRoutes, StatusWithoutADisplayAndTheKeysExactly) {
  TempHome home;
  Service service(home);
  withoutDisplay(service);
  service.start();
  auto access = service.get("/v1/mac/access");
  ASSERT_EQ(access.status, 200) << access.body;
  EXPECT_EQ(access.body, R"({"control":false,"files":true,"screen":false})");
  for (const char* body : {R"({"which":"Screen"})", R"({"which":"screens"})", R"({"which":""})", R"({})", "x"}) {
    auto reply = service.post("/v1/mac/access/open", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})") << body;
  }
}

TEST(MacAccessRoutes, APaneIsHandedToTheDesktopsHandler) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  TempHome home;
  // The desktop's handler of the settings scheme: a program that logs its argument.
  const auto log = home.path() / "opened.txt";
  const auto handler = home.path() / "settings-handler";
  { std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"; }
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  home.writeFile(".local/share/applications/fake-settings.desktop",
                 "[Desktop Entry]\nType=Application\nName=Settings\nExec=" + handler.string() +
                     " %u\nMimeType=x-scheme-handler/x-apple.systempreferences;\n");
  home.writeFile(".config/mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/x-apple.systempreferences=fake-settings.desktop\n");
  Service service(home);
  service.setEnv("DISPLAY", display.name());
  service.setEnv("WAYLAND_DISPLAY", "");
  service.setEnv("HOME", home.path().string());
  service.setEnv("XDG_CONFIG_HOME", (home.path() / ".config").string());
  service.setEnv("XDG_DATA_HOME", (home.path() / ".local" / "share").string());
  service.setEnv("XDG_CURRENT_DESKTOP", "");
  service.setEnv("DESKTOP_SESSION", "");
  service.start();
  auto reply = service.post("/v1/mac/access/open", R"({"which":"screen"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"control":true,"files":true,"screen":true})");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log); }, 10s));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

TEST(MacAccessFiles, AMissingHomeCannotBeListed) {
  TempHome home;
  EXPECT_TRUE(remote::MacAccess::listable(home.path()));
  EXPECT_FALSE(remote::MacAccess::listable(home.path() / "missing"));
  EXPECT_EQ(remote::MacAccess::pane("files").value_or(""),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
  EXPECT_FALSE(remote::MacAccess::pane("Files"));
}

}  // namespace
}  // namespace tarnwick::test
