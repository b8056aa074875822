// The tunnel inside the real `tarnwick serve`: it starts after the listener and logs it, a device
// identity that cannot be had ends the start, removing a phone revokes its tunnel keys, and a stop
// with the tunnel running is quick and clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "connect/DeviceIdentity.hpp"
#include "connect/PeerStore.hpp"
#include "support/Eventually.hpp"
#include "support/Lines.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
using namespace tarnwick::connect;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A signaling address where nothing listens: the tunnel keeps retrying, the service serves.
void tunnelOn(const test::TempHome& home) {
  home.writeFile(".tarnwick/connect.json", R"({"signaling": "http://127.0.0.1:9", "ice": []})");
}

TEST(DirectService, TheTunnelStartsAfterTheListenerAndStopsQuickly) {
  test::TempHome home;
  test::Service service(home);
  tunnelOn(home);
  service.start();
  auto identity = DeviceIdentity::load(home.state() / "connect-identity");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(home.state() / "connect.log"); }, 10s));
  auto log = test::splitLines(home.readFile(".tarnwick/connect.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(21), "listening on http://127.0.0.1:9 as " + identity.id().substr(0, 8));
  EXPECT_EQ(service.get("/v1/health").status, 200);
  const auto before = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(DirectService, WithoutADeviceIdentityTheServiceDoesNotStart) {
  test::TempHome home;
  test::Service service(home);
  tunnelOn(home);
  fs::create_directories(home.state() / "connect-identity");
  service.launch();
  auto status = service.waitExit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.err().find("connect-identity"), std::string::npos) << service.err();
}

TEST(DirectService, TheDefaultTestHomeRunsNoTunnel) {
  test::TempHome home;
  test::Service service(home);
  service.start();
  EXPECT_EQ(service.get("/v1/health").status, 200);
  service.stop();
  EXPECT_FALSE(fs::exists(home.state() / "connect-identity"));
  EXPECT_FALSE(fs::exists(home.state() / "connect.log"));
}

TEST(DirectService, RemovingAPhoneRevokesEveryKeyPinnedForIt) {
  test::TempHome home;
  test::Service service(home);
  tunnelOn(home);
  std::string phoneID;
  service.seedPhone("Anna", &phoneID);
  std::string otherID;
  service.seedPhone("Ben", &otherID);
  auto a1 = DeviceIdentity::software(std::string(31, '\0') + "\x01");
  auto a2 = DeviceIdentity::software(std::string(31, '\0') + "\x02");
  auto b = DeviceIdentity::software(std::string(31, '\0') + "\x03");
  {
    PeerStore pins(home.state() / "connect-peers.json");
    pins.pin(a1.publicKey(), "iPhone", phoneID);
    pins.pin(a2.publicKey(), "iPad", phoneID);
    pins.pin(b.publicKey(), "iPhone", otherID);
  }
  service.start();
  auto reply = service.post("/v1/phones/remove", json::encode(json::Value{{"nameOrID", "Anna"}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  PeerStore after(home.state() / "connect-peers.json");
  EXPECT_EQ(after.key(a1.id()), std::nullopt);
  EXPECT_EQ(after.key(a2.id()), std::nullopt);
  EXPECT_EQ(after.key(b.id()), b.publicKey());
  auto log = test::splitLines(home.readFile(".tarnwick/connect.log"));
  std::vector<std::string> revoked;
  for (const auto& line : log)
    if (line.find("revoked") != std::string::npos) revoked.push_back(line.substr(21));
  std::vector<std::string> expected = {"revoked " + a1.id().substr(0, 8) + " (phone removed)",
                                       "revoked " + a2.id().substr(0, 8) + " (phone removed)"};
  std::sort(expected.begin(), expected.end());
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, expected);
  service.stop();
}

}  // namespace
