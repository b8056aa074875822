// The stop watcher over real agent logs in a temporary HOME: lines appended between passes, the
// classification of stop entries, the wrap-up of a chat that ran out of usage, repeats, the idle
// gate, cut, replaced and unreadable logs, logs born after the service started and lines too long
// for one read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/StopWatcher.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "chats/WatchedLogs.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClaudeChat = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kCodexChat = "019a1b2c-3d4e-7f60-8a9b-0c1d2e3f4a5b";

// A Claude API error entry with the given text and extra members.
std::string claudeError(const std::string& text, const std::string& extra = "", const std::string& cwd = "/w/shop") {
  json::Value entry = {{"type", "assistant"}, {"isApiErrorMessage", true}, {"cwd", cwd}};
  entry["message"] = {{"role", "assistant"}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}};
  if (!extra.empty()) {
    json::Value more = json::parse(extra);
    for (auto& [k, v] : more.items()) entry[k] = v;
  }
  return json::encode(entry) + "\n";
}

std::string codexEvent(const std::string& payload) {
  return R"({"type":"event_msg","timestamp":"2026-12-16T10:00:00Z","payload":)" + payload + "}\n";
}

const std::string kUserLine = R"({"type":"user","cwd":"/w/shop","message":{"role":"user","content":"hi"}})"
                              "\n";
const std::string kCodexHead = R"({"type":"session_meta","payload":{"id":"x","cwd":"/w/engine"}})"
                               "\n";

struct Limit {
  Agent agent;
  std::string chat;
  std::string text;
  bool operator==(const Limit&) const = default;
};

// The real walk, with sizes that can be made unreadable and agents the walk never gives.
class ScriptedLogs : public StopWatcher::Logs {
 public:
  explicit ScriptedLogs(fs::path home) : real_(std::move(home)) {}
  std::vector<StopWatcher::Log> recent(double within, Date now) override {
    auto logs = real_.recent(within, now);
    for (auto& log : logs)
      if (unreadable.contains(log.file)) log.size.reset();
    logs.insert(logs.end(), extra.begin(), extra.end());
    return logs;
  }
  std::string sessionID(Agent agent, const fs::path& file) const override { return real_.sessionID(agent, file); }
  std::optional<std::string> cwd(Agent agent, const json::Value& entry) const override {
    return real_.cwd(agent, entry);
  }
  std::set<fs::path> unreadable;
  std::vector<StopWatcher::Log> extra;

 private:
  WatchedLogs real_;
};

class StopWatcherTest : public ::testing::Test {
 protected:
  StopWatcherTest() : base_(Clock::system()->now()) {}

  fs::path claudeLog(const std::string& id = kClaudeChat, const std::string& project = "-w-shop") const {
    return home_.path() / ".claude/projects" / project / (id + ".jsonl");
  }
  fs::path codexLog(const std::string& id = kCodexChat) const {
    return home_.path() / ".codex/sessions/2026/12/16" / ("rollout-2026-12-16T10-00-00-" + id + ".jsonl");
  }

  // Appends and marks the log changed at the pass time `at` seconds after the start.
  void append(const fs::path& file, const std::string& bytes, double at = 0) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app | std::ios::binary) << bytes;
    touchAt(file, base_.addingSeconds(at - 1));
  }

  // The service starts now: logs written before are old, logs written after are born since.
  void start() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopWatcher::Options options;
    options.started = Clock::system()->now();
    StopWatcher::OnLimit onLimit = [this](Agent agent, std::string chat, std::string text) {
      return noteLimit(this, agent, std::move(chat), std::move(text));
    };
    StopWatcher::Report report = [this](CreateRequest r) { return noteReport(this, std::move(r)); };
    watcher_ = std::make_unique<StopWatcher>(
        io_.get_executor(), home_.path(), [this] { return idle; }, std::move(onLimit), std::move(report), logs_,
        options);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One pass `at` seconds after the start; the titles it reported.
  std::vector<std::string> scan(double at = 0) {
    auto list = await(io_, watcher_->scan(base_.addingSeconds(at)));
    std::vector<std::string> titles;
    for (auto& r : list) titles.push_back(r.title);
    last = list;
    return titles;
  }

  static asio::awaitable<void> noteLimit(StopWatcherTest* self, Agent agent, std::string chat, std::string text) {
    self->limits.push_back(Limit{agent, std::move(chat), std::move(text)});
    co_return;
  }
  static asio::awaitable<void> noteReport(StopWatcherTest* self, CreateRequest r) {
    self->reported.push_back(std::move(r));
    co_return;
  }

  TempHome home_;
  Date base_;
  asio::io_context io_;
  std::shared_ptr<ScriptedLogs> logs_ = std::make_shared<ScriptedLogs>(home_.path());
  std::unique_ptr<StopWatcher> watcher_;
  std::optional<double> idle;
  std::vector<Limit> limits;
  std::vector<CreateRequest> reported;
  std::vector<CreateRequest> last;
};

