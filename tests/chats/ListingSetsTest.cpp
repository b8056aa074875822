// What the chat list leaves out: hidden chats and the chats the service started itself (each kept in
// a small file), and the Codex rollouts that hold no typed prompt or come from unattended runs.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/Json.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

class ListingSets : public ::testing::Test {
 protected:
  Sessions& service() {
    if (!sessions_) sessions_ = std::make_unique<Sessions>(io.get_executor(), home.path(), 2, clock);
    return *sessions_;
  }
  void restart() { sessions_.reset(); }
  json::Value file(const char* name) { return json::parse(home.readFile(std::string(".tarnwick/") + name)); }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Sessions> sessions_;
};

TEST_F(ListingSets, HiddenChatsAreSavedSortedAndSurviveARestart) {
  EXPECT_FALSE(test::await(io, service().isHidden(Agent::claude, "abc12345")));
  test::await(io, service().setHidden(Agent::codex, "zzz12345", true));
  test::await(io, service().setHidden(Agent::claude, "abc12345", true));
  test::await(io, service().setHidden(Agent::claude, "abc12345", true));
  EXPECT_TRUE(test::await(io, service().isHidden(Agent::claude, "abc12345")));
  EXPECT_FALSE(test::await(io, service().isHidden(Agent::codex, "abc12345"))) << "the key names the agent";
  EXPECT_EQ(file("hidden-chats.json"), json::parse(R"(["claude|abc12345","codex|zzz12345"])"));
  restart();
  EXPECT_TRUE(test::await(io, service().isHidden(Agent::codex, "zzz12345")));
  test::await(io, service().setHidden(Agent::codex, "zzz12345", false));
  EXPECT_FALSE(test::await(io, service().isHidden(Agent::codex, "zzz12345")));
  EXPECT_EQ(file("hidden-chats.json"), json::parse(R"(["claude|abc12345"])"));
}

TEST_F(ListingSets, BothFilesAreWrittenForTheOwnerAlone) {
  test::await(io, service().setHidden(Agent::codex, "zzz12345", true));
  test::await(io, service().rememberBackground(Agent::claude, "abc12345"));
  EXPECT_EQ(test::modeOf(home.state() / "hidden-chats.json"), 0600u);
  EXPECT_EQ(test::modeOf(home.state() / "background-chats.json"), 0600u);
}

TEST_F(ListingSets, AnUnreadableFileIsAnEmptySet) {
  for (const char* body : {"not json", R"({"a":1})", R"(["claude|abc12345", 7])"}) {
    home.writeFile(".tarnwick/background-chats.json", body);
    restart();
    EXPECT_FALSE(test::await(io, service().startedInBackground(Agent::claude, "abc12345"))) << body;
  }
}

TEST_F(ListingSets, TheFileKeepsTheMostRecentlyAddedChats) {
  // The oldest chat sorts last; a cut of the sorted keys would keep it and lose a newer one.
  test::await(io, service().rememberBackground(Agent::codex, "zzzz0000"));
  for (int i = 0; i < 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "a%07d", i);
    test::await(io, service().rememberBackground(Agent::codex, id));
  }
  auto saved = file("background-chats.json");
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved.front(), "codex|a0000000");
  EXPECT_EQ(saved.back(), "codex|a0000499");
  EXPECT_TRUE(test::await(io, service().startedInBackground(Agent::codex, "zzzz0000"))) << "memory is not cut";
  restart();
  EXPECT_FALSE(test::await(io, service().startedInBackground(Agent::codex, "zzzz0000")));
  EXPECT_TRUE(test::await(io, service().startedInBackground(Agent::codex, "a0000000")));
}

std::string record(const std::string& type, const std::string& payload) {
  return R"({"timestamp":"2026-01-02T03:04:05Z","type":")" + type + R"(","payload":)" + payload + "}\n";
}

const std::string kMeta = record("session_meta", R"({"cwd":"/w","originator":"codex_cli_rs"})");
const std::string kExecMeta = record("session_meta", R"({"cwd":"/w","originator":"codex_exec"})");
const std::string kPromptRecord =
    record("response_item", R"({"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]})");
const std::string kContext =
    record("response_item",
           R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x"}]})");
const std::string kReplyRecord =
    record("response_item", R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]})");

TEST_F(ListingSets, CodexRolloutsWithATypedPromptOrStartedHere) {
  auto rollout = [&](const std::string& name, const std::string& bytes) {
    home.writeFile(".codex/sessions/" + name, bytes);
    return home.path() / ".codex/sessions" / name;
  };
  auto typed = rollout("rollout-a-00000001.jsonl", kMeta + kContext + kPromptRecord + kReplyRecord);
  auto untyped = rollout("rollout-a-00000002.jsonl", kMeta + kContext + kReplyRecord);
  auto exec = rollout("rollout-a-00000003.jsonl", kExecMeta + kPromptRecord);
  // A prompt beyond the first 4 MiB is found in the last 4 MiB.
  std::string filler;
  while (filler.size() < (9u << 20)) filler += kReplyRecord;
  auto late = rollout("rollout-a-00000004.jsonl", kMeta + filler + kPromptRecord);
  auto middle = rollout("rollout-a-00000005.jsonl", kMeta + filler + kPromptRecord + filler);

  EXPECT_TRUE(test::await(io, service().hasCodexPrompt(typed)));
  EXPECT_FALSE(test::await(io, service().hasCodexPrompt(untyped)));
  EXPECT_TRUE(test::await(io, service().hasCodexPrompt(late)));
  EXPECT_FALSE(test::await(io, service().hasCodexPrompt(middle))) << "only the two ends are read";
  EXPECT_TRUE(test::await(io, service().isExecRun(exec)));
  EXPECT_FALSE(test::await(io, service().isExecRun(typed)));

  // The answer follows the file's version; an unattended run stays one.
  home.writeFile(".codex/sessions/rollout-a-00000002.jsonl", kMeta + kContext + kReplyRecord + kPromptRecord);
  EXPECT_TRUE(test::await(io, service().hasCodexPrompt(untyped)));
  home.writeFile(".codex/sessions/rollout-a-00000003.jsonl", kMeta + kPromptRecord);
  EXPECT_TRUE(test::await(io, service().isExecRun(exec)));
}

}  // namespace
}  // namespace tarnwick
