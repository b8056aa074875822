// Usage limits and pauses: what a limit does to a chat under each switch, the pauses' bookkeeping,
// limits that end early, waiting chats that find room, and the phone's requests.
#include <sys/stat.h>

#include "AccountsHarness.hpp"
#include "core/ServiceError.hpp"
#include "support/ScopedEnv.hpp"

namespace tarnwick::test {
namespace {

using AccountLimits = AccountsHarness;
using Decision = Accounts::Decision;

const Date kNoon = *Date::parseIso("2026-03-10T12:00:00Z");

TEST_F(AccountLimits, ALimitWithoutAnotherAccountWaitsForTheReset) {
  seed({}, false, true);
  auto accounts = make();
  EXPECT_EQ(accounts->noteLimit("claude", "c1", "main", std::nullopt, kNoon),
            Decision::pausedUntil(at("2026-03-10T12:30:00Z")));
  auto s = accounts->snapshot();
  EXPECT_EQ(s.accounts[1].limitedUntil, at("2026-03-10T12:30:00Z"));
  ASSERT_EQ(s.paused.size(), 1u);
  const auto& p = s.paused[0];
  EXPECT_EQ(p.until, at("2026-03-10T12:31:00Z"));
  EXPECT_EQ(p.since, kNoon);
  EXPECT_EQ(p.reason, "limit");
  EXPECT_EQ(p.account, "main");
  EXPECT_FALSE(p.announced || p.handedOff || p.from || p.why || p.sentAt);
  EXPECT_EQ(p.tries, 0);
  // Switching on, nobody else signed in or free: the same.
  accounts->settings(true, std::nullopt);
  EXPECT_EQ(accounts->noteLimit("claude", "c1", "main", kNoon.addingSeconds(60), kNoon),
            Decision::pausedUntil(kNoon.addingSeconds(60)));
  EXPECT_EQ(accounts->snapshot().paused.size(), 1u);
  accounts->settings(std::nullopt, false);
  EXPECT_EQ(accounts->noteLimit("claude", "c2", "gone", std::nullopt, kNoon), Decision::ignored());
  EXPECT_TRUE(accounts->snapshot().paused.empty());
}

TEST_F(AccountLimits, ALimitMovesTheChatToTheRoomiestAccount) {
  seed({account("claude", "aaaaaaaa"), account("claude", "bbbbbbbb"), account("claude", "cccccccc", false)});
  statusLine("aaaaaaaa", {{20, std::nullopt}}, kNoon);
  statusLine("bbbbbbbb", {{60, std::nullopt}}, kNoon);
  auto accounts = make();
  accounts->use("claude", "main");
  EXPECT_EQ(accounts->noteLimit("claude", "c1", "main", std::nullopt, kNoon), Decision::switchedTo("bbbbbbbb"));
  auto s = accounts->snapshot();
  EXPECT_EQ(s.pinned.at("claude|c1"), "bbbbbbbb");
  EXPECT_EQ(s.active.at("claude"), "bbbbbbbb");
  ASSERT_EQ(s.paused.size(), 1u);
  EXPECT_EQ(s.paused[0].reason, "switched");
  EXPECT_EQ(s.paused[0].until, kNoon.addingSeconds(3));
  EXPECT_EQ(s.paused[0].from, "main");
  // A chat on an account that is not the active one leaves `active` alone.
  EXPECT_EQ(accounts->noteLimit("claude", "c2", "aaaaaaaa", std::nullopt, kNoon), Decision::switchedTo("bbbbbbbb"));
  EXPECT_EQ(accounts->snapshot().active.at("claude"), "bbbbbbbb");
}

TEST_F(AccountLimits, PausesAreCountedPutOffAndGivenUp) {
  seed({}, false, true);
  auto accounts = make();
  accounts->noteLimit("codex", "c1", "main", kNoon, kNoon);
  accounts->sent("codex", "c1", kNoon);
  auto p = *accounts->pause("codex", "c1");
  EXPECT_EQ(p.tries, 1);
  EXPECT_EQ(p.sentAt, kNoon);
  EXPECT_EQ(p.until, kNoon.addingSeconds(25));
  accounts->sent("codex", "c1", kNoon);
  for (int i = 0; i < 6; ++i) accounts->retry("codex", "c1", 30, kNoon);
  p = *accounts->pause("codex", "c1");
  EXPECT_EQ(p.tries, 8);
  EXPECT_EQ(p.until, kNoon.addingSeconds(30));
  accounts->handedOff("codex", "c1", kNoon);
  EXPECT_EQ(accounts->pause("codex", "c1")->until, kNoon.addingSeconds(20));
  EXPECT_EQ(accounts->pause("codex", "c1")->handedOff, true);
  EXPECT_EQ(accounts->unannounced().size(), 1u);
  accounts->announced("codex", "c1");
  EXPECT_TRUE(accounts->unannounced().empty());
  EXPECT_EQ(accounts->due(kNoon.addingSeconds(20)).size(), 1u);
  EXPECT_TRUE(accounts->due(kNoon.addingSeconds(19)).empty());
  accounts->retry("codex", "c1", 30, kNoon);
  EXPECT_FALSE(accounts->pause("codex", "c1"));
}

TEST_F(AccountLimits, CarryingOnNowMovesOrSaysUntilWhen) {
  ScopedEnv tz("TZ", "UTC");
  seed({account("claude", "aaaaaaaa", true, kNow.addingSeconds(7200))}, false, true);
  auto accounts = make();
  accounts->noteLimit("claude", "c1", "main", at("2026-03-10T15:30:00Z"), kNow);
  accounts->noteLimit("codex", "x1", "main", at("2026-03-11T09:05:00Z"), kNow);
  EXPECT_THROW(accounts->continueNow("claude", "none", kNow), ServiceError);
  auto failure = [&](const std::string& agent, const std::string& chat) -> std::string {
    try {
      accounts->continueNow(agent, chat, kNow);
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::startFailed);
      return e.message();
    }
    return "no failure";
  };
  EXPECT_EQ(failure("claude", "c1"),
            "Every Claude account is out of usage until 15:30. Tarnwick carries on with this chat by itself then.");
  EXPECT_EQ(failure("codex", "x1"),
            "Every Codex account is out of usage until Wed 09:05. Tarnwick carries on with this chat by itself then.");
  EXPECT_EQ(accounts->pause("claude", "c1")->until, at("2026-03-10T15:31:00Z"));
  // Once another account has room and switching is on, the chat moves there at once.
  make()->settings(true, std::nullopt);
  writeFile([&] {
    auto s = accounts->snapshot();
    s.accounts.back().limitedUntil.reset();
    return json::encode(s);
  }());
  accounts->continueNow("claude", "c1", kNow);
  auto p = *accounts->pause("claude", "c1");
  EXPECT_EQ(p.reason, "switched");
  EXPECT_EQ(p.account, "aaaaaaaa");
  EXPECT_EQ(p.until, kNow);
  EXPECT_EQ(accounts->snapshot().pinned.at("claude|c1"), "aaaaaaaa");
  EXPECT_FALSE(accounts->snapshot().active.count("claude"));
  // A limit that has passed: due now.
  accounts->continueNow("codex", "x1", at("2026-03-11T09:05:00Z"));
  EXPECT_EQ(accounts->pause("codex", "x1")->until, at("2026-03-11T09:05:00Z"));
}

TEST_F(AccountLimits, MovingAChatReplacesItsPause) {
  auto accounts = make();
  accounts->noteLimit("claude", "c1", "main", std::nullopt, kNow);
  accounts->moveNow("claude", "c1", "main", kNow);
  EXPECT_EQ(accounts->pause("claude", "c1")->reason, "limit");
  accounts->moveNow("claude", "c1", "ab12cd34", kNow);
  auto s = accounts->snapshot();
  ASSERT_EQ(s.paused.size(), 1u);
  EXPECT_EQ(s.paused[0].reason, "switched");
  EXPECT_TRUE(s.paused[0].announced);
  EXPECT_EQ(s.paused[0].from, "main");
  EXPECT_EQ(s.paused[0].why, "Moving this chat as you asked. Same chat, nothing is lost.");
  EXPECT_EQ(s.pinned.at("claude|c1"), "ab12cd34");
  EXPECT_TRUE(s.active.empty());
}

TEST_F(AccountLimits, TurningCarryingOnOffDropsTheWaitingChats) {
  seed({}, false, true);
  auto accounts = make();
  accounts->noteLimit("claude", "c1", "main", std::nullopt, kNow);
  accounts->moveNow("claude", "c2", "ab12cd34", kNow);
  accounts->settings(std::nullopt, std::nullopt);
  EXPECT_EQ(accounts->snapshot().paused.size(), 2u);
  accounts->settings(std::nullopt, false);
  auto s = accounts->snapshot();
  ASSERT_EQ(s.paused.size(), 1u);
  EXPECT_EQ(s.paused[0].reason, "switched");
  EXPECT_FALSE(s.autoSwitch);
}

TEST_F(AccountLimits, FreshStatusLineDataEndsALimitEarly) {
  Date until = kNow.addingSeconds(3600);
  seed({account("claude", "aaaaaaaa", true, until), account("claude", "bbbbbbbb", true, until),
        account("claude", "cccccccc", true, until), account("codex", "dddddddd", true, until)},
       false, true);
  statusLine("aaaaaaaa", {{89, std::nullopt}}, kNow.addingSeconds(-10));
  statusLine("bbbbbbbb", {{89, std::nullopt}}, kNow.addingSeconds(-900));
  statusLine("cccccccc", {{90, std::nullopt}}, kNow);
  auto accounts = make();
  accounts->noteLimit("claude", "c1", "aaaaaaaa", until, kNow);
  accounts->noteLimit("claude", "c2", "bbbbbbbb", until, kNow);
  accounts->dropStaleLimits(kNow);
  auto s = accounts->snapshot();
  EXPECT_FALSE(s.accounts[2].limitedUntil);
  EXPECT_EQ(s.accounts[3].limitedUntil, until);
  EXPECT_EQ(s.accounts[4].limitedUntil, until);
  EXPECT_EQ(s.accounts[5].limitedUntil, until);
  EXPECT_EQ(accounts->pause("claude", "c1")->until, kNow);
  EXPECT_EQ(accounts->pause("claude", "c2")->until, until.addingSeconds(60));
}

TEST_F(AccountLimits, WaitingChatsMoveOnceAnotherAccountHasRoom) {
  seed({account("claude", "aaaaaaaa", true, kNow.addingSeconds(600))}, false, true);
  auto accounts = make();
  accounts->noteLimit("claude", "c1", "main", kNow.addingSeconds(600), kNow);
  accounts->retry("claude", "c1", 3600, kNow);
  struct stat before {};
  ::stat(file().c_str(), &before);
  accounts->wakeWaiting(kNow);
  struct stat after {};
  ::stat(file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  accounts->settings(true, std::nullopt);
  accounts->wakeWaiting(kNow);
  EXPECT_EQ(accounts->pause("claude", "c1")->reason, "limit");
  // The other account's limit passes; the chat moves, and new chats follow it off "main".
  Date later = kNow.addingSeconds(601);
  accounts->wakeWaiting(later);
  auto p = *accounts->pause("claude", "c1");
  EXPECT_EQ(p.reason, "switched");
  EXPECT_EQ(p.account, "aaaaaaaa");
  EXPECT_EQ(p.from, "main");
  EXPECT_EQ(p.until, later);
  EXPECT_EQ(p.since, later);
  EXPECT_EQ(p.tries, 1);
  EXPECT_EQ(accounts->snapshot().active.at("claude"), "aaaaaaaa");
}

}  // namespace
}  // namespace tarnwick::test
