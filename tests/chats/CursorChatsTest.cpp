// Cursor agent chats read from the agent's own store: chat folders and their meta.json, the store's
// modification times, and the message rows of store.db (written by the real sqlite3 program).
#include <gtest/gtest.h>

#include <chrono>

#include "chats/CursorChats.hpp"
#include "support/CursorStore.hpp"
#include "support/Sqlite.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using test::CursorStore;
namespace fs = std::filesystem;

const std::string kCursorChat = "5d3c7a1e-2b4f-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kOtherCursorChat = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";

json::Value meta(const std::string& cwd = "/p") { return {{"cwd", cwd}}; }

class CursorChatsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  const fs::path& h() { return home.path(); }
};

TEST_F(CursorChatsTest, FindLooksInEveryWorkspaceAndNeedsAUuidAndAWorkingFolder) {
  CursorStore::chat(h(), "ws-a", kOtherCursorChat, meta("/a"));
  CursorStore::chat(h(), "ws-b", kCursorChat, {{"cwd", "/b"}, {"hasConversation", false}, {"title", ""}});
  auto found = CursorChats::find(h(), kCursorChat);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, kCursorChat);
  EXPECT_EQ(found->cwd, "/b");
  EXPECT_EQ(found->dir, h() / ".cursor/chats/ws-b" / kCursorChat);
  EXPECT_FALSE(found->started);  // found all the same
  EXPECT_FALSE(found->title);

  // A file among the workspaces is no workspace.
  home.writeFile(".cursor/chats/stray", "x");
  EXPECT_TRUE(CursorChats::find(h(), kCursorChat));

  struct Case {
    const char* name;
    std::string id;
    std::string metaBytes;  // written to the chat's meta.json (none: no file)
  };
  const Case cases[] = {
      {"an id that is no UUID", "not-a-uuid", R"({"cwd":"/p"})"},
      {"no meta.json", kCursorChat, ""},
      {"meta.json that is no JSON", kCursorChat, "{cwd"},
      {"meta.json that is no object", kCursorChat, R"(["/p"])"},
      {"no working folder", kCursorChat, R"({"title":"t"})"},
      {"a working folder that is no text", kCursorChat, R"({"cwd":7})"},
  };
  for (const auto& c : cases) {
    test::TempHome other;
    auto dir = CursorStore::chat(other.path(), "ws", c.id, nullptr);
    if (!c.metaBytes.empty()) files::atomicWrite(dir / "meta.json", c.metaBytes);
    EXPECT_FALSE(CursorChats::find(other.path(), c.id)) << c.name;
  }
  test::TempHome empty;
  EXPECT_FALSE(CursorChats::find(empty.path(), kCursorChat)) << "no store root";
}

TEST_F(CursorChatsTest, AFolderNamedInUpperCaseIsFoundByEitherSpellingAndKeepsItsName) {
  std::string upper = "5D3C7A1E-2B4F-4C6D-8E9F-0A1B2C3D4E5F";
  CursorStore::chat(h(), "ws", upper, meta());
  for (const std::string& asked : {upper, kCursorChat}) {
    auto found = CursorChats::find(h(), asked);
    ASSERT_TRUE(found) << asked;
    EXPECT_EQ(found->id, upper);
  }
}

TEST_F(CursorChatsTest, UpdatedAtIsTheLaterOfTheMetaTimeAndTheStoreTime) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, {{"cwd", "/p"}, {"updatedAtMs", 1700000000000}, {"title", "T"}});
  auto bare = CursorChats::find(h(), kCursorChat);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->updatedAt.iso(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(bare->title, "T");
  EXPECT_TRUE(bare->started);
  EXPECT_FALSE(CursorChats::modified(dir));

  CursorStore::store(dir, {});
  test::touchAt(dir / "store.db", Date::parseIso("2024-01-02T03:04:05Z").value());
  EXPECT_EQ(CursorChats::find(h(), kCursorChat)->updatedAt.iso(), "2024-01-02T03:04:05Z");
  // The write-ahead log counts too, whichever of the two is later.
  home.writeFile(".cursor/chats/ws/" + kCursorChat + "/store.db-wal", "");
  test::touchAt(dir / "store.db-wal", Date::parseIso("2024-05-06T07:08:09Z").value());
  EXPECT_EQ(CursorChats::modified(dir)->iso(), "2024-05-06T07:08:09Z");
  test::touchAt(dir / "store.db-wal", Date::parseIso("2023-01-01T00:00:00Z").value());
  EXPECT_EQ(CursorChats::modified(dir)->iso(), "2024-01-02T03:04:05Z");

  // Without either time the store is older than anything.
  test::TempHome other;
  CursorStore::chat(other.path(), "ws", kCursorChat, meta());
  EXPECT_EQ(CursorChats::find(other.path(), kCursorChat)->updatedAt, Date::distantPast());
}

