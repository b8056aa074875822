// Drop files in process over a temporary HOME: which entries are read, in what order, what is
// deleted and what is never touched (pipes, links, a linked drop folder, a file still being written),
// that a file taken but not yet deleted is never used again, and each verb applied like the matching
// call by the pump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/JsonLenient.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kDropRun = "d0d0d0d0-0000-4000-8000-000000000001";
const std::string kOtherDropRun = "d0d0d0d0-0000-4000-8000-000000000002";

// The texts of the drops taken, in order ("<task or -> <verb or text>").
std::vector<std::string> dropTexts(const std::vector<Vesk::Drop>& drops) {
  std::vector<std::string> out;
  for (const auto& d : drops)
    out.push_back(d.task.value_or("-") + " " + json::field<std::string>(d.body, "text").value_or("?"));
  return out;
}

VeskRun dropRun(const std::string& id, const std::string& status) {
  VeskRun run;
  run.id = id;
  run.goal = "g";
  run.project = "~/code/shop";
  run.head = Agent::claude;
  run.arms = {Agent::codex};
  run.headSession = "head-chat";
  run.status = status;
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = run.createdAt;
  for (const char* name : {"t1", "t2"}) {
    VeskTask t;
    t.id = name;
    t.title = std::string("Task ") + name;
    t.brief = "b";
    t.agent = Agent::codex;
    t.status = "working";
    t.sessionID = std::string("chat-") + name;
    run.tasks.push_back(t);
  }
  run.tasks[0].folder = "~/teams/x";
  run.tasks[1].folder = "~/work/t2";
  return run;
}

class VeskDropsTest : public ::testing::Test {
 protected:
  VeskDropsTest() {
    for (const char* f : {"code/shop", "teams/x", "work/t2"}) fs::create_directories(home.path() / f);
  }
  fs::path drops(const std::string& folder) { return home.path() / folder / ".vesk"; }
  void drop(const std::string& folder, const std::string& name, const std::string& bytes) {
    home.writeFile(folder + "/.vesk/" + name, bytes);
    touchAt(drops(folder) / name, clock->now().addingSeconds(-60));
  }
  // Taken and then deleted, as a pass does.
  std::vector<Vesk::Drop> take(const std::string& folder, std::optional<std::string> task = std::nullopt) {
    Vesk::Taking took = takeOnly(folder, std::move(task));
    Vesk::deleteTaken(took.taken);
    return std::move(took.drops);
  }
  // Taken, the delete still to come.
  Vesk::Taking takeOnly(const std::string& folder, std::optional<std::string> task = std::nullopt) {
    return Vesk::takeDrops({{std::move(task), (home.path() / folder).string()}}, clock->now());
  }
  // The names in a drop folder, sorted.
  std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(drops(folder))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void load(std::vector<VeskRun> runs) {
    Vesk::Runs all;
    for (auto& run : runs) all.emplace(run.id, run);
    home.writeFile(".tarnwick/vesk.json", json::encode(all));
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  Vesk::Functions{}, [](const std::string&) {});
  }
  void pass() { await(io, vesk->pump()); }
  VeskRun stored(const std::string& id = kDropRun) { return vesk->runs().at(id); }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskDropsTest, FilesAreTakenInCodePointOrderAndTheEmptiedFolderGoes) {
  for (const char* name : {"a.json", "B.json", "2.json", "10.json"})
    drop("code/shop", name, std::string("{\"text\": \"") + name + "\"}");
  drop("code/shop", "done.JSON", "{\"text\": \"upper\"}");
  drop("code/shop", "notes.txt", "mine");
  EXPECT_EQ(dropTexts(take("code/shop", "t1")),
            (std::vector<std::string>{"t1 10.json", "t1 2.json", "t1 B.json", "t1 a.json"}));
  EXPECT_TRUE(fs::exists(drops("code/shop") / "done.JSON"));
  EXPECT_TRUE(fs::exists(drops("code/shop") / "notes.txt"));
  EXPECT_FALSE(fs::exists(drops("code/shop") / "a.json"));
  fs::remove(drops("code/shop") / "done.JSON");
  fs::remove(drops("code/shop") / "notes.txt");
  drop("code/shop", "b.json", "{\"text\": \"b\"}");
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- b"});
  EXPECT_FALSE(fs::exists(drops("code/shop")));
  EXPECT_TRUE(take("work/t2").empty());  // no drop folder at all
  EXPECT_TRUE(take("no/such/folder").empty());
}

