// A live terminal's agent moved to another account, as the service and a client that is no code of
// ours (socat) ask for it: the fake agent ends on the hang-up, its background work is stopped under
// the account being left, and the agent comes back in the same terminal on the same chat under the
// new account, behind the curtain; requests that name anything else than an account folder change
// nothing but the account.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {
namespace {

using Environment = std::map<std::string, std::string>;

// The first run draws Claude's idle screen; every restarted one switches a terminal mode, then shows
// the chat it resumed.
const std::string kResuming = R"({"runs":[{"steps":[{"screen":"claude-idle"}]},)"
                              R"({"steps":[{"write":"\u001b[?2004h"},{"sleep":0.2},{"write":"RESUMED {session}"}]}]})";

// The runs of the fake agent from the n-th on.
std::vector<json::Value> runsFrom(LiveRun& run, size_t n, size_t count) {
  test::eventually([&] { return FakeAgent::log(run.home().path()).size() >= n + count; }, std::chrono::seconds(15));
  auto all = FakeAgent::log(run.home().path());
  if (all.size() < n + count) {
    ADD_FAILURE() << "only " << all.size() << " runs; the terminal shows:\n" << run.tmux().screen();
    return {};
  }
  return {all.begin() + static_cast<long>(n), all.end()};
}

LiveRecord recordOf(LiveRun& run) {
  auto records = LiveTerminals::records(run.home().path());
  if (records.size() != 1) {
    ADD_FAILURE() << records.size() << " records";
    return {};
  }
  return records[0];
}

bool hasKeyStartingWith(const json::Value& env, const std::string& prefix) {
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it.key().starts_with(prefix)) return true;
  return false;
}

TEST(LiveSwitchTest, ClaudeResumesTheChatWhereItGoesOnUnderTheNewAccount) {
  LiveRun run;
  run.start({"claude"}, kResuming);
  json::Value first = run.ready();
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();
  const std::string chat = run.recordJson().value("sessionID", "");
  ASSERT_FALSE(chat.empty());
  // The conversation went on in another chat since: the restart resumes that one.
  const std::string head = "0123abcd-0000-4000-8000-00000000beef";
  MovedChats::record("claude", chat, head, run.home().path());
  const fs::path work2 = run.home().state() / "accounts" / "claude" / "work2";
  const std::string path = first["env"].value("PATH", "");

  Environment request = {{"CLAUDE_CONFIG_DIR", work2.string()},
                         {"LD_PRELOAD", "/nonexistent/preload.so"},
                         {"PATH", "/nonexistent/bin"},
                         {std::string(LiveTerminals::fromKey), "main@example.com"},
                         {std::string(LiveTerminals::toKey), "work2@example.com"},
                         {std::string(LiveTerminals::reasonKey), "Main ran out, so work2 takes over."}};
  auto switched = std::chrono::steady_clock::now();
  LiveTerminals::switchAccount(request, recordOf(run));

  // The curtain first, then, once it has been up 1.5 s, the agent's output.
  EXPECT_TRUE(run.tmux().waitForScreen("Moving this chat to work2", 5)) << run.tmux().screen();
  std::string curtain = run.tmux().screen();
  EXPECT_NE(curtain.find("Tarnwick"), std::string::npos);
  EXPECT_NE(curtain.find("Main ran out, so work2 takes over."), std::string::npos);
  EXPECT_EQ(curtain.find("RESUMED"), std::string::npos);
  ASSERT_TRUE(run.tmux().waitForScreen("RESUMED " + head, 10)) << run.tmux().screen();
  double shownAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - switched).count();
  EXPECT_GE(shownAfter, 1.5);
  EXPECT_EQ(run.tmux().screen().find("Moving this chat"), std::string::npos);