TEST_F(CursorChatsTest, ListKeepsStartedChatsChangedWithinTheWindow) {
  Date now = Date::parseIso("2026-01-01T00:00:00Z").value();
  auto ms = [&](double secondsAgo) { return static_cast<int64_t>(now.addingSeconds(-secondsAgo).seconds() * 1000); };
  CursorStore::chat(h(), "ws", kCursorChat, {{"cwd", "/p"}, {"updatedAtMs", ms(59)}});
  CursorStore::chat(h(), "ws", kOtherCursorChat, {{"cwd", "/p"}, {"updatedAtMs", ms(60)}});
  CursorStore::chat(h(), "ws", "11111111-2222-4333-8444-555555555555",
                    {{"cwd", "/p"}, {"updatedAtMs", ms(1)}, {"hasConversation", false}});
  CursorStore::chat(h(), "ws", "not-a-chat", {{"cwd", "/p"}, {"updatedAtMs", ms(1)}});
  CursorStore::chat(h(), "ws2", "22222222-2222-4333-8444-555555555555", {{"cwd", "/p"}, {"updatedAtMs", ms(-30)}});
  std::set<std::string> ids;
  for (const auto& chat : CursorChats::list(h(), 60, now)) ids.insert(chat.id);
  EXPECT_EQ(ids, (std::set<std::string>{kCursorChat, "22222222-2222-4333-8444-555555555555"}));
}

TEST_F(CursorChatsTest, MessagesAreTheRowsBetweenTheBoundsThatHoldAUserOrAssistantObject) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, meta());
  std::vector<std::pair<int64_t, std::string>> rows;
  for (int64_t i = 1; i <= 10; ++i) rows.emplace_back(i, CursorStore::message(i % 2 ? "user" : "assistant", "m"));
  CursorStore::store(dir, rows);
  auto chat = CursorChats::find(h(), kCursorChat).value();

  auto ids = [&](std::optional<int64_t> after, std::optional<int64_t> before) {
    std::vector<int64_t> out;
    for (const auto& [rowid, value] : CursorChats::messages(chat, after, before)) {
      EXPECT_TRUE(value.is_object());
      out.push_back(rowid);
    }
    return out;
  };
  EXPECT_EQ(ids(5, 9), (std::vector<int64_t>{6, 7, 8}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(ids(10, std::nullopt), std::vector<int64_t>{});
  EXPECT_EQ(ids(std::nullopt, 2), std::vector<int64_t>{1});
  EXPECT_EQ(CursorChats::messages(chat, std::nullopt, std::nullopt)[1].second.value("role", ""), "assistant");
}

TEST_F(CursorChatsTest, RowsThatHoldNoMessagePassOver) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, meta());
  CursorStore::store(dir, {
                              {1, CursorStore::message("user", "kept")},
                              {2, "X'FF7B7D'"},  // another encoding, never parsed
                              {3, "NULL"},
                              {4, "X''"},
                              {5, CursorStore::blob("{not json")},
                              {6, CursorStore::blob(R"(["role","user"])")},
                              {7, CursorStore::message("system", "s")},
                              {8, CursorStore::message("tool", "t")},
                              {9, CursorStore::blob(R"({"content":"no role"})")},
                              {10, CursorStore::blob(R"({"role":1})")},
                              {11, CursorStore::blob(R"(  {"role":"user"})")},
                              {12, CursorStore::message("assistant", "kept too")},
                              // The role however it is spelled; only its value counts, the last of
                              // repeated keys, as anywhere in JSON.
                              {13, CursorStore::blob(R"({"r\u006fle":"\u0075ser"})")},
                              {14, CursorStore::blob(R"({"role" : "as\u0073istant" })")},
                              {15, CursorStore::blob(R"({"role":"tool","role":"user"})")},
                              {16, CursorStore::blob(R"({"role":"user","role":"tool"})")},
                              {17, CursorStore::blob(R"({"role":"tool","content":"the \"user\" and \u0041"})")},
                              {18, CursorStore::blob(R"({"role":"users"})")},
                              {19, CursorStore::blob(R"({"role":"User"})")},
                              {20, CursorStore::blob(R"({"role":"user\u0000"})")},
                          });
  std::vector<int64_t> ids;
  for (const auto& row : CursorChats::messages(CursorChats::find(h(), kCursorChat).value())) ids.push_back(row.first);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 12, 13, 14, 15}));
}

