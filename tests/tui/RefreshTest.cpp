#include <gtest/gtest.h>

#include <sstream>

#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/FakeService.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"
#include "tui/Readers.hpp"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;
const std::string kRefreshToken(64, 'a');

Config refreshConfig(uint16_t port, std::string token = kRefreshToken) {
  Config c;
  c.token = std::move(token);
  c.port = port;
  return c;
}

// The client against a loopback stand-in with fixture answers, on a clock the test moves.
class TuiRefresh : public ::testing::Test {
 protected:
  TuiRefresh() : routes(kRefreshToken, (home.path() / "requests.jsonl").string()), service(routes.reply()) {
    routes.json("/v1/sessions", R"([{"agent":"claude","id":"c1","title":"One","updatedAt":"2026-03-01T09:30:00Z"}])");
    routes.json("/v1/items?limit=100", R"({"items":[]})");
    routes.json("/v1/vesk", R"([])");
    routes.json("/v1/usage", R"({"agents":[]})");
    routes.json("/v1/presence", R"({"mode":"desk"})");
  }
  std::unique_ptr<App> make(std::optional<uint16_t> port = {}, std::string token = kRefreshToken) {
    return std::make_unique<App>(ServiceClient(refreshConfig(port.value_or(service.port()), token)), home.path(), clock,
                                 -1, -1);
  }
  static void settle(App& app) {
    ASSERT_TRUE(test::eventually([&] { return app.running() == 0; }, 15s));
  }
  std::vector<std::string> pass(App& app) {
    routes.clear();
    app.poll();
    settle(app);
    return routes.requests();
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Routes routes;
  test::FakeService service;
};

const std::vector<std::string> kWithExtras{"GET /v1/sessions", "GET /v1/items?limit=100", "GET /v1/vesk",
                                           "GET /v1/usage", "GET /v1/presence"};
const std::vector<std::string> kWithout{"GET /v1/sessions", "GET /v1/items?limit=100"};

TEST_F(TuiRefresh, ExtrasOnTheFirstPassThenOnlyAfterMoreThanThirtySeconds) {
  auto app = make();
  EXPECT_EQ(pass(*app), kWithExtras);
  EXPECT_EQ(pass(*app), kWithout);
  clock->advance(30.0);
  EXPECT_EQ(pass(*app), kWithout);
  clock->advance(0.1);
  EXPECT_EQ(pass(*app), kWithExtras);
  std::lock_guard g(app->state->lock);
  EXPECT_TRUE(app->state->loaded);
  EXPECT_FALSE(app->state->polling);
  EXPECT_EQ(app->state->presence, "desk");
  ASSERT_EQ(app->state->chats.size(), 1u);
  EXPECT_EQ(app->state->chats[0].title, "One");
  // Every request carried the master token and went to the log.
  const json::Value presence = {{"method", "GET"}, {"target", "/v1/presence"}, {"body", ""}};
  bool logged = false;
  std::istringstream log(home.readFile("requests.jsonl"));
  for (std::string line; std::getline(log, line);)
    if (auto v = json::tryParse(line); v && *v == presence) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(TuiRefresh, RunsAsABareListOrUnderRunsAndOnlyTheFirstFive) {
  auto app = make();
  routes.json("/v1/vesk", R"({"runs":[{"id":"r1","goal":"Ship","done":2,"total":4,"asking":true}]})");
  pass(*app);
  {
    std::lock_guard g(app->state->lock);
    ASSERT_EQ(app->state->teams.size(), 1u);
    EXPECT_EQ(app->state->teams[0], (Team{"r1", "Ship", "", 2, 4, true}));
  }
  std::string seven = "[";
  for (int i = 1; i <= 7; ++i) seven += std::string(i > 1 ? "," : "") + R"({"id":"r)" + std::to_string(i) + R"("})";
  routes.json("/v1/vesk", seven + "]");
  clock->advance(30.1);
  pass(*app);
  std::lock_guard g(app->state->lock);
  ASSERT_EQ(app->state->teams.size(), 5u);
  EXPECT_EQ(app->state->teams[0].id, "r1");
  EXPECT_EQ(app->state->teams[4].id, "r5");
  EXPECT_EQ(app->state->teams[4].goal, "Team");
}

TEST_F(TuiRefresh, QuestionsMetersAndTheOrderOfChats) {
  routes.json("/v1/sessions", R"([
    {"agent":"codex","id":"a","updatedAt":"2026-03-01T09:30:00.5Z"},
    {"agent":"claude","id":"b","updatedAt":"2026-03-01T09:30:00Z"},
    {"agent":"claude","id":"c"},
    {"agent":"claude","id":"d","updatedAt":"2026-03-01T09:30:00Z"},
    {"agent":"claude","id":"e","updatedAt":"2026-03-02T09:30:00Z"}])");
  routes.json("/v1/items?limit=100", R"({"items":[
    {"kind":"notify","status":"waiting","id":"n"},
    {"kind":"ask","status":"answered","id":"old"},
    {"kind":"ask","status":"waiting","id":"q1","title":"Deploy?","from":{"agent":"codex","name":"Bot","project":"api"}},
    {"kind":"ask","status":"waiting","id":"q2","from":{"agent":"cursor","name":"Cursor"},"options":["A","B","C"]},
    {"kind":"ask","status":"waiting","id":"q3","from":{"agent":"gemini"},"run":null}]})");
  routes.json("/v1/usage", R"({"agents":[
    {"name":"Claude Code","windows":[{"label":"5 hours","usedPercent":42},{"label":"Week","usedPercent":90}]},
    {"name":"Gemini CLI","windows":[]},
    {"name":"Codex","windows":[{"label":"Week","limited":true}]}]})");
  auto app = make();
  pass(*app);
  std::lock_guard g(app->state->lock);
  std::vector<std::string> order;
  for (const auto& c : app->state->chats) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"e", "b", "d", "a", "c"}));
  EXPECT_EQ(app->state->chats[4].title, "Chat");
  EXPECT_EQ(app->state->chats[4].path, "~");
  ASSERT_EQ(app->state->asks.size(), 3u);
  EXPECT_EQ(app->state->asks[0], (Ask{"q1", "Deploy?", "Codex", "api", {"Yes", "No"}, false}));
  EXPECT_EQ(app->state->asks[1].agent, "Cursor");
  EXPECT_EQ(app->state->asks[1].options, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(app->state->asks[2].agent, "gemini");
  EXPECT_TRUE(app->state->asks[2].isRun);
  ASSERT_EQ(app->state->meters.size(), 2u);
  EXPECT_EQ(app->state->meters[0], (Meter{"Claude 5h", 0.42, false}));
  EXPECT_EQ(app->state->meters[1], (Meter{"Codex Week", 0.0, true}));
}

