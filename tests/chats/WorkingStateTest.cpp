// Whether a chat's agent is still busy with its last turn: the marks each agent writes, the time
// limits of turns that stopped writing, the tail windows, the cache per file version and the receipts
// of turns the developer stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/Credentials.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "transcripts/TranscriptRecords.hpp"
#include "transcripts/TurnMarks.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::touchAt;

constexpr double kNoTime = NAN;
constexpr double kMinute = 60;

// One transcript line: "%T" in it becomes the time `age` seconds before now, with milliseconds as the
// agents write it (a line with kNoTime keeps no time).
struct Line {
  const char* json;
  double age = kNoTime;
};

std::string stampAt(Date t) {
  std::string iso = t.iso();
  int64_t millis = (t.micros() - t.floorSeconds() * 1000000) / 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(millis));
  return iso.substr(0, iso.size() - 1) + fraction + "Z";
}

std::string render(const Line& line, Date now) {
  std::string s = line.json;
  if (std::isnan(line.age)) {
    for (std::string field : {"\"timestamp\":\"%T\",", ",\"timestamp\":\"%T\""})
      if (size_t at = s.find(field); at != std::string::npos) s.erase(at, field.size());
  } else if (size_t at = s.find("%T"); at != std::string::npos) {
    s.replace(at, 2, stampAt(now.addingSeconds(-line.age)));
  }
  return s + "\n";
}

std::string render(const std::vector<Line>& lines, Date now) {
  std::string out;
  for (const auto& l : lines) out += render(l, now);
  return out;
}

// The marks, by agent.
constexpr const char* kToolUse = R"({"type":"assistant","timestamp":"%T","message":{"stop_reason":"tool_use"}})";
constexpr const char* kEndTurn = R"({"type":"assistant","timestamp":"%T","message":{"stop_reason":"end_turn"}})";
constexpr const char* kStreaming = R"({"type":"assistant","timestamp":"%T","message":{"content":[{"type":"text"}]}})";
constexpr const char* kUserPrompt = R"({"type":"user","timestamp":"%T","message":{"content":"fix the failing test"}})";
constexpr const char* kToolResult =
    R"({"type":"user","timestamp":"%T","message":{"content":[{"type":"tool_result","content":"ok"}]}})";
constexpr const char* kCodexStarted = R"({"type":"event_msg","timestamp":"%T","payload":{"type":"task_started"}})";
constexpr const char* kCodexTokens = R"({"type":"event_msg","timestamp":"%T","payload":{"type":"token_count"}})";
constexpr const char* kCodexComplete = R"({"type":"event_msg","timestamp":"%T","payload":{"type":"task_complete"}})";
constexpr const char* kRunning = R"({"status":"RUNNING","timestamp":"%T"})";

// What a decision should be: undecided, or working/ended with the expiry that many seconds from now.
struct Want {
  bool decided = true;
  bool working = false;
  std::optional<double> expiresIn;
};
constexpr Want kUndecided{false};
constexpr Want kEnded{true, false, std::nullopt};
Want workingFor(double seconds) { return Want{true, true, seconds}; }

