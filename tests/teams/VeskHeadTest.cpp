// The head watcher in process over a temporary HOME, with a scripted head chat and account pause: a
// reply copied once, repeats and old replies left out, usage-limit replies turned into events with
// what happens next, and heads not read while their turn or their queued texts are pending.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

const std::string kHeadRun = "7e7e7e7e-0000-4000-8000-000000000001";
// Friday 15 January 2027, 09:00 in Berlin.
const Date kHeadStart = Date::fromSeconds(1'800'000'000);

struct HeadScript {
  Vesk::HeadReply reply;
  bool fails = false;
  int reads = 0;
  std::optional<Vesk::HeadPause> pause;
  std::function<void()> during;
};

asio::awaitable<Vesk::HeadReply> headRead(std::shared_ptr<HeadScript> s, Agent, std::string) {
  ++s->reads;
  if (s->during) s->during();
  if (s->fails) throw std::runtime_error("no such chat");
  co_return s->reply;
}

VeskRun headRun(const std::string& status = "running") {
  VeskRun run;
  run.id = kHeadRun;
  run.goal = "ship the shop";
  run.project = "~/code/shop";
  run.head = Agent::claude;
  run.headSession = "head-chat";
  run.status = status;
  run.createdAt = kHeadStart;
  run.updatedAt = kHeadStart;
  return run;
}

class VeskHeadTest : public ::testing::Test {
 protected:
  VeskHeadTest() { load(headRun()); }
  void load(const VeskRun& run) {
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kHeadRun, run}}));
    Vesk::Functions f;
    f.head = [s = script](Agent a, std::string chat) { return headRead(s, a, std::move(chat)); };
    f.pause = [s = script](Agent, std::string) { return s->pause; };
    f.clock = [](Date date, Date now) { return Accounts::clock(date, now); };
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  std::move(f), [](const std::string&) {});
  }
  // The head's last reply, `seconds` after the run started.
  void replies(int64_t n, std::string text, double seconds = 10) {
    script->reply.n = n;
    script->reply.text = std::move(text);
    script->reply.at = kHeadStart.addingSeconds(seconds);
  }
  void pass() { await(io, vesk->pump()); }
  VeskRun stored() { return vesk->runs().at(kHeadRun); }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& item : await(io, store->list(100))) out.push_back(item.title + "|" + item.detail.value_or(""));
    return out;
  }
  // The text of the one message a pass added, with its kind; empty when it added none.
  std::string added(const std::string& kind) {
    const size_t before = stored().messages.size();
    pass();
    VeskRun run = stored();
    if (run.messages.size() == before) return "";
    EXPECT_EQ(run.messages.size(), before + 1);
    const VeskMessage& m = run.messages.back();
    EXPECT_EQ(m.kind, kind);
    EXPECT_EQ(m.from, "head");
    EXPECT_EQ(m.agent, std::optional<Agent>(Agent::claude));
    EXPECT_FALSE(m.to);
    return m.text;
  }

  TempHome home;
  ScopedEnv zone{"TZ", "Europe/Berlin"};
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kHeadStart.addingSeconds(60));
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<HeadScript> script = std::make_shared<HeadScript>();
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskHeadTest, TheFirstReplyIsCopiedOnce) {
  pass();  // no reply yet
  EXPECT_EQ(script->reads, 1);
  EXPECT_FALSE(stored().headHeard);
  replies(120, "\n  Here is my plan.  \n");
  EXPECT_EQ(added("text"), "Here is my plan.");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(120));
  EXPECT_EQ(stored().updatedAt, clock->now());
  EXPECT_EQ(added("text"), "");  // the same reply
  replies(120, "Something else.", 30);
  EXPECT_EQ(added("text"), "");  // the same n
  // Kept across a restart: the next service neither repeats it nor loses it.
  load(stored());
  EXPECT_EQ(added("text"), "");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(120));
  EXPECT_TRUE(notices().empty());
}

