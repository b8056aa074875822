// GET /v1/usage through the real `tarnwick serve`: the meters from the agents' files, the Claude meter
// of the account one chat runs on, and Cursor's reading arriving from a fake service in the background.
#include <gtest/gtest.h>

#include <thread>

#include "base/Base64.hpp"
#include "support/FakeCursor.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string limits(int percent) {
  int64_t now = Clock::system()->now().floorSeconds();
  return R"({"at":)" + std::to_string(now) + R"(,"rate_limits":{"five_hour":{"used_percentage":)" +
         std::to_string(percent) + R"(,"resets_at":)" + std::to_string(now + 3600) + "}}}";
}

TEST(UsageE2E, MetersForNewChatsAndForAChatOnAnotherAccount) {
  TempHome home;
  auto account = [](const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","agent":"claude","name":")" + name + R"(","signedIn":true})";
  };
  home.writeFile(".tarnwick/accounts.json", R"({"accounts":[)" + account("main", "me@example.com") + "," +
                                                account("w2", "Work") +
                                                R"(],"active":{"claude":"main"},"pinned":{"claude|chat-on-w2":"w2"},)"
                                                R"("paused":[],"autoSwitch":false,"autoContinue":false})");
  home.writeFile(".tarnwick/claude-limits.json", limits(12));
  home.writeFile(".tarnwick/claude-limits-w2.json", limits(88));
  home.writeFile(
      ".codex/sessions/2026/12/16/rollout-x.jsonl",
      R"({"timestamp":"2026-12-16T10:00:09.25Z","payload":{"rate_limits":{"primary":{"used_percent":42,"window_minutes":300}}}})"
      "\n");
  Service service(home);
  service.start();

  auto bare = service.get("/v1/usage");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.headers["content-type"], "application/json");
  auto agents = bare.json()["agents"];
  ASSERT_EQ(agents.size(), 2u) << bare.body;
  EXPECT_EQ(agents[0]["agent"], "codex");
  EXPECT_EQ(agents[0]["windows"][0]["label"], "5 hours");
  EXPECT_EQ(agents[0]["updatedAt"], "2026-12-16T10:00:09Z");
  EXPECT_EQ(agents[1]["name"], "Claude Code \u00b7 me");
  EXPECT_EQ(agents[1]["windows"][0]["usedPercent"], 12);

  auto empty = service.get("/v1/usage?chat=");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), bare.json()) << "an empty chat id runs on the account new chats use";
  auto other = service.get("/v1/usage?chat=chat-on-w2");
  ASSERT_EQ(other.status, 200);
  auto w2 = other.json()["agents"];
  ASSERT_EQ(w2.size(), 2u);
  EXPECT_EQ(w2[0], agents[0]);
  EXPECT_EQ(w2[1]["name"], "Claude Code \u00b7 Work");
  EXPECT_EQ(w2[1]["windows"][0]["usedPercent"], 88);

  EXPECT_EQ(service.get("/v1/usage", "not-a-key").status, 401);
}

TEST(UsageE2E, CursorIsReadInTheBackground) {
  TempHome home;
  FakeCursor fake(home);
  ScopedEnv origin("TARNWICK_CURSOR_ORIGIN", fake.origin());
  ScopedEnv ca("TARNWICK_CURSOR_CA_BUNDLE", fake.ca());
  home.writeFile(".cursor/auth.json", R"({"accessToken":")" + base64::encodeUrl("{}") + "." +
                                          base64::encodeUrl(R"({"sub":"auth0|me"})") + R"(.sig"})");
  Service service(home);
  service.start();

  auto first = service.get("/v1/usage");
  ASSERT_EQ(first.status, 200);
  auto agents = first.json()["agents"];
  ASSERT_EQ(agents.size(), 1u) << first.body;
  EXPECT_EQ(agents[0],
            json::parse(R"({"agent":"cursor","name":"Cursor","note":"Reading Cursor usage…","windows":[]})"));

  // The list is kept for 30 seconds; the reading is there by the next one.
  std::this_thread::sleep_for(std::chrono::seconds(31));
  auto later = service.get("/v1/usage");
  ASSERT_EQ(later.status, 200);
  auto cursor = later.json()["agents"][0];
  EXPECT_FALSE(cursor.contains("note")) << later.body;
  ASSERT_EQ(cursor["windows"].size(), 2u) << later.body;
  EXPECT_EQ(cursor["windows"][0]["label"], "Cursor models \u00b7 month");
  EXPECT_EQ(cursor["windows"][0]["usedPercent"], 43);
  EXPECT_EQ(cursor["windows"][1]["limited"], true);
  EXPECT_EQ(fake.requests().size(), 1u) << "one fetch";
}

}  // namespace
}  // namespace tarnwick::test