class WorkingState : public ::testing::Test {
 protected:
  fs::path transcript(const std::string& bytes, double ageSeconds = 0,
                      const std::string& relative = ".claude/projects/p/abc12345-0000.jsonl") {
    fs::path p = home.path() / relative;
    fs::create_directories(p.parent_path());
    home.writeFile(relative, bytes);
    touchAt(p, clock->now().addingSeconds(-ageSeconds));
    return p;
  }
  void append(const fs::path& p, const std::string& bytes, Date modified) {
    std::ofstream(p, std::ios::app | std::ios::binary) << bytes;
    touchAt(p, modified);
  }
  bool working(Agent agent, const fs::path& p) { return test::await(io, sessions.working(agent, p, clock->now())); }
  turnMarks::TurnState progress(Agent agent, const fs::path& p) {
    return test::await(io, sessions.turnProgress(agent, p, clock->now()));
  }
  void expect(const std::optional<turnMarks::TurnState>& got, const Want& want, Date now, const std::string& label) {
    ASSERT_EQ(got.has_value(), want.decided) << label;
    if (!got) return;
    EXPECT_EQ(got->working, want.working) << label;
    std::optional<Date> expires;
    if (want.expiresIn) expires = now.addingSeconds(*want.expiresIn);
    EXPECT_EQ(got->expiresAt, expires) << label;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSeconds(1'800'000'000.25));
  Sessions sessions{io.get_executor(), home.path(), 2, clock};
};

TEST_F(WorkingState, RecordsDecideByAgent) {
  struct Case {
    const char* label;
    Agent agent;
    std::vector<Line> lines;
    Want want;
  };
  const std::vector<Case> cases{
      // Claude Code: the newest mark decides.
      {"end of turn long ago", Agent::claude, {{kEndTurn, 2 * 86400}}, kEnded},
      {"end of turn just now", Agent::claude, {{kToolUse, 5}, {kEndTurn, 1}}, kEnded},
      {"tool call 10 min ago", Agent::claude, {{kToolUse, 10 * kMinute}}, workingFor(20 * kMinute)},
      {"tool call 31 min ago", Agent::claude, {{kToolUse, 31 * kMinute}}, kEnded},
      {"tool call without time", Agent::claude, {{kToolUse}}, workingFor(30 * kMinute)},
      {"tool call then its result", Agent::claude, {{kToolUse, 120}, {kToolResult, 60}}, workingFor(28 * kMinute)},
      {"streaming replies pass",
       Agent::claude,
       {{kToolUse, 60}, {kStreaming, 30}, {kStreaming, 10}},
       workingFor(29 * kMinute)},
      {"prompt 5 min ago",
       Agent::claude,
       {{kEndTurn, 6 * kMinute}, {kUserPrompt, 5 * kMinute}},
       workingFor(10 * kMinute)},
      {"prompt as text items",
       Agent::claude,
       {{R"({"type":"user","timestamp":"%T","message":{"content":[{"type":"text","text":"go"},{"text":"on"}]}})", 60}},
       workingFor(14 * kMinute)},
      {"old prompt decides nothing", Agent::claude, {{kEndTurn, 20 * kMinute}, {kUserPrompt, 16 * kMinute}}, kEnded},
      {"old prompt alone", Agent::claude, {{kUserPrompt, 16 * kMinute}}, kUndecided},
      {"prompt without time", Agent::claude, {{kToolUse, 60}, {kUserPrompt}}, workingFor(29 * kMinute)},
      {"interrupted text",
       Agent::claude,
       {{kToolUse, 60},
        {R"({"type":"user","timestamp":"%T","message":{"content":"[Request interrupted by user]"}})", 30}},
       kEnded},
      {"interrupted item",
       Agent::claude,
       {{kToolUse, 60},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"}},
       kEnded},
      {"command output is no prompt",
       Agent::claude,
       {{kEndTurn, 60}, {R"({"type":"user","timestamp":"%T","message":{"content":"<command-name>/clear"}})", 10}},
       kEnded},
      {"turn duration",
       Agent::claude,
       {{kToolUse, 60}, {R"({"type":"system","subtype":"turn_duration","timestamp":"%T"})", 10}},
       kEnded},
      {"other system record",
       Agent::claude,
       {{kToolUse, 60}, {R"({"type":"system","subtype":"informational","timestamp":"%T"})", 10}},
       workingFor(29 * kMinute)},
      {"compact summary passes",
       Agent::claude,
       {{kEndTurn, 60}, {R"({"type":"user","isCompactSummary":true,"timestamp":"%T","message":{"content":"go"}})", 5}},
       kEnded},
      {"transcript-only record passes",
       Agent::claude,
       {{kEndTurn, 60},
        {R"({"type":"user","isVisibleInTranscriptOnly":true,"timestamp":"%T","message":{"content":"go"}})", 5}},
       kEnded},
      {"stop reason null",
       Agent::claude,
       {{kToolUse, 60}, {R"({"type":"assistant","timestamp":"%T","message":{"stop_reason":null}})", 5}},
       workingFor(29 * kMinute)},
      {"user record without message",
       Agent::claude,
       {{kToolUse, 60}, {R"({"type":"user","message":"go"})"}},
       workingFor(29 * kMinute)},
      {"no marks", Agent::claude, {{R"({"type":"progress","timestamp":"%T"})", 5}}, kUndecided},
      {"no records", Agent::claude, {}, kUndecided},
      {"other agents read like Claude", Agent::cursor, {{kToolUse, 60}}, workingFor(29 * kMinute)},
      // Codex: event records only.
      {"task started 20 min ago", Agent::codex, {{kCodexStarted, 20 * kMinute}}, workingFor(10 * kMinute)},
      {"task started 31 min ago", Agent::codex, {{kCodexStarted, 31 * kMinute}}, kEnded},
      {"task started without time", Agent::codex, {{kCodexStarted}}, workingFor(30 * kMinute)},
      {"task complete", Agent::codex, {{kCodexStarted, 60}, {kCodexComplete, 30}}, kEnded},
      {"turn aborted",
       Agent::codex,
       {{kCodexStarted, 60}, {R"({"type":"event_msg","payload":{"type":"turn_aborted"}})"}},
       kEnded},
      {"task aborted",
       Agent::codex,
       {{kCodexStarted, 60}, {R"({"type":"event_msg","payload":{"type":"task_aborted"}})"}},
       kEnded},
      {"error", Agent::codex, {{kCodexStarted, 60}, {R"({"type":"event_msg","payload":{"type":"error"}})"}}, kEnded},
      {"stream error",
       Agent::codex,
       {{kCodexStarted, 60}, {R"({"type":"event_msg","payload":{"type":"stream_error"}})"}},
       kEnded},
      {"token count 2 min ago",
       Agent::codex,
       {{kCodexStarted, 40 * kMinute}, {kCodexTokens, 2 * kMinute}},
       workingFor(kMinute)},
      {"token count 4 min ago", Agent::codex, {{kCodexStarted, 5 * kMinute}, {kCodexTokens, 4 * kMinute}}, kEnded},
      {"event without time passes",
       Agent::codex,
       {{kCodexStarted, 20 * kMinute}, {kCodexTokens}},
       workingFor(10 * kMinute)},
      {"event without type",
       Agent::codex,
       {{R"({"type":"event_msg","timestamp":"%T","payload":{}})", 60}},
       workingFor(2 * kMinute)},
      {"other records pass",
       Agent::codex,
       {{kCodexComplete, 60},
        {R"({"type":"response_item","timestamp":"%T","payload":{"type":"message"}})", 5},
        {R"({"type":"event_msg","timestamp":"%T","payload":"task_started"})", 5}},
       kEnded},
      {"no events", Agent::codex, {{R"({"type":"session_meta","timestamp":"%T","payload":{}})", 5}}, kUndecided},
      {"Claude marks mean nothing to Codex", Agent::codex, {{kToolUse, 60}}, kUndecided},
      // Antigravity: the last record alone.
      {"running 1 min ago", Agent::gemini, {{kRunning, 60}}, workingFor(2 * kMinute)},
      {"running 4 min ago", Agent::gemini, {{kRunning, 4 * kMinute}}, kEnded},
      {"running without time", Agent::gemini, {{kRunning}}, kEnded},
      {"other status", Agent::gemini, {{R"({"status":"DONE","timestamp":"%T"})", 60}}, kEnded},
      {"running then something else",
       Agent::gemini,
       {{kRunning, 60}, {R"({"type":"note","timestamp":"%T"})", 30}},
       kEnded},
      {"no records", Agent::gemini, {}, kUndecided},
  };
  Date now = clock->now();
  for (const auto& c : cases) {
    auto records = transcriptRecords::lines(render(c.lines, now), 0);
    ASSERT_EQ(records.size(), c.lines.size()) << c.label;
    expect(turnMarks::turnState(c.agent, records, now), c.want, now, c.label);
  }
}

TEST_F(WorkingState, TailWindowsStopAtTheStartOfTheFile) {
  using Windows = std::vector<std::pair<int64_t, int64_t>>;
  constexpr int64_t K = 1024, M = 1024 * 1024;
  struct Case {
    int64_t size;
    Windows want;
  } cases[] = {
      {0, {{0, 128 * K}}},
      {100, {{0, 128 * K}}},
      {128 * K, {{0, 128 * K}}},
      {128 * K + 1, {{1, 128 * K}, {0, M}}},
      {M, {{M - 128 * K, 128 * K}, {0, M}}},
      {2 * M, {{2 * M - 128 * K, 128 * K}, {M, M}, {0, 4 * M}}},
      {10 * M, {{10 * M - 128 * K, 128 * K}, {9 * M, M}, {6 * M, 4 * M}}},
  };
  for (const auto& c : cases) EXPECT_EQ(turnMarks::tailWindows(c.size), c.want) << c.size;
}

TEST_F(WorkingState, MarksFarBackAreFoundInTheLargerWindows) {
  // Long tool output after the mark: records that decide nothing, 16 KiB each.
  auto filler = [](Agent agent, int64_t bytes) {
    std::string line =
        agent == Agent::codex ? R"({"type":"response_item","payload":{"output":")" : R"({"type":"progress","data":")";
    line += std::string(16 * 1024, 'x') + "\"}\n";
    std::string out;
    while (static_cast<int64_t>(out.size()) < bytes) out += line;
    return out;
  };
  constexpr int64_t K = 1024, M = 1024 * 1024;
  struct Case {
    Agent agent;
    const char* mark;
    int64_t after;  // bytes of filler after the mark
    bool working;
  } cases[] = {
      {Agent::claude, kToolUse, 100 * K, true},     {Agent::claude, kToolUse, 200 * K, true},
      {Agent::claude, kToolUse, 2 * M, true},       {Agent::claude, kToolUse, 4 * M + 16 * K, false},
      {Agent::codex, kCodexStarted, 900 * K, true}, {Agent::codex, kCodexStarted, 3 * M, true},
      {Agent::codex, kCodexStarted, 5 * M, false},
  };
  for (const auto& c : cases) {
    std::string label = std::string(agentName(c.agent)) + " " + std::to_string(c.after);
    // Old records in front, so that the file is always larger than the window that finds the mark.
    std::string bytes = filler(c.agent, 64 * K) + render(Line{c.mark, 60}, clock->now()) + filler(c.agent, c.after);
    fs::path p = transcript(bytes);
    auto got = progress(c.agent, p);
    EXPECT_EQ(got.working, c.working) << label;
    if (c.working) EXPECT_EQ(got.expiresAt, clock->now().addingSeconds(29 * kMinute)) << label;
  }
}

TEST_F(WorkingState, ACutFirstLineIsNoRecord) {
  // The 128 KiB window starts exactly at the "{" of a line that is no record as a whole but whose
  // tail reads as an end of turn; the tool call before it must decide.
  constexpr int64_t K = 1024;
  std::string head = render(Line{kToolUse, 60}, clock->now());
  std::string tail = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
  std::string cut = "not json " + tail + "\n";
  std::string filler;
  std::string pad = R"({"type":"progress","data":")" + std::string(1000, 'x') + "\"}\n";
  while (filler.size() + tail.size() + 1 + pad.size() < static_cast<size_t>(128 * K)) filler += pad;
  // Top up so that the window starts exactly at the tail.
  size_t missing = 128 * K - (filler.size() + tail.size() + 1);
  ASSERT_GE(missing, 30u);
  filler += R"({"type":"progress","data":")" + std::string(missing - 30, 'y') + "\"}\n";
  ASSERT_EQ(tail.size() + 1 + filler.size(), static_cast<size_t>(128 * K));
  fs::path p = transcript(head + cut + filler);
  auto got = progress(Agent::claude, p);
  EXPECT_TRUE(got.working);

  // The same tail as a whole line decides.
  fs::path whole = transcript(head + tail + "\n" + filler, 0, ".claude/projects/p/abc12345-0001.jsonl");
  EXPECT_FALSE(progress(Agent::claude, whole).working);
}

TEST_F(WorkingState, UnreadableTranscriptsAreNotWorking) {
  fs::path missing = home.path() / ".claude/projects/p/gone0000.jsonl";
  EXPECT_FALSE(working(Agent::claude, missing));
  auto got = progress(Agent::claude, missing);
  EXPECT_FALSE(got.working);
  EXPECT_FALSE(got.expiresAt);
}

TEST_F(WorkingState, AWorkingAnswerIsWorkedOutAgainWhenItExpires) {
  fs::path p = transcript(render({{kUserPrompt, 11 * kMinute}, {kToolUse, 10 * kMinute}}, clock->now()), 10 * kMinute);
  EXPECT_TRUE(working(Agent::claude, p));
  clock->advance(20 * kMinute - 1);
  EXPECT_TRUE(working(Agent::claude, p));
  clock->advance(1);  // 30 minutes after the tool call, the file unchanged
  EXPECT_FALSE(working(Agent::claude, p));

  // A prompt of 5 minutes ago holds for 15 minutes after it.
  fs::path q = transcript(render({{kEndTurn, 6 * kMinute}, {kUserPrompt, 5 * kMinute}}, clock->now()), 5 * kMinute,
                          ".claude/projects/p/abc12345-0001.jsonl");
  EXPECT_TRUE(working(Agent::claude, q));
  clock->advance(10 * kMinute - 1);
  EXPECT_TRUE(working(Agent::claude, q));
  clock->advance(1);
  EXPECT_FALSE(working(Agent::claude, q));
}

TEST_F(WorkingState, AnswersAreCachedPerFileVersion) {
  // Same size and modification time with other bytes: the cached answer stands; a new time does not.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{kEndTurn, kToolUse}, {kToolUse, kEndTurn}};
  int n = 0;
  for (const auto& c : cases) {
    std::string relative = ".claude/projects/p/abc12345-000" + std::to_string(n++) + ".jsonl";
    bool was = std::string_view(c.before) == kToolUse;
    Date modified = clock->now().addingSeconds(-30);
    fs::path p = transcript(render(Line{c.before, 60}, clock->now()), 30, relative);
    EXPECT_EQ(working(Agent::claude, p), was) << c.before;
    std::string swapped = render(Line{c.after, 60}, clock->now());
    ASSERT_EQ(swapped.size(), fs::file_size(p));
    home.writeFile(relative, swapped);
    touchAt(p, modified);
    clock->advance(kMinute);
    EXPECT_EQ(working(Agent::claude, p), was) << c.before;
    touchAt(p, modified.addingMicros(1));
    EXPECT_EQ(working(Agent::claude, p), !was) << c.before;
  }
}

TEST_F(WorkingState, AStoppedTurnEndsUntilTheTranscriptChanges) {
  fs::path p = transcript(render({{kUserPrompt, 2 * kMinute}, {kToolUse, kMinute}}, clock->now()), 30);
  fs::path receipt = TranscriptIndex::stopReceipt(home.path(), p);
  EXPECT_EQ(receipt, home.state() / "chat-stops" / (Credentials::hash(p.string()) + ".json"));
  fs::create_directories(receipt.parent_path());
  fs::path neighbour = receipt.parent_path() / (std::string(64, 'a') + ".json");
  home.writeFile(fs::relative(neighbour, home.path()), LogVersion::of(p).receipt());
  home.writeFile(fs::relative(receipt, home.path()), LogVersion::of(p).receipt());

  EXPECT_FALSE(working(Agent::claude, p));
  clock->advance(20 * kMinute);  // a stopped turn has no expiry, the tool call would still run
  EXPECT_FALSE(working(Agent::claude, p));
  EXPECT_TRUE(fs::exists(receipt));

  // The agent writes again: the receipt goes, the tool call decides again.
  append(p, render(Line{kStreaming, 0}, clock->now()), clock->now());
  EXPECT_TRUE(working(Agent::claude, p));
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_TRUE(fs::exists(neighbour));
}

TEST_F(WorkingState, ReceiptsOfAnotherVersionOrNoneAtAllLetTheRecordsDecide) {
  struct Case {
    const char* label;
    std::string receipt;  // "" writes nothing
    bool deleted;
  };
  std::vector<Case> cases{
      {"older version", LogVersion{10, Date::fromSeconds(1'700'000'000)}.receipt(), true},
      {"same size, no time", "", true},  // filled in below
      {"not JSON", "stopped", false},
      {"no size", R"({"modifiedAt":1.5})", false},
      {"none", "", false},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string relative = ".claude/projects/p/abc12345-000" + std::to_string(n++) + ".jsonl";
    fs::path p = transcript(render(Line{kToolUse, 60}, clock->now()), 30, relative);
    if (std::string_view(c.label) == "same size, no time") c.receipt = LogVersion{LogVersion::of(p).size}.receipt();
    fs::path receipt = TranscriptIndex::stopReceipt(home.path(), p);
    if (!c.receipt.empty()) home.writeFile(fs::relative(receipt, home.path()), c.receipt);
    EXPECT_TRUE(working(Agent::claude, p)) << c.label;
    if (!c.receipt.empty()) EXPECT_EQ(fs::exists(receipt), !c.deleted) << c.label;
  }
}

TEST_F(WorkingState, ProgressThroughTheActorReadsTheRightAgent) {
  struct Case {
    Agent agent;
    std::string relative;
    std::vector<Line> lines;
    Want want;
  } cases[] = {
      {Agent::codex,
       ".codex/sessions/2025/01/02/rollout-2025-01-02T10-11-12-abc.jsonl",
       {{kCodexStarted, 40 * kMinute}, {kCodexTokens, 2 * kMinute}},
       workingFor(kMinute)},
      {Agent::gemini,
       ".gemini/antigravity-cli/brain/c9f0aa11/.system_generated/logs/transcript.jsonl",
       {{kRunning, kMinute}},
       workingFor(2 * kMinute)},
      {Agent::claude, ".claude/projects/p/abc12345-0000.jsonl", {{kEndTurn, 60}}, kEnded},
  };
  for (const auto& c : cases) {
    fs::path p = transcript(render(c.lines, clock->now()), 0, c.relative);
    auto got = progress(c.agent, p);
    expect(got, c.want, clock->now(), c.relative);
    EXPECT_EQ(working(c.agent, p), c.want.working) << c.relative;
  }
}

}  // namespace
}  // namespace tarnwick
