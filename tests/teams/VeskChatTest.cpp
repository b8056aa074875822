// The team chat in process over a temporary HOME: what the developer and the agents write, the texts
// queued for the chats, questions for the phone with their options, answers, and the refusals that
// change nothing.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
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

const std::string kChatRun = "c4a7c4a7-0000-4000-8000-000000000001";

VeskRun chatRun() {
  VeskRun run;
  run.id = kChatRun;
  run.goal = "add dark mode";
  run.project = "~/code/shop";
  run.head = Agent::claude;
  run.arms = {Agent::codex};
  run.headSession = "head-chat";
  run.status = "running";
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = run.createdAt;
  VeskTask one;
  one.id = "t1";
  one.title = "Tests";
  one.brief = "b";
  one.agent = Agent::codex;
  one.status = "working";
  one.sessionID = "c1";
  VeskTask two = one;
  two.id = "t2";
  two.title = "Toggle";
  two.agent = Agent::claude;
  two.status = "waiting";
  two.sessionID.reset();
  run.tasks = {one, two};
  return run;
}

class VeskChatTest : public ::testing::Test {
 protected:
  VeskChatTest() {
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kChatRun, chatRun()}}));
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  Vesk::Functions{}, [](const std::string&) {});
  }
  VeskRun stored() { return vesk->runs().at(kChatRun); }
  int status(const std::function<void()>& call) {
    try {
      call();
    } catch (const ServiceError& e) {
      return e.status();
    }
    return 200;
  }
  // A refused call changes neither the run nor the outbox.
  void refused(int expected, const std::function<void()>& call) {
    VeskRun before = stored();
    Vesk::Outbox queued = vesk->outbox();
    EXPECT_EQ(status(call), expected);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(vesk->outbox(), queued);
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskChatTest, TheDeveloperWritesToTheHeadOrAMember) {
  struct Case {
    std::optional<std::string> to;
    std::string addressee;
    std::string key;  // where the text is queued; empty: nowhere (no chat yet)
  };
  const std::vector<Case> cases = {
      {std::nullopt, "head", "claude|head-chat"},
      {"head", "head", "claude|head-chat"},
      {"you", "head", "claude|head-chat"},
      {"T1", "head", "claude|head-chat"},
      {"t1", "t1", "codex|c1"},
      {"t2", "t2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to.value_or("(none)"));
    vesk->outbox().clear();
    VeskRun run = await(io, vesk->say(kChatRun, "  Use the blue one.\n", c.to));
    const VeskMessage& m = run.messages.back();
    EXPECT_EQ(m.from, "you");
    EXPECT_FALSE(m.agent);
    EXPECT_EQ(m.to, std::optional<std::string>(c.addressee));
    EXPECT_EQ(m.kind, "text");
    EXPECT_EQ(m.text, "Use the blue one.");
    EXPECT_EQ(run, stored());
    Vesk::Outbox queued;
    if (!c.key.empty()) queued[c.key] = {"[Vesk] The developer says:\nUse the blue one."};
    EXPECT_EQ(vesk->outbox(), queued);
  }
  refused(404, [&] { await(io, vesk->say("nothing", "hi", std::nullopt)); });
  refused(400, [&] { await(io, vesk->say(kChatRun, " \n\t ", std::nullopt)); });
  std::string longest;
  for (int i = 0; i < 8'000; ++i) longest += "\xC3\xA9";  // 8,000 characters of two bytes
  EXPECT_EQ(status([&] { await(io, vesk->say(kChatRun, longest, std::nullopt)); }), 200);
  refused(400, [&] { await(io, vesk->say(kChatRun, longest + "e", std::nullopt)); });
}

TEST_F(VeskChatTest, AgentsWriteInTheTeamChat) {
  struct Case {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string text;
    std::string sender;
    std::optional<std::string> addressee;
    Vesk::Outbox queued;
  };
  const std::vector<Case> cases = {
      {"a member asks the head",
       "t1",
       "head",
       "Which colour?",
       "t1",
       "head",
       {{"claude|head-chat", {"[Vesk] Codex (t1: Tests) asks:\nWhich colour?"}}}},
      {"a member tells the head", "t1", "head", "Tests pass.", "t1", "head", {}},
      {"a member to another",
       "t2",
       "t1",
       "Ready for you.",
       "t2",
       "t1",
       {{"codex|c1", {"[Vesk] Claude (t2: Toggle) says:\nReady for you."}}}},
      {"the head to a member",
       std::nullopt,
       "t1",
       "Go on.",
       "head",
       "t1",
       {{"codex|c1", {"[Vesk] Claude (the head) says:\nGo on."}}}},
      {"the head to itself", "head", "head", "Noted?", "head", "head", {}},
      {"a member to itself", "t1", "t1", "Me?", "t1", "t1", {}},
      {"to the developer", "t1", "you", "Done soon?", "t1", "you", {}},
      {"to nobody known", "t9", "t9", "Hello?", "head", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk->outbox().clear();
    EXPECT_EQ(await(io, vesk->agentSay(kChatRun, c.from, c.to, "\n" + c.text + " ")), "Posted to the team chat.");
    const VeskMessage m = stored().messages.back();
    EXPECT_EQ(m.from, c.sender);
    EXPECT_EQ(m.to, c.addressee);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.kind, "text");
    EXPECT_EQ(vesk->outbox(), c.queued);
  }
  EXPECT_EQ(vesk->heldForHead(),
            (std::map<std::string, std::vector<std::string>>{{kChatRun + "|t1", {"Tests pass."}}}));
  refused(404, [&] { await(io, vesk->agentSay("nothing", "t1", "head", "hi")); });
  refused(400, [&] { await(io, vesk->agentSay(kChatRun, "t1", "head", "   ")); });
}

TEST_F(VeskChatTest, QuestionsReachThePhoneAndAnswersTheAsker) {
  await(io, vesk->say(kChatRun, "Hello", std::nullopt));  // a message that is no question
  vesk->outbox().clear();
  std::vector<std::string> options = {"", std::string(100, 'a'), "Blue", "", "Red", "Green", "Grey"};
  std::string reply = await(io, vesk->ask(kChatRun, "t1", " Which colour? ", options));
  EXPECT_EQ(reply,
            "Your question is on the developer's phone. End your turn now; their answer will arrive here as a "
            "message, then continue.");
  VeskRun run = stored();
  const VeskMessage question = run.messages.back();
  EXPECT_EQ(question.from, "t1");
  EXPECT_EQ(question.agent, std::optional<Agent>(Agent::codex));
  EXPECT_EQ(question.to, std::optional<std::string>("you"));
  EXPECT_EQ(question.kind, "question");
  EXPECT_EQ(question.task, std::optional<std::string>("t1"));
  EXPECT_EQ(question.options,
            (std::optional<std::vector<std::string>>{{std::string(80, 'a'), "Blue", "Red", "Green"}}));
  EXPECT_EQ(run.tasks[0].status, "asking");
  EXPECT_TRUE(vesk->outbox().empty()) << "a question is queued to no one";
  auto items = await(io, store->list(10));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].detail, std::optional<std::string>("Which colour?"));

  refused(400, [&] { await(io, vesk->answer(kChatRun, "nothing", "Blue")); });
  refused(400, [&] { await(io, vesk->answer(kChatRun, run.messages.front().id, "Blue")); });
  refused(400, [&] { await(io, vesk->answer(kChatRun, question.id, " ")); });
  VeskRun answered = await(io, vesk->answer(kChatRun, question.id, " Blue "));
  EXPECT_EQ(answered.tasks[0].status, "working");
  EXPECT_EQ(answered.messages.back().to, std::optional<std::string>("t1"));
  EXPECT_EQ(answered.messages.back().text, "Blue");
  EXPECT_EQ(answered.messages[answered.messages.size() - 2].answer, std::optional<std::string>("Blue"));
  EXPECT_EQ(vesk->outbox(),
            (Vesk::Outbox{{"codex|c1",
                           {"[Vesk] The developer answered your question (\"Which colour?\"):\nBlue\n\nContinue your "
                            "task."}}}));
  refused(400, [&] { await(io, vesk->answer(kChatRun, question.id, "Red")); }) /* answered once */;

  // The head's question: no options given, none stored; the answer has no closing sentence.
  vesk->outbox().clear();
  await(io, vesk->ask(kChatRun, std::nullopt, "Merge now?", std::nullopt));
  const VeskMessage headQuestion = stored().messages.back();
  EXPECT_EQ(headQuestion.from, "head");
  EXPECT_FALSE(headQuestion.task);
  EXPECT_FALSE(headQuestion.options);
  await(io, vesk->ask(kChatRun, "t2", "Empty options?", std::vector<std::string>{"", ""}));
  EXPECT_EQ(stored().messages.back().options, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  await(io, vesk->answer(kChatRun, headQuestion.id, "Yes"));
  EXPECT_EQ(
      vesk->outbox(),
      (Vesk::Outbox{{"claude|head-chat", {"[Vesk] The developer answered your question (\"Merge now?\"):\nYes"}}}));
  refused(404, [&] { await(io, vesk->ask("nothing", "t1", "Why?", std::nullopt)); });
  refused(400, [&] { await(io, vesk->ask(kChatRun, "t1", std::string(4'001, 'q'), std::nullopt)); });
}

}  // namespace
}  // namespace tarnwick::test
