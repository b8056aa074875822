// The byte scan that lets the chat list skip parsing transcript lines: what it finds on tricky lines,
// that a sure answer always agrees with the parser, and that rows read through it come out as a full
// parse gives them (titles spelled with escapes, a newest time on a line that is no record, nested
// and quoted times, Codex prompts far into a rollout).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "transcripts/RecordScan.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct ScanCase {
  const char* name;
  std::string line;
  bool sure;
  bool notObject;
  std::optional<std::string> type;
  std::optional<std::string> date;
  bool cwd;
};

std::optional<std::string> text(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(RecordScan, TrickyLines) {
  const std::string T = "2026-12-16T10:00:00.000Z";
  const ScanCase cases[] = {
      {"plain record", R"({"type":"user","timestamp":")" + T + R"(","cwd":"/a"})", true, false, "user", T, true},
      {"time nested in the message is not the record's",
       R"({"type":"assistant","message":{"timestamp":")" + T + R"("}})", true, false, "assistant", std::nullopt, false},
      {"time quoted inside a text", R"({"type":"user","message":"say \"timestamp\":\")" + T + R"(\""})", true, false,
       "user", std::nullopt, false},
      {"escaped backslash before a closing quote", R"({"a":"x\\\\","type":"summary"})", true, false, "summary",
       std::nullopt, false},
      {"escaped quote then a bracket inside a text", R"({"a":"q\"}{][","type":"ai-title"})", true, false, "ai-title",
       std::nullopt, false},
      {"escape in the type's text", R"({"type":"ai\u002dtitle"})", false, false, std::nullopt, std::nullopt, false},
      {"escape in a key", R"({"t\u0079pe":"summary"})", false, false, std::nullopt, std::nullopt, false},
      {"escape in another key still hides what it spells", R"({"x\"y":1,"type":"user"})", false, false, std::nullopt,
       std::nullopt, false},
      {"repeated type", R"({"type":"user","type":"summary"})", false, false, std::nullopt, std::nullopt, false},
      {"type of another kind", R"({"type":3,"timestamp":null})", true, false, std::nullopt, std::nullopt, false},
      {"time not a text: created_at counts", R"({"timestamp":17,"created_at":")" + T + R"("})", true, false,
       std::nullopt, T, false},
      {"timestamp wins over created_at", R"({"created_at":"x","timestamp":")" + T + R"("})", true, false, std::nullopt,
       T, false},
      {"time after an array holding times", R"({"a":[{"timestamp":"no"},[1,2]],"timestamp":")" + T + R"("})", true,
       false, std::nullopt, T, false},
      {"numbers, literals and spaces", " {\"n\" : -1.5e3 , \"b\":true,\"z\":null,\"type\" :\"user\"}\r", true, false,
       "user", std::nullopt, false},
      {"folder with escapes is still a folder", R"({"cwd":"C:\\work"})", true, false, std::nullopt, std::nullopt, true},
      {"empty object", "{}", true, false, std::nullopt, std::nullopt, false},
      {"array", R"([{"type":"summary"}])", true, true, std::nullopt, std::nullopt, false},
      {"blank", "   ", true, true, std::nullopt, std::nullopt, false},
      {"cut short", R"({"type":"user","message":{"content":"abc)", false, false, std::nullopt, std::nullopt, false},
      {"unbalanced close", R"({"type":"user","a":]})", false, false, std::nullopt, std::nullopt, false},
      {"something after the object", R"({"type":"user"} x)", false, false, std::nullopt, std::nullopt, false},
      {"missing comma", R"({"type":"user" "cwd":"/a"})", false, false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineScan scan = scanLine(c.line);
    EXPECT_EQ(scan.sure, c.sure);
    if (!c.sure) continue;
    EXPECT_EQ(scan.notObject, c.notObject);
    EXPECT_EQ(text(scan.type.text), c.type);
    EXPECT_EQ(text(scan.dateText()), c.date);
    EXPECT_EQ(scan.cwd.present, c.cwd);
    // Where the parser takes the line as a record, a sure scan says what the record holds.
    auto value = json::tryParse(c.line);
    if (!value || !value->is_object()) continue;
    auto type = value->find("type");
    EXPECT_EQ(c.type,
              type != value->end() && type->is_string() ? std::optional(type->get<std::string>()) : std::nullopt);
    EXPECT_EQ(value->contains("cwd"), c.cwd);
    std::optional<std::string> date;
    for (const char* key : {"timestamp", "created_at"}) {
      auto it = value->find(key);
      if (it != value->end() && it->is_string()) {
        date = it->get<std::string>();
        break;
      }
    }
    EXPECT_EQ(date, c.date);
  }
}

