// The team pump in process over a temporary HOME, with a scripted prompter and chat states: texts
// joined per member, busy chats, counted failures with their notice and give-up, malformed keys,
// members that stop without reporting, and the one reminder of an idle merging head.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

const std::string kPumpRun = "9a9a9a9a-0000-4000-8000-000000000001";

struct Delivery {
  Agent agent;
  std::string chat;
  std::string text;
};

// What the prompter answers, one per delivery ("ok", "busy" or an error text); "ok" when empty.
struct PumpScript {
  std::deque<std::string> answers;
  std::vector<Delivery> delivered;
  std::function<void()> during;
  std::map<std::string, Vesk::ChatState> states;  // chat id -> its state
  std::function<void()> duringState;
};

asio::awaitable<void> pumpPrompt(std::shared_ptr<PumpScript> s, Agent agent, std::string chat, std::string text) {
  std::string answer = "ok";
  if (!s->answers.empty()) {
    answer = s->answers.front();
    s->answers.pop_front();
  }
  if (s->during) s->during();
  if (answer == "busy") throw ServiceError::busy();
  if (answer != "ok") throw std::runtime_error(answer);
  s->delivered.push_back({agent, chat, text});
  co_return;
}

asio::awaitable<Vesk::ChatState> pumpState(std::shared_ptr<PumpScript> s, Agent, std::string chat) {
  if (s->duringState) s->duringState();
  auto found = s->states.find(chat);
  if (found == s->states.end()) throw ServiceError::notFound();
  co_return found->second;
}

VeskRun pumpRun() {
  VeskRun run;
  run.id = kPumpRun;
  run.goal = "g";
  run.project = "~/code/shop";
  run.head = Agent::claude;
  run.headSession = "head-chat";
  run.status = "running";
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = run.createdAt;
  VeskTask t;
  t.id = "t1";
  t.title = "Tests";
  t.brief = "b";
  t.agent = Agent::codex;
  t.status = "working";
  t.sessionID = "c1";
  run.tasks = {t};
  return run;
}

class VeskPumpTest : public ::testing::Test {
 protected:
  VeskPumpTest() {
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kPumpRun, pumpRun()}}));
    vesk = make();
  }
  std::shared_ptr<Vesk> make() {
    Vesk::Functions f;
    f.prompter = [s = script](Agent a, std::string chat, std::string text) {
      return pumpPrompt(s, a, std::move(chat), std::move(text));
    };
    f.state = [s = script](Agent a, std::string chat) { return pumpState(s, a, std::move(chat)); };
    return std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  std::move(f), [l = lines](const std::string& line) { l->push_back(line); });
  }
  void pass() { await(io, vesk->pump()); }
  VeskRun stored() { return vesk->runs().at(kPumpRun); }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<PumpScript> script = std::make_shared<PumpScript>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskPumpTest, QueuedTextsGoAsOneMessageAndTextsQueuedMeanwhileWait) {
  vesk->enqueue(Agent::codex, "c1", "one");
  vesk->enqueue(Agent::codex, "c1", "two");
  vesk->enqueue(Agent::codex, "c1", "three");
  vesk->enqueue(Agent::claude, std::nullopt, "nowhere");
  script->during = [&] { vesk->enqueue(Agent::codex, "c1", "late"); };
  pass();
  ASSERT_EQ(script->delivered.size(), 1u);
  EXPECT_EQ(script->delivered[0].agent, Agent::codex);
  EXPECT_EQ(script->delivered[0].chat, "c1");
  EXPECT_EQ(script->delivered[0].text, "one\n\n---\n\ntwo\n\n---\n\nthree");
  EXPECT_EQ(vesk->outbox(), (Vesk::Outbox{{"codex|c1", {"late"}}}));
  script->during = nullptr;
  pass();
  EXPECT_EQ(script->delivered.back().text, "late");
  EXPECT_TRUE(vesk->outbox().empty());
  EXPECT_EQ(home.readFile(".tarnwick/vesk-outbox.json"), "{}");
  EXPECT_TRUE(lines->empty());
}