TEST_F(TuiRefresh, EachRequestFailsAlone) {
  auto app = make();
  pass(*app);
  routes.answer("GET", "/v1/sessions", 500, R"({"message":"no"})");
  routes.json("/v1/items?limit=100", R"({"items":[{"kind":"ask","status":"waiting","id":"q"}]})");
  routes.json("/v1/usage", "not json");
  routes.json("/v1/presence", R"({"mode":"away"})");
  clock->advance(31);
  pass(*app);
  std::lock_guard g(app->state->lock);
  EXPECT_FALSE(app->state->online);
  EXPECT_EQ(app->state->chats.size(), 1u);  // kept
  EXPECT_EQ(app->state->asks.size(), 1u);
  EXPECT_TRUE(app->state->meters.empty());
  EXPECT_EQ(app->state->presence, "away");
}

TEST_F(TuiRefresh, AnEmptyListEmptiesTheChatsAndStaysOnline) {
  auto app = make();
  pass(*app);
  routes.json("/v1/sessions", "[]");
  pass(*app);
  std::lock_guard g(app->state->lock);
  EXPECT_TRUE(app->state->online);
  EXPECT_TRUE(app->state->chats.empty());
}

TEST_F(TuiRefresh, AStoppedOrRefusingServiceKeepsTheChatsAndShowsOffline) {
  routes.json("/v1/items?limit=100", R"({"items":[{"kind":"ask","status":"waiting","id":"q"}]})");
  routes.json("/v1/vesk", R"([{"id":"r"}])");
  routes.json("/v1/usage", R"({"agents":[{"name":"Codex","windows":[{"label":"Week"}]}]})");
  auto app = make();
  pass(*app);
  for (int round = 0; round < 2; ++round) {
    // A wrong token (401) and a refused connection read alike.
    std::unique_ptr<App> other;
    test::RefusingPort refusing;
    other = round == 0 ? make(std::nullopt, std::string(64, 'b')) : make(refusing.port());
    {
      std::lock_guard g(app->state->lock), h(other->state->lock);
      other->state->chats = app->state->chats;
      other->state->asks = app->state->asks;
      other->state->teams = app->state->teams;
      other->state->meters = app->state->meters;
      other->state->presence = "desk";
    }
    other->poll();
    settle(*other);
    std::lock_guard g(other->state->lock);
    EXPECT_FALSE(other->state->online);
    EXPECT_EQ(other->state->chats.size(), 1u);
    EXPECT_TRUE(other->state->asks.empty());
    EXPECT_TRUE(other->state->teams.empty());
    EXPECT_TRUE(other->state->meters.empty());
    EXPECT_EQ(other->state->presence, "desk");
    EXPECT_TRUE(other->state->loaded);
    EXPECT_FALSE(other->state->polling);
  }
}