const std::string kClaudeLimitTitle = "Claude hit its usage limit";
const std::string kClaudeErrorTitle = "Claude stopped with an error";

TEST(StopClassification, OneEntryGivesItsRequest) {
  struct Case {
    const char* name;
    Agent agent;
    std::string entry;
    std::optional<std::string> title;
    std::string detail = "";
  } cases[] = {
      {"rate limit error", Agent::claude, claudeError("Rate exceeded.", R"({"error":"rate_limit"})"), kClaudeLimitTitle,
       "Rate exceeded."},
      {"usage limit reached", Agent::claude, claudeError("Stopped.", R"({"apiError":"usage_limit_reached"})"),
       kClaudeLimitTitle, "Stopped."},
      {"the limit text", Agent::claude, claudeError("You've hit your limit · resets 5pm (Europe/Berlin)"),
       kClaudeLimitTitle, "You've hit your limit · resets 5pm (Europe/Berlin)"},
      {"a rate limit in words", Agent::claude, claudeError("API Error: Rate Limit reached for requests"),
       kClaudeLimitTitle, "API Error: Rate Limit reached for requests"},
      {"an overloaded server", Agent::claude, claudeError("API Error: 529 Overloaded"), kClaudeErrorTitle,
       "API Error: 529 Overloaded"},
      {"the context window is no usage limit", Agent::claude,
       claudeError("input length and `max_tokens` exceed context limit: 198000 + 21333 > 200000"), kClaudeErrorTitle,
       "input length and `max_tokens` exceed context limit: 198000 + 21333 > 200000"},
      {"no text", Agent::claude, claudeError(""), kClaudeErrorTitle, "The model request failed."},
      {"texts joined", Agent::claude,
       R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})",
       kClaudeErrorTitle, "a b"},
      {"a sidechain", Agent::claude, claudeError("Rate exceeded.", R"({"error":"rate_limit","isSidechain":true})"),
       std::nullopt},
      {"no API error", Agent::claude, claudeError("x", R"({"isApiErrorMessage":"true"})"), std::nullopt},
      {"no message", Agent::claude, R"({"type":"assistant","isApiErrorMessage":true,"message":"x"})", std::nullopt},
      {"a user entry", Agent::claude, kUserLine, std::nullopt},
      {"codex error on a rate limit", Agent::codex,
       codexEvent(R"({"type":"error","message":"exceeded retry limit, last status: 429, Rate limit reached"})"),
       "Codex hit its usage limit", "exceeded retry limit, last status: 429, Rate limit reached"},
      {"codex usage limit", Agent::codex,
       codexEvent(R"({"type":"error","message":"You've hit your USAGE LIMIT. Try again at 5pm."})"),
       "Codex hit its usage limit", "You've hit your USAGE LIMIT. Try again at 5pm."},
      {"codex failed turn", Agent::codex,
       codexEvent(R"({"type":"task_complete","error":{"message":"stream disconnected before completion"}})"),
       "Codex stopped with an error", "stream disconnected before completion"},
      {"codex empty message", Agent::codex, codexEvent(R"({"type":"error","message":""})"), std::nullopt},
      {"codex turn without error", Agent::codex, codexEvent(R"({"type":"task_complete","last_agent_message":"x"})"),
       std::nullopt},
      {"codex other event", Agent::codex, codexEvent(R"({"type":"token_count","message":"rate limit"})"), std::nullopt},
      {"codex not an event", Agent::codex, R"({"type":"response_item","payload":{"type":"error","message":"x"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = StopWatcher::stop(c.agent, json::parse(c.entry));
    ASSERT_EQ(r.has_value(), c.title.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->title, *c.title) << c.name;
    EXPECT_EQ(r->detail, c.detail) << c.name;
    EXPECT_EQ(r->from.agent, c.agent) << c.name;
    EXPECT_EQ(r->from.name, c.agent == Agent::claude ? "Claude" : "Codex") << c.name;
    EXPECT_FALSE(r->options) << c.name;
    EXPECT_FALSE(r->timeoutSec) << c.name;
  }
}