TEST_F(VeskPumpTest, MalformedKeysAreDroppedAndABarInTheChatIdIsKept) {
  for (const char* key : {"claude", "gpt|x", "claude|", "|x"}) vesk->outbox()[key] = {"lost"};
  vesk->outbox()["claude|a|b"] = {"kept"};
  pass();
  ASSERT_EQ(script->delivered.size(), 1u);
  EXPECT_EQ(script->delivered[0].chat, "a|b");
  EXPECT_TRUE(vesk->outbox().empty());
}

TEST_F(VeskPumpTest, BusyChatsKeepTheirTextsUncounted) {
  vesk->enqueue(Agent::codex, "c1", "hello");
  for (int i = 0; i < 20; ++i) script->answers.push_back("busy");
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_EQ(vesk->outbox().at("codex|c1"), std::vector<std::string>{"hello"});
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(stored().messages.size(), 0u);
}

TEST_F(VeskPumpTest, FailuresAreCountedAnnouncedAtTheTenthAndGivenUpAtTheSeventyFifth) {
  vesk->enqueue(Agent::claude, "head-chat", "plan again");
  // Nine failures, then a success: the count starts over.
  for (int i = 0; i < 9; ++i) script->answers.push_back("down");
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(lines->size(), 9u);
  EXPECT_EQ(lines->back(), "Vesk: couldn't deliver to claude|head-chat (try 9): down");
  EXPECT_TRUE(vesk->outbox().empty());
  EXPECT_TRUE(stored().messages.empty());

  lines->clear();
  vesk->enqueue(Agent::claude, "head-chat", "again");
  for (int i = 0; i < 80; ++i) script->answers.push_back("unreachable");
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(lines->front(), "Vesk: couldn't deliver to claude|head-chat (try 1): unreachable");
  ASSERT_EQ(stored().messages.size(), 1u);
  EXPECT_EQ(stored().messages[0].text,
            "Tarnwick can't reach the head (Claude): unreachable. It keeps trying for a few minutes.");
  EXPECT_EQ(stored().messages[0].from, "you");
  EXPECT_EQ(stored().messages[0].kind, "event");
  auto items = await(io, store->list(10));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].detail, std::optional<std::string>("the head (Claude): unreachable"));
  for (int i = 10; i < 74; ++i) pass();
  EXPECT_EQ(vesk->outbox().count("claude|head-chat"), 1u);
  EXPECT_EQ(stored().messages.size(), 1u) << "announced once";
  pass();
  EXPECT_EQ(lines->size(), 75u);
  EXPECT_TRUE(vesk->outbox().empty()) << "given up at the 75th";

  // A member's failures name its agent; a key of no run counts but raises nothing.
  script->answers.clear();
  for (int i = 0; i < 10; ++i) script->answers.push_back("gone");
  vesk->enqueue(Agent::codex, "c1", "x");
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(stored().messages.back().text, "Tarnwick can't reach Codex: gone. It keeps trying for a few minutes.");
  vesk->outbox().clear();
  script->answers.clear();
  for (int i = 0; i < 10; ++i) script->answers.push_back("gone");
  vesk->enqueue(Agent::gemini, "stray", "x");
  const size_t before = stored().messages.size();
  for (int i = 0; i < 10; ++i) pass();
  EXPECT_EQ(stored().messages.size(), before);
}

TEST_F(VeskPumpTest, CountsAreForgottenOnRestartAndQueuedTextsKept) {
  vesk->enqueue(Agent::codex, "c1", "x");
  for (int i = 0; i < 5; ++i) script->answers.push_back("down");
  for (int i = 0; i < 5; ++i) pass();
  vesk = make();
  script->answers.push_back("down");
  pass();
  EXPECT_EQ(lines->back(), "Vesk: couldn't deliver to codex|c1 (try 1): down");
  pass();
  EXPECT_EQ(script->delivered.size(), 1u);
}

