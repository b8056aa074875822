// Old state files meet the real `tarnwick serve`: finished entries past their time leave tasks.json,
// fanouts.json and the request receipts as the service starts, the routes answer what stays, and a
// file with nothing to drop is not written again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"
#include "tools/Fanout.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class PruningE2E : public ::testing::Test {
 protected:
  static Date ago(double days) { return Clock::system()->now().floored().addingSeconds(-days * 86'400); }
  static ListTask entry(const std::string& id, const std::string& status, Date created, std::optional<Date> done) {
    ListTask t;
    t.id = id;
    t.project = "/work/p";
    t.text = "task " + id;
    t.status = status;
    t.createdAt = created;
    t.doneAt = done;
    return t;
  }
  static FanoutResult fanout(const std::string& id, const std::string& status, std::optional<Date> updated) {
    return FanoutResult{
        id,
        "/work/p",
        {FanoutChat{Agent::claude, {}, status, "answer " + id, {}}, FanoutChat{Agent::codex, {}, "failed", {}, "no"}},
        updated};
  }
  static std::pair<ino_t, int64_t> stamp(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  TempHome home;
  Service service{home};
};

TEST_F(PruningE2E, OldFinishedEntriesLeaveAsTheServiceStarts) {
  TaskBoard board;
  board.projects.push_back(TaskProject{"/work/p", false, Agent::codex, std::nullopt});
  board.tasks = {entry("t1-done-old", "done", ago(60), ago(40)), entry("t2-open-old", "open", ago(400), {}),
                 entry("t3-done-young", "done", ago(60), ago(2)), entry("t4-working", "working", ago(90), {})};
  home.writeFile(".tarnwick/tasks.json", json::encode(board));

  std::map<std::string, FanoutResult> fanouts;
  for (auto f : {fanout("f1-old", "finished", ago(40)), fanout("f2-undated", "finished", std::nullopt),
                 fanout("f3-young", "finished", ago(1)), fanout("f4-running", "working", ago(90))})
    fanouts[f.id] = f;
  home.writeFile(".tarnwick/fanouts.json", json::encode(fanouts));
  // Records written before fan-outs were dated count as changed when the file was.
  touchAt(home.state() / "fanouts.json", ago(35));

  home.writeFile(".tarnwick/chat-receipts/11111111-1111-4111-8111-111111111111.json", "old");
  touchAt(home.state() / "chat-receipts/11111111-1111-4111-8111-111111111111.json", ago(45));
  home.writeFile(".tarnwick/chat-receipts/22222222-2222-4222-8222-222222222222.json", "young");
  touchAt(home.state() / "chat-receipts/22222222-2222-4222-8222-222222222222.json", ago(1));

  service.start();

  board.tasks.erase(board.tasks.begin());
  auto tasks = service.get("/v1/tasks");
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  EXPECT_EQ(tasks.body, json::encode(board));
  EXPECT_EQ(files::read(home.state() / "tasks.json"), json::encode(board)) << "a fresh encode of what stayed";

  struct Look {
    const char* id;
    int status;
  };
  for (const Look& look :
       {Look{"f1-old", 404}, Look{"f2-undated", 404}, Look{"f3-young", 200}, Look{"f4-running", 200}}) {
    SCOPED_TRACE(look.id);
    auto r = service.get(std::string("/v1/fanout/") + look.id);
    EXPECT_EQ(r.status, look.status) << r.body;
    if (look.status != 200) continue;
    FanoutResult shown = fanouts.at(look.id);
    shown.updatedAt.reset();
    EXPECT_EQ(r.body, json::encode(shown)) << "the answer carries no date";
  }
  fanouts.erase("f1-old");
  fanouts.erase("f2-undated");
  auto file = files::read(home.state() / "fanouts.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, json::encode(fanouts));
  using Records = std::map<std::string, FanoutResult>;
  EXPECT_EQ(json::decode<Records>(*file), fanouts);

  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts/11111111-1111-4111-8111-111111111111.json"));
  EXPECT_TRUE(fs::exists(home.state() / "chat-receipts/22222222-2222-4222-8222-222222222222.json"));

  // Started again with nothing to drop: the task list keeps its file as it is.
  service.stop();
  const auto before = stamp(home.state() / "tasks.json");
  service.start();
  auto again = service.get("/v1/tasks");
  EXPECT_EQ(again.body, json::encode(board));
  EXPECT_EQ(stamp(home.state() / "tasks.json"), before);
}

}  // namespace
}  // namespace tarnwick::test
