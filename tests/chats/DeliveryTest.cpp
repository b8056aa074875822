// Delivering a message through the chat service itself, for what the message route never asks for:
// live-only deliveries (auto-continue's), moved chats, Cursor chats and the extra arguments other
// callers pass; and the background check on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "chats/BackgroundAgents.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/CursorStore.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/JsonStrings.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::stringsOrJson;

const std::string kOld = "9a8b7c6d-0000-4000-8000-000000000001";
const std::string kNew = "9a8b7c6d-0000-4000-8000-000000000002";
const std::string kNoTerminal = "The chat's Terminal window wasn't found.";

class Delivery : public ::testing::Test {
 protected:
  Delivery() {
    fs::create_directories(work);
    FakeAgent::installAll(home.path());
  }
  ~Delivery() override { pool.join(); }

  template <class T>
  T await(asio::awaitable<T> call) {
    return test::await(pool.get_executor(), std::move(call));
  }
  // A finished Claude chat working in `work`.
  void claudeChat(const std::string& id) {
    const std::string t = Clock::system()->now().addingSeconds(-3600).iso();
    json::Value asked = {{"type", "user"},
                         {"cwd", work.string()},
                         {"sessionId", id},
                         {"timestamp", t},
                         {"message", {{"role", "user"}, {"content", "fix the cart"}}}};
    json::Value answered = {{"type", "assistant"},
                            {"cwd", work.string()},
                            {"sessionId", id},
                            {"timestamp", t},
                            {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", "Done."}}}};
    home.writeFile(".claude/projects/-work/" + id + ".jsonl",
                   json::encode(asked) + "\n" + json::encode(answered) + "\n");
  }
  asio::awaitable<std::optional<std::string>> send(Agent agent, std::string id, std::string text, bool liveOnly,
                                                   std::vector<std::string> extra = {},
                                                   std::optional<std::string> mode = std::nullopt,
                                                   std::optional<std::string> model = std::nullopt) {
    PromptRequest request;
    request.agent = agent;
    request.id = std::move(id);
    request.text = std::move(text);
    request.mode = std::move(mode);
    request.model = std::move(model);
    request.extra = std::move(extra);
    request.liveOnly = liveOnly;
    return sessions->prompt(std::move(request));
  }
  std::optional<ServiceError> error(asio::awaitable<std::optional<std::string>> call) {
    try {
      await(std::move(call));
    } catch (const ServiceError& e) {
      return e;
    }
    return std::nullopt;
  }
  std::vector<json::Value> runs(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::log(home.path())) {
      auto args = stringsOrJson(run["args"]);
      if (run.value("program", "") == program && !(args.size() == 2 && args[0] == "agents")) out.push_back(run);
    }
    return out;
  }

  // The runs once there are `n` of them (the program logs itself a moment after it starts), or after
  // ten seconds, and a moment more.
  std::vector<json::Value> runsOnce(size_t n, const std::string& program) const {
    test::eventually([&] { return runs(program).size() >= n; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return runs(program);
  }

  // The runs after a moment, for checks that nothing (more) ran.
  std::vector<json::Value> runsAfterAMoment(const std::string& program) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return runs(program);
  }

  test::TempHome home;
  fs::path work = home.path() / "work";
  asio::thread_pool pool{4};
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(pool.get_executor(), home.path(), 0);
};

TEST_F(Delivery, LiveOnlyNeverStartsAnAgentNotEvenAfterAMove) {
  claudeChat(kOld);
  claudeChat(kNew);
  auto failed = error(send(Agent::claude, kOld, "continue", true));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ServiceError::Kind::startFailed);
  EXPECT_EQ(failed->message(), kNoTerminal);

  // The chat moved: the message follows it, and still goes only to a live terminal.
  await(sessions->setMoved(Agent::claude, kOld, kNew));
  failed = error(send(Agent::claude, kOld, "continue", true));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), kNoTerminal);
  EXPECT_TRUE(runsAfterAMoment("claude").empty());

  // With a terminal on the new chat, the message is typed there.
  const int32_t me = static_cast<int32_t>(::getpid());
  fs::path socket = home.state() / "live" / (std::to_string(me) + ".sock");
  test::FakeTerminal terminal(socket, R"({"ok":true})");
  LiveRecord record;
  record.pid = me;
  record.agent = "claude";
  record.cwd = work.string();
  record.startedAt = Clock::system()->now();
  record.sessionID = kNew;
  record.socket = socket.string();
  home.writeFile(".tarnwick/live/" + std::to_string(me) + ".json", json::encode(record));
  EXPECT_FALSE(error(send(Agent::claude, kOld, "continue", true)));
  ASSERT_EQ(terminal.questions(), 1);
  EXPECT_EQ(json::tryParse(terminal.requests()[0]).value_or(json::Value()), (json::Value{{"text", "continue"}}));
  EXPECT_TRUE(runsAfterAMoment("claude").empty());
}

