// Where the live-agents listing learns what agents do: the hook event log and Codex's rollout logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "FixedNow.hpp"
#include "core/AgentEvents.hpp"
#include "support/TempHome.hpp"
#include "usage/CodexSessions.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::kNow;

TEST(AgentEvents, ReadingTheLog) {
  test::TempHome home;
  EXPECT_TRUE(AgentEvents::read(home.path()).empty()) << "no log";
  auto log = [&](const std::string& body) { home.writeFile(".tarnwick/agent-events.json", body); };
  log(R"([{"agent":"claude","event":"Start","project":"shop","t":"2027-01-15T07:50:00Z","message":"Working"},)"
      R"({"agent":"codex","event":"Stop","project":"","t":"2027-01-15T07:51:00Z"}])");
  auto events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], AgentEvent(Agent::claude, "shop", AgentEvent::Kind::start, kNow.addingSeconds(-600), "Working"));
  EXPECT_EQ(events[1].message, std::nullopt);
  EXPECT_EQ(events[1].event, AgentEvent::Kind::stop);

  // An element that does not decode is passed over; the others stay.
  log(R"([{"agent":"claude","event":"Start","project":"a","t":"2027-01-15T07:50:00Z"},)"
      R"({"agent":"Claude","event":"Start","project":"b","t":"2027-01-15T07:50:00Z"},)"
      R"({"agent":"codex","event":"start","project":"c","t":"2027-01-15T07:50:00Z"},)"
      R"({"agent":"codex","event":"Stop","t":"2027-01-15T07:50:00Z"},)"
      R"({"agent":"codex","event":"Stop","project":"d","t":"2027-01-15T07:50:00.5Z"},)"
      R"(7,)"
      R"({"agent":"gemini","event":"Notification","project":"e","t":"2027-01-15T07:50:00Z"}])");
  events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].project, "a");
  EXPECT_EQ(events[1].project, "e");
  // A log that is no list reads as empty.
  for (std::string body : {"{}", "\"x\"", "not json", ""}) {
    log(body);
    EXPECT_TRUE(AgentEvents::read(home.path()).empty()) << body;
  }
  // The newest 200 of a longer log; messages are cut to 240 characters.
  std::string many = "[";
  for (int i = 0; i < 250; ++i)
    many += std::string(i ? "," : "") + R"({"agent":"claude","event":"Start","project":"p)" + std::to_string(i) +
            R"(","t":"2027-01-15T07:50:00Z","message":")" + std::string(300, 'm') + "\"}";
  log(many + "]");
  events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().project, "p50");
  EXPECT_EQ(events.back().project, "p249");
  EXPECT_EQ(events.back().message, std::string(240, 'm'));
  // A log that exists and cannot be read fails the read.
  fs::remove(home.state() / "agent-events.json");
  fs::create_directories(home.state() / "agent-events.json");
  EXPECT_ANY_THROW(AgentEvents::read(home.path()));
}

AgentEvent event(const std::string& project, const std::optional<std::string>& message = std::nullopt) {
  return AgentEvent(Agent::claude, project, AgentEvent::Kind::stop, kNow, message);
}

TEST(AgentEvents, AppendingKeepsTheNewest200) {
  test::TempHome home;
  fs::remove_all(home.state());
  AgentEvents::append(event("first", std::string(300, 'm')), home.path());
  EXPECT_EQ(fs::status(home.state()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home.state() / "agent-events.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.state() / "agent-events.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  AgentEvents::append(event("second"), home.path());
  EXPECT_EQ(home.readFile(".tarnwick/agent-events.json"),
            R"([{"agent":"claude","event":"Stop","message":")" + std::string(240, 'm') +
                R"(","project":"first","t":"2027-01-15T08:00:00Z"},)"
                R"({"agent":"claude","event":"Stop","project":"second","t":"2027-01-15T08:00:00Z"}])");

  // A longer log written by someone else: its last 199 and the new one.
  std::string many = "[";
  for (int i = 0; i < 250; ++i)
    many += std::string(i ? "," : "") + R"({"agent":"codex","event":"Start","project":"p)" + std::to_string(i) +
            R"(","t":"2027-01-15T07:50:00Z"})";
  home.writeFile(".tarnwick/agent-events.json", many + "]");
  AgentEvents::append(event("new"), home.path());
  auto events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().project, "p51");
  EXPECT_EQ(events[198].project, "p249");
  EXPECT_EQ(events.back().project, "new");
}