TEST_F(CursorChatsTest, AStoreThatCannotBeReadGivesNoRows) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, meta());
  auto chat = CursorChats::find(h(), kCursorChat).value();
  EXPECT_TRUE(CursorChats::messages(chat).empty()) << "no store.db";
  EXPECT_FALSE(fs::exists(dir / "store.db")) << "reading never creates the store";

  test::sqlite(dir / "store.db", {"CREATE TABLE other (data BLOB)"});
  EXPECT_TRUE(CursorChats::messages(chat).empty()) << "no blobs table";

  files::atomicWrite(dir / "store.db", std::string(4096, 'x'));
  EXPECT_TRUE(CursorChats::messages(chat).empty()) << "a damaged file";
}

TEST_F(CursorChatsTest, AStoreTheAgentHoldsLockedGivesNoRowsAfterTheWait) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, meta());
  CursorStore::store(dir, {{1, CursorStore::message("user", "m")}});
  test::sqlite(dir / "store.db", {"CREATE TABLE threads (id TEXT)"});
  auto chat = CursorChats::find(h(), kCursorChat).value();
  ASSERT_EQ(CursorChats::messages(chat).size(), 1u);
  test::LockHolder lock(dir / "store.db");
  ASSERT_TRUE(lock.locked());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(CursorChats::messages(chat).empty());
  // The busy wait is bounded (half a second per lock), never endless.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(CursorChatsTest, AWriteAheadLogStoreIsReadWithoutLeavingFilesAndBesideAWriter) {
  auto dir = CursorStore::chat(h(), "ws", kCursorChat, meta());
  test::sqlite(dir / "store.db", {"PRAGMA journal_mode=WAL"});
  CursorStore::store(dir, {{1, CursorStore::message("user", "a")}, {2, CursorStore::message("assistant", "b")}});
  ASSERT_FALSE(fs::exists(dir / "store.db-wal"));
  auto chat = CursorChats::find(h(), kCursorChat).value();
  EXPECT_EQ(CursorChats::messages(chat).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "store.db-wal")) << "a read-only reader makes no log";
  EXPECT_FALSE(fs::exists(dir / "store.db-shm"));

  // The agent writes: a committed row sits in its log, another is in an open exclusive transaction.
  test::LockHolder writer(dir / "store.db",
                          "INSERT INTO blobs (rowid, id, data) VALUES (3, 'b3', " +
                              CursorStore::message("assistant", "committed") +
                              ");\nBEGIN EXCLUSIVE;\nINSERT INTO blobs (rowid, id, data) VALUES (4, 'b4', " +
                              CursorStore::message("assistant", "pending") + ");\n");
  ASSERT_TRUE(writer.locked());
  ASSERT_TRUE(fs::exists(dir / "store.db-wal"));
  auto started = std::chrono::steady_clock::now();
  std::vector<int64_t> ids;
  for (const auto& row : CursorChats::messages(chat)) ids.push_back(row.first);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

// --- feed lines --------------------------------------------------------------------------------

CursorChats::Row row(int64_t n, const std::string& message) { return {n, json::parse(message)}; }

std::vector<std::string> lines(const CursorChats::Row& r) {
  std::vector<std::string> out;
  for (const auto& e : CursorChats::entries(r)) out.push_back(json::encode(e));
  return out;
}

TEST_F(CursorChatsTest, TheDevelopersPromptIsTheTextInsideTheTags) {
  EXPECT_EQ(
      lines(row(7, R"({"role":"user","content":[{"type":"text","text":"<user_query>"},)"
                   R"({"type":"text","text":"  fix the tests  "},{"text":"</user_query>"},{"type":"image"}]})")),
      (std::vector<std::string>{R"({"files":[],"images":[],"kind":"you","n":7,"part":0,"text":"fix the tests"})"}));
  EXPECT_EQ(lines(row(1, R"({"role":"user","content":"context <user_query>\nhi\n</user_query> more"})")).size(), 1u);
  EXPECT_TRUE(lines(row(1, R"({"role":"user","content":"<user_query>   </user_query>"})")).empty());
  EXPECT_TRUE(lines(row(1, R"({"role":"user","content":"no tags"})")).empty());
  EXPECT_TRUE(lines(row(1, R"({"role":"user","content":[{"text":"<user_query>x</user_query>"},3]})")).empty());
  EXPECT_EQ(CursorChats::prompt("</user_query><user_query> a </user_query>"), "a");
  EXPECT_EQ(CursorChats::prompt("<user_query>a"), std::nullopt);
}

