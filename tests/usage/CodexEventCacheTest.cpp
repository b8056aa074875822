// Codex's rollout logs read through the listing's cache: every answer equals the uncached reader's,
// an unchanged log is not read again, a grown one is read from where it ended, and a replaced or
// rewritten one is read whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "FixedNow.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/TempHome.hpp"
#include "usage/CodexEventCache.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::kNow;

constexpr double kLogWindow = 86'400;

std::string folderLine(const std::string& type, const std::string& cwd) {
  return R"({"type":")" + type + R"(","payload":{"cwd":")" + cwd + "\"}}\n";
}
std::string turnLine(const std::string& kind, const std::string& stamp, const std::string& said = "") {
  std::string m = said.empty() ? "" : R"(,"last_agent_message":)" + json::encode(json::Value(said));
  return R"({"type":"event_msg","timestamp":")" + stamp + R"(","payload":{"type":")" + kind + "\"" + m + "}}\n";
}
// Lines that say nothing, `bytes` of them or a little more.
std::string padding(size_t bytes) {
  const std::string line = R"({"type":"response_item","payload":{"text":")" + std::string(1000, 'f') + "\"}}\n";
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

class CodexCache : public ::testing::Test {
 protected:
  fs::path logFile(const std::string& name) const { return home.path() / ".codex/sessions/2027/01/15" / name; }
  // A new file under the name (another inode), modified `age` seconds before now.
  void replace(const std::string& name, const std::string& body, double age = 60) {
    fs::create_directories(logFile(name).parent_path());
    files::atomicWrite(logFile(name), body);
    test::touchAt(logFile(name), kNow.addingSeconds(-age));
  }
  // The same file written again from its start.
  void rewrite(const std::string& name, const std::string& body, double age = 60) {
    home.writeFile(logFile(name).lexically_relative(home.path()), body);
    test::touchAt(logFile(name), kNow.addingSeconds(-age));
  }
  void append(const std::string& name, const std::string& bytes, double age = 50) {
    int fd = ::open(logFile(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    test::touchAt(logFile(name), kNow.addingSeconds(-age));
  }
  // The cached events, checked against the uncached reader's, in short.
  std::vector<std::string> listed() {
    auto cached = cache.events(home.path(), kLogWindow, kNow);
    EXPECT_EQ(cached, CodexSessions::events(home.path(), kLogWindow, kNow));
    std::vector<std::string> out;
    for (const auto& e : cached)
      out.push_back(e.project + ":" + std::string(json::enumName(e.event)) + ":" + e.message.value_or("-"));
    return out;
  }

  test::TempHome home;
  CodexEventCache cache;
};

TEST_F(CodexCache, EachChangeOfALogAsTheUncachedReaderSeesIt) {
  using Strings = std::vector<std::string>;
  struct Step {
    const char* name;
    std::function<void()> change;
    Strings events;
    // How the step read the logs: whole, from where they ended, not at all.
    size_t whole, appended, reused;
  };
  const std::string first = folderLine("session_meta", "/w/api") + turnLine("task_started", "2027-01-15T07:00:00Z");
  const Step steps[] = {
      {"a new log", [&] { replace("rollout-a.jsonl", first); }, {"api:Start:Working"}, 1, 0, 0},
      {"nothing changed", [] {}, {"api:Start:Working"}, 0, 0, 1},
      {"a finished turn appended",
       [&] { append("rollout-a.jsonl", turnLine("task_complete", "2027-01-15T07:01:00Z", "\nDone\nmore")); },
       {"api:Stop:Done"},
       0,
       1,
       0},
      {"half a line appended: it counts, as the reader parses it",
       [&] {
         std::string line = turnLine("task_started", "2027-01-15T07:02:00Z");
         line.pop_back();
         append("rollout-a.jsonl", line);
       },
       {"api:Start:Working"},
       0,
       1,
       0},
      {"the line ended and a folder named after it",
       [&] { append("rollout-a.jsonl", "\n" + folderLine("turn_context", "/w/web")); },
       {"web:Start:Working"},
       0,
       1,
       0},
      {"a second log, older turn first",
       [&] {
         replace("rollout-b.jsonl",
                 folderLine("session_meta", "/w/b") + turnLine("task_complete", "2027-01-15T06:00:00Z"));
       },
       {"b:Stop:Finished", "web:Start:Working"},
       1,
       0,
       1},
      {"replaced by a log of the same size and time",
       [&] {
         std::string body = files::read(logFile("rollout-a.jsonl")).value_or("");
         body.replace(body.find("/w/web"), 6, "/w/wob");
         replace("rollout-a.jsonl", body, 50);
       },
       {"b:Stop:Finished", "wob:Start:Working"},
       1,
       0,
       1},
      {"rewritten shorter in place",
       [&] {
         rewrite("rollout-a.jsonl",
                 folderLine("session_meta", "/w/api") + turnLine("task_complete", "2027-01-15T07:03:00Z"));
       },
       {"b:Stop:Finished", "api:Stop:Finished"},
       1,
       0,
       1},
      {"rewritten in place to the same size, time changed",
       [&] {
         rewrite("rollout-a.jsonl",
                 folderLine("session_meta", "/w/apx") + turnLine("task_complete", "2027-01-15T07:03:00Z"), 40);
       },
       {"b:Stop:Finished", "apx:Stop:Finished"},
       1,
       0,
       1},
      {"a line that is no record appended",
       [&] { append("rollout-a.jsonl", "not json\n", 30); },
       {"b:Stop:Finished", "apx:Stop:Finished"},
       0,
       1,
       1},
      {"one log left the window",
       [&] { test::touchAt(logFile("rollout-b.jsonl"), kNow.addingSeconds(-kLogWindow)); },
       {"apx:Stop:Finished"},
       0,
       0,
       1},
      {"the other was removed", [&] { fs::remove(logFile("rollout-a.jsonl")); }, {}, 0, 0, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    CodexEventCache::Reads before = cache.reads();
    step.change();
    EXPECT_EQ(listed(), step.events);
    CodexEventCache::Reads after = cache.reads();
    EXPECT_EQ(after.whole - before.whole, step.whole);
    EXPECT_EQ(after.appended - before.appended, step.appended);
    EXPECT_EQ(after.reused - before.reused, step.reused);
    // Only the logs of the window are remembered.
    EXPECT_EQ(cache.size(), step.events.size());
  }
}

TEST_F(CodexCache, LongLogsKeepTheReadersWindow) {
  using Strings = std::vector<std::string>;
  const std::string middle = padding(3 * 1024 * 1024);
  const std::string megabyte = padding(CodexSessions::kTail + 4096);
  const std::string huge =
      R"({"type":"session_meta","payload":{"cwd":"/w/huge","pad":")" + std::string(300 * 1024, 'p') + "\"}}\n";
  struct Step {
    const char* name;
    std::function<void()> change;
    Strings events;
  };
  const Step steps[] = {
      {"the folder only in the head",
       [&] {
         replace("rollout-long.jsonl",
                 folderLine("session_meta", "/w/long") + middle + turnLine("task_complete", "2027-01-15T07:00:00Z"));
       },
       {"long:Stop:Finished"}},
      {"a little more: the turn is still in the tail",
       [&] { append("rollout-long.jsonl", padding(10'000)); },
       {"long:Stop:Finished"}},
      {"more than the tail: the turn left it", [&] { append("rollout-long.jsonl", megabyte); }, {}},
      {"a new turn",
       [&] { append("rollout-long.jsonl", turnLine("task_started", "2027-01-15T07:05:00Z")); },
       {"long:Start:Working"}},
      {"a head that names no folder, the tail one",
       [&] {
         replace("rollout-huge.jsonl", huge + middle + folderLine("turn_context", "/w/tail") +
                                           turnLine("task_complete", "2027-01-15T07:00:00Z"));
       },
       {"tail:Stop:Finished", "long:Start:Working"}},
      {"the tail's folder left it",
       [&] { append("rollout-huge.jsonl", megabyte + turnLine("task_complete", "2027-01-15T07:06:00Z")); },
       {"long:Start:Working"}},
      {"a folder again",
       [&] {
         append("rollout-huge.jsonl",
                folderLine("turn_context", "/w/back") + turnLine("task_started", "2027-01-15T07:07:00Z"));
       },
       {"long:Start:Working", "back:Start:Working"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(listed(), step.events);
  }
  // After the first reads, only what the logs gained was read.
  EXPECT_EQ(cache.reads().whole, 2u);
}

}  // namespace
}  // namespace tarnwick
