// The command line against the real service (`tarnwick serve` in a private HOME): a question that
// a phone answers through the API, one that expires, repeated notifications, the listings, and a
// pairing code refused for want of the owner's confirmation.
#include <gtest/gtest.h>

#include <future>

#include "base/Json.hpp"
#include "cli/Harness.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::runTarnwick;

class LiveServiceTest : public ::testing::Test {
 protected:
  // The first waiting item's id, once the service has one.
  std::string waitingItem() {
    std::string id;
    test::eventually(
        [&] {
          auto r = service.get("/v1/items?limit=10");
          json::Value listing = r.status == 200 ? r.json() : json::Value::object();
          if (listing.contains("items"))
            for (const auto& it : listing["items"])
              if (it["status"] == "waiting") {
                id = it["id"].get<std::string>();
                return true;
              }
          return false;
        },
        10s, 50ms);
    return id;
  }

  test::TempHome home;
  test::Service service{home};
};

TEST_F(LiveServiceTest, AskBlocksUntilThePhoneAnswers) {
  std::string phoneKey = service.seedPhone("Ana");
  service.start();
  auto asked = std::async(std::launch::async, [] { return runTarnwick({"ask", "Ship it?", "--options", "Yes,No"}); });
  std::string id = waitingItem();
  if (id.empty()) {
    auto r = asked.get();
    FAIL() << "no waiting item; ask ended " << r.status << ": " << r.err << " / "
           << service.get("/v1/items?limit=10").body;
  }
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);  // still blocked
  auto answered = service.post("/v1/items/" + id + "/answer", R"({"answer":"Yes"})", phoneKey);
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto r = asked.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Yes\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(LiveServiceTest, AskThatExpiresEndsWithTwo) {
  service.start();
  auto r = runTarnwick({"ask", "Still there?", "--timeout", "1s"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No answer arrived before the question expired.\n");
}

TEST_F(LiveServiceTest, RepeatedNotificationIsSavedOnce) {
  service.start();
  for (int i = 0; i < 2; ++i) {
    auto r = runTarnwick({"notify", "Build finished", "--detail", "all green"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Saved to Tarnwick Inbox.\n");
  }
  auto items = service.get("/v1/items?limit=10").json()["items"];
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(LiveServiceTest, StatusAndDevicesLines) {
  service.start();
  ASSERT_EQ(service.post("/v1/ask", R"({"from":{"agent":"codex","name":"Codex","project":"p"},"title":"One?"})").status,
            201);
  ASSERT_EQ(
      service.post("/v1/notify", R"({"from":{"agent":"codex","name":"Codex","project":"p"},"title":"Two"})").status,
      201);
  auto r = runTarnwick({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto health = service.get("/v1/health").json();
  std::string expected = "Tarnwick is running on " + health["name"].get<std::string>() +
                         ".\nURL: http://127.0.0.1:" + std::to_string(service.port()) + "\nWaiting: 1\n";
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
  EXPECT_TRUE(r.out.find("\nPhone notifications: ") != std::string::npos) << r.out;

  r = runTarnwick({"devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No phones are paired.\n");
  r = runTarnwick({"devices", "--json"});
  EXPECT_EQ(r.out, "[]\n");
}

// A new pairing code needs the owner's confirmation on this machine (polkit), which no test can
// give through the executable: the refusal reaches the developer as the client's text, and nothing
// is printed where the code would go. The printing itself is checked against a stand-in.
TEST_F(LiveServiceTest, PairCodeOnlyWithoutTheOwnersConfirmation) {
  service.start();
  auto r = runTarnwick({"pair", "--code-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The Tarnwick service could not complete the request (HTTP 403).\n");
}

TEST_F(LiveServiceTest, AnotherMastersKeyIsRejectedWithTheCredentialsText) {
  service.start();
  std::string other = home.path() / "other";
  test::RunOptions o;
  o.env["HOME"] = other;
  std::string config = R"({"apns":{"keyId":"","keyPath":"~/.tarnwick/AuthKey.p8","teamId":"","topic":""},)"
                       R"("buildSecret":"0123456789abcdef0123456789abcdef","name":"Desk","port":)" +
                       std::to_string(service.port()) + R"(,"token":")" + std::string(64, 'b') + R"("})";
  home.writeFile("other/.tarnwick/config.json", config);
  auto r = runTarnwick({"status"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json.\n");
}

}  // namespace
}  // namespace tarnwick