TEST_F(VeskPumpTest, AQuietMemberOnAFullChatKeepsTheNewest600Messages) {
  VeskRun full = pumpRun();
  for (int i = 0; i < 600; ++i) {
    VeskMessage m;
    m.id = "m" + std::to_string(i);
    m.at = full.createdAt;
    m.from = "you";
    m.kind = "text";
    m.text = "line " + std::to_string(i);
    full.messages.push_back(m);
  }
  home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kPumpRun, full}}));
  vesk = make();
  clock->set(Date::fromSeconds(1'900'000'000));
  script->states["c1"] = {false, false, clock->now().addingSeconds(-121)};
  pass();
  VeskRun run = stored();
  EXPECT_EQ(run.tasks[0].status, "quiet");
  ASSERT_EQ(run.messages.size(), 600u);
  EXPECT_EQ(run.messages.front().text, "line 1");
  EXPECT_EQ(run.messages.back().text, "Codex stopped without reporting. The head will check it.");
  auto file = json::fromValue<Vesk::Runs>(json::parse(home.readFile(".tarnwick/vesk.json")));
  EXPECT_EQ(file.at(kPumpRun).messages.size(), 600u) << "the file holds what memory holds";
}

TEST_F(VeskPumpTest, AMemberQuietForMoreThanTwoMinutesIsMarkedOnce) {
  clock->set(Date::fromSeconds(1'900'000'000));
  script->states["c1"] = {false, false, clock->now().addingSeconds(-120)};
  pass();
  EXPECT_EQ(stored().tasks[0].status, "working") << "exactly 120 s";
  script->states["c1"].updatedAt = clock->now().addingSeconds(-121);
  vesk->enqueue(Agent::codex, "c1", "pending");
  script->answers.push_back("busy");
  pass();
  EXPECT_EQ(stored().tasks[0].status, "working") << "texts still wait for it";
  vesk->outbox().clear();
  pass();
  VeskRun run = stored();
  EXPECT_EQ(run.tasks[0].status, "quiet");
  EXPECT_EQ(run.messages.back().text, "Codex stopped without reporting. The head will check it.");
  EXPECT_EQ(run.messages.back().from, "t1");
  EXPECT_EQ(run.updatedAt, clock->now());
  EXPECT_EQ(vesk->outbox().at("claude|head-chat"),
            std::vector<std::string>{
                "[Vesk] Codex stopped working on t1 (Tests) without calling vesk_done. Check its folder ~/code/shop: "
                "if the work is complete, merge it as done; otherwise tell the developer with vesk_ask."});
}

TEST_F(VeskPumpTest, AReportDuringTheReadKeepsTheMemberFromQuiet) {
  clock->set(Date::fromSeconds(1'900'000'000));
  script->states["c1"] = {false, false, clock->now().addingSeconds(-500)};
  script->duringState = [&] {
    VeskRun run = stored();
    run.tasks[0].status = "done";
    vesk->update(run);
  };
  pass();
  EXPECT_EQ(stored().tasks[0].status, "done");
  EXPECT_TRUE(vesk->outbox().empty());
}

TEST_F(VeskPumpTest, AnIdleMergingHeadIsRemindedOnce) {
  clock->set(Date::fromSeconds(1'900'000'000));
  VeskRun run = stored();
  run.status = "merging";
  vesk->update(run);
  script->states["head-chat"] = {false, false, clock->now().addingSeconds(-180)};
  pass();
  EXPECT_TRUE(vesk->outbox().empty()) << "exactly 180 s";
  script->states["head-chat"].updatedAt = clock->now().addingSeconds(-181);
  script->answers = {"busy", "busy", "busy"};
  pass();
  EXPECT_EQ(vesk->outbox().at("claude|head-chat"),
            std::vector<std::string>{"[Vesk] Every member has reported (see the team chat). Please merge their "
                                     "branches now, run the project's tests once, and call vesk_finish with the "
                                     "result."});
  vesk->outbox().clear();
  pass();
  pass();
  EXPECT_TRUE(vesk->outbox().empty()) << "once";
}

}  // namespace
}  // namespace tarnwick::test