TEST(AgentEvents, ABadLogNeverStopsTheNextAppend) {
  test::TempHome home;
  // A bad element is dropped by the rewrite; the good ones stay.
  home.writeFile(".tarnwick/agent-events.json",
                 R"([{"agent":"nobody","event":"Start","project":"x","t":"2027-01-15T07:50:00Z"},)"
                 R"({"agent":"claude","event":"Finished","project":"y","t":"2027-01-15T07:50:00Z"},)"
                 R"({"agent":"claude","event":"Start","project":"kept","t":"2027-01-15T07:50:00Z"}])");
  AgentEvents::append(event("new"), home.path());
  auto events = AgentEvents::read(home.path());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].project, "kept");
  EXPECT_EQ(events[1].project, "new");

  // A log that is no list at all is kept aside and a new one begun.
  for (std::string body : {"{\"events\":[]}", "not json"}) {
    SCOPED_TRACE(body);
    for (const auto& f : fs::directory_iterator(home.state()))
      if (f.path().filename().string().starts_with("agent-events.json.bad-")) fs::remove(f.path());
    home.writeFile(".tarnwick/agent-events.json", body);
    AgentEvents::append(event("after"), home.path());
    events = AgentEvents::read(home.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].project, "after");
    std::vector<fs::path> aside;
    for (const auto& f : fs::directory_iterator(home.state()))
      if (f.path().filename().string().starts_with("agent-events.json.bad-")) aside.push_back(f.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(home.readFile(".tarnwick" / aside[0].filename()), body);
  }
}

TEST(AgentEvents, ALinkAsTheLockFileWritesNothing) {
  test::TempHome home;
  fs::create_directories(home.state());
  fs::path target = home.path() / "elsewhere";
  fs::create_symlink(target, home.state() / "agent-events.lock");
  EXPECT_ANY_THROW(AgentEvents::append(event("x"), home.path()));
  EXPECT_FALSE(fs::exists(home.state() / "agent-events.json"));
  EXPECT_FALSE(fs::exists(target));
}

// --- Codex rollout logs --------------------------------------------------------------------------

std::string meta(const std::string& cwd) { return R"({"type":"session_meta","payload":{"cwd":")" + cwd + "\"}}\n"; }
std::string context(const std::string& cwd) { return R"({"type":"turn_context","payload":{"cwd":")" + cwd + "\"}}\n"; }
std::string started(const std::string& stamp) {
  return R"({"type":"event_msg","timestamp":")" + stamp + R"(","payload":{"type":"task_started"}})" + "\n";
}
std::string complete(const std::string& stamp, const std::optional<std::string>& message = {}) {
  std::string m = message ? R"(,"last_agent_message":)" + json::encode(json::Value(*message)) : "";
  return R"({"type":"event_msg","timestamp":")" + stamp + R"(","payload":{"type":"task_complete")" + m + "}}\n";
}

