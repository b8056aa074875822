// The chat list over a private home: which chats it leaves out, its order and its marks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>

#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class ChatList : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& bytes, double age) {
    home.writeFile(relative, bytes);
    Date when = clock->now().addingSeconds(-age);
    struct timespec times[2];
    times[0].tv_sec = when.floorSeconds();
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (home.path() / relative).c_str(), times, 0), 0);
  }
  std::string at(double age) { return clock->now().addingSeconds(-age).iso(); }
  void claude(const std::string& id, const std::string& prompt, double age) {
    write(".claude/projects/-w-app/" + id + ".jsonl",
          R"({"type":"user","cwd":"/w/app","sessionId":")" + id + R"(","timestamp":")" + at(age) +
              R"(","message":{"role":"user","content":")" + prompt + "\"}}\n",
          age);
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
    std::vector<std::string> out;
    for (const auto& s : test::await(io, sessions.list(2'592'000, clock->now(), limit, everything)))
      out.push_back(std::string(agentName(s.agent)) + ":" + s.id);
    return out;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sessions sessions{io.get_executor(), home.path(), 0, clock};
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
  write("Library/Application Support/Claude/claude-code-sessions/local_1.json",
        R"({"cliSessionId":")" + id + R"(","title":"Cart fixes"})", 5);
  auto rows = test::await(io, sessions.list(2'592'000, clock->now(), 100, false));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].agent, Agent::claude);
  EXPECT_EQ(rows[0].title, "Cart fixes");
  EXPECT_EQ(rows[0].app, std::string("claude-app"));
  EXPECT_FALSE(rows[1].app);
}

}  // namespace
}  // namespace tarnwick
