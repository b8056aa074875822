// Chat-list rows of transcripts in a private HOME: what the head of a file gives once, what a Claude
// transcript's appended part changes, which title and time a row shows, and the Cursor row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "TranscriptLines.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::kMiB;
using test::line;
using test::touchAt;

constexpr const char* kSummarizedChat = "5b3f0c2e-8d41-4c6a-9e57-1f2a3b4c5d6e";

// Claude Code records.
json::Value prompt(std::string_view text, std::optional<Date> t, std::string_view cwd = "/work/harbour") {
  json::Value r = {{"type", "user"},
                   {"sessionId", kSummarizedChat},
                   {"cwd", std::string(cwd)},
                   {"message", {{"role", "user"}, {"content", std::string(text)}}}};
  if (t) r["timestamp"] = t->iso();
  return r;
}
json::Value reply(std::string_view text, std::optional<Date> t) {
  json::Value r = {
      {"type", "assistant"},
      {"sessionId", kSummarizedChat},
      {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", std::string(text)}}}}}}};
  if (t) r["timestamp"] = t->iso();
  return r;
}
json::Value titleRecord(std::string_view type, std::string_view text) {
  std::string_view key = type == "custom-title" ? "customTitle" : type == "ai-title" ? "aiTitle" : "summary";
  return {{"type", std::string(type)}, {"sessionId", kSummarizedChat}, {std::string(key), std::string(text)}};
}

// Assistant records of about 4 KiB each until `bytes` reaches `size`.
void padTo(std::string& bytes, int64_t size, Date t) {
  std::string padding = line(reply(std::string(4000, 'p'), t));
  while (static_cast<int64_t>(bytes.size() + padding.size()) <= size) bytes += padding;
}

class Summaries : public ::testing::Test {
 protected:
  fs::path claudeFile() const {
    return home.path() / ".claude/projects/-work-harbour" / (std::string(kSummarizedChat) + ".jsonl");
  }
  fs::path codexFile() const {
    return home.path() / ".codex/sessions/2026/12/16" /
           (std::string("rollout-2026-12-16T10-00-00-") + kSummarizedChat + ".jsonl");
  }
  fs::path agyFile() const {
    return home.path() / ".gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl";
  }

  void write(const fs::path& file, const std::string& bytes, Date modified) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    touchAt(file, modified);
  }
  void append(const fs::path& file, const std::string& bytes, Date modified) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
    touchAt(file, modified);
  }
  // Overwrites bytes in place: the file keeps its size.
  void patch(const fs::path& file, int64_t at, std::string_view bytes) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::optional<SessionSummary> summary(Agent agent, const fs::path& file) {
    return test::await(io, sessions.summary(agent, file));
  }
  Date ago(double seconds) const { return clock->now().addingSeconds(-seconds); }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sessions sessions{io.get_executor(), home.path(), 2, clock};
};