TEST_F(VeskHeadTest, RepeatsOldRepliesAndBlanksOnlyMoveTheMark) {
  VeskRun run = headRun();
  VeskMessage said;
  said.id = "m1";
  said.at = kHeadStart.addingSeconds(20);
  said.from = "head";
  said.agent = Agent::claude;
  said.kind = "text";
  said.text = "  I posted this.\n";
  run.messages.push_back(said);
  load(run);
  replies(10, "I posted this.", 40);
  EXPECT_EQ(added("text"), "");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(10));
  replies(20, "Older than what I posted.", 20);  // not later than the head's last message
  EXPECT_EQ(added("text"), "");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(20));
  replies(30, " \n\t\n ", 50);
  EXPECT_EQ(added("text"), "");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(30));
  replies(40, "Newer.", 21);
  EXPECT_EQ(added("text"), "Newer.");
}

TEST_F(VeskHeadTest, WithoutHeadMessagesTheRunsStartIsTheBar) {
  replies(5, "Before the run began.", -1);
  EXPECT_EQ(added("text"), "");
  replies(6, "At the start.", 0);
  EXPECT_EQ(added("text"), "");
  // A reply without a time counts as now.
  script->reply.n = 7;
  script->reply.text = "Timeless.";
  script->reply.at.reset();
  EXPECT_EQ(added("text"), "Timeless.");
}

