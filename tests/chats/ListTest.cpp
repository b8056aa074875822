// The chat list over a private home: which chats it leaves out, its order and its marks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>

#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class ChatList : public ::testing::Test {
 protected:
  explicit ChatList(double cacheSeconds = 0) : sessions{io.get_executor(), home.path(), cacheSeconds, clock} {}

  void write(const fs::path& relative, const std::string& bytes, double age) {
    home.writeFile(relative, bytes);
    test::touchAt(home.path() / relative, clock->now().addingSeconds(-age).floored());
  }
  std::string at(double age) { return clock->now().addingSeconds(-age).iso(); }
  void claude(const std::string& id, const std::string& prompt, double age) {
    write(".claude/projects/-w-app/" + id + ".jsonl",
          R"({"type":"user","cwd":"/w/app","sessionId":")" + id + R"(","timestamp":")" + at(age) +
              R"(","message":{"role":"user","content":")" + prompt + "\"}}\n",
          age);
  }
  // A later prompt appended to a Claude chat, `age` seconds ago.
  void reply(const std::string& id, const std::string& prompt, double age) {
    fs::path relative = ".claude/projects/-w-app/" + id + ".jsonl";
    std::string bytes = home.readFile(relative) + R"({"type":"user","cwd":"/w/app","sessionId":")" + id +
                        R"(","timestamp":")" + at(age) + R"(","message":{"role":"user","content":")" + prompt +
                        "\"}}\n";
    write(relative, bytes, age);
  }
  void codex(const std::string& id, bool prompt, bool exec, double age) {
    std::string meta = R"({"timestamp":")" + at(age) + R"(","type":"session_meta","payload":{"id":")" + id +
                       R"(","cwd":"/w/api","originator":")" + (exec ? "codex_exec" : "codex_cli_rs") + "\"}}\n";
    std::string said = R"({"timestamp":")" + at(age) +
                       R"(","type":"response_item","payload":{"type":"message",)"
                       R"("role":")" +
                       std::string(prompt ? "user" : "assistant") +
                       R"(","content":[{"type":"input_text","text":"add the endpoint"}]}})"
                       "\n";
    write(".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id + ".jsonl", meta + said, age);
  }
  std::vector<std::string> ids(bool everything = false, size_t limit = 100) {
    return idsAt(clock->now(), everything, limit);
  }
  std::vector<std::string> idsAt(Date now, bool everything = false, size_t limit = 100) {
    return idsOf(sessions, now, everything, limit);
  }
  std::vector<std::string> idsOf(Sessions& of, Date now, bool everything, size_t limit) {
    std::vector<std::string> out;
    for (const auto& s : test::await(io, of.list(2'592'000, now, limit, everything)))
      out.push_back(std::string(agentName(s.agent)) + ":" + s.id);
    return out;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sessions sessions;
};

const std::string kCodexA = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kCodexB = "0191a1b2-c3d4-7e5f-8a9b-00000000000b";
const std::string kCodexC = "0191a1b2-c3d4-7e5f-8a9b-00000000000c";

TEST_F(ChatList, FiltersOrderAndLimit) {
  claude("aaaa1111", "fix the cart", 100);
  claude("bbbb2222", "You are the head of an Tarnwick Vesk: a small team", 50);
  claude("cccc3333", "write the docs", 300);
  codex(kCodexA, true, false, 200);
  codex(kCodexB, false, false, 10);
  codex(kCodexC, true, true, 20);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:aaaa1111", "codex:" + kCodexA, "claude:cccc3333"}));
  EXPECT_EQ(ids(false, 1), (std::vector<std::string>{"claude:aaaa1111"}));
  EXPECT_TRUE(ids(false, 0).empty());
  EXPECT_EQ(ids(true).size(), 6u) << "everything lists the filtered chats too";

  test::await(io, sessions.setHidden(Agent::claude, "aaaa1111", true));
  EXPECT_EQ(ids(), (std::vector<std::string>{"codex:" + kCodexA, "claude:cccc3333"}));
  // A Codex chat the service started itself is listed even without a typed prompt or when unattended.
  test::await(io, sessions.rememberBackground(Agent::codex, kCodexB));
  test::await(io, sessions.rememberBackground(Agent::codex, kCodexC));
  auto rows = test::await(io, sessions.list(2'592'000, clock->now(), 100, false));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, kCodexB);
  EXPECT_EQ(rows[0].startedByMirrow, true);
  EXPECT_EQ(rows[3].startedByMirrow, false);
}

