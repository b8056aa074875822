// Command traces: reading one tool result, the targets a call addresses, escape removal and the record
// reader, then whole traces through the Sessions actor on transcripts written into a temporary home:
// Codex background processes and scripts, Claude Code's tool calls, the working state, long records,
// the cache, cancellation and forked Codex chats.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "support/Transcript.hpp"
#include "transcripts/CommandRecording.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Targets = std::set<std::string>;

// ---- one result value ----

struct ResultCase {
  const char* name;
  Value value;
  std::vector<std::string> paragraphs;
  Targets announced;
  Targets pending;
  std::optional<int64_t> exitCode;
};

Value nested(int lists, Value inner) {
  for (int i = 0; i < lists; ++i) inner = Value::array({inner});
  return inner;
}

TEST(CommandTraceRead, EachShapeOfAResult) {
  const std::vector<ResultCase> cases = {
      {"plain text is one paragraph", "plain text\n", {"plain text\n"}, {}, {}, {}},
      {"empty text reads nothing", "", {}, {}, {}, {}},
      {"a Codex process that goes on: only the text after Output:",
       "Chunk ID: 9f\nWall time: 1.0 seconds\nProcess running with session ID 7\nOutput:\nstarting\n",
       {"starting\n"},
       {"session_id:7"},
       {"session_id:7"},
       {}},
      {"an exit with nothing after Output:", "Process exited with code -3\nOutput:\n", {}, {}, {}, -3},
      {"an exit code beyond 64 bits is none",
       "Process exited with code 99999999999999999999\n",
       {"Process exited with code 99999999999999999999\n"},
       {},
       {},
       {}},
      {"the first exit with digits counts",
       "Process exited with code -x; Process exited with code 5",
       {"Process exited with code -x; Process exited with code 5"},
       {},
       {},
       5},
      {"digits of another script match but are no number, clearing an earlier code",
       Value::array({{{"exit_code", 4}}, "Process exited with code \u0663"}),
       {"Process exited with code \u0663"},
       {},
       {},
       {}},
      {"a finished script says nothing itself", "Script completed\nall done", {}, {}, {}, {}},
      {"a script that goes on",
       "Script running with cell ID c-1\nstill going",
       {},
       {"cell_id:c-1"},
       {"cell_id:c-1"},
       {}},
      {"JSON text with an empty stdout and a stderr", R"({"stdout":"","stderr":"boom"})", {"", "boom"}, {}, {}, {}},
      {"an empty output hides stdout", Value{{"output", ""}, {"stdout", "x"}}, {}, {}, {}, {}},
      {"an empty stderr is left out", Value{{"stdout", "x"}, {"stderr", ""}}, {"x"}, {}, {}, {}},
      {"a started process", Value{{"session_id", 7}}, {}, {"session_id:7"}, {"session_id:7"}, {}},
      {"an ended process", Value{{"session_id", 7}, {"exit_code", 0}}, {}, {"session_id:7"}, {}, 0},
      {"a null id announces nothing", Value{{"session_id", nullptr}, {"output", "o"}}, {"o"}, {}, {}, {}},
      {"a fulfilled value", Value{{"status", "fulfilled"}, {"value", {{"output", "v"}}}}, {"v"}, {}, {}, {}},
      {"a value not fulfilled: content",
       Value{{"status", "rejected"}, {"value", "x"}, {"content", "c"}},
       {"c"},
       {},
       {},
       {}},
      {"text blocks",
       Value{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}},
       {"a", "b"},
       {},
       {},
       {}},
      {"JSON text of an empty list says nothing", "[]", {}, {}, {}, {}},
      {"JSON text of a list of numbers is text", "[1]", {"[1]"}, {}, {}, {}},
      {"a cut list of text blocks still gives its texts",
       R"([{"type":"text","text":"x\ny"},{"type":"te)",
       {"x\ny"},
       {},
       {},
       {}},
      {"JSON text of a poll result", R"({"chunk_id":"a","wall_time_seconds":1,"output":"o"})", {"o"}, {}, {}, {}},
      {"JSON text without a result key is text", R"({"answer":1})", {R"({"answer":1})"}, {}, {}, {}},
      {"a bare number is text", "7", {"7"}, {}, {}, {}},
      {"the text after Output: is read again", "Output:\n{\"stdout\":\"s\"}", {"s"}, {}, {}, {}},
      {"eleven levels down is read", nested(11, "deep"), {"deep"}, {}, {}, {}},
      {"twelve levels down is not", nested(12, "deep"), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRecording::Result r;
    r.read(c.value, 0);
    EXPECT_EQ(r.paragraphs, c.paragraphs);
    EXPECT_EQ(r.announced, c.announced);
    EXPECT_EQ(r.pending, c.pending);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

TEST(CommandTraceRead, TargetsOfACall) {
  struct Case {
    const char* name;
    const char* tool;
    Value input;
    Targets targets;
  } cases[] = {
      {"a number", "write_stdin", {{"session_id", 7}, {"chars", ""}}, {"session_id:7"}},
      {"text and number name one target", "x", {{"session_id", "7"}}, {"session_id:7"}},
      {"a whole float", "x", {{"task_id", 7.0}}, {"task_id:7"}},
      {"null and true are no text", "x", {{"cell_id", nullptr}, {"task_id", true}}, {"cell_id=null", "task_id=true"}},
      {"every key",
       "x",
       {{"session_id", 1}, {"cell_id", "c"}, {"task_id", "t"}},
       {"session_id:1", "cell_id:c", "task_id:t"}},
      {"a script's code",
       "exec",
       {{"patch", "wait({cell_id: \"c-1\"}); write_stdin({ session_id : 12 }); poll({'task_id': '9'})"}},
       {"cell_id:c-1", "session_id:12", "task_id:9"}},
      {"a name inside a longer word is no field", "exec", {{"patch", "mysession_id: 4, xcell_id: 'q'"}}, {}},
      {"digits of another script", "exec", {{"patch", "session_id: \u0663\u0664"}}, {"session_id:\u0663\u0664"}},
      {"only exec reads code", "shell", {{"patch", "session_id: 4"}}, {}},
      {"input and code together",
       "exec",
       {{"session_id", 3}, {"patch", "session_id: 4"}},
       {"session_id:3", "session_id:4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandRecording::targets(c.tool, c.input), c.targets) << c.name;
}

TEST(CommandTraceRead, EscapeSequencesAreRemoved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1;34msrc\x1b[0m/\x1b[32mREADME\x1b[0m", "src/README"},
      {"\x1b[?25lhidden cursor", "hidden cursor"},
      {"\x1b[2 q", ""},
      {"cut \x1b[12", "cut \x1b[12"},
      {"\x1b]0;title\x07", "\x1b]0;title\x07"},
      {"a\x1b[\x1b[0mb", "a\x1b[b"},
      {"\x1b[1;2\xc3\xa9", "\x1b[1;2\xc3\xa9"},
      {"no escapes", "no escapes"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandRecording::withoutEscapes(c.in), c.out) << c.in;
}

TEST(CommandTraceRead, RecordsFromAnOffsetSkipOnlyWhatTheyMust) {
  test::TempHome home;
  // Longer than the limit at a piece's end (a line only a little longer may be complete by then).
  std::string longLine =
      "{\"pad\":\"" + std::string(CommandRecording::kLongestLine + CommandRecording::kPiece, 'x') + "\"}";
  std::vector<std::string> lines = {R"({"a":1})", "not json", "[1]", "", longLine, R"({"b":2})"};
  std::string bytes;
  std::vector<int64_t> starts;
  for (const auto& l : lines) {
    starts.push_back(static_cast<int64_t>(bytes.size()));
    bytes += l + "\n";
  }
  bytes += R"({"unfinished":true})";
  home.writeFile("t.jsonl", bytes);
  const fs::path file = home.path() / "t.jsonl";

  std::atomic<bool> cancelled{false};
  std::vector<int64_t> seen;
  auto visit = [&](int64_t at, const Value&) { seen.push_back(at); };
  EXPECT_TRUE(CommandRecording::records(file, 0, visit, cancelled));
  EXPECT_EQ(seen, (std::vector<int64_t>{starts[0], starts[5]}));

  // From the second line on; a line the filter refuses is not visited.
  seen.clear();
  auto onlyB = [](std::string_view line) { return line.find("\"b\"") != std::string_view::npos; };
  EXPECT_TRUE(CommandRecording::records(file, starts[1], visit, cancelled, onlyB));
  EXPECT_EQ(seen, (std::vector<int64_t>{starts[5]}));

  // Without the long line nothing is skipped.
  seen.clear();
  EXPECT_FALSE(CommandRecording::records(file, starts[5], visit, cancelled));
  EXPECT_EQ(seen, (std::vector<int64_t>{starts[5]}));

  cancelled = true;
  EXPECT_THROW(CommandRecording::records(file, 0, visit, cancelled), Cancelled);
  cancelled = false;
  EXPECT_THROW(CommandRecording::records(home.path() / "missing.jsonl", 0, visit, cancelled), std::system_error);
}

// ---- whole traces ----

const std::string kTraceCodexID = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kParentID = "0191a1b2-c3d4-7e5f-8a9b-0000000000aa";
const std::string kTraceClaudeID = "5a1f0c2e-0000-4000-8000-000000000001";

using test::codexCall;
using test::codexMeta;
using test::Transcript;
Value codexScript(const std::string& callID, const std::string& code) {
  return {{"type", "response_item"},
          {"payload", {{"type", "custom_tool_call"}, {"name", "exec"}, {"input", code}, {"call_id", callID}}}};
}
Value codexOutput(const std::string& callID, const Value& output, bool custom = false) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", custom ? "custom_tool_call_output" : "function_call_output"},
            {"call_id", callID},
            {"output", output}}}};
}
Value codexSaid(const std::string& text) {
  return {{"type", "response_item"},
          {"payload",
           {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}};
}

class CommandTraces : public ::testing::Test {
 protected:
  ~CommandTraces() override { blocking.join(); }

  fs::path codexPath(const std::string& id) const {
    return home.path() / (".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id + ".jsonl");
  }
  fs::path claudePath(const std::string& id) const {
    return home.path() / (".claude/projects/-w-app/" + id + ".jsonl");
  }
  // Writes a transcript last changed `age` seconds before the clock's time (a whole second).
  void write(const fs::path& file, const std::string& bytes, double age = 30) {
    home.writeFile(file.lexically_relative(home.path()), bytes);
    test::touchAt(file, clock->now().addingSeconds(-age).floored());
  }
  // The same number of bytes and the same time: a transcript whose version did not change.
  void rewriteUnchanged(const fs::path& file, const std::string& bytes) {
    auto version = LogVersion::of(file);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), version.size);
    home.writeFile(file.lexically_relative(home.path()), bytes);
    test::touchAt(file, *version.modifiedAt);
    ASSERT_EQ(LogVersion::of(file), version);
  }

  CommandTrace trace(Agent agent, const std::string& id, int64_t offset, int64_t part = 0) {
    return test::await(io, sessions.commandTrace(agent, id, offset, part));
  }
  // The code of the failure, "" when the trace succeeds.
  std::string failure(Agent agent, const std::string& id, int64_t offset, int64_t part = 0) {
    try {
      trace(agent, id, offset, part);
    } catch (const ServiceError& e) {
      return std::string(e.code());
    }
    return "";
  }

  // A Codex chat that starts a dev server (session 7) and, unless `once`, polls it until it exits.
  struct DevServer {
    Transcript t;
    int64_t call = 0;
  };
  DevServer devServer(bool poll) {
    DevServer d;
    d.t.add(codexMeta(kTraceCodexID));
    d.call = d.t.add(codexCall("exec_command", "call_1", {{"cmd", "npm run dev"}}));
    d.t.add(codexOutput("call_1",
                        "Chunk ID: 1a\nWall time: 1.0 seconds\nProcess running with session ID 7\n"
                        "Original token count: 4\nOutput:\n\x1b[32mstarting\x1b[0m\n"));
    if (poll) {
      d.t.add(codexCall("write_stdin", "call_2", {{"session_id", 7}, {"chars", ""}}));
      d.t.add(codexOutput("call_2",
                          "Chunk ID: 2b\nWall time: 5.0 seconds\nProcess exited with code 0\n"
                          "Original token count: 2\nOutput:\nready\n"));
    }
    // Whatever else happens later.
    d.t.add(codexSaid("The server is up."));
    d.t.add(codexCall("shell", "call_3", {{"command", {"ls"}}}));
    d.t.add(codexOutput("call_3", R"({"output":"a.txt\n","metadata":{"exit_code":0}})"));
    return d;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::thread_pool blocking{2};
  Sessions sessions{io.get_executor(), home.path(), 0, clock, nullptr, {.blocking = blocking.get_executor()}};
};

TEST_F(CommandTraces, ACodexProcessPolledUntilItExits) {
  auto d = devServer(true);
  write(codexPath(kTraceCodexID), d.t.bytes);
  auto t = trace(Agent::codex, kTraceCodexID, d.call);
  EXPECT_EQ(t.command, "npm run dev");
  EXPECT_EQ(t.output, "starting\n\n\nready\n");
  EXPECT_FALSE(t.running);
  EXPECT_EQ(t.exitCode, 0);
  EXPECT_FALSE(t.limited);
  EXPECT_EQ(json::toValue(t), json::parse(R"({"command":"npm run dev","output":"starting\n\n\nready\n",)"
                                          R"("running":false,"exitCode":0,"limited":false})"));
}

TEST_F(CommandTraces, ACodexProcessNeverPolledStillRuns) {
  auto d = devServer(false);
  write(codexPath(kTraceCodexID), d.t.bytes);
  auto t = trace(Agent::codex, kTraceCodexID, d.call);
  EXPECT_EQ(t.output, "starting\n");
  EXPECT_TRUE(t.running) << "later calls that do not address session 7 change nothing";
  EXPECT_FALSE(t.exitCode);
}

TEST_F(CommandTraces, RecordsSpelledWithEscapesAreStillRead) {
  Transcript t;
  t.add(codexMeta(kTraceCodexID));
  // The encoder writes "/" as "\/", so this id never appears as its own bytes.
  int64_t call = t.add(codexCall("exec_command", "call/1", {{"cmd", "npm run dev"}}));
  t.add(codexOutput("call/1", "Process running with session ID 7\nOutput:\nstarting\n"));
  t.add(codexSaid("Polling it."));
  t.bytes += R"({"type":"response_item","payload":{"type":"function\u005fcall","name":"write_stdin",)"
             R"("arguments":"{\"session\u005fid\":7}","call_id":"call_2"}})"
             "\n";
  t.bytes += R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call\u005f2",)"
             R"("output":"Process exited with code 0\nOutput:\nready\n"}})"
             "\n";
  write(codexPath(kTraceCodexID), t.bytes);
  auto r = trace(Agent::codex, kTraceCodexID, call);
  EXPECT_EQ(r.output, "starting\n\n\nready\n");
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(CommandTraces, CodexScriptsAndTheCellsTheyLeaveRunning) {
  Transcript t;
  t.add(codexMeta(kTraceCodexID));
  int64_t call = t.add(codexScript("call_1", "const r = await tools.exec_command({cmd: \"cargo build\"});"));
  t.add(codexOutput(
      "call_1", R"([{"type":"input_text","text":"Script running with cell ID 3f-a\nOutput:\nCompiling\n"}])", true));
  // The hidden wait call addresses the cell; a script polls the same cell from its code.
  t.add(codexCall("wait", "call_2", {{"cell_id", "3f-a"}}));
  t.add(codexOutput("call_2", "Script running with cell ID 3f-a\nOutput:\nLinking\n"));
  t.add(codexScript("call_3", "await tools.wait({ cell_id: '3f-a' })"));
  t.add(codexOutput("call_3", "Script completed\nProcess exited with code 0\nOutput:\nFinished\n", true));
  write(codexPath(kTraceCodexID), t.bytes);
  auto trace1 = trace(Agent::codex, kTraceCodexID, call);
  EXPECT_EQ(trace1.command, "cargo build");
  EXPECT_EQ(trace1.output, "Compiling\n\n\nLinking\n\n\nFinished\n");
  EXPECT_FALSE(trace1.running);
  EXPECT_EQ(trace1.exitCode, 0);
}

TEST_F(CommandTraces, ClaudeToolCallsAndTheirResults) {
  Transcript t;
  std::string at = clock->now().addingSeconds(-60).iso();
  int64_t call =
      t.add({{"type", "assistant"},
             {"timestamp", at},
             {"message",
              {{"role", "assistant"},
               {"stop_reason", "tool_use"},
               {"content",
                {{{"type", "text"}, {"text", "Listing."}},
                 {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "ls --color"}}}},
                 {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "Bash"}, {"input", {{"command", "df"}}}}}}}}});
  t.add(
      {{"type", "user"},
       {"timestamp", at},
       {"message",
        {{"role", "user"},
         {"content",
          {{{"type", "tool_result"},
            {"tool_use_id", "toolu_1"},
            {"content", "\x1b[1;34msrc\x1b[0m\n\x1b[32mREADME\x1b[0m\n"}},
           {{"type", "tool_result"},
            {"tool_use_id", "toolu_2"},
            {"content", {{{"type", "text"}, {"text", "Filesystem"}}, {{"type", "text"}, {"text", "/dev/sda1"}}}}}}}}}});
  write(claudePath(kTraceClaudeID), t.bytes);

  auto ls = trace(Agent::claude, kTraceClaudeID, call, 1);
  EXPECT_EQ(ls.command, "ls --color");
  EXPECT_EQ(ls.output, "src\nREADME\n");
  EXPECT_FALSE(ls.running);
  EXPECT_FALSE(ls.exitCode);
  auto df = trace(Agent::claude, kTraceClaudeID, call, 2);
  EXPECT_EQ(df.command, "df");
  EXPECT_EQ(df.output, "Filesystem\n\n/dev/sda1");
  EXPECT_EQ(failure(Agent::claude, kTraceClaudeID, call, 0), "not_found") << "the text line is no tool call";

  // A shell call without a command shows what its line's detail shows.
  Value bare = {
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content", {{{"type", "tool_use"}, {"id", "toolu_3"}, {"name", "Bash"}, {"input", {{"timeout", 5}}}}}}}}};
  int64_t bareAt = t.add(bare);
  write(claudePath(kTraceClaudeID), t.bytes);
  auto line = transcriptLines::entries(Agent::claude, bare, bareAt).at(0);
  ASSERT_EQ(line.tool, "run");
  ASSERT_TRUE(line.detail);
  EXPECT_EQ(trace(Agent::claude, kTraceClaudeID, bareAt).command, line.detail);
  EXPECT_EQ(failure(Agent::claude, kTraceClaudeID, call, 3), "not_found") << "beyond the record's lines";
}