TEST(StopClassification, TheDetailIsTrimmedThenCutTo400Characters) {
  std::string text = "\n\n  " + std::string(401, 'x') + " \n";
  auto r = StopWatcher::stop(Agent::claude, json::parse(claudeError(text)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->detail, std::string(400, 'x'));
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "é";
  r = StopWatcher::stop(Agent::claude, json::parse(claudeError(wide)));
  ASSERT_TRUE(r);
  EXPECT_EQ(text::graphemeCount(*r->detail), 400u);
}

TEST_F(StopWatcherTest, WhatALogHeldAtTheStartIsNotReportedWhatItGainsIs) {
  append(claudeLog(), kUserLine + claudeError("Rate exceeded.", R"({"error":"rate_limit"})"));
  start();
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(limits.empty());
  append(claudeLog(), claudeError("You've hit your limit · resets 5pm", R"({"error":"rate_limit"})"), 15);
  EXPECT_EQ(scan(15), std::vector<std::string>{kClaudeLimitTitle});
  ASSERT_EQ(reported.size(), 1u);
  const auto& r = reported[0];
  EXPECT_EQ(r.detail, "You've hit your limit · resets 5pm");
  EXPECT_EQ(r.from.agent, Agent::claude);
  EXPECT_EQ(r.from.name, "Claude Code");
  EXPECT_EQ(r.from.project, "shop");
  EXPECT_EQ(r.from.session, kClaudeChat);
  EXPECT_EQ(limits, (std::vector<Limit>{{Agent::claude, kClaudeChat, "You've hit your limit · resets 5pm"}}));
  // Nothing new: nothing read again.
  EXPECT_TRUE(scan(30).empty());
}

TEST_F(StopWatcherTest, AppendedLinesOfEachKind) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> titles;
    size_t limits;
    std::string project = "shop";
  } cases[] = {
      {"a limit", claudeError("x", R"({"error":"rate_limit"})"), {kClaudeLimitTitle}, 1},
      {"an error", claudeError("API Error: 500"), {kClaudeErrorTitle}, 0},
      {"a sidechain error", claudeError("x", R"({"error":"rate_limit","isSidechain":true})"), {}, 0},
      {"not JSON, then a limit",
       "{oops\n[1]\n\n" + claudeError("x", R"({"error":"rate_limit"})"),
       {kClaudeLimitTitle},
       1},
      {"an error and a limit",
       claudeError("API Error: 500") + claudeError("x", R"({"error":"rate_limit"})"),
       {kClaudeErrorTitle, kClaudeLimitTitle},
       1},
      // Claude's own folder is no project: not reported, but the limit is still noted.
      {"under ~/.claude", claudeError("x", R"({"error":"rate_limit"})", "HOME/.claude/agents"), {}, 1},
      {"~/.claude itself", claudeError("x", R"({"error":"rate_limit"})", "HOME/.claude"), {}, 1},
      {"~/.claude-work is a project",
       claudeError("x", R"({"error":"rate_limit"})", "HOME/.claude-work/app"),
       {kClaudeLimitTitle},
       1,
       "app"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string lines = c.lines;
    // Searched on after each replacement: the temporary home's random name can hold "HOME" itself.
    const std::string home = home_.path().string();
    for (size_t at = lines.find("HOME"); at != std::string::npos; at = lines.find("HOME", at + home.size()))
      lines.replace(at, 4, home);
    std::string id = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a" + std::to_string(10 + n++);
    append(claudeLog(id), kUserLine);
    if (!watcher_) start();
    scan(0);
    limits.clear();
    append(claudeLog(id), lines);
    EXPECT_EQ(scan(0), c.titles) << c.name;
    EXPECT_EQ(limits.size(), c.limits) << c.name;
    for (auto& r : last) EXPECT_EQ(r.from.project, c.project) << c.name;
  }
}

TEST_F(StopWatcherTest, AChatThatWrapsUpIsReportedOnceItsTurnEnds) {
  const std::string note = R"({"type":"user","usageLimitNote":"x","cwd":"/w/shop","message":{"content":"..."}})"
                           "\n";
  const std::string said = R"({"type":"assistant","cwd":"/w/shop","message":{"content":[{"text":"done"}]}})"
                           "\n";
  const std::string turnEnd = R"({"type":"system","subtype":"turn_duration","cwd":"/w/shop","durationMs":5})"
                              "\n";
  const std::string apiError = claudeError("API Error: 500");
  const std::string other = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4aff";
  append(claudeLog(), kUserLine);
  append(claudeLog(other), kUserLine);
  start();
  scan();

  append(claudeLog(), note + said);
  EXPECT_TRUE(scan(15).empty());
  append(claudeLog(), turnEnd, 30);
  EXPECT_EQ(scan(30), std::vector<std::string>{kClaudeLimitTitle});
  EXPECT_EQ(last[0].detail, "It wrapped up what it was doing because the account ran out of usage.");
  EXPECT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].text, "It wrapped up what it was doing because the account ran out of usage.");
  // Once only: a later turn end is no stop.
  append(claudeLog(), turnEnd, 45);
  EXPECT_TRUE(scan(45).empty());

  // An API error in between is reported on its own; the turn end then reports nothing.
  append(claudeLog(other), note + apiError + turnEnd, 60);
  EXPECT_EQ(scan(60), std::vector<std::string>{kClaudeErrorTitle});
}

