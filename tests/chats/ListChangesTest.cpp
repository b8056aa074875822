// The chat list carried from one list to the next: whatever changed in the transcripts shows in the
// very next list once the caches expired, exactly as a service that never listed before sees it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chats/Sessions.hpp"
#include "platform/FileTree.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Past the list cache (2 s) and the walk cache (3 s).
constexpr double kPastTheCaches = 3.1;

const std::string kApi = "0191a1b2-c3d4-7e5f-8a9b-0000000000a1";
const std::string kApiNew = "0191a1b2-c3d4-7e5f-8a9b-0000000000a2";

class CarriedList : public ::testing::Test {
 protected:
  std::string at(double age) { return clock->now().addingSeconds(-age).iso(); }
  fs::path claudeFile(const std::string& folder, const std::string& id) {
    return fs::path(".claude/projects") / folder / (id + ".jsonl");
  }
  std::string claudeLine(const std::string& id, const std::string& prompt, double age) {
    return R"({"type":"user","cwd":"/w/app","sessionId":")" + id + R"(","timestamp":")" + at(age) +
           R"(","message":{"role":"user","content":")" + prompt + "\"}}\n";
  }
  void claude(const std::string& folder, const std::string& id, const std::string& prompt, double age) {
    fs::create_directories(home.path() / claudeFile(folder, id).parent_path());
    home.writeFile(claudeFile(folder, id), claudeLine(id, prompt, age));
    test::touchAt(home.path() / claudeFile(folder, id), clock->now().addingSeconds(-age).floored());
  }
  void append(const std::string& folder, const std::string& id, const std::string& line, double age) {
    home.writeFile(claudeFile(folder, id), home.readFile(claudeFile(folder, id)) + line);
    test::touchAt(home.path() / claudeFile(folder, id), clock->now().addingSeconds(-age).floored());
  }
  void codex(const std::string& id, const std::string& prompt, double age) {
    fs::path file = ".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id + ".jsonl";
    fs::create_directories((home.path() / file).parent_path());
    home.writeFile(file, R"({"timestamp":")" + at(age) + R"(","type":"session_meta","payload":{"id":")" + id +
                             R"(","cwd":"/w/api","originator":"codex_cli_rs"}})"
                             "\n"
                             R"({"timestamp":")" +
                             at(age) +
                             R"(","type":"response_item","payload":{"type":"message","role":"user",)"
                             R"("content":[{"type":"input_text","text":")" +
                             prompt + "\"}]}}\n");
    test::touchAt(home.path() / file, clock->now().addingSeconds(-age).floored());
  }
  std::vector<SessionSummary> listOf(Sessions& s) {
    return test::await(io, s.list(2'592'000, clock->now(), 100, false));
  }
  // What a service that never listed before lists now.
  std::vector<SessionSummary> freshList() {
    Sessions fresh{io.get_executor(), home.path(), 2, clock};
    return listOf(fresh);
  }
  static std::map<std::string, std::string> titles(const std::vector<SessionSummary>& rows) {
    std::map<std::string, std::string> out;
    for (const auto& r : rows) out[r.id] = r.title;
    return out;
  }

  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempHome home;
  // The service under test: it lists again and again, carrying what it can.
  Sessions carried{io.get_executor(), home.path(), 2, clock};
};

