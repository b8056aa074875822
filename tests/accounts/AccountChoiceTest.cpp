// Which account a chat runs on, how full a Claude account is, whether an account has room, the
// ranking of candidates, and the phone's view of it all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AccountsHarness.hpp"
#include "support/Eventually.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

using AccountChoice = AccountsHarness;

TEST_F(AccountChoice, AChatRunsOnItsPinThenTheActiveAccountThenMain) {
  Date later = kNow.addingSeconds(3600);
  struct Case {
    std::string name;
    std::map<std::string, std::string> active, pinned;
    bool autoSwitch;
    std::vector<Accounts::Account> extra;
    std::string agent;
    std::optional<std::string> chat;
    std::string expected;
  } cases[] = {
      {"pin wins",
       {{"claude", "b"}},
       {{"claude|c1", "a"}},
       false,
       {account("claude", "a"), account("claude", "b")},
       "claude",
       "c1",
       "a"},
      {"pin to a removed account runs on main",
       {{"claude", "b"}},
       {{"claude|c1", "gone"}},
       false,
       {account("claude", "b")},
       "claude",
       "c1",
       "main"},
      {"no chat ignores pins",
       {},
       {{"claude|c1", "a"}},
       false,
       {account("claude", "a")},
       "claude",
       std::nullopt,
       "main"},
      {"active without a chat", {{"codex", "x"}}, {}, false, {account("codex", "x")}, "codex", std::nullopt, "x"},
      {"an agent without accounts", {}, {}, true, {}, "gemini", "c1", "main"},
      {"limited, switching off",
       {{"claude", "a"}},
       {},
       false,
       {account("claude", "a", true, later), account("claude", "b")},
       "claude",
       std::nullopt,
       "a"},
      {"limited, switching on: another signed-in free account",
       {{"claude", "a"}},
       {},
       true,
       {account("claude", "a", true, later), account("claude", "b", false), account("claude", "c")},
       "claude",
       std::nullopt,
       "c"},
      {"limited, nothing else free",
       {{"claude", "a"}},
       {},
       true,
       {account("claude", "a", true, later), account("claude", "b", true, later)},
       "claude",
       std::nullopt,
       "a"},
      {"a limit that passed is free",
       {{"claude", "a"}},
       {},
       true,
       {account("claude", "a", true, kNow), account("claude", "b")},
       "claude",
       std::nullopt,
       "a"},
  };
  for (const auto& c : cases) {
    Accounts::State s;
    s.accounts = c.extra;
    s.active = c.active;
    s.pinned = c.pinned;
    s.autoSwitch = c.autoSwitch;
    writeFile(json::encode(s));
    EXPECT_EQ(make()->account(c.agent, c.chat), c.expected) << c.name;
  }
}

TEST_F(AccountChoice, UsageCountsTheWindowsThatHaveNotReset) {
  auto accounts = make();
  EXPECT_FALSE(accounts->usage("claude", "main", kNow));
  statusLine("main", {{40, kNow.addingSeconds(60)}, {70, std::nullopt}, {99, kNow}}, kNow);
  EXPECT_EQ(accounts->usage("claude", "main", kNow), 70);
  EXPECT_FALSE(accounts->usage("codex", "main", kNow));
  statusLine("ab12cd34", {{99, kNow.addingSeconds(-1)}}, kNow.addingSeconds(-5000));
  EXPECT_EQ(accounts->usage("claude", "ab12cd34", kNow), 0);
  EXPECT_FALSE(accounts->usage("claude", "../x", kNow));
}

TEST_F(AccountChoice, ALimitedClaudeAccountHasRoomWhileFreshDataSaysSo) {
  auto accounts = make();
  auto limited = account("claude", "ab12cd34", true, kNow.addingSeconds(3600));
  EXPECT_FALSE(accounts->free(limited, kNow));
  statusLine("ab12cd34", {{99, std::nullopt}}, kNow.addingSeconds(-899));
  EXPECT_TRUE(accounts->free(limited, kNow));
  statusLine("ab12cd34", {{99, std::nullopt}}, kNow.addingSeconds(-900));
  EXPECT_FALSE(accounts->free(limited, kNow));
  statusLine("ab12cd34", {{100, std::nullopt}}, kNow);
  EXPECT_FALSE(accounts->free(limited, kNow));
  auto codex = account("codex", "ab12cd34", true, kNow.addingSeconds(1));
  EXPECT_FALSE(accounts->free(codex, kNow));
  EXPECT_TRUE(accounts->free(codex, kNow.addingSeconds(1)));
}