TEST(CodexSessions, ScanningAStretch) {
  auto s = CodexSessions::scan(meta("/w/api") + started("2027-01-15T07:00:00Z") + context("") + "not json\n" +
                               R"({"type":"event_msg","payload":"x"})"
                               "\n" +
                               complete("2027-01-15T07:01:00.250+01:00", "Done") + started("2027-01-15 07:02:00") +
                               R"({"type":"response_item","payload":{}})"
                               "\n");
  EXPECT_EQ(s.cwd, "/w/api") << "an empty folder does not replace one";
  ASSERT_TRUE(s.turn);
  EXPECT_TRUE(s.turn->finished) << "a time without T and zone is no turn";
  EXPECT_EQ(s.turn->t, Date::fromSeconds(1'800'000'000 - 3600 - 3540 + 0.25));
  EXPECT_EQ(s.turn->message, "Done");
  auto whole = CodexSessions::scan(started("2027-01-15T07:00:00Z"));
  EXPECT_EQ(whole.turn->t, Date::fromSeconds(1'800'000'000 - 3600));
  EXPECT_FALSE(whole.turn->finished);
  EXPECT_EQ(whole.cwd, std::nullopt);
}

class CodexLogs : public ::testing::Test {
 protected:
  fs::path write(const std::string& relative, const std::string& body, double age = 60) {
    home.writeFile(".codex/sessions/" + relative, body);
    fs::path file = home.path() / ".codex/sessions" / relative;
    test::touchAt(file, kNow.addingSeconds(-age));
    return file;
  }
  std::vector<std::string> summary(double within = 86'400) {
    std::vector<std::string> out;
    for (const auto& e : CodexSessions::events(home.path(), within, kNow))
      out.push_back(e.project + ":" + std::string(json::enumName(e.event)) + ":" + e.message.value_or("-"));
    return out;
  }
  test::TempHome home;
};

TEST_F(CodexLogs, WhichLogsAreRead) {
  EXPECT_TRUE(summary().empty()) << "no sessions folder";
  const std::string body = meta("/w/api") + started("2027-01-15T07:00:00Z");
  write("2027/01/15/rollout-a.jsonl", body);
  write("rollout-b.JSONL", body);
  write("log-c.jsonl", body);
  write("rollout-d.jsonl.bak", body);
  write("deep/er/still/rollout-e.jsonl", meta("/w/deep") + complete("2027-01-15T06:00:00Z"));
  write("rollout-old.jsonl", meta("/w/old") + started("2027-01-15T07:00:00Z"), 100);
  write("rollout-edge.jsonl", meta("/w/edge") + started("2027-01-15T07:00:30Z"), 99);
  // Oldest turn first.
  EXPECT_EQ(summary(100), (std::vector<std::string>{"deep:Stop:Finished", "api:Start:Working", "edge:Start:Working"}));
}

TEST_F(CodexLogs, WhatOneLogSays) {
  auto latest = [&](const std::string& body) {
    auto e = CodexSessions::latest(write("rollout-x.jsonl", body));
    return e ? e->project + ":" + std::string(json::enumName(e->event)) + ":" + e->message.value_or("-") : "none";
  };
  EXPECT_EQ(latest(meta("/w/api") + complete("2027-01-15T07:00:00Z", "\n\nDone\ndetails")), "api:Stop:Done");
  EXPECT_EQ(latest(meta("/w/api") + complete("2027-01-15T07:00:00Z", "\n\n")), "api:Stop:Finished");
  EXPECT_EQ(latest(meta("/w/api") + complete("2027-01-15T07:00:00Z", "  padded \nx")), "api:Stop:  padded ");
  EXPECT_EQ(latest(meta("/w/api") + complete("2027-01-15T07:00:00Z") + started("2027-01-15T07:01:00Z") +
                   R"({"type":"response_item","payload":{}})"
                   "\n"),
            "api:Start:Working");
  EXPECT_EQ(latest(meta("/w/api") + complete("2027-01-15T07:00:00Z", std::string(300, 'x'))),
            "api:Stop:" + std::string(240, 'x'));
  EXPECT_EQ(latest(complete("2027-01-15T07:00:00Z")), "none") << "no folder";
  EXPECT_EQ(latest(meta("/w/api")), "none") << "no turn";
  EXPECT_EQ(latest(meta("/w/api") + context("/w/web") + complete("2027-01-15T07:00:00Z")), "web:Stop:Finished");
}

TEST_F(CodexLogs, OnlyTheHeadAndTheTailOfALongLog) {
  const std::string filler = R"({"type":"response_item","payload":{"text":")" + std::string(1000, 'f') + "\"}}\n";
  std::string middle;
  while (middle.size() < 3 * 1024 * 1024) middle += filler;
  // The folder only in the first line, the turn in the last MiB.
  auto e =
      CodexSessions::latest(write("rollout-long.jsonl", meta("/w/long") + middle + complete("2027-01-15T07:00:00Z")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->project, "long");
  // A first line longer than the head: no folder, unless the tail names one.
  std::string huge =
      R"({"type":"session_meta","payload":{"cwd":"/w/huge","pad":")" + std::string(300 * 1024, 'p') + "\"}}\n";
  EXPECT_FALSE(CodexSessions::latest(write("rollout-huge.jsonl", huge + middle + complete("2027-01-15T07:00:00Z"))));
  e = CodexSessions::latest(
      write("rollout-huge.jsonl", huge + middle + context("/w/tail") + complete("2027-01-15T07:00:00Z")));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->project, "tail");
  // A turn before the last MiB is not seen.
  EXPECT_FALSE(
      CodexSessions::latest(write("rollout-early.jsonl", meta("/w/x") + complete("2027-01-15T07:00:00Z") + middle)));
}

}  // namespace
}  // namespace tarnwick