TEST_F(StopWatcherTest, RepeatsWithinHalfAnHourAreReportedOnce) {
  const std::string other = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4aee";
  append(claudeLog(), kUserLine);
  append(claudeLog(other), kUserLine);
  start();
  scan();
  const std::string error = claudeError("API Error: 500");
  append(claudeLog(), error);
  append(claudeLog(other), error);
  // The same text in two logs: twice.
  EXPECT_EQ(scan(0), (std::vector<std::string>{kClaudeErrorTitle, kClaudeErrorTitle}));
  append(claudeLog(), error, 1799);
  EXPECT_TRUE(scan(1799).empty());
  // A limit of the same log is another title.
  append(claudeLog(), claudeError("x", R"({"error":"rate_limit"})"), 1799);
  EXPECT_EQ(scan(1799), std::vector<std::string>{kClaudeLimitTitle});
  append(claudeLog(), error, 1800);
  EXPECT_EQ(scan(1800), std::vector<std::string>{kClaudeErrorTitle});
}

TEST_F(StopWatcherTest, NothingIsReportedWhileTheDeveloperIsAtTheMac) {
  append(claudeLog(), kUserLine);
  start();
  scan();
  const std::string limit = claudeError("x", R"({"error":"rate_limit"})");
  idle = 119;
  append(claudeLog(), limit);
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(limits.size(), 1u);  // the limit is noted all the same
  // Not later either, when they have left.
  idle = 600;
  EXPECT_TRUE(scan(15).empty());
  append(claudeLog(), limit, 60);
  EXPECT_TRUE(scan(60).empty());  // the same title within half an hour
  idle = 120;
  append(claudeLog(), claudeError("API Error: 500"), 75);
  EXPECT_EQ(scan(75), std::vector<std::string>{kClaudeErrorTitle});
  // An unknown idle time lets reports through.
  idle.reset();
  append(claudeLog("0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a99"), limit, 105);
  EXPECT_EQ(scan(105), std::vector<std::string>{kClaudeLimitTitle});
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(StopWatcherTest, CodexLogsNameTheirProjectFromTheHead) {
  append(codexLog(), kCodexHead + codexEvent(R"({"type":"error","message":"rate limit"})"));
  start();
  EXPECT_TRUE(scan().empty());
  append(codexLog(), codexEvent(R"({"type":"error","message":"You've hit your usage limit."})"), 15);
  EXPECT_EQ(scan(15), std::vector<std::string>{"Codex hit its usage limit"});
  EXPECT_EQ(last[0].from.name, "Codex");
  EXPECT_EQ(last[0].from.project, "engine");
  EXPECT_EQ(last[0].from.session, kCodexChat);
  EXPECT_EQ(limits, (std::vector<Limit>{{Agent::codex, kCodexChat, "You've hit your usage limit."}}));
}

TEST_F(StopWatcherTest, ACodexLogWithoutAFolderTakesTheFirstItNamesLater) {
  const std::string id = "019a1b2c-3d4e-7f60-8a9b-0c1d2e3f4a00";
  append(codexLog(id), codexEvent(R"({"type":"task_started"})"));
  start();
  scan();
  append(codexLog(id), R"({"type":"turn_context","payload":{"cwd":"/w/lab"}})"
                       "\n" +
                           codexEvent(R"({"type":"error","message":"boom"})"));
  EXPECT_EQ(scan(), std::vector<std::string>{"Codex stopped with an error"});
  EXPECT_EQ(last[0].from.project, "lab");
}

TEST_F(StopWatcherTest, ALogBornAfterTheStartIsReadFromItsStart) {
  append(claudeLog(), kUserLine);
  start();
  scan();
  // A new chat whose first turn stops at once, Claude's and Codex's.
  const std::string fresh = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a77";
  append(claudeLog(fresh), kUserLine + claudeError("x", R"({"error":"rate_limit"})"), 15);
  append(codexLog(), kCodexHead + codexEvent(R"({"type":"error","message":"boom"})"), 15);
  EXPECT_EQ(scan(15), (std::vector<std::string>{kClaudeLimitTitle, "Codex stopped with an error"}));
  EXPECT_EQ(last[1].from.project, "engine");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].chat, fresh);
}

TEST_F(StopWatcherTest, ALineIsReadOnceItIsComplete) {
  append(claudeLog(), kUserLine);
  start();
  scan();
  std::string line = claudeError("API Error: 500");
  append(claudeLog(), line.substr(0, 20));
  EXPECT_TRUE(scan().empty());
  append(claudeLog(), line.substr(20), 15);
  EXPECT_EQ(scan(15), std::vector<std::string>{kClaudeErrorTitle});
}

TEST_F(StopWatcherTest, ACutLogIsReadFromItsNewEnd) {
  append(claudeLog(), kUserLine + kUserLine + kUserLine);
  start();
  scan();
  fs::resize_file(claudeLog(), 10);
  append(claudeLog(), claudeError("API Error: 500"), 15);  // still shorter than before
  EXPECT_TRUE(scan(15).empty());
  append(claudeLog(), claudeError("API Error: 501"), 30);
  EXPECT_EQ(scan(30), std::vector<std::string>{kClaudeErrorTitle});
  EXPECT_EQ(last[0].detail, "API Error: 501");
}

TEST_F(StopWatcherTest, AReplacedLogIsReadFromItsNewEnd) {
  append(claudeLog(), kUserLine);
  start();
  scan();
  fs::path fresh = claudeLog().string() + ".new";
  append(fresh, kUserLine + claudeError("API Error: 500") + kUserLine);
  fs::rename(fresh, claudeLog());
  touchAt(claudeLog(), base_.addingSeconds(14));
  EXPECT_TRUE(scan(15).empty());
  append(claudeLog(), claudeError("API Error: 501"), 30);
  EXPECT_EQ(scan(30), std::vector<std::string>{kClaudeErrorTitle});
  EXPECT_EQ(last[0].detail, "API Error: 501");
}

TEST_F(StopWatcherTest, AnUnreadableSizeKeepsTheLogsPlace) {
  append(claudeLog(), kUserLine + claudeError("API Error: old"));
  start();
  scan();
  logs_->unreadable.insert(claudeLog());
  append(claudeLog(), claudeError("API Error: 500"));
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(scan(15).empty());
  // Readable again: what came meanwhile is read, nothing older.
  logs_->unreadable.clear();
  EXPECT_EQ(scan(30), std::vector<std::string>{kClaudeErrorTitle});
  EXPECT_EQ(last[0].detail, "API Error: 500");
}

TEST_F(StopWatcherTest, ALineLongerThanTheReadWindowIsSkipped) {
  append(claudeLog(), kUserLine);
  start();
  scan();
  std::string huge = R"({"type":"user","isApiErrorMessage":true,"text":")" + std::string(5 << 20, 'a') + "\"}\n";
  append(claudeLog(), huge + claudeError("API Error: 500"));
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(scan(15), std::vector<std::string>{kClaudeErrorTitle});
  append(claudeLog(), claudeError("x", R"({"error":"rate_limit"})"), 30);
  EXPECT_EQ(scan(30), std::vector<std::string>{kClaudeLimitTitle});
}

TEST_F(StopWatcherTest, OnlyRecentLogsOfClaudeAndCodexAreRead) {
  const std::string nested = "0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a55";
  fs::path subagent = home_.path() / ".claude/projects/-w-shop" / kClaudeChat / "subagents" / (nested + ".jsonl");
  fs::path stale = claudeLog("0b7e6a52-1c3d-4e5f-8a9b-0c1d2e3f4a56");
  fs::path notRollout = home_.path() / ".codex/sessions/2026/12/16/other.jsonl";
  for (const auto& f : {subagent, stale, notRollout}) append(f, kUserLine);
  fs::path gemini = home_.path() / ".gemini/x.jsonl";
  append(gemini, kUserLine);
  logs_->extra.push_back(StopWatcher::Log{Agent::gemini, gemini, 0, std::nullopt, 1});
  start();
  scan();
  const std::string error = claudeError("API Error: 500");
  for (const auto& f : {subagent, notRollout, gemini}) append(f, error);
  append(stale, error, -600);
  logs_->extra[0].size = static_cast<int64_t>(fs::file_size(gemini));
  EXPECT_TRUE(scan().empty());
}

}  // namespace
}  // namespace tarnwick::test
