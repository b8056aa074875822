// How long the work queues keep what is over: the rules for done tasks and finished fan-outs, and the
// state files as the actors load and save them (shrunk files equal a fresh encode of what stays; a
// file with nothing to drop is left as it is).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <map>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "tools/Fanout.hpp"
#include "tools/Retention.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kPruneNow = Date::fromSeconds(1'800'000'000);
constexpr double kDay = 86'400;

Date daysAgo(double days) { return kPruneNow.addingSeconds(-days * kDay); }

ListTask boardEntry(const std::string& id, const std::string& status, Date created,
                    std::optional<Date> done = std::nullopt) {
  ListTask t;
  t.id = id;
  t.project = status == "next" ? "" : "/p";
  t.text = "task " + id;
  t.status = status;
  t.createdAt = created;
  t.doneAt = done;
  if (status == "next") {
    t.agent = Agent::claude;
    t.session = "c1";
  }
  return t;
}

std::vector<std::string> idsOf(const std::vector<ListTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

TEST(Retention, WhichTasksGo) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<ListTask> tasks;
    Ids kept;
  };
  std::vector<ListTask> many;
  many.push_back(boardEntry("open", "open", daysAgo(400)));
  for (size_t i = 0; i < retention::kDoneTasks + 2; ++i)
    many.push_back(boardEntry("d" + std::to_string(i), "done", daysAgo(20), daysAgo(1).addingSeconds(double(i))));
  // The two oldest go wherever they stand.
  std::swap(many[1], many[200]);
  Ids manyKept;
  for (const auto& t : many)
    if (t.id != "d0" && t.id != "d1") manyKept.push_back(t.id);
  const Case cases[] = {
      {"an empty board", {}, {}},
      {"old finished entries go, young and unfinished stay",
       {boardEntry("old-done", "done", daysAgo(60), daysAgo(31)),
        boardEntry("young-done", "done", daysAgo(60), daysAgo(29)), boardEntry("open", "open", daysAgo(400)),
        boardEntry("working", "working", daysAgo(400)), boardEntry("next", "next", daysAgo(400)),
        boardEntry("other status", "paused", daysAgo(400)), boardEntry("undated done", "done", daysAgo(31))},
       {"young-done", "open", "working", "next", "other status"}},
      {"exactly the window's age stays", {boardEntry("edge", "done", daysAgo(40), daysAgo(30))}, {"edge"}},
      {"past the count the oldest done go first", many, manyKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ListTask> tasks = c.tasks;
    const bool changed = retention::pruneTasks(tasks, kPruneNow);
    EXPECT_EQ(idsOf(tasks), c.kept);
    EXPECT_EQ(changed, c.kept.size() != c.tasks.size());
  }
}

FanoutResult fanoutOf(const std::string& id, std::vector<std::string> statuses, std::optional<Date> updated) {
  FanoutResult f{id, "/p", {}, updated};
  for (auto& s : statuses) f.chats.push_back(FanoutChat{Agent::claude, std::nullopt, std::move(s), {}, {}});
  return f;
}

