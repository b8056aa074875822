// The CI watcher in-process with the real store and chat service: real git repositories with chats in
// them, the fake gh's workflow runs changed between passes, and the fake claude getting the fix request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "chats/Sessions.hpp"
#include "core/ChatSending.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "projects/CIWatch.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/JsonStrings.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kFirstChat = "c1c1c1c1-0000-4000-8000-000000000001";
const std::string kSecondChat = "c1c1c1c1-0000-4000-8000-000000000002";
const std::string kOtherChat = "c1c1c1c1-0000-4000-8000-000000000003";
const std::string kRunURL = "https://github.com/someone/project/actions/runs/42";

void ciGit(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"-c", "user.name=Dev", "-c", "user.email=dev@example.com"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.cwd = folder.string();
  options.timeout = 30;
  auto ran = process::run("/usr/bin/git", args, options);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

json::Value ciRun(const std::string& branch, const std::string& status, const std::string& conclusion,
                  int64_t id = 42) {
  json::Value run = {{"status", status}, {"name", "Tests"},  {"url", kRunURL},
                     {"headSha", "abc"}, {"databaseId", id}, {"headBranch", branch}};
  if (!conclusion.empty()) run["conclusion"] = conclusion;
  return run;
}

// The chat service's sending, counting the prompts handed to it before it sees them (it answers a
// repeated request id by its receipt, which would hide a second send).
class CIPromptCounter : public ChatSending {
 public:
  explicit CIPromptCounter(std::shared_ptr<ChatSending> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<std::string>> prompt(PromptRequest request) override {
    ++prompts;
    auto sent = co_await inner_->prompt(std::move(request));
    co_return sent;
  }
  asio::awaitable<std::string> start(StartRequest request) override { return inner_->start(std::move(request)); }
  asio::awaitable<void> stop(Agent agent, std::string id) override { return inner_->stop(agent, std::move(id)); }
  asio::awaitable<bool> running(std::string key) override { return inner_->running(std::move(key)); }
  std::atomic<int> prompts{0};

 private:
  std::shared_ptr<ChatSending> inner_;
};

class CIWatchTest : public ::testing::Test {
 protected:
  CIWatchTest() {
    EXPECT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
    FakeAgent::installAll(home.path());
    FakeAgent::install(home.path(), FakeAgent::kGitHub);
    repo("app", "feature");
    repo("lib", "main");
  }
  ~CIWatchTest() override {
    watch.reset();
    pool.join();
  }

  void repo(const std::string& name, const std::string& branch) {
    fs::path folder = home.path() / "work" / name;
    fs::create_directories(folder);
    ciGit(folder, {"init", "-q", "-b", branch});
    ciGit(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
  }
  // A Claude chat in home/work/<name>, changed `ago` seconds before now.
  void chat(const std::string& id, const std::string& name, double ago = 60) {
    json::Value line = {{"type", "user"},
                        {"cwd", (home.path() / "work" / name).string()},
                        {"sessionId", id},
                        {"timestamp", Clock::system()->now().addingSeconds(-ago).iso()},
                        {"message", {{"role", "user"}, {"content", "work on it"}}}};
    // Answered: a chat still working would refuse a new message as busy.
    json::Value answered = {{"type", "assistant"},
                            {"cwd", (home.path() / "work" / name).string()},
                            {"sessionId", id},
                            {"timestamp", Clock::system()->now().addingSeconds(-ago).iso()},
                            {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", "Done."}}}};
    home.writeFile(".claude/projects/-w-" + name + "/" + id + ".jsonl",
                   json::encode(line) + "\n" + json::encode(answered) + "\n");
    fs::last_write_time(home.path() / ".claude/projects" / ("-w-" + name) / (id + ".jsonl"),
                        fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<int>(ago)));
  }
  void runs(const std::vector<json::Value>& list) { home.writeFile(".fake-agent/gh-runs.json", json::encode(list)); }
  std::map<std::string, std::string> environment(const std::string& sleep = "0") const {
    auto env = process::currentEnvironment();
    env["PATH"] = FakeAgent::bin(home.path()).string() + ":/usr/bin:/bin";
    env["HOME"] = home.path().string();
    env["FAKE_GH_SLEEP"] = sleep;
    return env;
  }
  std::shared_ptr<CIWatch> make(const std::string& sleep = "0", double limit = 30) {
    CIWatch::Options options;
    options.environment = environment(sleep);
    options.commandLimit = limit;
    return std::make_shared<CIWatch>(pool.get_executor(), blocking.get_executor(), sessions, sessions, store, nullptr,
                                     home.path(), Clock::system(), options);
  }
  void pass() { await(pool.get_executor(), watch->poll(Clock::system()->now())); }
  std::vector<Item> items() { return await(pool.get_executor(), store->list(100)); }
  std::vector<json::Value> ghCalls() const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::log(home.path()))
      if (run["program"] == "gh") out.push_back(run);
    return out;
  }
  // The fake claude's runs that carried `text`, in its arguments or in the messages on its input.
  std::vector<json::Value> carrying(const std::string& text) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::log(home.path())) {
      if (run["program"] != "claude") continue;
      bool found = false;
      for (const auto& arg : stringsOrJson(run["args"])) found = found || arg.find(text) != std::string::npos;
      std::string input = run.value("stdin", "");
      size_t start = 0;
      while (!found && start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        auto message = json::tryParse(input.substr(start, end - start));
        found = message && message->dump().find(text) != std::string::npos;
        start = end + 1;
      }
      if (found) out.push_back(run);
    }
    return out;
  }

  TempHome home;
  asio::thread_pool pool{4};
  asio::thread_pool blocking{4};
  std::shared_ptr<Store> store = std::make_shared<Store>(pool.get_executor(), home.path());
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(pool.get_executor(), home.path(), 0);
  std::shared_ptr<CIWatch> watch;
};