TEST_F(ChatList, EqualTimesKeepTheWalkOrderAndTheDesktopAppMarksClaudeChats) {
  const std::string id = "0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  claude(id, "fix the cart", 100);
  codex(kCodexA, true, false, 100);
  write(".gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl",
        R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<USER_REQUEST>\nmap the reef\n</USER_REQUEST>"})"
        "\n",
        100);
  write("Library/Application Support/Claude/claude-code-sessions/local_1.json",
        R"({"cliSessionId":")" + id + R"(","title":"Cart fixes"})", 5);
  auto rows = test::await(io, sessions.list(2'592'000, clock->now(), 100, false));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].agent, Agent::claude);
  EXPECT_EQ(rows[1].agent, Agent::codex);
  EXPECT_EQ(rows[2].agent, Agent::gemini);
  EXPECT_EQ(rows[0].updatedAt, rows[2].updatedAt) << "the times must be equal for the order to tell";
  EXPECT_EQ(rows[0].title, "Cart fixes");
  EXPECT_EQ(rows[0].app, std::string("claude-app"));
  EXPECT_FALSE(rows[1].app);
  EXPECT_FALSE(rows[2].app);
}

TEST_F(ChatList, RowsAreMarkedWorkingFromTheirOwnTranscripts) {
  // A prompt a minute and a half ago is a turn still going; one 20 minutes ago with nothing after it
  // is not.
  claude("aaaa1111", "fix the cart", 90);
  claude("cccc3333", "write the docs", 1200);
  std::map<std::string, bool> working;
  for (const auto& r : test::await(io, sessions.list(2'592'000, clock->now(), 100, false))) working[r.id] = r.working;
  EXPECT_EQ(working, (std::map<std::string, bool>{{"aaaa1111", true}, {"cccc3333", false}}));
}

TEST_F(ChatList, AMovedCopyLosesItsCopyNumberOnlyWhenTheMoveIsKnown) {
  // Targets of recorded moves, older sources that are left out, a source the developer went back to
  // (written long after its copy, so it is where the chat goes on) and a chat that never moved.
  write(".tarnwick/moved-chats.json",
        R"({"claude|old00001":"new00001","claude|old00002":"new00002","claude|old00003":"new00003"})", 0);
  claude("old00001", "fix the cart", 400);
  claude("new00001", "fix the cart (2)", 100);
  claude("new00002", "release notes (2024)", 110);
  claude("old00003", "draft the plan (7)", 120);
  claude("new00003", "draft the plan", 500);
  claude("solo0001", "plan the sprint (3)", 130);
  codex(kCodexA, true, false, 140);

  auto titles = [&](bool everything) {
    std::map<std::string, std::string> out;
    for (const auto& s : test::await(io, sessions.list(2'592'000, clock->now(), 100, everything))) out[s.id] = s.title;
    return out;
  };
  EXPECT_EQ(titles(false), (std::map<std::string, std::string>{
                               {"new00001", "fix the cart"},
                               {"new00002", "release notes (2024)"},
                               {"old00003", "draft the plan"},
                               {"solo0001", "plan the sprint (3)"},
                               {kCodexA, "add the endpoint"},
                           }));
  // Listing everything leaves every title as the chat has it and lists the moved chats too.
  EXPECT_EQ(titles(true), (std::map<std::string, std::string>{
                              {"old00001", "fix the cart"},
                              {"new00001", "fix the cart (2)"},
                              {"new00002", "release notes (2024)"},
                              {"old00003", "draft the plan (7)"},
                              {"new00003", "draft the plan"},
                              {"solo0001", "plan the sprint (3)"},
                              {kCodexA, "add the endpoint"},
                          }));
}

TEST_F(ChatList, ARowIsLiveWhenARunningTerminalRunsItsChat) {
  claude("aaaa1111", "fix the cart", 100);
  claude("cccc3333", "write the docs for the cart", 300);
  codex(kCodexA, true, false, 200);
  // Each terminal is a running process named by its record: this test and its parent.
  auto record = [&](int pid, const char* agent, const char* cwd, const std::string& session) {
    const std::string p = std::to_string(pid);
    std::string id = session.empty() ? "" : R"("sessionID":")" + session + "\",";
    home.writeFile(fs::path(".tarnwick/live") / (p + ".json"),
                   R"({"agent":")" + std::string(agent) + R"(","cwd":")" + cwd + R"(","pid":)" + p + "," + id +
                       R"("socket":")" + (home.state() / "live" / (p + ".sock")).string() +
                       R"(","startedAt":"2026-12-01T10:00:00Z"})");
  };
  // A Claude terminal settles its chat by id; another chat of its folder is not live through it. A
  // Codex terminal naming the chat that does not answer keeps it.
  record(::getpid(), "claude", "/w/app", "aaaa1111");
  record(::getppid(), "codex", "/w/api", kCodexA);
  auto rows = test::await(io, sessions.list(2'592'000, clock->now(), 100, false));
  std::map<std::string, std::optional<bool>> live;
  for (const auto& r : rows) live[r.id] = r.live;
  EXPECT_EQ(live, (std::map<std::string, std::optional<bool>>{
                      {"aaaa1111", true}, {kCodexA, true}, {"cccc3333", std::nullopt}}))
      << "a row no terminal runs is left unmarked, never false";
}

// The developer-defined agents' chats, as a source that notes what it was asked.
struct FixedAgents : CustomChats {
  std::vector<SessionSummary> rows;
  mutable std::vector<std::pair<double, Date>> asked;
  std::vector<SessionSummary> summaries(double within, Date now) const override {
    asked.emplace_back(within, now);
    return rows;
  }
};