TEST_F(CommandTraces, EmptyStdoutBesideStderr) {
  Transcript t;
  t.add(codexMeta(kTraceCodexID));
  int64_t call = t.add(codexCall("shell", "call_1", {{"command", {"bash", "-lc", "make 2>&1 >/dev/null"}}}));
  t.add(codexOutput("call_1", R"({"stdout":"","stderr":"make: *** No rule\n","exit_code":2})"));
  write(codexPath(kTraceCodexID), t.bytes);
  auto r = trace(Agent::codex, kTraceCodexID, call);
  EXPECT_EQ(r.command, "bash -lc 'make 2>&1 >/dev/null'");
  EXPECT_EQ(r.output, "\n\nmake: *** No rule\n");
  EXPECT_EQ(r.exitCode, 2);
}

TEST_F(CommandTraces, ALineTooLongIsSkippedAndTheRestStillRead) {
  Transcript t;
  t.add(codexMeta(kTraceCodexID));
  int64_t call = t.add(codexCall("shell", "call_1", {{"command", "cat big.log"}}));
  t.add(codexSaid(std::string(33 * 1'048'576, 'x')));
  t.add(codexOutput("call_1", "done\n"));
  write(codexPath(kTraceCodexID), t.bytes);
  auto r = trace(Agent::codex, kTraceCodexID, call);
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.output, "done\n");
  EXPECT_FALSE(r.running);
}