TEST_F(CIWatchTest, ARunSeenRunningThenFailedRaisesOneItemAndTheAnswerSendsTheFix) {
  chat(kFirstChat, "app");
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  EXPECT_TRUE(items().empty());
  auto seen = await(pool.get_executor(), watch->remembered());
  EXPECT_EQ(seen.states["42"], "in_progress");
  // gh was asked as the watcher asks: signed in, then the branch's latest run.
  auto calls = ghCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], json::Value({"auth", "status"}));
  EXPECT_EQ(calls[1]["args"], json::Value({"run", "list", "--branch", "feature", "--limit", "1", "--json",
                                           "status,conclusion,name,url,headSha,databaseId"}));
  EXPECT_EQ(calls[1]["cwd"], (home.path() / "work" / "app").string());

  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  const Item& item = list[0];
  EXPECT_EQ(item.title, "Tests failed on feature");
  EXPECT_EQ(item.detail, kRunURL);
  ASSERT_TRUE(item.options);
  EXPECT_EQ(*item.options, std::vector<std::string>{"Ask Claude to fix it"});
  EXPECT_EQ(item.status, Item::Status::waiting);
  EXPECT_EQ(item.from.session, kFirstChat);
  EXPECT_EQ(item.from.name, "Claude");
  pass();
  EXPECT_EQ(items().size(), 1u);

  // The file keeps it all, readable by the owner alone.
  struct stat info {};
  ASSERT_EQ(::stat((home.state() / "ci-seen.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto file = json::parse(home.readFile(".tarnwick/ci-seen.json"));
  EXPECT_EQ(file["states"]["42"], "failure");
  EXPECT_EQ(file["alerted"], json::Value({"42"}));
  EXPECT_EQ(file["actions"][item.id]["label"], "Ask Claude to fix it");

  // Another answer: refused, the item still waits, nothing is sent.
  try {
    await(pool.get_executor(), watch->handleAnswer(item.id, "Later"));
    ADD_FAILURE() << "another answer went through";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest);
  }
  await(pool.get_executor(), watch->handleAnswer(item.id, "Ask Claude to fix it"));
  const std::string prompt =
      "CI failed: Tests on feature. Here is the failing run: " + kRunURL + ". Find the cause and fix it.";
  EXPECT_TRUE(eventually([&] { return !carrying(prompt).empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(fs::exists(home.state() / "chat-receipts" / (item.id + ".json")));
  EXPECT_TRUE(await(pool.get_executor(), watch->remembered()).actions.empty());
  // A second time: no offer any more, nothing done.
  await(pool.get_executor(), watch->handleAnswer(item.id, "Ask Claude to fix it"));
  EXPECT_EQ(carrying("CI failed:").size(), 1u);
}

TEST_F(CIWatchTest, AnswersAtOnceSendOnePrompt) {
  chat(kFirstChat, "app");
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto itemID = items().at(0).id;
  auto counter = std::make_shared<CIPromptCounter>(sessions);
  CIWatch::Options options;
  options.environment = environment();
  watch = std::make_shared<CIWatch>(pool.get_executor(), blocking.get_executor(), sessions, counter, store, nullptr,
                                    home.path(), Clock::system(), options);
  auto refused = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto answer = [](std::shared_ptr<CIWatch> w, std::string id, std::shared_ptr<std::atomic<int>> no,
                   std::shared_ptr<std::atomic<int>> finished) -> asio::awaitable<void> {
    std::string label = "Ask Claude to fix it";
    try {
      co_await w->handleAnswer(id, label);
    } catch (const ServiceError&) {
      ++*no;
    }
    ++*finished;
  };
  // Several, behind a queue of store work, so that some arrive while the first still waits for the store.
  constexpr int kAnswers = 16;
  for (int i = 0; i < 200; ++i) asio::co_spawn(pool.get_executor(), store->list(100), asio::detached);
  for (int i = 0; i < kAnswers; ++i)
    asio::co_spawn(pool.get_executor(), answer(watch, itemID, refused, done), asio::detached);
  ASSERT_TRUE(eventually([&] { return done->load() == kAnswers; }, std::chrono::seconds(30)));
  // The others are refused while the first is on its way, or find the offer gone after it.
  EXPECT_LE(refused->load(), kAnswers - 1);
  EXPECT_TRUE(eventually([&] { return !carrying("CI failed:").empty(); }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(carrying("CI failed:").size(), 1u);
  EXPECT_EQ(counter->prompts.load(), 1);
  EXPECT_TRUE(await(pool.get_executor(), watch->remembered()).actions.empty());
}

TEST_F(CIWatchTest, OnlyAFailureAfterWaitingOrRunningIsNews) {
  chat(kFirstChat, "app");
  watch = make();
  // Running, then a success: nothing, its state the conclusion.
  runs({ciRun("feature", "in_progress", "", 1)});
  pass();
  runs({ciRun("feature", "completed", "success", 1)});
  pass();
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(await(pool.get_executor(), watch->remembered()).states["1"], "success");
  // First seen failed already: nothing.
  runs({ciRun("feature", "completed", "failure", 2)});
  pass();
  EXPECT_TRUE(items().empty());
  // Queued, then timed out: news.
  runs({ciRun("feature", "queued", "", 3)});
  pass();
  runs({ciRun("feature", "completed", "timed_out", 3)});
  pass();
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(CIWatchTest, AnItemTheStoreRefusesIsTriedAgainOnTheNextPass) {
  chat(kFirstChat, "app");
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  // A workflow name too long for an item's title: the store refuses it, and the run's state goes back.
  json::Value failed = ciRun("feature", "completed", "failure");
  failed["name"] = std::string(5000, 'n');
  runs({failed});
  pass();
  EXPECT_TRUE(items().empty());
  auto seen = await(pool.get_executor(), watch->remembered());
  EXPECT_EQ(seen.states["42"], "in_progress");
  EXPECT_TRUE(seen.alerted.empty());
  EXPECT_EQ(json::parse(home.readFile(".tarnwick/ci-seen.json"))["states"]["42"], "in_progress");
  // The run still failed at the next pass: now the item is made.
  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Tests failed on feature");
}

TEST_F(CIWatchTest, EachFolderOncePerPassForItsNewestChat) {
  chat(kFirstChat, "app", 600);
  chat(kSecondChat, "app", 60);
  chat(kOtherChat, "lib", 120);
  ciGit(home.path() / "work" / "lib", {"checkout", "-q", "--detach"});
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  // app once; lib has a detached head and is skipped before gh is asked.
  EXPECT_EQ(ghCalls().size(), 2u);
  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto list = items();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].from.session, kSecondChat);
}

TEST_F(CIWatchTest, WhatGhSaysThatIsNoRunSkipsTheFolder) {
  for (const char* output : {"not json", R"({"status":"queued"})", "[]",
                             R"([{"status":"queued","name":"T","url":"u","databaseId":9223372036854775808}])",
                             R"([{"status":"queued","name":"T","databaseId":5}])"}) {
    EXPECT_FALSE(CIWatch::firstRun(output)) << output;
  }
  auto run = CIWatch::firstRun(R"([{"status":"in_progress","conclusion":"","name":"T","url":"u","databaseId":7}])");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->conclusion);
  EXPECT_EQ(run->databaseId, 7);
  // The fake refuses an unknown field as gh does.
  process::Options options;
  options.environment = environment();
  auto refused = process::run((FakeAgent::bin(home.path()) / "gh").string(),
                              {"run", "list", "--json", "status,nonsense"}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.output.starts_with("Unknown JSON field: \"nonsense\"\nAvailable fields:\n")) << refused.output;
}

TEST_F(CIWatchTest, TheFileIsReadBackAndACorruptOneIsAnEmptyMemory) {
  chat(kFirstChat, "app");
  home.writeFile(".tarnwick/ci-seen.json", "{not json");
  watch = make();
  EXPECT_TRUE(await(pool.get_executor(), watch->remembered()).states.empty());
  // Written while running (as by an earlier service), failed now: the new watcher alerts at once.
  home.writeFile(".tarnwick/ci-seen.json", R"({"states":{"42":"in_progress"},"alerted":[],"actions":{}})");
  watch = make();
  runs({ciRun("feature", "completed", "failure")});
  pass();
  ASSERT_EQ(items().size(), 1u);
  // A key without a sighting counts as seen at load; thirty days later without a chat it goes, and
  // an offer whose item no longer waits goes at the end of a pass.
  auto now = Clock::system()->now();
  auto later = now.addingSeconds(31 * 86400.0);
  auto itemID = items()[0].id;
  await(pool.get_executor(), store->answer(itemID, "Ask Claude to fix it", Clock::system()->now()));
  await(pool.get_executor(), watch->poll(later));
  auto seen = await(pool.get_executor(), watch->remembered());
  EXPECT_TRUE(seen.states.empty());
  EXPECT_TRUE(seen.alerted.empty());
  EXPECT_TRUE(seen.actions.empty());
  EXPECT_FALSE(CIWatch::decode(R"({"states":{},"alerted":[]})", later));
  // The hand-written encoding is the house encoder's, and reads back as it was.
  CIWatch::Seen odd;
  odd.states = {{"1", "in_progress"}, {"2\"/\\", "caf\xc3\xa9"}};
  odd.alerted = {"1", "a/b"};
  odd.seen = {{"1", Date::fromSeconds(1800000000)},
              {"2\"/\\", Date::fromSeconds(1800000001)},
              {"a/b", Date::fromSeconds(1800000002)}};
  odd.actions["I"] = CIWatch::Action{Agent::codex, "s", "p \"/", "Ask Codex to fix it"};
  std::string text = CIWatch::encode(odd);
  EXPECT_EQ(text, json::encode(json::parse(text)));
  auto back = CIWatch::decode(text, now);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->states, odd.states);
  EXPECT_EQ(back->alerted, odd.alerted);
  EXPECT_EQ(back->seen, odd.seen);
  EXPECT_EQ(back->actions, odd.actions);
  // A bad entry is left out alone.
  auto partly = CIWatch::decode(R"({"states":{"1":"queued","2":5},"alerted":["1",7],"seen":{"1":"never","3":4},)"
                                R"("actions":{"i":{"agent":"claude"},"j":"x","k":{"agent":"nobody","sessionID":"s",)"
                                R"("prompt":"p","label":"l"},"m":{"agent":"codex","sessionID":"s","prompt":"p",)"
                                R"("label":"Ask Codex to fix it"}}})",
                                later);
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->states, (std::map<std::string, std::string>{{"1", "queued"}}));
  EXPECT_EQ(partly->alerted, std::set<std::string>{"1"});
  EXPECT_EQ(partly->seen, (std::map<std::string, Date>{{"1", later}}));
  ASSERT_EQ(partly->actions.size(), 1u);
  EXPECT_EQ(partly->actions["m"], (CIWatch::Action{Agent::codex, "s", "p", "Ask Codex to fix it"}));
}

// The hand-written encoding against the house encoder's own of the same memory, for memories of
// every shape: empty, sightings and states of unequal lengths, odd and even counts, marks to escape.
TEST(CIWatchEncoding, IsTheHouseEncodersForEveryShapeOfMemory) {
  auto numbered = [](int count, int from) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(std::to_string(from + i));
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<std::string> states;
    std::vector<std::string> sightings;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"states alone", numbered(5, 10), {}},
      {"sightings alone", {}, numbered(4, 10)},
      {"more states", numbered(9, 100), numbered(2, 100)},
      {"more sightings", numbered(3, 100), numbered(8, 95)},
      {"one each", {"7"}, {"7"}},
      {"marks", {"a\"b", "caf\xc3\xa9", "tab\t"}, {"a\"b", "x/y", "\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CIWatch::Seen seen;
    json::Value states = json::Value::object();
    json::Value sightings = json::Value::object();
    json::Value alerted = json::Value::array();
    for (size_t i = 0; i < c.states.size(); ++i) {
      seen.states[c.states[i]] = i % 2 ? "failure" : "in_progress";
      states[c.states[i]] = seen.states[c.states[i]];
    }
    // Dates that change every third entry, as passes date their runs alike.
    for (size_t i = 0; i < c.sightings.size(); ++i) {
      Date when = Date::fromSeconds(1800000000 + 120.0 * static_cast<double>(i / 3));
      seen.seen[c.sightings[i]] = when;
      sightings[c.sightings[i]] = when.iso();
    }
    if (!c.states.empty()) {
      seen.alerted.insert(c.states.front());
      alerted.push_back(c.states.front());
    }
    json::Value expected = {
        {"actions", json::Value::object()}, {"alerted", alerted}, {"seen", sightings}, {"states", states}};
    EXPECT_EQ(CIWatch::encode(seen), json::encode(expected));
  }
}

TEST_F(CIWatchTest, ABadEntryCostsItselfAloneAndAnUnreadableFileIsKeptAside) {
  chat(kFirstChat, "app");
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto itemID = items().at(0).id;
  // One offer the service cannot read beside the good one: the good one is still answered.
  auto file = json::parse(home.readFile(".tarnwick/ci-seen.json"));
  file["actions"]["broken"] = {{"agent", "claude"}};
  file["states"]["7"] = 7;
  home.writeFile(".tarnwick/ci-seen.json", json::encode(file));
  watch = make();
  auto seen = await(pool.get_executor(), watch->remembered());
  EXPECT_EQ(seen.states["42"], "failure");
  EXPECT_FALSE(seen.states.contains("7"));
  ASSERT_EQ(seen.actions.size(), 1u);
  await(pool.get_executor(), watch->handleAnswer(itemID, "Ask Claude to fix it"));
  EXPECT_TRUE(eventually([&] { return carrying("CI failed:").size() == 1; }, std::chrono::seconds(20)));

  // A file that does not decode at all is moved aside before the first save, not overwritten.
  home.writeFile(".tarnwick/ci-seen.json", "{not json");
  watch = make();
  pass();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(home.state()))
    if (entry.path().filename().string().starts_with("ci-seen.json.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(home.readFile(fs::relative(aside[0], home.path())), "{not json");
  EXPECT_TRUE(CIWatch::decode(home.readFile(".tarnwick/ci-seen.json"), Clock::system()->now()));
}

TEST_F(CIWatchTest, AHungGhHoldsNeitherTheAnswersNorTheServiceAndIsKilledAtTheLimit) {
  chat(kFirstChat, "app");
  watch = make();
  runs({ciRun("feature", "in_progress", "")});
  pass();
  runs({ciRun("feature", "completed", "failure")});
  pass();
  auto itemID = items().at(0).id;

  // The same memory, a gh that hangs: the pass waits for it, an answer does not.
  watch = make("600", 20);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto slow = [](std::shared_ptr<CIWatch> w, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
    co_await w->poll(Clock::system()->now());
    *done = true;
  };
  asio::co_spawn(pool.get_executor(), slow(watch, ended), asio::detached);
  // The slow watcher's sign-in check has begun (two passes before it made four calls).
  ASSERT_TRUE(eventually([&] { return ghCalls().size() >= 5; }, std::chrono::seconds(20)));
  await(pool.get_executor(), watch->handleAnswer(itemID, "Ask Claude to fix it"));
  EXPECT_FALSE(ended->load()) << "the answer waited for the pass";
  EXPECT_TRUE(await(pool.get_executor(), watch->remembered()).actions.empty());
  // The limit ends the hung gh, and the pass with it.
  EXPECT_TRUE(eventually([&] { return ended->load(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tarnwick::test