  auto runs = runsFrom(run, 1, 2);
  ASSERT_EQ(runs.size(), 2u);
  // The background work stopped under the account being left, without the wrapper's variables.
  const json::Value& stop = runs[0];
  EXPECT_EQ(stop["args"], json::Value({"stop", head.substr(0, 8)}));
  EXPECT_FALSE(stop["env"].contains("CLAUDE_CONFIG_DIR"));
  EXPECT_FALSE(hasKeyStartingWith(stop["environment"], "MIRROW_LIVE"));
  EXPECT_FALSE(stop["tty"].get<bool>());
  // The agent again, in the same terminal, on the chat's head and the new account only.
  const json::Value& resumed = runs[1];
  EXPECT_EQ(resumed["args"], json::Value({"--resume", head}));
  EXPECT_EQ(resumed["env"].value("CLAUDE_CONFIG_DIR", ""), work2.string());
  EXPECT_EQ(resumed["env"].value("PATH", ""), path);
  EXPECT_FALSE(resumed["environment"].contains("LD_PRELOAD"));
  EXPECT_FALSE(hasKeyStartingWith(resumed["environment"], "TARNWICK_SWITCH"));
  EXPECT_EQ(resumed["env"].value("MIRROW_LIVE", ""), "1");
  EXPECT_EQ(resumed["ppid"], first["ppid"]);
  EXPECT_TRUE(resumed["tty"].get<bool>());
  // Started as the first one was: none of the signals the wrapper handles is ignored.
  EXPECT_EQ(resumed["ignored"], first["ignored"]);
  for (const char* handled : {"HUP", "INT", "TERM", "WINCH", "QUIT"})
    for (const auto& ignored : resumed["ignored"]) EXPECT_NE(ignored, handled);
  EXPECT_EQ(run.recordJson().value("account", ""), "work2");
  EXPECT_EQ(run.recordJson().value("sessionID", ""), chat);

  // Again through socat, to a folder outside the accounts: the agent comes back on "main", and the
  // background work stops under the account it ran on last.
  json::Value again =
      askJson(run.socket(),
              {{"switch", json::encode(json::toValue(Environment{{"CLAUDE_CONFIG_DIR", "/tmp/elsewhere"},
                                                                 {std::string(LiveTerminals::toKey), "main"}}))}});
  EXPECT_EQ(again, json::Value::parse(R"({"ok":true})"));
  runs = runsFrom(run, 3, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["args"], json::Value({"stop", head.substr(0, 8)}));
  EXPECT_EQ(runs[0]["env"].value("CLAUDE_CONFIG_DIR", ""), work2.string());
  EXPECT_EQ(runs[1]["args"], json::Value({"--resume", head}));
  EXPECT_FALSE(runs[1]["env"].contains("CLAUDE_CONFIG_DIR"));
  EXPECT_TRUE(
      test::eventually([&] { return run.recordJson().value("account", "") == "main"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(run.tmux().waitForScreen("RESUMED " + head, 10)) << run.tmux().screen();

  ::kill(run.wrapperPid(), SIGHUP);
  EXPECT_EQ(run.status(), 129);
  EXPECT_EQ(run.sttyAfter(), run.sttyBefore());
}

TEST(LiveSwitchTest, CodexResumesUnderItsNewHomeWithoutABackgroundStop) {
  LiveRun run;
  const std::string chat = "5eed0000-0000-4000-8000-000000000001";
  run.start({"codex", "resume", chat}, kResuming);
  run.ready();
  run.recordJson();
  const fs::path folder = run.home().state() / "accounts" / "codex" / "c1";
  json::Value answer = askJson(
      run.socket(), {{"switch", json::encode(json::toValue(Environment{{"CODEX_HOME", folder.string()},
                                                                       {"CLAUDE_CONFIG_DIR", "/nonexistent"}}))}});
  EXPECT_EQ(answer, json::Value::parse(R"({"ok":true})"));
  auto runs = runsFrom(run, 1, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json::Value({"resume", chat}));
  EXPECT_EQ(runs[0]["env"].value("CODEX_HOME", ""), folder.string());
  EXPECT_FALSE(runs[0]["env"].contains("CLAUDE_CONFIG_DIR"));
  EXPECT_TRUE(
      test::eventually([&] { return run.recordJson().value("account", "") == "c1"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(run.tmux().waitForScreen("RESUMED " + chat, 10)) << run.tmux().screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FakeAgent::log(run.home().path()).size(), 2u);  // no stop for Codex
  ::kill(run.wrapperPid(), SIGHUP);
  EXPECT_EQ(run.status(), 129);
}

TEST(LiveSwitchTest, AnAgentThatCannotStartAgainEndsTheWrapperWithTheOldStatus) {
  LiveRun run;
  run.start({"claude"}, kResuming);
  run.ready();
  run.recordJson();
  ASSERT_TRUE(run.tmux().waitForScreen("? for shortcuts")) << run.tmux().screen();
  const fs::path record = run.record();
  // The program is gone by the time the agent is to come back.
  fs::remove(FakeAgent::bin(run.home().path()) / "claude");
  json::Value answer = askJson(run.socket(), {{"switch", "{}"}});
  EXPECT_EQ(answer, json::Value::parse(R"({"ok":true})"));
  EXPECT_EQ(run.status(), 129);  // the fake ends on the hang-up with 128 + 1
  EXPECT_EQ(run.sttyAfter(), run.sttyBefore());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(FakeAgent::log(run.home().path()).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::test