TEST_F(CommandTraces, WithoutAResultTheChatsWorkingStateDecides) {
  auto claudeCall = [&](double age, int64_t& call) {
    Transcript t;
    t.add({{"type", "user"},
           {"timestamp", clock->now().addingSeconds(-age - 5).iso()},
           {"message", {{"role", "user"}, {"content", "build it"}}}});
    Value use = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "make"}}}};
    Value message = {{"role", "assistant"}, {"stop_reason", "tool_use"}, {"content", Value::array({use})}};
    call = t.add({{"type", "assistant"}, {"timestamp", clock->now().addingSeconds(-age).iso()}, {"message", message}});
    return t;
  };
  struct Case {
    const char* name;
    double age;
    bool laterCall;
    bool running;
  } cases[] = {
      {"a call a minute old is still working", 60, false, true},
      {"a call half an hour old is not", 31 * 60, false, false},
      {"another call after it ends it", 60, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t call = 0;
    auto t = claudeCall(c.age, call);
    if (c.laterCall)
      t.add({{"type", "assistant"},
             {"message",
              {{"role", "assistant"},
               {"content",
                {{{"type", "tool_use"}, {"id", "toolu_9"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}}}}}}});
    write(claudePath(kTraceClaudeID), t.bytes, 1);
    auto r = trace(Agent::claude, kTraceClaudeID, call);
    EXPECT_EQ(r.command, "make");
    EXPECT_EQ(r.running, c.running);
    EXPECT_FALSE(r.output) << "no result was found";
  }
}