TEST_F(TuiRefresh, FetchesRouteByKeyAndEncodeThePath) {
  routes.json("/v1/vesk/r%201", R"({"goal":"Ship","tasks":[{"title":"t","agent":"codex","status":"done"}],
    "messages":[{"id":"m","kind":"question","text":"Which?","options":["a","b"]},{"kind":"note","answer":5}]})");
  routes.json("/v1/sessions/my%20agent/x%2Fy", R"({"entries":[]})");
  auto app = make();
  app->fetchFeed("team|r 1");
  settle(*app);
  app->fetchFeed("my agent|x/y");
  settle(*app);
  EXPECT_EQ(routes.requests(), (std::vector<std::string>{"GET /v1/vesk/r%201", "GET /v1/sessions/my%20agent/x%2Fy"}));
  {
    std::lock_guard g(app->state->lock);
    ASSERT_TRUE(app->state->teamRuns.count("r 1"));
    const TeamRun& run = app->state->teamRuns["r 1"];
    EXPECT_EQ(run.goal, "Ship");
    ASSERT_EQ(run.tasks.size(), 1u);
    EXPECT_EQ(run.tasks[0].status, "done");
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0].options, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(run.messages[1].answer);
    EXPECT_TRUE(app->state->feeds.count("my agent|x/y"));
    EXPECT_FALSE(app->state->fetching);
  }
  routes.clear();
  for (const char* key : {"claude|a|b", "claude", "|claude|", "team"}) app->fetchFeed(key);
  std::lock_guard g(app->state->lock);
  EXPECT_FALSE(app->state->fetching);
  EXPECT_EQ(app->running(), 0u);
  EXPECT_TRUE(routes.requests().empty());
}

