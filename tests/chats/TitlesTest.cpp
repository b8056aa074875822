// Chat titles: Claude's title records, Codex's thread titles from a database written by the real
// sqlite3 program and two files, which source wins, and when the Codex sources are read again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/Process.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/Sqlite.hpp"
#include "support/TempHome.hpp"
#include "transcripts/SessionTitles.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::LockHolder;
using test::sqlite;
using test::touchAt;

constexpr const char* kTitledChat = "5b3f0c2e-8d41-4c6a-9e57-1f2a3b4c5d6e";

TEST(ClaudeTitles, TheLastRecordOfEachKindWinsAndCustomBeatsAutomatic) {
  struct Case {
    const char* name;
    std::vector<const char*> records;
    std::optional<std::string> custom, automatic, title;
  } cases[] = {
      {"automatic, then custom",
       {R"({"type":"ai-title","aiTitle":"Fix the build"})", R"({"type":"custom-title","customTitle":"Release 2"})"},
       "Release 2",
       "Fix the build",
       "Release 2"},
      {"custom record without text falls back",
       {R"({"type":"ai-title","aiTitle":"Fix the build"})", R"({"type":"custom-title","customTitle":"Release 2"})",
        R"({"type":"custom-title"})"},
       std::nullopt,
       "Fix the build",
       "Fix the build"},
      {"custom of spaces counts as none",
       {R"({"type":"custom-title","customTitle":"  \n "})", R"({"type":"summary","summary":"Refactor"})"},
       "  \n ",
       "Refactor",
       "Refactor"},
      {"title trimmed",
       {R"({"type":"summary","summary":"\n  Ship it \t"})"},
       std::nullopt,
       "\n  Ship it \t",
       "Ship it"},
      {"summary and ai-title share a kind",
       {R"({"type":"summary","summary":"Old"})", R"({"type":"ai-title","aiTitle":"New"})"},
       std::nullopt,
       "New",
       "New"},
      {"a title field of another type clears the kind",
       {R"({"type":"ai-title","aiTitle":"Kept?"})", R"({"type":"ai-title","aiTitle":42})"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"another chat's records change nothing",
       {R"({"type":"ai-title","aiTitle":"Mine","sessionId":"5b3f0c2e-8d41-4c6a-9e57-1f2a3b4c5d6e"})",
        R"({"type":"custom-title","customTitle":"Subagent","sessionId":"0000aaaa-1111"})",
        R"({"type":"summary","summary":"Earlier chat","sessionId":"0000bbbb-2222"})"},
       std::nullopt,
       "Mine",
       "Mine"},
      {"records without a type text or of other types are passed over",
       {R"({"customTitle":"No type"})", R"({"type":7,"customTitle":"Number"})",
        R"({"type":"user","customTitle":"User","aiTitle":"User","summary":"User"})", R"([1,2])"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SessionTitles::Claude titles;
    std::vector<transcriptRecords::Record> records;
    for (const char* r : c.records) records.push_back({0, json::parse(r)});
    titles.update(records, kTitledChat);
    EXPECT_EQ(titles.custom, c.custom) << c.name;
    EXPECT_EQ(titles.automatic, c.automatic) << c.name;
    EXPECT_EQ(titles.title(), c.title) << c.name;
  }
}

TEST(TeamChats, OpeningPromptsOfTeamRunsAreRecognised) {
  struct Case {
    const char* title;
    bool team;
  } cases[] = {
      {"You are the head of an Tarnwick Vesk run with three workers", true},
      {"You are the head of an Tarnwick Vesk", true},
      {"You are Ada, one of the agents in an Tarnwick Vesk run", true},
      {"You are worker_2, one of the agents in an Tarnwick Vesk", true},
      {"You are Zoë, one of the agents in an Tarnwick Vesk", true},
      {"You are , one of the agents in an Tarnwick Vesk", false},
      {"You are Ada Lovelace, one of the agents in an Tarnwick Vesk", false},
      {"You are Ada-2, one of the agents in an Tarnwick Vesk", false},
      {" You are Ada, one of the agents in an Tarnwick Vesk", false},
      {"You are Ada, one of the agents in a Tarnwick Vesk", false},
      {"Note: You are the head of an Tarnwick Vesk", false},
      {"you are the head of an Tarnwick Vesk", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptRecords::isTeamChat(c.title), c.team) << c.title;
}

class CodexTitles : public ::testing::Test {
 protected:
  fs::path db() const { return home.path() / ".codex/state_5.sqlite"; }
  // A database in write-ahead-log mode, as Codex keeps it, whose log stays after each write.
  void makeDatabase(const std::vector<std::string>& rows) {
    fs::create_directories(db().parent_path());
    std::vector<std::string> statements{".filectrl persist_wal 1", "PRAGMA journal_mode=WAL;",
                                        "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, name TEXT, "
                                        "updated_at INTEGER);"};
    for (const auto& row : rows) statements.push_back("INSERT INTO threads (id, title, name) VALUES " + row + ";");
    sqlite(db(), statements);
  }
  void writeSideFiles() {
    home.writeFile(".codex/.codex-global-state.json",
                   R"({"thread-titles":{"titles":{"t4":"global 4","t5":"global 5","t8":"global 8"}},"other":1})");
    home.writeFile(".codex/session_index.jsonl",
                   "\n"
                   R"({"id":"t2","thread_name":"index 2"})"
                   "\n"
                   R"({"id":"t3","thread_name":"index 3"})"
                   "\n"
                   "not json\n"
                   R"({"id":"t5","thread_name":" index 5 "})"
                   "\n"
                   R"({"id":"t7","thread_name":" \n "})"
                   "\n"
                   R"({"id":"t9","thread_name":"first"})"
                   "\n"
                   R"({"id":"t9","thread_name":"second"})"
                   "\n"
                   R"({"id":"t10","thread_name":5})"
                   "\n"
                   R"(["t11","index 11"])"
                   "\n"
                   R"({"id":"t12","thread_name":"index 12"})");
  }
  // The expected titles with every layer there.
  static std::map<std::string, std::string> allLayers() {
    return {{"t1", "db 1"}, {"t2", "name 2"},   {"t3", "index 3"}, {"t4", "global 4"}, {"t5", " index 5 "},
            {"t7", "db 7"}, {"t8", "global 8"}, {"t9", "second"},  {"t10", "db 10"},   {"t12", "index 12"}};
  }
  static std::vector<std::string> rows() {
    return {"('t1', 'db 1', NULL)", "('t2', 'db 2', 'name 2')", "('t3', 'db 3', NULL)",
            "('t4', 'db 4', NULL)", "('t5', 'db 5', NULL)",     "('t6', NULL, 'name 6')",
            "('t7', 'db 7', NULL)", "(NULL, 'db x', 'name x')", "('t10', 'db 10', '')"};
  }

  test::TempHome home;
};

TEST_F(CodexTitles, LayersFromTheDatabaseTheGlobalStateAndTheSessionIndex) {
  makeDatabase(rows());
  writeSideFiles();
  EXPECT_EQ(SessionTitles::codex(home.path()), allLayers());
}

TEST_F(CodexTitles, ASourceThatCannotBeReadLeavesTheOthers) {
  // What the two files give when the database gives nothing.
  const std::map<std::string, std::string> withoutDatabase{{"t4", "global 4"}, {"t5", " index 5 "}, {"t8", "global 8"},
                                                           {"t2", "index 2"},  {"t3", "index 3"},   {"t9", "second"},
                                                           {"t12", "index 12"}};
  // What the database and the session index give when the global state gives nothing.
  const std::map<std::string, std::string> withoutGlobalState{
      {"t1", "db 1"}, {"t2", "name 2"}, {"t3", "index 3"}, {"t4", "db 4"},     {"t5", " index 5 "},
      {"t7", "db 7"}, {"t9", "second"}, {"t10", "db 10"},  {"t12", "index 12"}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& codex)> spoil;  // given ~/.codex
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"no database", [](const fs::path& codex) { fs::remove(codex / "state_5.sqlite"); }, withoutDatabase},
      {"a database that is no database",
       [](const fs::path& codex) {
         fs::remove(codex / "state_5.sqlite-wal");
         fs::remove(codex / "state_5.sqlite-shm");
         std::ofstream(codex / "state_5.sqlite", std::ios::trunc) << std::string(8192, 'x');
       },
       withoutDatabase},
      {"a database without the table",
       [](const fs::path& codex) { sqlite(codex / "state_5.sqlite", {"DROP TABLE threads;"}); }, withoutDatabase},
      {"global state with a title that is no text",
       [](const fs::path& codex) {
         std::ofstream(codex / ".codex-global-state.json") << R"({"thread-titles":{"titles":{"t4":"g","t8":1}}})";
       },
       withoutGlobalState},
      {"global state not an object",
       [](const fs::path& codex) { std::ofstream(codex / ".codex-global-state.json") << R"(["thread-titles"])"; },
       withoutGlobalState},
      {"no session index",
       [](const fs::path& codex) { fs::remove(codex / "session_index.jsonl"); },
       {{"t1", "db 1"},
        {"t2", "name 2"},
        {"t3", "db 3"},
        {"t4", "global 4"},
        {"t5", "global 5"},
        {"t7", "db 7"},
        {"t8", "global 8"},
        {"t10", "db 10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".codex");
    makeDatabase(rows());
    writeSideFiles();
    c.spoil(home.path() / ".codex");
    EXPECT_EQ(SessionTitles::codex(home.path()), c.expected);
  }
}

TEST_F(CodexTitles, ALockedDatabaseGivesTheOtherLayersWithoutFailing) {
  makeDatabase(rows());
  writeSideFiles();
  LockHolder lock(db());
  ASSERT_TRUE(lock.locked());
  auto started = std::chrono::steady_clock::now();
  auto titles = SessionTitles::codex(home.path());
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"t4", "global 4"},
                                                        {"t5", " index 5 "},
                                                        {"t8", "global 8"},
                                                        {"t2", "index 2"},
                                                        {"t3", "index 3"},
                                                        {"t9", "second"},
                                                        {"t12", "index 12"}}));
  // The busy time-out was waited out rather than failing at once (a functional check, not a speed one).
  EXPECT_GE(waited, std::chrono::milliseconds(90));
}

json::Value codexRecord(std::string_view type, json::Value payload) {
  return {{"timestamp", "2026-12-16T10:00:00.000Z"}, {"type", std::string(type)}, {"payload", std::move(payload)}};
}

TEST_F(CodexTitles, ChatRowsFollowTheTitleFilesAsCodexWritesThem) {
  auto clock = std::make_shared<ManualClock>();
  asio::io_context io;
  Sessions sessions(io.get_executor(), home.path(), 2, clock);
  fs::path file = home.path() / ".codex/sessions/2026/12/16" /
                  (std::string("rollout-2026-12-16T10-00-00-") + kTitledChat + ".jsonl");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << json::encode(codexRecord("session_meta", {{"cwd", "/work/quay"}})) << "\n"
                      << json::encode(codexRecord("response_item",
                                                  {{"type", "message"},
                                                   {"role", "user"},
                                                   {"content", {{{"type", "input_text"}, {"text", "tidy the quay"}}}}}))
                      << "\n";
  touchAt(file, clock->now().addingSeconds(-60));
  auto title = [&] {
    auto row = test::await(io, sessions.summary(Agent::codex, file));
    return row ? row->title : std::string("(no row)");
  };

  makeDatabase({std::string("('") + kTitledChat + "', 'Database title', NULL)"});
  EXPECT_EQ(title(), "Database title");
  auto rename = [&](std::string_view name) {
    sqlite(db(), {".filectrl persist_wal 1", "PRAGMA journal_size_limit=0;",
                  "UPDATE threads SET name = '" + std::string(name) + "' WHERE id = '" + kTitledChat + "';"});
  };
  rename("First name");
  EXPECT_EQ(title(), "First name");

  // Codex renames the thread through its write-ahead log. Here the database file and the log keep
  // their sizes and are given back their times, so nothing shows a change yet...
  fs::path wal = db().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  auto before = std::make_pair(LogVersion::of(db()), LogVersion::of(wal));
  rename("Renamed");
  ASSERT_EQ(LogVersion::of(db()).size, before.first.size);
  ASSERT_EQ(LogVersion::of(wal).size, before.second.size);
  touchAt(db(), *before.first.modifiedAt);
  touchAt(wal, *before.second.modifiedAt);
  EXPECT_EQ(title(), "First name");
  // ...until the log's time moves: then every source is read again.
  touchAt(wal, before.second.modifiedAt->addingSeconds(5));
  EXPECT_EQ(title(), "Renamed");

  // The index names it too, but the database's name is the strongest.
  home.writeFile(".codex/session_index.jsonl",
                 json::encode({{"id", kTitledChat}, {"thread_name", "Index name"}}) + "\n");
  EXPECT_EQ(title(), "Renamed");
  sqlite(db(), {std::string("UPDATE threads SET name = NULL WHERE id = '") + kTitledChat + "';"});
  EXPECT_EQ(title(), "Index name");
  // Locked while Codex writes: the other sources still title the chat and the row is still made.
  fs::remove(home.path() / ".codex/session_index.jsonl");
  home.writeFile(".codex/.codex-global-state.json",
                 json::encode({{"thread-titles", {{"titles", {{kTitledChat, "Global title"}}}}}}));
  {
    LockHolder lock(db());
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(title(), "Global title");
  }
  // Every title gone: the first prompt.
  fs::remove_all(home.path() / ".codex/.codex-global-state.json");
  sqlite(db(), {"DELETE FROM threads;"});
  EXPECT_EQ(title(), "tidy the quay");
}

}  // namespace
}  // namespace tarnwick