TEST_F(CommandTraces, FinishedTracesAreCachedWhileTheTranscriptIsUnchanged) {
  auto d = devServer(true);
  const fs::path file = codexPath(kTraceCodexID);
  write(file, d.t.bytes);
  EXPECT_EQ(trace(Agent::codex, kTraceCodexID, d.call).output, "starting\n\n\nready\n");

  // Other bytes under the same version: the cache answers.
  std::string other = d.t.bytes;
  other.replace(other.find("ready"), 5, "READY");
  rewriteUnchanged(file, other);
  EXPECT_EQ(trace(Agent::codex, kTraceCodexID, d.call).output, "starting\n\n\nready\n");

  // Grown: read again.
  write(file, other + json::encode(codexSaid("bye")) + "\n", 10);
  EXPECT_EQ(trace(Agent::codex, kTraceCodexID, d.call).output, "starting\n\n\nREADY\n");
}

TEST_F(CommandTraces, RunningTracesAreReadEveryTime) {
  auto d = devServer(false);
  const fs::path file = codexPath(kTraceCodexID);
  write(file, d.t.bytes);
  EXPECT_TRUE(trace(Agent::codex, kTraceCodexID, d.call).running);
  std::string other = d.t.bytes;
  other.replace(other.find("starting"), 8, "STARTING");
  rewriteUnchanged(file, other);
  auto again = trace(Agent::codex, kTraceCodexID, d.call);
  EXPECT_TRUE(again.running);
  EXPECT_EQ(again.output, "STARTING\n");
}