TEST(RecordScan, CodexPayloadTypeAndRole) {
  const struct {
    const char* name;
    std::string line;
    bool sure;
    std::optional<std::string> type, role;
  } cases[] = {
      {"a developer message", R"({"type":"response_item","payload":{"type":"message","role":"user","content":[]}})",
       true, "message", "user"},
      {"role and type of a nested item are not the payload's",
       R"({"payload":{"content":[{"type":"message","role":"user"}],"type":"function_call"}})", true, "function_call",
       std::nullopt},
      {"a payload that is a text", R"({"payload":"message"})", true, std::nullopt, std::nullopt},
      {"an escape in the payload's role", R"({"payload":{"type":"message","role":"us\u0065r"}})", false, std::nullopt,
       std::nullopt},
      {"an escape in a payload key", R"({"payload":{"r\u006fle":"user"}})", false, std::nullopt, std::nullopt},
      {"a repeated payload", R"({"payload":{"type":"message"},"payload":"x"})", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineScan scan = scanLine(c.line);
    EXPECT_EQ(scan.sure, c.sure);
    if (!c.sure) continue;
    EXPECT_EQ(text(scan.payloadType.text), c.type);
    EXPECT_EQ(text(scan.payloadRole.text), c.role);
  }
}

constexpr const char* kScannedChat = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

void touchAtWholeSecond(const fs::path& file, Date when) {
  struct timespec times[2];
  times[0].tv_sec = when.floorSeconds();
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

void write(const fs::path& file, const std::string& bytes, Date modified) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  touchAtWholeSecond(file, modified);
}

std::string at(Date t) { return t.iso(); }

// Claude transcripts whose rows depend on lines the scan must not misread; each is listed (the
// parallel reads) and summarised alone (the reads on the strand), and both give the same row.
TEST(RecordScan, ClaudeRowsReadThroughTheScanMatchAFullParse) {
  auto clock = std::make_shared<ManualClock>();
  const Date now = clock->now();
  const Date early = now.addingSeconds(-7200), late = now.addingSeconds(-600), later = now.addingSeconds(-300);
  const std::string head = R"({"type":"user","sessionId":")" + std::string(kScannedChat) +
                           R"(","cwd":"/work/quay","message":{"role":"user","content":"mend the quay"},"timestamp":")" +
                           at(early) + "\"}\n";
  const std::string padding = R"({"type":"assistant","timestamp":")" + at(early) +
                              R"(","message":{"content":[{"type":"text","text":")" + std::string(3000, 'p') +
                              "\"}]}}\n";
  auto padded = [&](std::string s, size_t bytes) {
    while (s.size() < bytes) s += padding;
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string title;
    Date updatedAt;
  } cases[] = {
      {"a title whose type is spelled with an escape",
       head + R"({"type":"ai\u002dtitle","aiTitle":"Escaped"})"
              "\n",
       "Escaped", early},
      {"a title record of another chat",
       head + R"({"type":"custom-title","sessionId":"other-chat-1","customTitle":"No"})"
              "\n",
       "mend the quay", early},
      {"the newest time sits on a line that is no record",
       head + R"({"type":"assistant","timestamp":")" + at(late) +
           R"(","message":{"content":[}})"
           "\n",
       "mend the quay", early},
      {"a newer time nested and quoted, the record's own is older",
       head + R"({"type":"assistant","message":{"timestamp":")" + at(later) + R"(","text":"\"timestamp\":\")" +
           at(later) + R"(\""},"timestamp":")" + at(late) + "\"}\n",
       "mend the quay", late},
      {"a repeated time key: the parser's choice counts",
       head + R"({"type":"user","timestamp":")" + at(later) + R"(","timestamp":")" + at(late) + "\"}\n",
       "mend the quay", late},
      {"a created_at time when timestamp is no text",
       head + R"({"type":"x","timestamp":5,"created_at":")" + at(late) + "\"}\n", "mend the quay", late},
      {"the prompt behind many lines, a title in the tail of a large file",
       padded(R"({"type":"system","cwd":"/work/quay"})"
              "\n",
              600 * 1024) +
           R"({"type":"user","message":{"content":"late prompt"},"timestamp":")" + at(late) + "\"}\n" +
           padded("", 3 * 1024 * 1024) +
           R"({"type":"summary","summary":"Tail title"})"
           "\n",
       "Tail title", early},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    fs::path file = home.path() / ".claude/projects/-work-quay" / (std::string(kScannedChat) + ".jsonl");
    write(file, c.bytes, now.addingSeconds(-60));
    asio::io_context io;
    Sessions listing(io.get_executor(), home.path(), 2, clock);
    auto rows = test::await(io, listing.list(86400, now, 10, false));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, c.title);
    EXPECT_EQ(rows[0].updatedAt, c.updatedAt);
    Sessions single(io.get_executor(), home.path(), 2, clock);
    auto row = test::await(io, single.summary(Agent::claude, file));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, c.title);
    EXPECT_EQ(row->updatedAt, c.updatedAt);
  }
}

