// Locking the desktop through the real service: the four routes for the master key and a phone's,
// the bodies they refuse, a system bus that stops answering, and a restart while locked that brings
// the key shield back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "platform/Power.hpp"
#include "platform/X11KeyGrab.hpp"
#include "remote/MacLock.hpp"
#include "support/Eventually.hpp"
#include "support/MockLogind.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// The service in a login session "c1" of the mock manager, with or without a display.
void inSession(Service& service, const std::string& display = "") {
  service.setEnv("DISPLAY", display);
  service.setEnv("WAYLAND_DISPLAY", "");
  service.setEnv("XDG_SESSION_ID", "c1");
}

// A home with the mock manager and its session "c1", and the service in that session.
struct Desk {
  TempHome home;
  MockLogind logind{home.path()};
  Service service{home};

  explicit Desk(const std::string& display = "") {
    logind.addSession("c1");
    inSession(service, display);
  }
};

std::set<std::string> keysOf(const json::Value& v) {
  std::set<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert(it.key());
  return out;
}

TEST(MacLockRoutes, TheFourRowsForTheMacAndAPhone) {
  Desk desk;
  auto& home = desk.home;
  auto& logind = desk.logind;
  auto& service = desk.service;
  auto phone = service.seedPhone("Phone");
  service.start();
  // The status keys as this machine's power supplies give them.
  std::set<std::string> keys = {"charging", "floor", "keepingAwake", "locked", "vesk"};
  if (platform::Power().read().batteryPercent) keys.insert("battery");

  struct Step {
    const char* method;
    const char* target;
    std::string body;
    bool locked;
    bool keepingAwake;
    int floor;
  };
  const std::vector<Step> steps = {
      {"GET", "/v1/mac/lock", "", false, false, 20},
      {"POST", "/v1/mac/lock", "", true, true, 20},
      {"POST", "/v1/mac/lock", R"({"floor":50})", true, true, 50},
      {"POST", "/v1/mac/lock", R"({"keepAwake":false,"floor":70})", true, false, 50},
      {"POST", "/v1/mac/lock", R"({"keepAwake":true,"floor":2})", true, true, 5},
      {"POST", "/v1/mac/lock/release", "", true, false, 5},
      {"GET", "/v1/mac/lock", "", true, false, 5},
      {"POST", "/v1/mac/lock", R"({"floor":99})", true, true, 90},
      {"POST", "/v1/mac/unlock", "", false, false, 90},
      {"POST", "/v1/mac/lock", R"({"keepAwake":true})", true, true, 20},
      {"POST", "/v1/mac/unlock", "", false, false, 20},
  };
  for (const std::string& key : {service.masterKey(), phone}) {
    for (const auto& s : steps) {
      auto reply = std::string(s.method) == "GET" ? service.get(s.target, key) : service.post(s.target, s.body, key);
      const std::string what = std::string(s.method) + " " + s.target + " " + s.body;
      ASSERT_EQ(reply.status, 200) << what << ": " << reply.body;
      auto v = reply.json();
      EXPECT_EQ(keysOf(v), keys) << what << ": " << reply.body;
      EXPECT_EQ(v["locked"], s.locked) << what;
      EXPECT_EQ(v["vesk"], s.locked) << what;
      EXPECT_EQ(v["keepingAwake"], s.keepingAwake) << what;
      EXPECT_EQ(v["floor"], s.floor) << what;
      EXPECT_EQ(remote::MacLock::veskLocked(home.path()), s.locked) << what;
      EXPECT_TRUE(eventually([&] { return logind.inhibitors("idle:sleep") == (s.keepingAwake ? 1u : 0u); }, 5s))
          << what;
    }
  }
  // The session's own lock shows as locked once the lock is off.
  logind.setLockedHint("c1", true);
  auto status = service.get("/v1/mac/lock", phone);
  EXPECT_EQ(status.json()["locked"], true) << status.body;
  EXPECT_EQ(status.json()["vesk"], false) << status.body;
}

TEST(MacLockRoutes, BodiesThatAreNoLockRequestAreRefused) {
  Desk desk;
  auto& home = desk.home;
  auto& logind = desk.logind;
  auto& service = desk.service;
  service.start();
  for (const char* body : {"[]", "5", "\"x\"", "null", "garbage", R"({"floor":"20"})", R"({"floor":1e20})",
                           R"({"floor":20.5})", R"({"keepAwake":"yes"})", R"({"keepAwake":1})", " "}) {
    auto reply = service.post("/v1/mac/lock", body);
    EXPECT_EQ(reply.status, 400) << body << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})") << body;
  }
  EXPECT_FALSE(remote::MacLock::veskLocked(home.path())) << "nothing was locked";
  EXPECT_EQ(logind.calls("Inhibit"), 0u);
  auto unknown = service.post("/v1/mac/lock", R"({"floor":30,"other":true})");
  EXPECT_EQ(unknown.status, 200) << unknown.body;
}

TEST(MacLockRoutes, ASilentSystemBusHoldsNoRouteForLong) {
  Desk desk;
  auto& home = desk.home;
  auto& logind = desk.logind;
  auto& service = desk.service;
  service.start();
  ASSERT_EQ(::kill(logind.busPid(), SIGSTOP), 0);
  auto status = service.get("/v1/mac/lock");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_LT(status.seconds, 8) << "one bounded call";
  EXPECT_EQ(status.json()["locked"], false) << "an unreadable session flag is no lock";
  auto locked = service.post("/v1/mac/lock", "");
  EXPECT_EQ(locked.status, 200) << locked.body;
  EXPECT_LT(locked.seconds, 8);
  EXPECT_EQ(locked.json()["vesk"], true);
  EXPECT_EQ(locked.json()["keepingAwake"], false) << "no inhibitor came";
  auto health = service.get("/v1/health");
  EXPECT_EQ(health.status, 200);
  ::kill(logind.busPid(), SIGCONT);
  auto unlocked = service.post("/v1/mac/unlock", "");
  EXPECT_EQ(unlocked.status, 200) << unlocked.body;
}

TEST(MacLockRoutes, ARestartWhileLockedBringsTheShieldBackWithoutKeepAwake) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Desk desk(display.name());
  auto& home = desk.home;
  auto& logind = desk.logind;
  auto& service = desk.service;
  service.start();
  auto locked = service.post("/v1/mac/lock", R"({"floor":20})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json()["keepingAwake"], true);
  // Whether the service's shield holds the keys: another client's grabs are refused while it does.
  auto shielded = [&] {
    platform::X11KeyGrab probe(display.name());
    if (!probe.start([](const platform::GrabbedKey&) { return false; })) return false;
    const bool refused = probe.refused() > 0;
    probe.stop();
    return refused;
  };
  EXPECT_TRUE(shielded());
  service.stop();
  EXPECT_TRUE(eventually([&] { return !shielded(); }, 5s)) << "the grabs go with the service";
  EXPECT_TRUE(remote::MacLock::veskLocked(home.path())) << "the lock outlives the service";

  service.start();
  EXPECT_TRUE(eventually(shielded, 10s)) << "the shield is back after the start";
  auto status = service.get("/v1/mac/lock");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["vesk"], true);
  EXPECT_EQ(status.json()["keepingAwake"], false) << "keep-awake waits for the next lock";
  EXPECT_EQ(logind.inhibitors("idle:sleep"), 0u);

  auto unlocked = service.post("/v1/mac/unlock", "");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_TRUE(eventually([&] { return !shielded(); }, 1s)) << "unlocking lets go of the keys";
}

}  // namespace
}  // namespace tarnwick::test