TEST_F(VeskDropsTest, TheSizeLimitIsBelow200000Bytes) {
  const std::string head = "{\"text\": \"fits\"}";
  drop("code/shop", "a.json", head + std::string(199'999 - head.size(), ' '));
  drop("code/shop", "b.json", head + std::string(200'000 - head.size(), ' '));
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- fits"});
  EXPECT_FALSE(fs::exists(drops("code/shop")));
}

TEST_F(VeskDropsTest, BrokenFilesGoUnlessTheyMayStillBeBeingWritten) {
  drop("code/shop", "a.json", "[{\"text\": \"array\"}]");
  drop("code/shop", "b.json", "{\"text\": ");  // old: never finished
  home.writeFile("code/shop/.vesk/c.json", "{\"text\": \"half");
  touchAt(drops("code/shop") / "c.json", clock->now().addingSeconds(-2));  // still being written
  drop("code/shop", "d.json", "{\"text\": \"whole\"}");
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- whole"});
  EXPECT_FALSE(fs::exists(drops("code/shop") / "a.json"));
  EXPECT_FALSE(fs::exists(drops("code/shop") / "b.json"));
  ASSERT_TRUE(fs::exists(drops("code/shop") / "c.json"));
  // Finished later: used then.
  home.writeFile("code/shop/.vesk/c.json", "{\"text\": \"half done\"}");
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- half done"});
  // Left half written: deleted once older than five seconds.
  home.writeFile("code/shop/.vesk/e.json", "{\"te");
  touchAt(drops("code/shop") / "e.json", clock->now().addingSeconds(-6));
  EXPECT_TRUE(take("code/shop").empty());
  EXPECT_FALSE(fs::exists(drops("code/shop")));
}

// Every descriptor but the two the folder needs is held, so the file itself cannot be opened (the
// test runs as root too, where a file's mode would not stop the open).
TEST_F(VeskDropsTest, AFileThatCannotBeOpenedIsLeftForALaterPass) {
  drop("code/shop", "a.json", "{\"text\": \"kept\"}");
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const int why = errno;
  ASSERT_GE(held.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ::close(held.back());
    held.pop_back();
  }
  const std::vector<Vesk::Drop> starved = take("code/shop");
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(why, EMFILE);
  EXPECT_TRUE(starved.empty());
  ASSERT_TRUE(fs::exists(drops("code/shop") / "a.json"));
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- kept"});
  EXPECT_FALSE(fs::exists(drops("code/shop")));
}

TEST_F(VeskDropsTest, PipesLinksAndFoldersAreNeverReadOrFollowed) {
  fs::create_directories(drops("code/shop"));
  ASSERT_EQ(::mkfifo((drops("code/shop") / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", drops("code/shop") / "zero.json");
  home.writeFile("kept/target.json", "{\"text\": \"not mine\"}");
  fs::create_symlink(home.path() / "kept" / "target.json", drops("code/shop") / "link.json");
  fs::create_directories(drops("code/shop") / "folder.json" / "inner");
  drop("code/shop", "z.json", "{\"text\": \"plain\"}");
  EXPECT_EQ(dropTexts(take("code/shop")), std::vector<std::string>{"- plain"});
  EXPECT_EQ(fs::symlink_status(drops("code/shop") / "fifo.json").type(), fs::file_type::not_found);
  EXPECT_FALSE(fs::exists(fs::symlink_status(drops("code/shop") / "zero.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(drops("code/shop") / "link.json")));
  EXPECT_EQ(home.readFile("kept/target.json"), "{\"text\": \"not mine\"}");
  EXPECT_TRUE(fs::is_directory(drops("code/shop") / "folder.json" / "inner"));

  // A drop folder that is a link to another folder: nothing there is read or deleted.
  home.writeFile("elsewhere/a.json", "{\"text\": \"other\"}");
  fs::create_directory_symlink(home.path() / "elsewhere", drops("work/t2"));
  EXPECT_TRUE(take("work/t2").empty());
  EXPECT_EQ(home.readFile("elsewhere/a.json"), "{\"text\": \"other\"}");
  EXPECT_TRUE(fs::is_symlink(drops("work/t2")));
}

// A taken file stays on disk under another name until its delete, which comes after the pass (or,
// when the service stops first, at a later one). Until then it is never used again.
TEST_F(VeskDropsTest, AFileIsUsedOnceWhileItsDeleteIsLateOrNeverCame) {
  drop("code/shop", "a.json", "{\"text\": \"once\"}");
  Vesk::Taking first = takeOnly("code/shop");
  EXPECT_EQ(dropTexts(first.drops), std::vector<std::string>{"- once"});
  EXPECT_EQ(entries("code/shop"), std::vector<std::string>{"a.json.tarnwick-taken"});
  Vesk::Taking second = takeOnly("code/shop");
  EXPECT_TRUE(second.drops.empty());
  // Written again while the taken one is still there: used, and deleted at once.
  drop("code/shop", "a.json", "{\"text\": \"twice\"}");
  EXPECT_EQ(dropTexts(takeOnly("code/shop").drops), std::vector<std::string>{"- twice"});
  EXPECT_EQ(entries("code/shop"), std::vector<std::string>{"a.json.tarnwick-taken"});
  EXPECT_EQ(home.readFile("code/shop/.vesk/a.json.tarnwick-taken"), "{\"text\": \"once\"}");
  // The first delete never came (the service stopped); the one after a later take removes it too.
  drop("code/shop", "b.json", "{\"text\": \"later\"}");
  Vesk::Taking later = takeOnly("code/shop");
  EXPECT_EQ(dropTexts(later.drops), std::vector<std::string>{"- later"});
  Vesk::deleteTaken(later.taken);
  EXPECT_FALSE(fs::exists(drops("code/shop")));
  // A delete that comes after the folder was replaced by a link enters nothing.
  drop("work/t2", "c.json", "{\"text\": \"c\"}");
  Vesk::Taking linked = takeOnly("work/t2");
  ASSERT_EQ(linked.drops.size(), 1u);
  fs::rename(drops("work/t2"), home.path() / "moved");
  fs::create_directory_symlink(home.path() / "moved", drops("work/t2"));
  Vesk::deleteTaken(linked.taken);
  EXPECT_TRUE(fs::exists(home.path() / "moved" / "c.json.tarnwick-taken"));
  EXPECT_TRUE(fs::is_symlink(drops("work/t2")));
}

// Through the pump: what a service that stopped before deleting left behind is not applied, and a
// pipe an agent holds open and a 1 GiB file beside the drop files neither hold up the pass nor stay.
TEST_F(VeskDropsTest, ThePassDeletesWhatItTookAndNeverWaitsOnWhatItMayNotRead) {
  load({dropRun(kDropRun, "running")});
  drop("work/t2", "done.json.tarnwick-taken", R"({"verb": "done", "summary": "from before the stop"})");
  drop("teams/x", "a.json", R"({"verb": "say", "text": "after them"})");
  const fs::path pipe = drops("teams/x") / "0-pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // open, writing nothing
  ASSERT_GE(writer, 0);
  const int big = ::open((drops("teams/x") / "0-big.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(big, 0);
  ASSERT_EQ(::ftruncate(big, off_t{1} << 30), 0);
  ::close(big);
  pass();
  ::close(writer);
  VeskRun run = stored();
  EXPECT_EQ(run.tasks[1].status, "working");
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].text, "after them");
  for (const char* f : {"teams/x", "work/t2"}) EXPECT_FALSE(fs::exists(drops(f))) << f;
}

TEST_F(VeskDropsTest, TheVerbsAreAppliedLikeTheirCalls) {
  load({dropRun(kDropRun, "running")});
  // "~/teams/x" is the first task's folder, under the home folder.
  drop("teams/x", "1.json", R"({"verb": "say", "text": "hello team"})");
  drop("teams/x", "2.json", R"({"verb": "ask", "question": "Which port?", "text": "ignored", "options": ["80", 1]})");
  drop("code/shop", "1.json", R"({"verb": "say", "summary": "from the head", "to": "t2"})");
  drop("code/shop", "2.json", R"({"verb": "done"})");  // no task: refused, gone
  drop("code/shop", "3.json", R"({"verb": 7, "text": "no verb"})");
  drop("code/shop", "4.json", R"({"verb": "dance"})");
  drop("work/t2", "a.json", R"({"verb": "done", "text": "the text", "summary": "not this", "files": ["a", 2]})");
  pass();
  VeskRun run = stored();
  ASSERT_EQ(run.messages.size(), 4u);
  EXPECT_EQ(run.messages[0].from, "t1");
  EXPECT_EQ(run.messages[0].text, "hello team");
  EXPECT_FALSE(run.messages[0].to);
  EXPECT_EQ(run.messages[1].kind, "question");
  EXPECT_EQ(run.messages[1].text, "Which port?");
  EXPECT_FALSE(run.messages[1].options);
  EXPECT_EQ(run.tasks[0].status, "asking");
  EXPECT_EQ(run.messages[2].kind, "done");
  EXPECT_EQ(run.messages[2].text, "the text");
  EXPECT_EQ(run.tasks[1].status, "done");
  EXPECT_EQ(run.tasks[1].summary, std::optional<std::string>("the text"));
  EXPECT_FALSE(run.tasks[1].changed);
  EXPECT_EQ(run.messages[3].from, "head");
  EXPECT_EQ(run.messages[3].text, "from the head");
  EXPECT_EQ(run.messages[3].to, std::optional<std::string>("t2"));
  for (const char* f : {"teams/x", "work/t2", "code/shop"}) EXPECT_FALSE(fs::exists(drops(f))) << f;
}

TEST_F(VeskDropsTest, AFilesTaskOverridesItsFolders) {
  load({dropRun(kDropRun, "running")});
  drop("teams/x", "done.json", R"({"verb": "done", "task": "t2", "outcome": "failed", "summary": "s"})");
  pass();
  EXPECT_EQ(stored().tasks[0].status, "working");
  EXPECT_EQ(stored().tasks[1].status, "failed");
  EXPECT_EQ(stored().tasks[1].summary, std::optional<std::string>("s"));
}

TEST_F(VeskDropsTest, PlansThatDoNotDecodeHaveNoEffect) {
  VeskRun run = dropRun(kDropRun, "planning");
  run.tasks.clear();
  load({run});
  drop("code/shop", "1.json", R"({"verb": "plan", "summary": "none"})");
  drop("code/shop", "2.json", R"({"verb": "plan", "summary": "string", "tasks": "t1"})");
  drop("code/shop", "3.json", R"({"verb": "plan", "summary": "number", "tasks": 3})");
  drop("code/shop", "4.json",
       R"({"verb": "plan", "summary": "no brief", "tasks": [{"title": "T", "agent": "codex"}]})");
  pass();
  EXPECT_EQ(stored().status, "planning");
  EXPECT_TRUE(stored().tasks.empty());
  EXPECT_FALSE(fs::exists(drops("code/shop")));
  drop("code/shop", "5.json",
       R"({"verb": "plan", "text": "the plan", "tasks": [{"title": "T", "agent": "codex", "brief": "do it"}]})");
  pass();
  EXPECT_EQ(stored().status, "review");
  ASSERT_EQ(stored().tasks.size(), 1u);
  EXPECT_EQ(stored().tasks[0].title, "T");
}

TEST_F(VeskDropsTest, EndedRunsKeepTheirFilesAndSharedFoldersAreReadOnce) {
  VeskRun shared = dropRun(kOtherDropRun, "running");
  shared.tasks[1].folder = "~/teams/x";  // t2 shares t1's folder
  load({dropRun(kDropRun, "done"), shared});
  drop("work/t2", "done.json", R"({"verb": "done"})");
  drop("teams/x", "say.json", R"({"verb": "say", "text": "once"})");
  pass();
  EXPECT_TRUE(fs::exists(drops("work/t2") / "done.json"));  // only the ended run has this folder
  VeskRun run = stored(kOtherDropRun);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].from, "t1");
}

TEST_F(VeskDropsTest, TwoRunsOnOneProjectTakeItsFileOnce) {
  load({dropRun(kDropRun, "running"), dropRun(kOtherDropRun, "merging")});
  drop("code/shop", "say.json", R"({"verb": "say", "text": "which run?"})");
  pass();
  EXPECT_EQ(stored(kDropRun).messages.size() + stored(kOtherDropRun).messages.size(), 1u);
}

TEST_F(VeskDropsTest, TheHeadFinishesThroughAFile) {
  load({dropRun(kDropRun, "merging")});
  drop("code/shop", "finish.json", R"({"verb": "finish", "summary": "all merged"})");
  pass();
  EXPECT_EQ(stored().status, "done");
  EXPECT_EQ(stored().messages.back().kind, "result");
  EXPECT_EQ(stored().messages.back().text, "all merged");
}

}  // namespace
}  // namespace tarnwick::test