// Codex rollouts: whether the list shows them depends on a typed prompt anywhere in the first or
// last 4 MiB and on the first record's originator; the scan decides which lines are parsed.
TEST(RecordScan, CodexPromptAndUnattendedTestsThroughTheScan) {
  auto clock = std::make_shared<ManualClock>();
  const Date now = clock->now();
  const std::string meta = R"({"type":"session_meta","payload":{"cwd":"/work/quay","originator":"codex_cli_rs"}})"
                           "\n";
  const std::string execMeta = R"({"type":"session_meta","payload":{"cwd":"/work/quay","originator":"codex_exec"}})"
                               "\n";
  const std::string typed =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"typed"}]}})"
      "\n";
  const std::string escaped =
      R"({"type":"response\u005fitem","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"typed"}]}})"
      "\n";
  const std::string context =
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]}})"
      "\n";
  const std::string filler =
      R"({"type":"event_msg","payload":{"type":"token_count","text":")" + std::string(4000, 'f') + "\"}}\n";
  auto fill = [&](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += filler;
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool listed;
  } cases[] = {
      {"a typed prompt after the environment", meta + context + typed, true},
      {"only the environment: no typed prompt", meta + context, false},
      {"a prompt whose type is spelled with an escape", meta + escaped, true},
      {"a prompt whose role is spelled with an escape",
       meta +
           R"({"type":"response_item","payload":{"type":"message","role":"\u0075ser","content":[{"type":"input_text","text":"typed"}]}})"
           "\n",
       true},
      {"an unattended run", execMeta + typed, false},
      {"a first line that is no record: the next record decides", "not json\n" + execMeta + typed, false},
      {"a prompt in the middle of a large rollout is in neither window", meta + fill(5 << 20) + typed + fill(5 << 20),
       false},
      {"a prompt in the last 4 MiB", meta + fill(5 << 20) + typed + fill(1 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    fs::path file = home.path() / ".codex/sessions/2026/12/16" /
                    (std::string("rollout-2026-12-16T10-00-00-") + kScannedChat + ".jsonl");
    write(file, c.bytes, now.addingSeconds(-60));
    asio::io_context io;
    Sessions listing(io.get_executor(), home.path(), 2, clock);
    auto rows = test::await(io, listing.list(86400, now, 10, false));
    EXPECT_EQ(rows.size(), c.listed ? 1u : 0u);
    // The same answers asked one at a time, on the strand.
    Sessions single(io.get_executor(), home.path(), 2, clock);
    bool prompt = test::await(io, single.hasCodexPrompt(file));
    bool exec = test::await(io, single.isExecRun(file));
    EXPECT_EQ(prompt && !exec, c.listed);
  }
}

}  // namespace
}  // namespace tarnwick