TEST_F(TuiRefresh, AFeedReplacesEntriesPromptAndStreamAndAFailureKeepsThem) {
  const std::string path = "/v1/sessions/claude/c1";
  routes.json(path, R"({"entries":[{"n":1,"kind":"did","text":"Ran ls","command":"ls -la","files":["a",1]},
      {"n":2.5,"kind":"agent","text":"Hi \u001b]52;c;aGk=\u0007there"}],
    "streaming":[{"text":"one"},{"no":1},{"text":"two"}],
    "prompt":{"question":"Go?","options":[{"n":1,"label":"Yes"},{"n":"2","label":"No"}]},"sending":true})");
  auto app = make();
  app->fetchFeed("claude|c1");
  settle(*app);
  {
    std::lock_guard g(app->state->lock);
    const auto& feed = app->state->feeds["claude|c1"];
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[0].detail, "ls -la");
    EXPECT_TRUE(feed[0].files.empty());
    EXPECT_EQ(feed[1].n, 0);
    EXPECT_EQ(feed[1].text, "Hi there");
    EXPECT_EQ(app->state->streaming["claude|c1"], "one\ntwo");
    ASSERT_TRUE(app->state->prompts.count("claude|c1"));
    EXPECT_EQ(app->state->prompts["claude|c1"].options[1].n, 0);
    EXPECT_TRUE(app->state->sending.count("claude|c1"));
  }
  routes.answer("GET", path, 500, "{}");
  app->fetchFeed("claude|c1");
  settle(*app);
  {
    std::lock_guard g(app->state->lock);
    EXPECT_EQ(app->state->feeds["claude|c1"].size(), 2u);
    EXPECT_TRUE(app->state->prompts.count("claude|c1"));
    EXPECT_TRUE(app->state->sending.count("claude|c1"));
  }
  routes.json(path, R"({"entries":[],"sending":false})");
  app->fetchFeed("claude|c1");
  settle(*app);
  std::lock_guard g(app->state->lock);
  EXPECT_TRUE(app->state->feeds["claude|c1"].empty());
  EXPECT_FALSE(app->state->prompts.count("claude|c1"));
  EXPECT_EQ(app->state->streaming["claude|c1"], "");
  // The service no longer delivers: the key is not busy for ever.
  EXPECT_FALSE(app->state->sending.count("claude|c1"));
}

TEST_F(TuiRefresh, AFeedKeepsNewDetailsAndLaysOutAgainOnlyWhenTheShownTextChanges) {
  const std::string path = "/v1/sessions/claude/c1";
  routes.json(path, R"({"entries":[{"n":1,"kind":"did","text":"Ran ls","command":"ls"}]})");
  auto app = make();
  app->fetchFeed("claude|c1");
  settle(*app);
  unsigned long long first = 0;
  {
    std::lock_guard g(app->state->lock);
    first = app->state->feedVersions["claude|c1"];
  }
  routes.json(path, R"({"entries":[{"n":7,"kind":"did","text":"Ran ls","command":"ls -la"}]})");
  app->fetchFeed("claude|c1");
  settle(*app);
  {
    std::lock_guard g(app->state->lock);
    ASSERT_EQ(app->state->feeds["claude|c1"].size(), 1u);
    EXPECT_EQ(app->state->feeds["claude|c1"][0].n, 7);
    EXPECT_EQ(app->state->feeds["claude|c1"][0].detail, "ls -la");
    EXPECT_EQ(app->state->feedVersions["claude|c1"], first);
    app->state->feeds.erase("claude|c1");
  }
  app->fetchFeed("claude|c1");
  settle(*app);
  std::lock_guard g(app->state->lock);
  ASSERT_TRUE(app->state->feeds.count("claude|c1"));
  EXPECT_EQ(app->state->feeds["claude|c1"].size(), 1u);
  EXPECT_GT(app->state->feedVersions["claude|c1"], first);
}

TEST(TuiSending, AKeyIsBusyWhileTheServiceSaysSoASendIsInFlightOrAStartAwaitsItsFeed) {
  State s;
  const std::string k = "claude|a";
  s.sendBegan(k);
  s.sendBegan(k);
  s.feedSaid(k, false);
  EXPECT_TRUE(s.sending.count(k));
  s.sendEnded(k);
  EXPECT_TRUE(s.sending.count(k));
  s.sendEnded(k);
  EXPECT_FALSE(s.sending.count(k));
  s.startBegan(k);
  EXPECT_TRUE(s.sending.count(k));
  s.feedSaid(k, true);
  EXPECT_TRUE(s.sending.count(k));
  s.feedSaid(k, false);
  EXPECT_FALSE(s.sending.count(k));
  s.startBegan(k);
  s.feedSaid(k, true);
  s.stopped(k);
  EXPECT_FALSE(s.sending.count(k));
  s.sendEnded(k);  // more ends than beginnings change nothing
  EXPECT_FALSE(s.sending.count(k));
}