TEST_F(AccountChoice, TheBusiestAccountUnder95PercentWins) {
  using U = std::optional<double>;
  struct Case {
    std::vector<U> used;
    std::optional<size_t> winner;
  } cases[] = {
      {{50, 80, std::nullopt}, 1}, {{96, std::nullopt}, 1}, {{96, 97}, 0},     {{97, 96}, 0},
      {{100}, std::nullopt},       {{80, 80}, 0},           {{40, 90, 94}, 2}, {{96, std::nullopt, 30}, 2},
      {{100, 120}, std::nullopt},  {{}, std::nullopt},      {{95, 94.9}, 1},   {{std::nullopt, 95}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Accounts::Account> list;
    std::map<std::string, U> usage;
    for (size_t i = 0; i < c.used.size(); ++i) {
      list.push_back(account("claude", "a" + std::to_string(i)));
      usage["a" + std::to_string(i)] = c.used[i];
    }
    std::vector<std::string> asked;
    auto pick = Accounts::roomiest(list, [&](const std::string& id) {
      asked.push_back(id);
      return usage[id];
    });
    std::string label = ::testing::PrintToString(c.used);
    EXPECT_EQ(asked.size(), list.size()) << label;
    if (c.winner) {
      ASSERT_TRUE(pick) << label;
      EXPECT_EQ(pick->id, "a" + std::to_string(*c.winner)) << label;
    } else {
      EXPECT_FALSE(pick) << label;
    }
  }
}

TEST_F(AccountChoice, TheViewShowsEachAccountsStateAndTheWaitingChats) {
  auto fresh = make()->view(kNow);
  ASSERT_EQ(fresh.accounts.size(), 2u);
  for (const auto& item : fresh.accounts) {
    EXPECT_TRUE(item.signedIn && item.active && item.main) << item.agent;
    EXPECT_EQ(item.chatsNow, 0);
    EXPECT_FALSE(item.plan || item.limitedUntil || item.used) << item.agent;
  }
  EXPECT_EQ(fresh.accounts[0].agent, "codex");

  Accounts::State s;
  auto checkedMain = account("claude", "main", false);
  checkedMain.checkedAt = kNow;
  s.accounts = {checkedMain, account("claude", "ab12cd34", true, kNow.addingSeconds(-1)),
                account("claude", "cd34ef56", true, kNow.addingSeconds(60))};
  s.active = {{"claude", "ab12cd34"}};
  s.autoSwitch = false;
  Accounts::Pause limit;
  limit.agent = "claude";
  limit.chat = "c1";
  limit.account = "cd34ef56";
  limit.until = at("2026-03-10T14:01:00Z");
  limit.since = kNow;
  limit.reason = "limit";
  Accounts::Pause moving = limit;
  moving.chat = "c2";
  moving.reason = "switched";
  s.paused = {limit, moving};
  writeFile(json::encode(s));
  statusLine("ab12cd34", {{42, std::nullopt}}, kNow.addingSeconds(-5000));

  // Two live terminals: one records its account, one is counted for its chat's account.
  fs::create_directories(home.state() / "live");
  auto record = [&](int pid, std::optional<std::string> account, std::optional<std::string> chat) {
    json::Value r = {{"pid", pid},
                     {"agent", "claude"},
                     {"cwd", "/w"},
                     {"startedAt", "2026-03-10T13:00:00Z"},
                     {"socket", (home.state() / "live" / (std::to_string(pid) + ".sock")).string()}};
    if (account) r["account"] = *account;
    if (chat) r["sessionID"] = *chat;
    files::atomicWrite(home.state() / "live" / (std::to_string(pid) + ".json"), json::encode(r));
  };
  // Process 1 (init) stands for a running wrapper; our own pid for another.
  record(1, "cd34ef56", "c9");
  record(::getpid(), std::nullopt, "c8");
  s.pinned = {{"claude|c8", "cd34ef56"}};
  writeFile(json::encode(s));

  auto v = make()->view(kNow);
  ASSERT_EQ(v.accounts.size(), 4u);
  const auto& main = v.accounts[0];
  EXPECT_EQ(main.agent + main.id, "codexmain");
  const auto& claudeMain = v.accounts[1];
  EXPECT_FALSE(claudeMain.signedIn);
  EXPECT_FALSE(claudeMain.active);
  const auto& passed = v.accounts[2];
  EXPECT_TRUE(passed.active);
  EXPECT_FALSE(passed.limitedUntil);
  EXPECT_EQ(passed.used, 42);
  const auto& limited = v.accounts[3];
  EXPECT_EQ(limited.limitedUntil, kNow.addingSeconds(60));
  EXPECT_EQ(limited.chatsNow, 2);
  ASSERT_EQ(v.paused.size(), 2u);
  EXPECT_EQ(v.paused[0].until, kNow);
  EXPECT_EQ(v.paused[1].until, at("2026-03-10T14:01:00Z"));
  EXPECT_EQ(json::encode(v.paused[0]),
            R"({"account":"cd34ef56","agent":"claude","chat":"c1","reason":"limit","until":"2026-03-10T14:00:00Z"})");
  EXPECT_EQ(json::decode<Accounts::View>(json::encode(v)), v);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// The account a running chat uses: its live terminal's record, else its agent's environment, else
// the store's choice.
TEST_F(AccountChoice, RunningOnAsksTheLiveTerminalFirst) {
  seed({account("claude", "ab12cd34"), account("claude", "cd34ef56")});
  Accounts::State s = json::decode<Accounts::State>(files::read(file()).value_or(""));
  s.pinned = {{"claude|c8", "cd34ef56"}, {"claude|c7", "ab12cd34"}};
  writeFile(json::encode(s));

  fs::create_directories(home.state() / "live");
  auto record = [&](int pid, const std::string& agent, std::optional<std::string> account, const std::string& chat) {
    json::Value r = {
        {"pid", pid},        {"agent", agent},
        {"cwd", "/w"},       {"startedAt", "2026-03-10T13:00:00Z"},
        {"sessionID", chat}, {"socket", (home.state() / "live" / (std::to_string(pid) + ".sock")).string()}};
    if (account) r["account"] = *account;
    files::atomicWrite(home.state() / "live" / (std::to_string(pid) + ".json"), json::encode(r));
  };
  // Process 1 stands for a wrapper that names its account; this process for one that does not, whose
  // agent (a child of ours) runs with an account folder in its environment.
  record(1, "claude", "cd34ef56", "c9");
  record(::getpid(), "claude", std::nullopt, "c8");
  const std::string folder = (home.state() / "accounts" / "claude" / "work2").string();
  pid_t child = ::fork();
  if (child == 0) {
    std::string variable = "CLAUDE_CONFIG_DIR=" + folder;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* envp[] = {variable.data(), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // Until the child has become sleep, its environment is still ours.
  test::eventually(
      [&] {
        return files::read(fs::path("/proc") / std::to_string(child) / "environ").value_or("").find(folder) !=
               std::string::npos;
      },
      std::chrono::seconds(10));

  struct Case {
    const char* agent;
    const char* chat;
    const char* on;
  } cases[] = {
      {"claude", "c9", "cd34ef56"},  // the record's account, whatever the pins say
      {"claude", "c8", "work2"},     // the agent's environment, although pinned elsewhere
      {"claude", "c7", "ab12cd34"},  // no terminal runs it: its pin
      {"codex", "c9", "main"},       // another agent's chat of the same id
  };
  auto accounts = make();
  for (const auto& c : cases) EXPECT_EQ(accounts->runningOn(c.agent, c.chat), c.on) << c.agent << " " << c.chat;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick::test