TEST_F(CursorChatsTest, TheAgentsTextsAndToolCalls) {
  auto r = CursorChats::entries(row(
      9,
      R"({"role":"assistant","content":[{"type":"text","text":"  "},)"
      R"({"type":"tool-call","toolName":"Read","toolCallId":"c1","args":{"path":"/a/b.txt"}},)"
      R"({"type":"tool-call","toolName":"GetDynamicTools"},{"type":"text","text":"Done."},{"type":5},{"text":"x"}]})"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(
      json::encode(r[0]),
      R"({"callID":"c1","detail":"\/a\/b.txt","files":[],"images":[],"kind":"did","n":9,"part":1,"text":"Read b.txt","tool":"read"})");
  EXPECT_EQ(json::encode(r[1]), R"({"files":[],"images":[],"kind":"said","n":9,"part":3,"text":"Done."})");
  EXPECT_EQ(lines(row(2, R"({"role":"assistant","content":"  plain  "})")),
            (std::vector<std::string>{R"({"files":[],"images":[],"kind":"said","n":2,"part":0,"text":"plain"})"}));
  EXPECT_TRUE(lines(row(2, R"({"role":"assistant","content":[1,{"type":"text","text":"x"}]})")).empty());
  EXPECT_TRUE(lines(row(2, R"({"role":"assistant","content":{"type":"text"}})")).empty());
}

TEST_F(CursorChatsTest, ToolCallDescriptions) {
  std::string seventy(70, 's'), seventyOne(71, 's');
  struct Case {
    std::string part;
    std::optional<std::string> text, detail, tool, command;
    std::vector<std::string> files;
  };
  std::vector<Case> cases{
      {R"({"toolName":"ReadFile","args":{"target_file":"/a/b/"}})", "Read b", "/a/b/", "read", {}, {}},
      {R"({"toolName":"Read","args":{}})", "Read ", {}, "read", {}, {}},
      {R"({"toolName":"StrReplace","args":{"target_file":"/x/y.swift"}})",
       "Edited y.swift",
       "/x/y.swift",
       "edit",
       {},
       {"/x/y.swift"}},
      {R"({"toolName":"DeleteFile","args":{"path":"/x/z"}})", "Deleted z", "/x/z", "edit", {}, {"/x/z"}},
      {R"({"toolName":"Write","args":{"file_path":"/x/w.md","path":3}})",
       "Wrote w.md",
       "/x/w.md",
       "edit",
       {},
       {"/x/w.md"}},
      {R"({"toolName":"Edit","args":{}})", "Edited ", {}, "edit", {}, {}},
      {R"({"toolName":"Shell","args":{"command":"\n\nnpm test\nnpm run lint"}})",
       "Ran npm test",
       {},
       "run",
       "\n\nnpm test\nnpm run lint",
       {}},
      {R"({"toolName":"Bash","args":{"cmd":")" + seventy + R"("}})", "Ran " + seventy, {}, "run", seventy, {}},
      {R"({"toolName":"run_terminal_cmd","args":{"cmd":")" + seventyOne + R"("}})",
       "Ran " + seventy + "\u2026",
       {},
       "run",
       seventyOne,
       {}},
      {R"({"toolName":"RunTerminalCmd","args":{}})", "Ran ", {}, "run", "", {}},
      {R"({"toolName":"Grep","args":{"pattern":3,"query":"parseDate"}})", "Searched parseDate", {}, "search", {}, {}},
      {R"({"toolName":"LS","args":{}})", "Searched ", {}, "search", {}, {}},
      {R"({"toolName":"Glob","args":{"glob_pattern":"","query":"q"}})", "Searched ", {}, "search", {}, {}},
      {R"({"toolName":"GetDynamicTools"})", {}, {}, {}, {}, {}},
      {R"({"toolName":"CallDynamicTool","args":{"toolName":"list_issues","namespace":"github"}})",
       "Used list issues",
       "github",
       "tool",
       {},
       {}},
      {R"({"toolName":"CallDynamicTool","args":{}})", "Used a tool", {}, "tool", {}, {}},
      {R"({"args":{"path":"/p"}})", "Used Tool", {}, "tool", {}, {}},
      {R"({"toolName":"read","args":"x"})", "Used read", {}, "tool", {}, {}},
  };
  for (const auto& c : cases) {
    auto d = CursorChats::describe(json::parse(c.part));
    if (!c.text) {
      EXPECT_EQ(d, std::nullopt) << c.part;
      continue;
    }
    ASSERT_TRUE(d) << c.part;
    EXPECT_EQ(d->text, *c.text) << c.part;
    EXPECT_EQ(d->detail, c.detail) << c.part;
    EXPECT_EQ(d->tool, *c.tool) << c.part;
    EXPECT_EQ(d->command, c.command) << c.part;
    EXPECT_EQ(d->files, c.files) << c.part;
  }
}

}  // namespace
}  // namespace tarnwick