TEST_F(CommandTraces, ACancelledCallerEndsTheScanAndNothingIsKept) {
  auto d = devServer(true);
  const fs::path file = codexPath(kTraceCodexID);
  write(file, d.t.bytes);

  // Both pool threads are busy, so the scan waits in the queue while its caller goes away.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(blocking, [gate] { gate.wait(); });
  auto guard = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });
  asio::cancellation_signal signal;
  std::promise<std::exception_ptr> ended;
  asio::post(io, [&] {
    asio::co_spawn(
        io, sessions.commandTrace(Agent::codex, kTraceCodexID, d.call, 0),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, CommandTrace) { ended.set_value(e); }));
  });
  auto outcome = ended.get_future();
  // The lookup reaches the scan, then the caller is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::exception_ptr e = outcome.get();
  guard.reset();
  runner.join();
  ASSERT_TRUE(e);
  EXPECT_THROW(std::rethrow_exception(e), Cancelled);

  // Nothing was kept: the next lookup reads the (changed) transcript.
  std::string other = d.t.bytes;
  other.replace(other.find("ready"), 5, "READY");
  rewriteUnchanged(file, other);
  EXPECT_EQ(trace(Agent::codex, kTraceCodexID, d.call).output, "starting\n\n\nREADY\n");
}

TEST_F(CommandTraces, AForkedCodexChatOpensItsParentsRecords) {
  // The parent's call starts at byte 624.
  Transcript parent;
  Value meta = codexMeta(kParentID);
  std::string metaLine = json::encode(meta);
  meta["payload"]["pad"] = std::string(624 - metaLine.size() - 1 - std::string(R"(,"pad":"")").size(), ' ');
  parent.add(meta);
  ASSERT_EQ(parent.add(codexCall("shell", "call_p", {{"command", "git log"}})), 624);
  parent.add(codexOutput("call_p", "abc123 first\n"));
  write(codexPath(kParentID), parent.bytes);

  Transcript child;
  child.add(codexMeta(kTraceCodexID, kParentID));
  int64_t own = child.add(codexCall("shell", "call_c", {{"command", "pwd"}}));
  child.add(codexOutput("call_c", "/w/api\n"));
  write(codexPath(kTraceCodexID), child.bytes);

  auto fromParent = trace(Agent::codex, kTraceCodexID, -1'125'899'906'842'000);
  EXPECT_EQ(fromParent.command, "git log");
  EXPECT_EQ(fromParent.output, "abc123 first\n");
  EXPECT_EQ(trace(Agent::codex, kTraceCodexID, own).output, "/w/api\n");
  EXPECT_EQ(failure(Agent::codex, kTraceCodexID, -1'125'899'906'842'624 + 1), "not_found") << "no record there";

  // A rollout naming itself, a chat that is no fork, another agent: a negative offset is refused.
  const std::string selfID = "0191a1b2-c3d4-7e5f-8a9b-0000000000bb";
  Transcript self;
  self.add(codexMeta(selfID, selfID));
  write(codexPath(selfID), self.bytes);
  EXPECT_EQ(failure(Agent::codex, selfID, -1), "bad_request");
  EXPECT_EQ(failure(Agent::codex, kParentID, -1), "bad_request");
  EXPECT_EQ(failure(Agent::codex, kParentID, 624, -1), "bad_request");

  // Two rollouts naming each other: the parent never redirects again.
  const std::string a = "0191a1b2-c3d4-7e5f-8a9b-0000000000c1", b = "0191a1b2-c3d4-7e5f-8a9b-0000000000c2";
  Transcript ta, tb;
  ta.add(codexMeta(a, b));
  tb.add(codexMeta(b, a));
  write(codexPath(a), ta.bytes);
  write(codexPath(b), tb.bytes);
  EXPECT_EQ(failure(Agent::codex, a, -transcriptFiles::kForkShift - 1), "bad_request");
  EXPECT_EQ(failure(Agent::codex, a, -5), "not_found");
}

TEST_F(CommandTraces, LinesThatAreNoToolCall) {
  Transcript t;
  t.add(codexMeta(kTraceCodexID));
  int64_t said = t.add(codexSaid("Done."));
  int64_t noID =
      t.add({{"type", "response_item"},
             {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", R"({"command":["ls"]})"}}}});
  int64_t run = t.add(codexCall("run_tests", "call_r", Value::object()));
  t.add(codexOutput("call_r", "ok\n"));
  write(codexPath(kTraceCodexID), t.bytes + R"({"type":"response_item")");

  // A call without an id has its command and nothing else.
  EXPECT_EQ(json::toValue(trace(Agent::codex, kTraceCodexID, noID)),
            json::parse(R"({"command":"ls","running":false,"limited":false})"));
  EXPECT_FALSE(trace(Agent::codex, kTraceCodexID, run).command) << "a tool that is no shell has no command";
  struct Case {
    const char* name;
    Agent agent;
    std::string id;
    int64_t offset;
    int64_t part;
  } cases[] = {
      {"a said line", Agent::codex, kTraceCodexID, said, 0},
      {"a part beyond the record's lines", Agent::codex, kTraceCodexID, run, 1},
      {"an offset inside a line", Agent::codex, kTraceCodexID, said + 1, 0},
      {"the unfinished last line", Agent::codex, kTraceCodexID, static_cast<int64_t>(t.bytes.size()), 0},
      {"beyond the end", Agent::codex, kTraceCodexID, static_cast<int64_t>(t.bytes.size()) + 100, 0},
      {"a chat without a transcript", Agent::codex, kParentID, said, 0},
      {"another agent's chat", Agent::claude, kTraceCodexID, said, 0},
      {"an agent without transcripts", Agent::cursor, kTraceCodexID, said, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.agent, c.id, c.offset, c.part), "not_found") << c.name;
}

}  // namespace
}  // namespace tarnwick