TEST_F(Summaries, LargeClaudeTranscriptReadsItsHeadAndTailThenOnlyWhatIsAppended) {
  const Date t0 = ago(7200);
  std::string bytes = line(prompt("fix the harbour lights", t0)) + line(titleRecord("ai-title", "Early title"));
  padTo(bytes, 5 * kMiB, t0.addingSeconds(10));
  // Between the head and the last 2 MiB: never read, so neither its title nor its later time counts.
  bytes += line(titleRecord("custom-title", "Middle title"));
  bytes += line(reply("in the middle", t0.addingSeconds(1000)));
  padTo(bytes, 9 * kMiB, t0.addingSeconds(10));
  bytes += line(reply("near the end", t0.addingSeconds(500)));
  const int64_t tailTitleAt = static_cast<int64_t>(bytes.size());
  bytes += line(titleRecord("summary", "Tail summary"));
  padTo(bytes, 10 * kMiB, t0.addingSeconds(20));
  write(claudeFile(), bytes, t0.addingSeconds(2000));

  auto row = summary(Agent::claude, claudeFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, kSummarizedChat);
  EXPECT_EQ(row->agent, Agent::claude);
  EXPECT_EQ(row->title, "Tail summary");
  EXPECT_EQ(row->project, "harbour");
  EXPECT_EQ(row->path, "/work/harbour");
  EXPECT_EQ(row->updatedAt, t0.addingSeconds(500));
  EXPECT_FALSE(row->working);
  EXPECT_FALSE(row->live || row->startedByMirrow || row->app);

  // A record that was already read is changed in place (same length) and 100 bytes of a record
  // without a time are appended: only the appended part is read, so the old title stays.
  std::string changed = line(titleRecord("summary", "Tail sneaky!"));
  ASSERT_EQ(changed.size(), line(titleRecord("summary", "Tail summary")).size());
  patch(claudeFile(), tailTitleAt, changed);
  std::string untimed = line(reply(std::string(20, 'x'), std::nullopt));
  append(claudeFile(), untimed, t0.addingSeconds(3000));
  row = summary(Agent::claude, claudeFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Tail summary");
  EXPECT_EQ(row->updatedAt, t0.addingSeconds(500));

  // An appended title record applies at once, the one in the middle still never does.
  append(claudeFile(), line(titleRecord("custom-title", "Appended title")), t0.addingSeconds(3100));
  row = summary(Agent::claude, claudeFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Appended title");
  append(claudeFile(), line(titleRecord("custom-title", "   ")), t0.addingSeconds(3200));
  EXPECT_EQ(summary(Agent::claude, claudeFile())->title, "Tail summary");

  // A later timed record moves the time; a time after the file's own is held to the file's.
  append(claudeFile(), line(reply("later", t0.addingSeconds(1500))), t0.addingSeconds(3300));
  EXPECT_EQ(summary(Agent::claude, claudeFile())->updatedAt, t0.addingSeconds(1500));
  append(claudeFile(), line(reply("clock ahead", t0.addingSeconds(9000))), t0.addingSeconds(3400));
  EXPECT_EQ(summary(Agent::claude, claudeFile())->updatedAt, t0.addingSeconds(3400));
}

TEST_F(Summaries, ClaudeTimeIsItsNewestTimedRecordNeverTheFileTime) {
  struct Case {
    const char* name;
    bool timed;
    double recordAge;  // seconds before now
    double appendedUntimedAge;
    double expectedAge;
  } cases[] = {
      {"an untimed record appended now keeps the hour-old time", true, 3600, 0, 3600},
      {"no timed record at all: the file's time", false, 0, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome caseHome;
    Sessions s(io.get_executor(), caseHome.path(), 2, clock);
    fs::path file = caseHome.path() / ".claude/projects/p" / (std::string(kSummarizedChat) + ".jsonl");
    write(file, line(prompt("hello there", c.timed ? std::optional(ago(c.recordAge)) : std::nullopt)),
          ago(c.recordAge + 60));
    ASSERT_TRUE(test::await(io, s.summary(Agent::claude, file)));
    append(file, line(reply("done", std::nullopt)), ago(c.appendedUntimedAge));
    auto row = test::await(io, s.summary(Agent::claude, file));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->updatedAt, ago(c.expectedAge));
  }
}

TEST_F(Summaries, RewrittenClaudeTranscriptStartsItsWindowAgain) {
  struct Case {
    const char* name;
    int64_t newSize;
    int64_t titleAt;    // where the rewritten file's title record lies
    const char* title;  // the title shown afterwards
  } cases[] = {
      {"smaller than 2 MiB: read from the start", 1 * kMiB, 600 * 1024, "Rewritten"},
      {"larger: read from size - 2 MiB", 2 * kMiB + kMiB / 2, kMiB, "Rewritten"},
      {"larger, title before the window", 2 * kMiB + kMiB / 2, 100 * 1024, "Original"},
      {"same size rewritten", 3 * kMiB, 2 * kMiB, "Rewritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome caseHome;
    Sessions s(io.get_executor(), caseHome.path(), 2, clock);
    fs::path file = caseHome.path() / ".claude/projects/p" / (std::string(kSummarizedChat) + ".jsonl");
    std::string bytes = line(prompt("first", ago(500))) + line(titleRecord("ai-title", "Original"));
    padTo(bytes, 3 * kMiB, ago(400));
    bytes += std::string(3 * kMiB - bytes.size(), '\n');
    write(file, bytes, ago(300));
    auto row = test::await(io, s.summary(Agent::claude, file));
    ASSERT_TRUE(row);
    ASSERT_EQ(row->title, "Original");

    std::string rewritten = line(reply("start", ago(200)));
    padTo(rewritten, c.titleAt, ago(200));
    rewritten += line(titleRecord("ai-title", "Rewritten"));
    padTo(rewritten, c.newSize, ago(200));
    rewritten += std::string(static_cast<size_t>(c.newSize) - rewritten.size(), '\n');
    write(file, rewritten, ago(100));
    row = test::await(io, s.summary(Agent::claude, file));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, c.title);
  }
}

TEST_F(Summaries, FirstLineLongerThanTheHeadReadStillGivesTheFolder) {
  std::string longPrompt = "Explain " + std::string(kMiB, 'z');
  write(claudeFile(), line(prompt(longPrompt, ago(90))), ago(60));
  auto row = summary(Agent::claude, claudeFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/work/harbour");
  EXPECT_EQ(row->title, "Explain " + std::string(112, 'z'));
}

TEST_F(Summaries, TranscriptsWithoutAFolderAreNotListedUntilTheirHeadNamesOne) {
  json::Value noFolder = prompt("hello", ago(100));
  noFolder.erase("cwd");
  write(claudeFile(), line(noFolder), ago(60));
  EXPECT_FALSE(summary(Agent::claude, claudeFile()));
  // The head is read again while no row was made.
  write(claudeFile(), line(noFolder) + line(prompt("again", ago(50), "/srv/dock")), ago(40));
  auto row = summary(Agent::claude, claudeFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/srv/dock");
  EXPECT_EQ(row->title, "hello");

  write(codexFile(), line({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}}), ago(60));
  EXPECT_FALSE(summary(Agent::codex, codexFile()));
  EXPECT_FALSE(summary(Agent::claude, home.path() / ".claude/projects/p/missing0.jsonl"));
  EXPECT_FALSE(summary(Agent::cursor, claudeFile()));
}

json::Value codexMetaIn(std::string_view cwd) {
  return {{"timestamp", "2026-12-16T10:00:00.000Z"},
          {"type", "session_meta"},
          {"payload", {{"id", kSummarizedChat}, {"cwd", std::string(cwd)}, {"originator", "codex_cli_rs"}}}};
}
json::Value codexMessage(std::string_view role, std::string_view text) {
  return {{"timestamp", "2026-12-16T10:00:01.000Z"},
          {"type", "response_item"},
          {"payload",
           {{"type", "message"},
            {"role", std::string(role)},
            {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", std::string(text)}}}}}}};
}

TEST_F(Summaries, CodexRowsTakeTheThreadTitleElseTheFirstPrompt) {
  // 130 characters, most of them two bytes long: the cut counts characters.
  std::string longPrompt;
  for (int i = 0; i < 130; ++i) longPrompt += i % 2 ? "é" : "a";
  std::string expectedCut;
  for (int i = 0; i < 120; ++i) expectedCut += i % 2 ? "é" : "a";

  write(codexFile(),
        line(codexMetaIn((home.path() / "src/quay").string())) +
            line(codexMessage("user", "<environment_context>cwd</environment_context>")) +
            line(codexMessage("user", longPrompt)) + line(codexMessage("user", "second prompt")),
        ago(60));
  auto row = summary(Agent::codex, codexFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, kSummarizedChat);
  EXPECT_EQ(row->title, expectedCut);
  EXPECT_EQ(row->path, "~/src/quay");
  EXPECT_EQ(row->project, "quay");
  EXPECT_EQ(row->updatedAt, ago(60));

  // A thread name appearing later is taken up on the next summary, with the transcript unchanged.
  home.writeFile(
      ".codex/session_index.jsonl",
      line({{"id", kSummarizedChat}, {"thread_name", "Quay renovation"}, {"updated_at", "2026-12-16T10:00:00Z"}}));
  EXPECT_EQ(summary(Agent::codex, codexFile())->title, "Quay renovation");

  // No title and no prompt.
  fs::path bare =
      home.path() / ".codex/sessions/2026/12/16/rollout-2026-12-16T11-00-00-0a0b0c0d-0000-4000-8000-000000000001.jsonl";
  write(bare, line(codexMetaIn("/tmp/elsewhere")) + line(codexMessage("assistant", "ready")), ago(30));
  row = summary(Agent::codex, bare);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Session");
  EXPECT_EQ(row->path, "/tmp/elsewhere");
}

TEST_F(Summaries, AnUnchangedFileIsServedFromWhatWasReadAtItsVersion) {
  write(codexFile(), line(codexMetaIn("/work/one")) + line(codexMessage("user", "first")), ago(60));
  ASSERT_EQ(summary(Agent::codex, codexFile())->path, "/work/one");
  // Same size, same time: not read again.
  write(codexFile(), line(codexMetaIn("/work/two")) + line(codexMessage("user", "other")), ago(60));
  EXPECT_EQ(summary(Agent::codex, codexFile())->path, "/work/one");
  // A changed Codex file keeps what its head gave, and only its time moves.
  append(codexFile(), line(codexMessage("user", "more")), ago(10));
  auto row = summary(Agent::codex, codexFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/work/one");
  EXPECT_EQ(row->title, "first");
  EXPECT_EQ(row->updatedAt, ago(10));
}

TEST_F(Summaries, AntigravityRowsTakeTheirWorkspaceElseTheHomeFolder) {
  json::Value input = {{"source", "USER_EXPLICIT"},
                       {"type", "USER_INPUT"},
                       {"content", "<USER_REQUEST>\nmap the reef\n</USER_REQUEST>"},
                       {"created_at", "2026-12-16T09:00:00Z"}};
  write(agyFile(), line(input), ago(45));
  auto row = summary(Agent::gemini, agyFile());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "c9f0aa11");
  EXPECT_EQ(row->agent, Agent::gemini);
  EXPECT_EQ(row->path, "~");
  EXPECT_EQ(row->project, home.path().filename().string());
  EXPECT_EQ(row->title, "map the reef");
  EXPECT_EQ(row->updatedAt, ago(45));

  // Another conversation of the same home with a recorded workspace.
  fs::path other = home.path() / ".gemini/antigravity-cli/brain/c9f0aa22/.system_generated/logs/transcript.jsonl";
  write(other, line({{"source", "MODEL"}, {"type", "PLANNER_RESPONSE"}, {"content", "hi"}}), ago(20));
  home.writeFile(".gemini/antigravity-cli/history.jsonl",
                 line({{"conversationId", "c9f0aa22"}, {"workspace", "file:///srv/reef%20maps"}}));
  row = summary(Agent::gemini, other);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/srv/reef maps");
  EXPECT_EQ(row->project, "reef maps");
  EXPECT_EQ(row->title, "Session");
}

TEST(SessionsCwd, EachAgentNamesItsFolderItsOwnWay) {
  struct Case {
    Agent agent;
    const char* record;
    std::optional<std::string> folder;
  } cases[] = {
      {Agent::claude, R"({"type":"user","cwd":"/a/b"})", "/a/b"},
      {Agent::claude, R"({"type":"user","cwd":""})", std::nullopt},
      {Agent::claude, R"({"type":"user","cwd":7})", std::nullopt},
      {Agent::claude, R"({"type":"session_meta","payload":{"cwd":"/a"}})", std::nullopt},
      {Agent::codex, R"({"type":"session_meta","payload":{"cwd":"/c"}})", "/c"},
      {Agent::codex, R"({"type":"turn_context","payload":{"cwd":"/d"}})", "/d"},
      {Agent::codex, R"({"type":"response_item","payload":{"cwd":"/e"}})", std::nullopt},
      {Agent::codex, R"({"type":"turn_context","payload":{"cwd":""}})", std::nullopt},
      {Agent::codex, R"({"type":"turn_context","payload":"cwd"})", std::nullopt},
      {Agent::codex, R"({"type":"session_meta","cwd":"/f"})", std::nullopt},
      {Agent::gemini, R"({"type":"turn_context","payload":{"cwd":"/g"}})", "/g"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptRecords::cwd(c.agent, json::parse(c.record)), c.folder) << c.record;
}

TEST_F(Summaries, CursorRowsComeFromTheChatAndItsStoreTime) {
  fs::path dir = home.path() / ".cursor/chats/ws1/6f1e2d3c-0000-4000-8000-00000000abcd";
  fs::create_directories(dir);
  CursorChats::Chat chat{
      "6f1e2d3c-0000-4000-8000-00000000abcd", dir, "Lighthouse lamp", "/work/lighthouse", ago(120), true};
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::optional<double> storeAge;  // seconds before now of store.db's time; none: no store
    std::optional<double> walAge;
    std::string expectedTitle;
    bool working;
  } cases[] = {
      {"titled, no store", "Lighthouse lamp", std::nullopt, std::nullopt, "Lighthouse lamp", false},
      {"untitled, store just written", std::nullopt, 3, std::nullopt, "Cursor chat", true},
      {"store 9 s old", std::nullopt, 9, std::nullopt, "Cursor chat", false},
      {"write-ahead log 7 s old", std::nullopt, 60, 7, "Cursor chat", true},
      {"long title cut", std::string(130, 'L'), 60, std::nullopt, std::string(120, 'L'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "store.db");
    fs::remove(dir / "store.db-wal");
    if (c.storeAge) write(dir / "store.db", "", ago(*c.storeAge));
    if (c.walAge) write(dir / "store.db-wal", "", ago(*c.walAge));
    chat.title = c.title;
    auto row = test::await(io, sessions.cursorSummary(chat, clock->now()));
    EXPECT_EQ(row.id, chat.id);
    EXPECT_EQ(row.agent, Agent::cursor);
    EXPECT_EQ(row.title, c.expectedTitle);
    EXPECT_EQ(row.project, "lighthouse");
    EXPECT_EQ(row.path, "~/.cursor/chats/ws1/6f1e2d3c-0000-4000-8000-00000000abcd");
    EXPECT_EQ(row.updatedAt, ago(120));
    EXPECT_EQ(row.working, c.working);
    EXPECT_FALSE(row.live || row.startedByMirrow || row.app);
  }
}

}  // namespace
}  // namespace tarnwick
