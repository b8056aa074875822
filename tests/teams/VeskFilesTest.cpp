// The team-run manager over a temporary HOME: what it reads at construction, the run list and
// lookups, storing changed runs, the two files and their bad forms, and the phone notices it raises
// through a real store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string runId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

VeskRun makeRun(int n, Date updated) {
  VeskRun run;
  run.id = runId(n);
  run.goal = "goal " + std::to_string(n);
  run.project = "~";
  run.head = Agent::claude;
  run.arms = {Agent::codex};
  run.status = "planning";
  run.createdAt = updated;
  run.updatedAt = updated;
  return run;
}

VeskMessage line(int n) {
  VeskMessage m;
  m.id = runId(n);
  m.at = Date::fromSeconds(1'700'000'000 + n);
  m.from = "head";
  m.kind = "text";
  m.text = "line " + std::to_string(n);
  return m;
}

std::vector<fs::path> asideOf(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
  return out;
}

class VeskFilesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Vesk> make(std::shared_ptr<Store> store = nullptr) {
    return std::make_shared<Vesk>(io.get_executor(), io.get_executor(), std::move(store), nullptr, home.path(), clock,
                                  Vesk::Functions{}, [this](const std::string& l) { logged.push_back(l); });
  }
  fs::path runFile() const { return home.state() / "vesk.json"; }
  fs::path outboxFile() const { return home.state() / "vesk-outbox.json"; }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> logged;
};