TEST_F(ChatList, DeveloperDefinedAgentsChatsJoinAfterTheCutAndAreCutAgain) {
  claude("aaaa1111", "fix the cart", 100);
  codex(kCodexA, true, false, 200);
  claude("cccc3333", "write the docs", 300);
  auto custom = std::make_shared<FixedAgents>();
  auto row = [&](const std::string& id, double age) {
    SessionSummary s;
    s.id = id;
    s.agent = Agent::script;
    s.project = "tools";
    s.path = "/w/tools";
    s.title = id;
    s.updatedAt = clock->now().addingSeconds(-age).floored();
    return s;
  };
  custom->rows = {row("script-old", 1000), row("script-same", 100), row("script-new", 1), row("script-mid", 150)};
  Sessions withAgents{io.get_executor(), home.path(), 0, clock, nullptr, {.custom = custom}};
  test::await(io, withAgents.rememberBackground(Agent::script, "script-new"));

  // The transcripts are cut to 4 first; the custom rows then take their places by time, equal times
  // after the transcript row, and the whole list is cut to 4 again.
  EXPECT_EQ(
      idsOf(withAgents, clock->now(), false, 4),
      (std::vector<std::string>{"script:script-new", "claude:aaaa1111", "script:script-same", "script:script-mid"}));
  ASSERT_EQ(custom->asked.size(), 1u);
  EXPECT_EQ(custom->asked[0].first, 2'592'000);
  EXPECT_EQ(custom->asked[0].second, clock->now());
  EXPECT_EQ(idsOf(withAgents, clock->now(), false, 2),
            (std::vector<std::string>{"script:script-new", "claude:aaaa1111"}));

  auto rows = test::await(io, withAgents.list(2'592'000, clock->now(), 1, false));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], custom->rows[2]) << "custom rows take none of the list's marks";
}

class CachedChatList : public ChatList {
 protected:
  CachedChatList() : ChatList(2) {}
};

TEST_F(CachedChatList, ACallWithinTheCacheTimeAnswersTheRowsItStored) {
  claude("aaaa1111", "fix the cart", 100);
  claude("cccc3333", "write the docs", 300);
  const std::vector<std::string> before{"claude:aaaa1111", "claude:cccc3333"};
  const std::vector<std::string> after{"claude:cccc3333", "claude:aaaa1111"};
  EXPECT_EQ(ids(), before);
  reply("cccc3333", "and the changelog", 0);
  clock->advance(1.9);
  EXPECT_EQ(ids(), before) << "answered from the cache";
  EXPECT_EQ(ids(false, 1), (std::vector<std::string>{"claude:cccc3333"})) << "another limit is another entry";
  clock->advance(0.2);
  EXPECT_EQ(ids(), after) << "an entry 2 seconds old is walked again";
}

TEST_F(CachedChatList, HidingAChatEmptiesTheCache) {
  claude("aaaa1111", "fix the cart", 100);
  claude("cccc3333", "write the docs", 300);
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:aaaa1111", "claude:cccc3333"}));
  test::await(io, sessions.setHidden(Agent::claude, "aaaa1111", true));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:cccc3333"}));
  test::await(io, sessions.setHidden(Agent::claude, "aaaa1111", false));
  EXPECT_EQ(ids(), (std::vector<std::string>{"claude:aaaa1111", "claude:cccc3333"}));
}

TEST_F(CachedChatList, OnlyACallAboutTheClocksTimeUsesOrFillsTheCache) {
  struct Case {
    double offset;  // of the call's `now` from the clock
    bool cached;
  } cases[] = {{0.9, true}, {-0.9, true}, {1.0, false}, {-1.0, false}, {-30, false}, {5, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own pair of chats, the older one made the newest after the first call.
    std::string older = "b" + std::to_string(n) + "-older";
    std::string newer = "b" + std::to_string(n) + "-newer";
    ++n;
    claude(newer, "fix the cart", 100);
    claude(older, "write the docs", 300);
    clock->advance(5);  // past every cache
    auto first = ids();
    ASSERT_EQ(first.size(), 2u * n);
    reply(older, "and the changelog", 0);
    auto second = idsAt(clock->now().addingSeconds(c.offset));
    if (c.cached)
      EXPECT_EQ(second, first) << c.offset;
    else
      EXPECT_EQ(second[0], "claude:" + older) << c.offset;
  }

  // A call about another moment leaves nothing behind for the next call at the clock's time.
  clock->advance(10);
  claude("zzzz-newer", "fix the cart", 2);
  claude("zzzz-older", "write the docs", 3);
  ASSERT_EQ(idsAt(clock->now().addingSeconds(-30))[0], "claude:zzzz-newer");
  reply("zzzz-older", "and the changelog", 0);
  EXPECT_EQ(ids()[0], "claude:zzzz-older");
}

}  // namespace
}  // namespace tarnwick