TEST(Retention, WhichFanoutsGo) {
  using Ids = std::vector<std::string>;
  using Fanouts = std::map<std::string, FanoutResult>;
  struct Case {
    const char* name;
    Fanouts fanouts;
    std::string spared;
    Ids kept;
  };
  auto mapOf = [](std::vector<FanoutResult> list) {
    Fanouts out;
    for (auto& f : list) out[f.id] = std::move(f);
    return out;
  };
  std::vector<FanoutResult> many;
  for (size_t i = 0; i < retention::kFinishedFanouts + 2; ++i)
    many.push_back(
        fanoutOf("f" + std::to_string(1000 + i), {"finished", "failed"}, daysAgo(1).addingSeconds(-double(i))));
  Ids manyKept, manySpared;
  for (size_t i = 0; i < retention::kFinishedFanouts; ++i) manyKept.push_back("f" + std::to_string(1000 + i));
  manySpared = manyKept;
  manySpared.push_back("f" + std::to_string(1000 + retention::kFinishedFanouts + 1));
  const Case cases[] = {
      {"old finished fan-outs go, young and running stay",
       mapOf({fanoutOf("a-finished", {"finished", "finished"}, daysAgo(31)),
              fanoutOf("b-failed", {"failed", "finished"}, daysAgo(45)),
              fanoutOf("c-working", {"finished", "working"}, daysAgo(90)),
              fanoutOf("d-starting", {"starting", "failed"}, daysAgo(90)),
              fanoutOf("e-young", {"finished", "finished"}, daysAgo(29)),
              fanoutOf("f-undated", {"finished", "finished"}, std::nullopt)}),
       "",
       {"c-working", "d-starting", "e-young", "f-undated"}},
      {"past the count the oldest finished go first", mapOf(many), "", manyKept},
      {"the fan-out just changed stays", mapOf(many), "f" + std::to_string(1000 + retention::kFinishedFanouts + 1),
       manySpared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fanouts fanouts = c.fanouts;
    const bool changed = retention::pruneFanouts(fanouts, kPruneNow, c.spared);
    Ids kept;
    for (const auto& [id, f] : fanouts) kept.push_back(id);
    std::sort(kept.begin(), kept.end());
    Ids expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(changed, fanouts.size() != c.fanouts.size());
  }
}

// --- the files -------------------------------------------------------------------------------------

struct FileStamp {
  ino_t inode = 0;
  int64_t modifiedNs = 0;
  std::string bytes;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  FileStamp out;
  out.inode = st.st_ino;
  out.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.bytes = files::read(file).value_or("");
  return out;
}

class RetentionFiles : public ::testing::Test {
 protected:
  std::shared_ptr<TaskList> taskList() {
    return std::make_shared<TaskList>(io.get_executor(), home.path(), TaskList::Functions{}, clock);
  }
  std::shared_ptr<Fanout> fanouts() {
    return std::make_shared<Fanout>(io.get_executor(), nullptr, nullptr, home.path(), clock);
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kPruneNow);
};

TEST_F(RetentionFiles, AnOldTaskListShrinksWhenLoadedAndWhenSaved) {
  const fs::path file = home.state() / "tasks.json";
  TaskBoard board;
  board.projects.push_back(TaskProject{"/p", true, Agent::codex, "chat-9"});
  board.tasks = {boardEntry("1-old", "done", daysAgo(90), daysAgo(40)), boardEntry("2-open", "open", daysAgo(90)),
                 boardEntry("3-done", "done", daysAgo(20), daysAgo(10)), boardEntry("4-next", "next", daysAgo(90))};
  home.writeFile(".tarnwick/tasks.json", json::encode(board));

  auto tasks = taskList();
  board.tasks.erase(board.tasks.begin());
  EXPECT_EQ(files::read(file), json::encode(board)) << "written again without the old task";
  EXPECT_EQ(*await(io, tasks->get()), json::encode(board));

  // A file with nothing to drop is read and left as it is.
  touchAt(file, daysAgo(2));
  const FileStamp before = stampOf(file);
  tasks = taskList();
  EXPECT_EQ(stampOf(file), before);
  EXPECT_EQ(*await(io, tasks->get()), before.bytes);

  // Time passes while the service runs: the next save drops what aged, the append included.
  clock->advance(21 * kDay);
  auto added = await(io, tasks->add("/p", "new"));
  TaskBoard now = json::decode<TaskBoard>(*added);
  EXPECT_EQ(idsOf(now.tasks).size(), 3u);
  EXPECT_EQ(now.tasks[0].id, "2-open");
  EXPECT_EQ(now.tasks[1].id, "4-next");
  EXPECT_EQ(files::read(file), json::encode(now));
  EXPECT_EQ(*added, json::encode(now));
}

TEST_F(RetentionFiles, AnOldFanoutFileShrinksWhenLoaded) {
  const fs::path file = home.state() / "fanouts.json";
  std::map<std::string, FanoutResult> records;
  for (auto f : {fanoutOf("a-old", {"finished", "failed"}, daysAgo(40)),
                 fanoutOf("b-running", {"working", "finished"}, daysAgo(400)),
                 fanoutOf("c-young", {"finished", "finished"}, daysAgo(3)),
                 fanoutOf("d-undated", {"finished", "finished"}, std::nullopt)})
    records[f.id] = f;
  home.writeFile(".tarnwick/fanouts.json", json::encode(records));
  // Records from before dates were kept count as changed when the file was.
  touchAt(file, daysAgo(35));

  auto fanout = fanouts();
  records.erase("a-old");
  records.erase("d-undated");
  EXPECT_EQ(files::read(file), json::encode(records));
  auto young = await(io, fanout->get("c-young"));
  EXPECT_EQ(young.updatedAt, std::nullopt) << "answers carry no date";
  EXPECT_EQ(json::encode(young), json::encode(fanoutOf("c-young", {"finished", "finished"}, std::nullopt)));
  EXPECT_THROW(await(io, fanout->get("a-old")), ServiceError);

  // Nothing to drop: the file keeps its bytes and its inode, also undated records in it.
  records["e-undated"] = fanoutOf("e-undated", {"finished"}, std::nullopt);
  home.writeFile(".tarnwick/fanouts.json", json::encode(records));
  touchAt(file, daysAgo(1));
  const FileStamp before = stampOf(file);
  fanout = fanouts();
  EXPECT_EQ(stampOf(file), before);
}

}  // namespace
}  // namespace tarnwick::test