TEST_F(CarriedList, EachChangeShowsInTheNextListAfterTheCachesExpired) {
  claude("-w-app", "cart0001", "fix the cart", 100);
  claude("-w-app", "docs0001", "write the docs", 200);
  claude("-w-app", "gone0001", "old idea", 300);
  claude("-w-app", "name0001", "rename me", 400);
  claude("-w-web", "site0001", "style the site", 500);
  codex(kApi, "add the endpoint", 600);
  ASSERT_EQ(listOf(carried).size(), 6u);

  struct Case {
    const char* change;
    std::function<void()> apply;
    // What the next list must show, beside equalling a fresh service's list.
    std::function<void(const std::vector<SessionSummary>&)> check;
  } cases[] = {
      {"a title set in an appended record",
       [&] {
         append("-w-app", "docs0001",
                R"({"type":"custom-title","customTitle":"Docs plan"})"
                "\n",
                150);
       },
       [&](const auto& rows) { EXPECT_EQ(titles(rows)["docs0001"], "Docs plan"); }},
      {"an appended prompt makes the chat the newest",
       [&] { append("-w-web", "site0001", claudeLine("site0001", "and the footer", 5), 5); },
       [&](const auto& rows) { EXPECT_EQ(rows.front().id, "site0001"); }},
      {"a transcript re-timed to long ago drops out of the window",
       [&] { test::touchAt(home.path() / claudeFile("-w-app", "gone0001"), clock->now().addingSeconds(-40 * 86400)); },
       [&](const auto& rows) { EXPECT_FALSE(titles(rows).contains("gone0001")); }},
      {"a transcript re-timed back into the window",
       [&] { test::touchAt(home.path() / claudeFile("-w-app", "gone0001"), clock->now().addingSeconds(-2).floored()); },
       // Its row keeps the time of its last record: a Claude row is never newer than what was said.
       [&](const auto& rows) { EXPECT_EQ(titles(rows)["gone0001"], "old idea"); }},
      {"a transcript added", [&] { claude("-w-app", "added001", "a new chat", 1); },
       [&](const auto& rows) { EXPECT_EQ(rows.front().id, "added001"); }},
      {"a transcript removed", [&] { fs::remove(home.path() / claudeFile("-w-app", "cart0001")); },
       [&](const auto& rows) { EXPECT_FALSE(titles(rows).contains("cart0001")); }},
      {"a transcript renamed",
       [&] {
         fs::rename(home.path() / claudeFile("-w-app", "name0001"), home.path() / claudeFile("-w-app", "named001"));
       },
       [&](const auto& rows) {
         EXPECT_FALSE(titles(rows).contains("name0001"));
         EXPECT_EQ(titles(rows)["named001"], "rename me");
       }},
      {"a transcript added in a new folder", [&] { claude("-w-new", "fresh001", "start the new project", 1); },
       [&](const auto& rows) { EXPECT_EQ(titles(rows)["fresh001"], "start the new project"); }},
      {"a Codex rollout replaced by another of the same day",
       [&] {
         fs::remove(home.path() / (".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + kApi + ".jsonl"));
         codex(kApiNew, "add the second endpoint", 3);
       },
       [&](const auto& rows) {
         EXPECT_FALSE(titles(rows).contains(kApi));
         EXPECT_EQ(titles(rows)[kApiNew], "add the second endpoint");
       }},
      {"a folder replaced by another with the same time, the projects folder's time put back too",
       [&] {
         const fs::path projects = home.path() / ".claude/projects";
         const Date folder = *platform::attributesOf(projects / "-w-web")->modifiedAt;
         const Date parent = *platform::attributesOf(projects)->modifiedAt;
         fs::rename(projects / "-w-web", home.path() / "web-away");
         claude("-w-web", "other001", "another site", 2);
         test::touchAt(projects / "-w-web", folder);
         test::touchAt(projects, parent);
       },
       [&](const auto& rows) {
         EXPECT_FALSE(titles(rows).contains("site0001"));
         EXPECT_EQ(titles(rows)["other001"], "another site");
       }},
  };
  for (const auto& c : cases) {
    c.apply();
    clock->advance(kPastTheCaches);
    auto rows = listOf(carried);
    EXPECT_EQ(rows, freshList()) << c.change;
    c.check(rows);
    if (HasFailure()) FAIL() << "after: " << c.change;
  }
}

TEST_F(CarriedList, ListsWithNothingChangedGiveTheSameRowsAndTheirOwnMarks) {
  claude("-w-app", "cart0001", "fix the cart", 100);
  claude("-w-app", "docs0001", "write the docs", 1200);
  auto first = listOf(carried);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].working) << "a prompt 100 seconds ago is a turn still going";
  // Nothing changes in the files, but time passes: the working mark is worked out again.
  clock->advance(900);
  auto later = listOf(carried);
  EXPECT_EQ(later, freshList());
  ASSERT_EQ(later.size(), 2u);
  EXPECT_FALSE(later[0].working);
  // Hiding and showing a chat again reach the carried rows.
  test::await(io, carried.setHidden(Agent::claude, "cart0001", true));
  clock->advance(kPastTheCaches);
  EXPECT_EQ(listOf(carried).size(), 1u);
  test::await(io, carried.setHidden(Agent::claude, "cart0001", false));
  clock->advance(kPastTheCaches);
  EXPECT_EQ(listOf(carried), later);
}

}  // namespace
}  // namespace tarnwick