TEST_F(TuiRefresh, AHangingRequestHoldsOnlyItsOwnTask) {
  routes.hang("GET", "/v1/items?limit=100");
  routes.json("/v1/sessions/claude/c1", R"({"entries":[{"kind":"you","text":"hi"}]})");
  auto app = make();
  app->poll();
  ASSERT_TRUE(test::eventually([&] { return routes.requests().size() >= 2; }, 10s));
  app->fetchFeed("claude|c1");
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard g(app->state->lock);
        return !app->state->fetching;
      },
      10s));
  std::lock_guard g(app->state->lock);
  EXPECT_TRUE(app->state->polling);
  EXPECT_FALSE(app->state->loaded);
  EXPECT_EQ(app->state->feeds["claude|c1"].size(), 1u);
  EXPECT_EQ(app->running(), 1u);
}

TEST(TuiReaders, KindsAndDefaults) {
  auto v = json::parse(R"({"w":42,"f":42.5,"big":1e300,"neg":-3,"s":"x","b":true,"ss":["a","b"],"mixed":["a",1],
    "empty":[],"t":"2026-03-01T09:30:00Z","tf":"2026-03-01T09:30:00.25Z","tz":"2026-03-01T10:30:00+01:00"})");
  EXPECT_EQ(readers::wholeNumber(v, "w"), 42);
  EXPECT_FALSE(readers::wholeNumber(v, "f"));
  EXPECT_FALSE(readers::wholeNumber(v, "big"));
  EXPECT_EQ(readers::wholeNumber(v, "neg"), -3);
  EXPECT_EQ(readers::number(v, "f"), 42.5);
  EXPECT_FALSE(readers::string(v, "w"));
  EXPECT_FALSE(readers::boolean(v, "s"));
  EXPECT_EQ(readers::strings(v, "ss"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(readers::strings(v, "mixed"));
  EXPECT_EQ(readers::strings(v, "empty"), std::vector<std::string>{});
  EXPECT_TRUE(readers::objects(v, "empty"));
  EXPECT_TRUE(readers::time(v, "t"));
  EXPECT_FALSE(readers::time(v, "tf"));
  EXPECT_EQ(readers::time(v, "tz"), readers::time(v, "t"));
}

TEST(TuiReaders, BadBodiesGiveNothingAndWrongKindsGiveDefaults) {
  EXPECT_FALSE(readers::chatList("nope"));
  EXPECT_FALSE(readers::chatList(R"({"a":1})"));
  EXPECT_FALSE(readers::chatList(R"([{"id":"a"},1])"));
  EXPECT_FALSE(readers::chatList(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(readers::questions(R"({"items":5})"));
  EXPECT_FALSE(readers::feed("[]"));
  auto chats = readers::chatList(R"([{"agent":1,"id":[],"title":{},"working":"yes","updatedAt":5,"path":null}])");
  ASSERT_TRUE(chats);
  EXPECT_EQ((*chats)[0].title, "Chat");
  EXPECT_EQ((*chats)[0].path, "~");
  EXPECT_FALSE((*chats)[0].working);
  EXPECT_EQ((*chats)[0].updated, Date::distantPast());
  auto teams = readers::teamRows(R"([{"done":1e300,"total":-2}])");
  ASSERT_TRUE(teams);
  EXPECT_EQ((*teams)[0].done, 0);
  EXPECT_EQ((*teams)[0].total, -2);
  auto meters = readers::meters(R"({"agents":[{"name":"A","windows":[{"usedPercent":-5}]},
    {"name":"B","windows":[{"usedPercent":250}]},{"name":"C","windows":{}}]})");
  ASSERT_TRUE(meters);
  ASSERT_EQ(meters->size(), 2u);
  EXPECT_EQ((*meters)[0].label, "A ");
  EXPECT_DOUBLE_EQ((*meters)[0].used, -0.05);
  EXPECT_DOUBLE_EQ((*meters)[1].used, 2.5);
  // Service texts lose escape sequences; other control characters stay for the grid to show.
  auto big = readers::chatList(R"([{"title":"a\u001b]52;c;eA==\u0007b\u0000c\u0007d\u001b[31me"}])");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0].title.find('\x1b'), std::string::npos);
  std::string huge = "[{\"title\":\"" + std::string(1 << 20, 'x') + "\"}]";
  auto long1 = readers::chatList(huge);
  ASSERT_TRUE(long1);
  EXPECT_EQ((*long1)[0].title.size(), 1u << 20);
}

}  // namespace
}  // namespace tarnwick::tui