TEST_F(Delivery, AMovedChatRunsUnderItsNewIdWithTheCallersArguments) {
  claudeChat(kOld);
  claudeChat(kNew);
  await(sessions->setMoved(Agent::claude, kOld, kNew));
  auto made = await(send(Agent::claude, kOld, "carry on", false, {"--max-turns", "3"}, "plan"));
  EXPECT_FALSE(made);
  auto ran = runsOnce(1, "claude");
  ASSERT_EQ(ran.size(), 1u);
  auto args = stringsOrJson(ran[0]["args"]);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], kNew);
  auto mode = AgentKind::of(Agent::claude).modeArguments(std::string("plan"), std::nullopt);
  std::vector<std::string> flags = mode;
  flags.insert(flags.end(), {"--max-turns", "3"});
  EXPECT_NE(std::search(args.begin(), args.end(), flags.begin(), flags.end()), args.end()) << ran[0].dump();

  // A mode the agent does not offer ends the delivery before anything runs.
  auto failed = error(send(Agent::claude, kNew, "carry on", false, {}, "sideways"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), ServiceError::Kind::badRequest);
  EXPECT_EQ(runsAfterAMoment("claude").size(), 1u);
}

TEST_F(Delivery, ACursorChatGetsTheTextAsTypedWithItsFlagsAndModel) {
  const std::string id = "c0ffee00-0000-4000-8000-000000000001";
  auto dir = test::CursorStore::chat(home.path(), "ws", id, {{"cwd", work.string()}, {"updatedAtMs", 1700000000000}});
  test::CursorStore::store(dir, {{1, test::CursorStore::message("user", "<user_query>\nhello\n</user_query>")}});
  test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-3600));
  await(send(Agent::cursor, id, "  tidy up  ", false, {"--force"}, std::nullopt, std::string("gpt-5")));
  auto ran = runsOnce(1, "agent");
  if (ran.empty()) ran = runs("cursor-agent");
  ASSERT_EQ(ran.size(), 1u);
  auto args = stringsOrJson(ran[0]["args"]);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--model", "gpt-5", "tidy up"}))
      << ran[0].dump();
  EXPECT_NE(std::find(args.begin(), args.end(), "--force"), args.end());
}

// --- the background check ----------------------------------------------------------------------------

TEST(BackgroundCheck, AnswersFromTheListAndGivesUpOnAHang) {
  test::TempHome home;
  const std::string id = uuid::make();
  EXPECT_FALSE(backgroundAgents::runsInBackground(id, home.path()));  // no program
  FakeAgent::install(home.path(), "claude");
  json::Value list = json::Value::array();
  for (int i = 0; i < 3000; ++i) list.push_back({{"sessionId", uuid::make()}, {"kind", "interactive"}});
  list.push_back({{"sessionId", id}, {"kind", "background"}});
  FakeAgent::answer(home.path(), "claude", {"agents", "--json"}, json::encode(list));
  EXPECT_TRUE(backgroundAgents::runsInBackground(id, home.path()));
  EXPECT_FALSE(backgroundAgents::runsInBackground(uuid::make(), home.path()));
  auto run = FakeAgent::log(home.path()).back();
  EXPECT_EQ(run["env"].value("HOME", ""), home.path().string());

  FakeAgent::answer(home.path(), "claude", {"agents", "--json"}, json::encode(list), 0, 30);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(backgroundAgents::runsInBackground(id, home.path(), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// A program that ends but leaves something holding its output open still answers.
TEST(BackgroundCheck, AProgramThatLeavesAChildBehindStillAnswers) {
  test::TempHome home;
  const std::string id = uuid::make();
  fs::create_directories(FakeAgent::bin(home.path()));
  home.writeFile(".local/bin/claude",
                 "#!/bin/sh\necho '[{\"sessionId\":\"" + id + "\",\"kind\":\"background\"}]'\nsleep 5 &\nexit 0\n");
  fs::permissions(FakeAgent::bin(home.path()) / "claude", fs::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(backgroundAgents::runsInBackground(id, home.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnwick
