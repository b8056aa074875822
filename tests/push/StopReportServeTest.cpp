// A stop in an agent's own log reaches the phone through the real `tarnwick serve`: a Claude chat
// started after the service appends a rate-limit error; the service stores it as a notification and
// pushes it to Apple's service (a fake one that records what it receives), without asking first
// whether the developer is at the Mac.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "PushTestSupport.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

using namespace tarnwick;

TEST(StopReportServe, AnAppendedRateLimitErrorBecomesANotificationAndAPush) {
  test::TempHome servers;
  auto cert = test::makeCertificate(servers.path());
  test::FakeServer apple("fake_apple_push.js", cert, servers.path() / "apple");
  test::ScopedEnv appleHost("TARNWICK_APNS_HOST", apple.hostPort());
  test::ScopedEnv sandboxHost("TARNWICK_APNS_SANDBOX_HOST", apple.hostPort());
  test::ScopedEnv caBundle("TARNWICK_PUSH_CA_BUNDLE", cert.cert.string());
  // No display: the idle time is unknown, which lets stops through.
  test::ScopedEnv display("DISPLAY", nullptr);

  test::TempHome home;
  test::Service service(home);
  auto key = test::makeP256Key(home.state(), "key");
  std::filesystem::rename(key.pkcs8, home.state() / "apns.p8");
  json::Value config = json::parse(home.readFile(".tarnwick/config.json"));
  config["apns"] = json::parse(
      R"({"keyPath":"~/.tarnwick/apns.p8","keyId":"KEY1234567","teamId":"TEAM123456","topic":"dev.mirrow.app"})");
  files::atomicWrite(home.state() / "config.json", json::encode(config), 0600);
  // A log the service finds at its start: what it holds is never reported.
  const std::filesystem::path folder = home.path() / ".claude/projects/-w-shop";
  std::filesystem::create_directories(folder);
  const std::string oldError =
      R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","cwd":"/w/shop","message":{"content":[{"type":"text","text":"old"}]}})"
      "\n";
  std::ofstream(folder / "11111111-2222-4333-8444-555555555555.jsonl") << oldError;
  // A log born within a moment of the start counts as new, since file times may lag the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.start();

  const std::string token = std::string(64, 'a');
  auto registered = service.post("/v1/devices", R"({"apnsToken":")" + token + R"(","name":"Phone","sandbox":true})");
  ASSERT_EQ(registered.status, 200) << registered.body << service.err();

  // A new chat: its first turn, then the error appended.
  const std::string chat = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  const auto log = folder / (chat + ".jsonl");
  std::ofstream(log, std::ios::app) << R"({"type":"user","cwd":"/w/shop","message":{"content":"go"}})"
                                       "\n";
  std::ofstream(log, std::ios::app)
      << R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","cwd":"/w/shop","message":{"content":[{"type":"text","text":"You've hit your limit · resets 5pm"}]}})"
         "\n";

  // The watcher passes every 15 seconds.
  json::Value items;
  test::eventually(
      [&] {
        items = service.get("/v1/items").json()["items"];
        return !items.empty();
      },
      std::chrono::seconds(40), std::chrono::milliseconds(250));
  ASSERT_EQ(items.size(), 1u) << service.err();
  const json::Value& item = items[0];
  EXPECT_EQ(item["title"], "Claude hit its usage limit");
  EXPECT_EQ(item["detail"], "You've hit your limit · resets 5pm");
  EXPECT_EQ(item["kind"], "notify");
  EXPECT_EQ(item["from"]["agent"], "claude");
  EXPECT_EQ(item["from"]["project"], "shop");
  EXPECT_EQ(item["from"]["session"], chat);

  auto pushed = apple.waitForRequests(1);
  ASSERT_EQ(pushed.size(), 1u);
  json::Value request = json::parse(pushed[0]);
  EXPECT_EQ(request["path"], "/3/device/" + token);
  json::Value payload = json::parse(request["body"].get<std::string>());
  EXPECT_EQ(payload["itemId"], item["id"]);
  EXPECT_EQ(payload["kind"], "notify");
  EXPECT_EQ(payload["aps"]["alert"]["body"], "Claude hit its usage limit");
}