TEST_F(VeskHeadTest, LongRepliesAreCutButQuotedWholeAsALimit) {
  const std::string longReply = std::string(3'990, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(1'005, 'b');
  replies(1, longReply);
  EXPECT_EQ(added("text"), std::string(3'990, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9" + std::string(5, 'b'));
  const std::string limit = std::string(4'990, 'x') + " You've hit your limit";
  replies(2, limit, 100);
  EXPECT_EQ(added("event"),
            "Claude is out of usage: " + limit +
                " Send a message to carry on once it resets, or start the team again with another head.");
  EXPECT_EQ(notices(), std::vector<std::string>{"Claude is out of usage|ship the shop"});
}

TEST_F(VeskHeadTest, ALongReplyIsComparedAsItWasStored) {
  const std::string longReply = std::string(5'000, 'a');
  replies(1, longReply);
  EXPECT_EQ(added("text"), std::string(4'000, 'a'));
  clock->set(kHeadStart.addingSeconds(200));
  replies(2, longReply, 100);  // later than the copy, but the same reply
  EXPECT_EQ(added("text"), "");
  EXPECT_EQ(stored().headHeard, std::optional<int64_t>(2));
}

TEST_F(VeskHeadTest, AHugeLimitReplyIsQuotedInPartAndSearchedAtItsEnd) {
  const std::string limit = std::string(100'000, 'x') + " You've hit your limit";
  replies(1, limit);
  EXPECT_EQ(added("event"),
            "Claude is out of usage: " + std::string(16'000, 'x') +
                " Send a message to carry on once it resets, or start the team again with another head.");
  // Far from the end, the same words are only text.
  clock->set(kHeadStart.addingSeconds(200));
  const std::string early = "You've hit your limit " + std::string(70'000, 'z');
  replies(2, early, 100);
  EXPECT_EQ(added("text"), early.substr(0, 4'000));
}

TEST_F(VeskHeadTest, TheUsageLimitPattern) {
  struct Case {
    std::string reply;
    bool limit;
  };
  const std::vector<Case> cases = {
      {"You've hit your weekly usage limit · resets 3pm", true},
      {"Sorry. you have hit your limit.", true},
      {"Error: Rate limit exceeded, retry later", true},
      {"OUT OF CREDITS", true},
      {"ok\nlater: YOU'VE HIT YOUR LIMIT", true},
      {"You\u2019ve hit your limit", false},
      {"You've hit your\nlimit", false},
      {"You've hit your " + std::string(31, 'w') + "limit", false},
      {"You've hit your " + std::string(30, 'w') + "limit", true},
      {"hit your limit", false},
  };
  int64_t n = 1;
  for (const auto& c : cases) {
    // Each reply later than the message the previous one left.
    clock->set(kHeadStart.addingSeconds(100.0 * static_cast<double>(n)));
    replies(n, c.reply, 100.0 * static_cast<double>(n) + 50);
    ++n;
    const size_t before = stored().messages.size();
    pass();
    ASSERT_EQ(stored().messages.size(), before + 1) << c.reply;
    EXPECT_EQ(stored().messages.back().kind, c.limit ? "event" : "text") << c.reply;
  }
}

TEST_F(VeskHeadTest, AHugeReplyIsSearchedWithinItsTimeLimit) {
  std::string huge(10 * 1024 * 1024, 'y');
  for (size_t i = 0; i < huge.size(); i += 80) huge[i] = '\n';
  huge = "start" + huge;
  replies(1, huge);
  EXPECT_EQ(added("text"), huge.substr(0, 4'000));
}

TEST_F(VeskHeadTest, TheClosingSentenceSaysWhatHappensNext) {
  const std::string reply = "You've hit your limit";
  // Moved to another account.
  script->pause = Vesk::HeadPause{true, kHeadStart};
  replies(1, reply, 10);
  EXPECT_EQ(
      added("event"),
      "Claude is out of usage: You've hit your limit Tarnwick moved it to another account and it carries on now.");
  // Until 14:05 today (Berlin): shown as the reset's own minute.
  clock->set(kHeadStart.addingSeconds(18'000));  // 14:00 in Berlin
  script->pause = Vesk::HeadPause{false, kHeadStart.addingSeconds(18'300)};
  replies(2, reply, 3'000);
  EXPECT_EQ(added("event"), "Claude is out of usage: You've hit your limit Tarnwick carries on by itself at 14:04.");
  // Another day: the weekday first.
  script->pause = Vesk::HeadPause{false, kHeadStart.addingSeconds(18'300 + 86'400)};
  replies(3, reply, 18'100);
  const std::string event = added("event");
  EXPECT_TRUE(event.ends_with("Tarnwick carries on by itself at Sat 14:04.")) << event;
  EXPECT_EQ(notices().size(), 3u);
}

TEST_F(VeskHeadTest, AHeadIsNotReadWhileItsTurnOrItsTextsArePending) {
  replies(1, "Hello.");
  vesk->outbox()["claude|head-chat"] = {"[Vesk] more for you"};
  // Without a prompter the delivery fails and the text stays queued.
  pass();
  EXPECT_EQ(script->reads, 0);
  vesk->outbox().clear();
  script->reply.busy = true;
  pass();
  EXPECT_EQ(script->reads, 1);
  EXPECT_FALSE(stored().headHeard);
  script->reply.busy = false;
  EXPECT_EQ(added("text"), "Hello.");
}

TEST_F(VeskHeadTest, EndedRunsAndRunsWithoutAHeadAreNeverRead) {
  replies(1, "Hello.");
  for (const char* status : {"done", "failed", "stopped"}) {
    load(headRun(status));
    pass();
  }
  VeskRun run = headRun();
  run.headSession.reset();
  load(run);
  pass();
  EXPECT_EQ(script->reads, 0);
  for (const char* status : {"planning", "review", "merging"}) {
    load(headRun(status));
    EXPECT_EQ(added("text"), "Hello.") << status;
  }
}

TEST_F(VeskHeadTest, AFailedReadChangesNothingAndChangesMeanwhileStay) {
  replies(1, "Hello.");
  script->fails = true;
  const std::string before = json::encode(stored());
  pass();
  EXPECT_EQ(json::encode(stored()), before);
  script->fails = false;
  // The developer writes while the head's chat is read: both stay.
  script->during = [&] {
    script->during = nullptr;
    VeskRun run = stored();
    VeskMessage m;
    m.id = "m1";
    m.at = clock->now();
    m.from = "you";
    m.kind = "text";
    m.text = "from the phone";
    run.messages.push_back(m);
    vesk->update(run);
  };
  pass();
  ASSERT_EQ(stored().messages.size(), 2u);
  EXPECT_EQ(stored().messages[0].text, "from the phone");
  EXPECT_EQ(stored().messages[1].text, "Hello.");
}

}  // namespace
}  // namespace tarnwick::test