TEST_F(VeskFilesTest, ListsTheThirtyNewestAndReadsEveryRunByItsExactId) {
  auto vesk = make();
  EXPECT_TRUE(await(io, vesk->list()).empty());
  EXPECT_FALSE(fs::exists(home.state())) << "construction writes nothing";
  // 45 runs stored in an order unrelated to their update times.
  for (int i = 0; i < 45; ++i) {
    int n = (i * 17) % 45;
    clock->set(Date::fromSeconds(1'800'000'000 + n * 60));
    vesk->update(makeRun(n, Date::fromSeconds(0)));
  }
  auto rows = await(io, vesk->list());
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, runId(44 - static_cast<int>(i)));
    EXPECT_EQ(rows[i].updatedAt, Date::fromSeconds(1'800'000'000 + (44 - static_cast<int>(i)) * 60));
  }
  // The oldest is not listed but still read by id; other forms of an id are not found.
  EXPECT_EQ(await(io, vesk->get(runId(0))).goal, "goal 0");
  std::string upper = runId(0);
  upper[14] = 'A';  // not a stored id either way
  for (std::string id : {std::string("00000000-0000-4000-8000-999999999999"), upper, runId(0) + "/", std::string()}) {
    try {
      await(io, vesk->get(id));
      ADD_FAILURE() << "found " << id;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::notFound) << id;
    }
  }

  // A fresh manager reads the same runs back.
  auto reread = make();
  EXPECT_EQ(reread->runs(), vesk->runs());
  EXPECT_EQ(await(io, reread->list()), rows);
}

TEST_F(VeskFilesTest, UpdateStampsKeepsSixHundredMessagesAndWritesThePrivateFile) {
  auto vesk = make();
  VeskRun run = makeRun(1, Date::fromSeconds(5));
  for (int i = 0; i < 600; ++i) run.messages.push_back(line(i));
  clock->set(Date::fromSeconds(1'800'000'100));
  vesk->update(run);
  EXPECT_EQ(vesk->runs().at(run.id).messages.size(), 600u);
  EXPECT_EQ(vesk->runs().at(run.id).updatedAt, Date::fromSeconds(1'800'000'100)) << "whatever the caller put";

  run.messages.push_back(line(600));
  clock->advance(7);
  vesk->update(run);
  const VeskRun& stored = vesk->runs().at(run.id);
  ASSERT_EQ(stored.messages.size(), 600u);
  EXPECT_EQ(stored.messages.front().text, "line 1");
  EXPECT_EQ(stored.messages.back().text, "line 600");
  EXPECT_EQ(stored.updatedAt, Date::fromSeconds(1'800'000'107));
  EXPECT_EQ(stored.createdAt, Date::fromSeconds(5));

  EXPECT_EQ(files::read(runFile()), json::encode(vesk->runs()));
  struct stat st {};
  ASSERT_EQ(::stat(runFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged.empty());
}

// A change re-encodes only its run, but the file always holds exactly the whole map's encoding:
// after additions before, between and after the others, changes that grow and shrink a run, and a
// whole save.
TEST_F(VeskFilesTest, TheFileIsTheWholeMapAfterEveryKindOfChange) {
  auto vesk = make();
  for (int n : {5, 1, 9, 3, 7}) {
    vesk->update(makeRun(n, Date::fromSeconds(0)));
    EXPECT_EQ(files::read(runFile()), json::encode(vesk->runs())) << n;
  }
  VeskRun grown = vesk->runs().at(runId(3));
  for (int i = 0; i < 40; ++i) grown.messages.push_back(line(i));
  vesk->update(grown);
  EXPECT_EQ(files::read(runFile()), json::encode(vesk->runs()));
  VeskRun shrunk = grown;
  shrunk.messages.resize(2);
  vesk->update(shrunk);
  EXPECT_EQ(files::read(runFile()), json::encode(vesk->runs()));
  vesk->save();
  EXPECT_EQ(files::read(runFile()), json::encode(vesk->runs()));
  EXPECT_EQ(make()->runs(), vesk->runs());
}

TEST_F(VeskFilesTest, TheOutboxIsWrittenOnlyWhenItChanged) {
  auto vesk = make();
  vesk->update(makeRun(1, Date::fromSeconds(5)));  // the state folder is there now
  vesk->saveOutbox();
  EXPECT_FALSE(fs::exists(outboxFile())) << "an empty outbox read as empty is not written";

  vesk->outbox()["codex|chat-1"] = {"first", "second"};
  vesk->saveOutbox();
  EXPECT_EQ(files::read(outboxFile()), R"({"codex|chat-1":["first","second"]})");
  struct stat st {};
  ASSERT_EQ(::stat(outboxFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(outboxFile());
  vesk->saveOutbox();
  EXPECT_FALSE(fs::exists(outboxFile())) << "the second call without a change writes nothing";

  vesk->outbox()["codex|chat-1"].push_back("third");
  vesk->saveOutbox();
  EXPECT_EQ(files::read(outboxFile()), R"({"codex|chat-1":["first","second","third"]})");

  // Read back, it counts as written; emptied, it is written as an empty object.
  auto reread = make();
  EXPECT_EQ(reread->outbox(), vesk->outbox());
  fs::remove(outboxFile());
  reread->saveOutbox();
  EXPECT_FALSE(fs::exists(outboxFile()));
  reread->outbox().clear();
  reread->saveOutbox();
  EXPECT_EQ(files::read(outboxFile()), "{}");
}

TEST_F(VeskFilesTest, AFailedOutboxWriteIsTriedAgain) {
  auto vesk = make();
  vesk->outbox()["claude|c"] = {"hello"};
  vesk->saveOutbox();  // no state folder: the outbox does not create it
  EXPECT_FALSE(fs::exists(home.state()));
  vesk->update(makeRun(1, Date::fromSeconds(5)));
  vesk->saveOutbox();
  EXPECT_EQ(files::read(outboxFile()), R"({"claude|c":["hello"]})");
}

TEST_F(VeskFilesTest, AnUnwritableStateFolderLeavesTheRunsInMemory) {
  // ~/.tarnwick is a file: nothing can be written under it, whoever runs the test.
  home.writeFile(".tarnwick", "in the way");
  auto vesk = make();
  vesk->update(makeRun(1, Date::fromSeconds(5)));
  vesk->outbox()["claude|c"] = {"hello"};
  vesk->saveOutbox();
  EXPECT_EQ(await(io, vesk->get(runId(1))).goal, "goal 1");
  EXPECT_EQ(files::read(home.state()), "in the way");
  // Once writable again, the next change writes everything.
  fs::remove(home.state());
  vesk->update(makeRun(2, Date::fromSeconds(5)));
  vesk->saveOutbox();
  EXPECT_EQ(json::decode<Vesk::Runs>(files::read(runFile()).value_or("")).size(), 2u);
  EXPECT_EQ(files::read(outboxFile()), R"({"claude|c":["hello"]})");
}

// A file that does not decode leaves its map empty and is kept aside, with one line, at the first
// write over it; one bad run rejects the whole run file.
TEST_F(VeskFilesTest, UndecodableFilesAreMovedAsideAtTheFirstWrite) {
  std::string good = json::encode(makeRun(1, Date::fromSeconds(5)));
  json::Value noTasks = json::Value::parse(good);
  noTasks.erase("tasks");
  json::Value unknownAgent = json::Value::parse(good);
  unknownAgent["head"] = "gpt";
  json::Value fraction = json::Value::parse(good);
  fraction["updatedAt"] = "2027-01-15T08:00:00.250Z";
  struct Case {
    const char* name;
    std::string runs;
    std::string outbox;
  };
  const std::vector<Case> cases = {
      {"fractional seconds", R"({")" + runId(1) + R"(":)" + good + R"(,")" + runId(2) + R"(":)" + fraction.dump() + "}",
       R"(["not","an","object"])"},
      {"unknown agent", R"({")" + runId(3) + R"(":)" + unknownAgent.dump() + "}", R"({"codex|c":"text"})"},
      {"no tasks", R"({")" + runId(4) + R"(":)" + noTasks.dump() + "}", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.state());
    home.writeFile(".tarnwick/vesk.json", c.runs);
    home.writeFile(".tarnwick/vesk-outbox.json", c.outbox);
    logged.clear();
    auto vesk = make();
    EXPECT_TRUE(await(io, vesk->list()).empty());
    EXPECT_TRUE(vesk->outbox().empty());
    EXPECT_EQ(files::read(runFile()), c.runs) << "nothing is written at construction";
    EXPECT_TRUE(logged.empty());

    vesk->update(makeRun(9, Date::fromSeconds(5)));
    auto runsAside = asideOf(home.state(), "vesk.json");
    ASSERT_EQ(runsAside.size(), 1u);
    EXPECT_EQ(files::read(runsAside[0]), c.runs);
    EXPECT_EQ(json::decode<Vesk::Runs>(files::read(runFile()).value_or("")).size(), 1u);
    vesk->outbox()["claude|c"] = {"hi"};
    vesk->saveOutbox();
    auto outboxAside = asideOf(home.state(), "vesk-outbox.json");
    ASSERT_EQ(outboxAside.size(), 1u);
    EXPECT_EQ(files::read(outboxAside[0]), c.outbox);
    ASSERT_EQ(logged.size(), 2u) << "one line for each file";
    EXPECT_NE(logged[0].find("vesk.json"), std::string::npos);
    EXPECT_NE(logged[1].find("vesk-outbox.json"), std::string::npos);
  }
}

TEST_F(VeskFilesTest, KeysNameTheChatsThatStarted) {
  VeskRun run = makeRun(1, Date::fromSeconds(5));
  EXPECT_TRUE(Vesk::keys(run).empty());
  VeskTask waiting;
  waiting.id = "t1";
  waiting.agent = Agent::gemini;
  VeskTask started = waiting;
  started.id = "t2";
  started.agent = Agent::codex;
  started.sessionID = "c2";
  run.tasks = {waiting, started};
  EXPECT_EQ(Vesk::keys(run), (std::set<std::string>{"codex|c2"}));
  run.headSession = "h1";
  EXPECT_EQ(Vesk::keys(run), (std::set<std::string>{"claude|h1", "codex|c2"}));
}

TEST_F(VeskFilesTest, NoticesComeFromVeskOrTheHeadAgent) {
  auto store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  auto vesk = make(store);
  // The store tidies the sender: a title that starts with its name takes the display name too.
  struct Case {
    Agent head;
    const char* sender;
    const char* title;
  };
  for (const Case& c : {Case{Agent::script, "Vesk", "Vesk plan ready"}, Case{Agent::codex, "Codex", "Codex plan ready"},
                        Case{Agent::gemini, "Antigravity", "Antigravity plan ready"}}) {
    VeskRun run = makeRun(1, Date::fromSeconds(5));
    run.head = c.head;
    run.project = "/work/shop";
    await(io, vesk->notify(run, "Vesk plan ready", "two tasks"));
    auto items = await(io, store->list(1));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, c.title);
    EXPECT_EQ(items[0].detail, std::optional<std::string>("two tasks"));
    EXPECT_EQ(items[0].kind, Item::Kind::notify);
    EXPECT_EQ(items[0].status, Item::Status::info);
    EXPECT_EQ(items[0].from.name, c.sender);
    EXPECT_EQ(items[0].from.agent, c.head);
    EXPECT_EQ(items[0].from.project, "shop");
    EXPECT_EQ(items[0].from.session, std::optional<std::string>("vesk:" + runId(1)));
  }
  EXPECT_TRUE(vesk->runs().empty()) << "a notice changes no run";
}

}  // namespace
}  // namespace tarnwick::test
