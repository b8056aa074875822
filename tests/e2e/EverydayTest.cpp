// The everyday commands against the real `tarnwick serve`: Claude transcripts in the home, a live
// terminal's control socket showing a numbered question, the fake agent programs for a new chat, a
// frozen clock for the glance's one-day edge, and a real terminal (tmux) for colours and columns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/LiveTerminals.hpp"
#include "cli/Harness.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kShopChat = "5a1f0c2e-0000-4000-8000-00000000000a";
const std::string kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const std::string kQuestion = R"({"ok":true,"prompt":{"question":"Allow the edit?","options":[{"n":1,"label":"Yes"},)"
                              R"({"n":2,"label":"Yes, allow all edits"},{"n":3,"label":"No"}],"selected":1}})";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class EverydayE2E : public ::testing::Test {
 protected:
  // A Claude chat in `cwd` whose one prompt is `age` seconds old: unanswered, so at work.
  void claude(const std::string& id, const std::string& cwd, const std::string& prompt, double age) {
    Date at = start.addingSeconds(-age);
    json::Value line = {{"type", "user"},
                        {"cwd", cwd},
                        {"sessionId", id},
                        {"timestamp", at.iso()},
                        {"message", {{"role", "user"}, {"content", prompt}}}};
    fs::path file = fs::path(".claude/projects/-w") / (id + ".jsonl");
    home.writeFile(file, json::encode(line) + "\n");
    touchAt(home.path() / file, at);
  }
  // This process stands for the wrapper of a live terminal that shows the chat.
  std::unique_ptr<FakeTerminal> liveTerminal(const std::string& id, const std::string& cwd) {
    const std::string pid = std::to_string(::getpid());
    LiveRecord r;
    r.pid = ::getpid();
    r.agent = "claude";
    r.cwd = cwd;
    r.startedAt = start.addingSeconds(-300);
    r.sessionID = id;
    r.socket = (home.state() / "live" / (pid + ".sock")).string();
    auto terminal = std::make_unique<FakeTerminal>(r.socket, kQuestion);
    home.writeFile(".tarnwick/live/" + pid + ".json", json::encode(r));
    return terminal;
  }

  Date start = Clock::system()->now().floored();
  TempHome home;
  Service service{home};
};

TEST_F(EverydayE2E, AQuestionOnALiveTerminalIsShownAnsweredAndStopped) {
  claude(kShopChat, "/w/shop", "rename the cart", 60);
  auto terminal = liveTerminal(kShopChat, "/w/shop");
  service.start();

  auto r = runTarnwick({"glance"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(" \u00B7 no phone paired yet \u00B7 1 chats today \u00B7 0 working \u00B7 1 need you"))
      << lines[0];
  EXPECT_EQ(lines[2], "  \u25CF Claude   shop               needs you \u00B7 \"Allow the edit?\"  rename the cart" +
                          std::string(25, ' ') + "  1m");
  EXPECT_EQ(lines[4], "  answer: tarnwick answer <agent> <n>   \u00B7   see the choices: tarnwick answer <agent>");

  r = runTarnwick({"answer", "claude"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Claude \u00B7 shop asks: Allow the edit?\n  1. Yes\n  2. Yes, allow all edits\n  3. No\n"
            "answer with: tarnwick answer claude <n>\n");

  // Declining needs nobody's confirmation; the terminal is told the option and its label.
  r = runTarnwick({"answer", "claude", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Answered Claude: 3. No\n");
  auto asked = terminal->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(json::tryParse(asked.back()), json::tryParse(R"({"choose":"3","label":"No"})"));

  // Allowing from the Mac needs the owner, and no authentication agent runs here to ask.
  size_t before = terminal->requests().size();
  r = runTarnwick({"answer", "claude", "2"}, RunOptions{.limit = 60});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The Mac's owner didn't confirm that, so nothing was sent.\n");
  for (size_t i = before; i < terminal->requests().size(); ++i)
    EXPECT_EQ(terminal->requests()[i].find("choose"), std::string::npos) << "the choice reached the terminal";

  r = runTarnwick({"stop", "claude"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopped Claude in shop.\n");
  EXPECT_EQ(json::tryParse(terminal->requests().back()), json::tryParse(R"({"key":"escape"})"));

  // A chat the service cannot find is its refusal, named as the command's own.
  r = runTarnwick({"session", "claude", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "The Tarnwick service could not complete the request (HTTP 404).\n");
  r = runTarnwick({"session", "claude", kShopChat, "--before", "+0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, service.get("/v1/sessions/claude/" + kShopChat + "?before=0").body + "\n");

  service.stop();
  r = runTarnwick({"stop", "claude"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Tarnwick isn't running on this Mac. Open the Tarnwick app, then try again.\n");
  r = runTarnwick({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// A day is 86,400 seconds to the second: the clock of the command is frozen at the test's start.
TEST_F(EverydayE2E, TheGlancesDayEndsAtTheSecond) {
  ASSERT_TRUE(fs::exists(kFakeTime)) << "faketime is missing (" << kFakeTime << "); scripts/setup installs it";
  claude("5a1f0c2e-0000-4000-8000-000000000001", "/w/inside", "still today", 86399);
  claude("5a1f0c2e-0000-4000-8000-000000000002", "/w/outside", "a day ago", 86400);
  service.start();
  std::string stamp = start.iso();
  stamp[10] = ' ';
  stamp.pop_back();
  RunOptions o;
  // Under AddressSanitizer the preloaded library comes before its runtime, which it refuses unless told.
  o.env = {{"LD_PRELOAD", kFakeTime},
           {"FAKETIME", stamp},
           {"TZ", "UTC"},
           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  auto r = runTarnwick({"glance"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(" \u00B7 1 chats today \u00B7 0 working \u00B7 0 need you")) << lines[0];
  EXPECT_TRUE(lines[2].starts_with("  \u25CB Claude   inside ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("  23h")) << lines[2];
}

TEST_F(EverydayE2E, StartPrintsItsLineAndTheNewChat) {
  fs::create_directories(home.path() / "work");
  fs::path scenario = home.path() / "scenario.json";
  files::atomicWrite(scenario, R"({"programs":{"claude":"claude-start"}})");
  ScopedEnv variable{"FAKE_AGENT_SCENARIO", scenario.string()};
  FakeAgent::install(home.path(), "claude");
  service.start();
  RunOptions o;
  o.cwd = home.path().string();
  auto r = runTarnwick({"start", "claude", "tidy", "the", "styles", "--in", "work"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "Started Claude in ~/work. It's on your phone too.");
  ASSERT_TRUE(lines[1].starts_with("chat ")) << lines[1];
  std::string id = lines[1].substr(5);
  EXPECT_TRUE(uuid::isValid(id)) << id;
  // The agent runs in the folder as the command saw it, whatever the service's own folder. (The
  // service also checks each account's sign-in when it starts; those runs are not the chat.)
  std::vector<json::Value> runs = FakeAgent::work(home.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].value("cwd", ""), (home.path() / "work").string());
  // The phone's receipt of the request, which `stats` counts.
  r = runTarnwick({"stats", "--today"});
  EXPECT_TRUE(r.out.find("1 messages to agents") != std::string::npos) << r.out;
}

// In a real terminal: colours on the terminal, none through a pipe; a bare `tarnwick` whose output
// is piped, whose input is no terminal or whose terminal is dumb gives the glance (in a terminal that
// can, it opens the terminal client: TuiTest); rows with wide characters and accents keep their columns on the screen.
TEST_F(EverydayE2E, InATerminal) {
  claude("5a1f0c2e-0000-4000-8000-000000000001", "/w/\u30B7\u30E7\u30C3\u30D7", "\U0001F680 \u65E5\u672C\u8A9E", 1000);
  claude("5a1f0c2e-0000-4000-8000-000000000002", "/w/caf\u00E9", "e\u0301te\u0301 et hiver", 1100);
  claude("5a1f0c2e-0000-4000-8000-000000000003", "/w/plain", "plain words", 1200);
  service.start();
  const std::string bin = Tmux::quote(TARNWICK_BIN);
  const std::string h = home.path().string();
  std::map<std::string, std::string> env = {
      {"HOME", h}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
  struct Case {
    std::string line;
    bool coloured;
  } cases[] = {
      {bin + " glance", true},    {bin + " | cat", false},      {bin + " glance | cat", false},
      {"TERM=dumb " + bin, true}, {bin + " < /dev/null", true},
  };
  for (const auto& c : cases) {
    Tmux tmux(c.line + "; echo \"status=$?\"", env, h, 160, 30);
    ASSERT_TRUE(tmux.waitForScreen("status=")) << c.line << "\n" << tmux.screen();
    EXPECT_TRUE(tmux.screen().find("status=0") != std::string::npos) << c.line << "\n" << tmux.screen();
    std::string escaped = tmux.everything(true);
    EXPECT_EQ(escaped.find('\x1b') != std::string::npos, c.coloured) << c.line << "\n" << escaped;
    std::string screen = tmux.everything();
    EXPECT_TRUE(screen.find("3 chats today") != std::string::npos) << c.line << "\n" << screen;

    // Each row's state word starts in the same column, and each row is as wide as the others.
    std::vector<size_t> idle, widths;
    for (const auto& line : linesOf(screen)) {
      size_t at = line.find(" idle ");
      if (at == std::string::npos) continue;
      idle.push_back(text::columns(line.substr(0, at)));
      widths.push_back(text::columns(text::trimAscii(line)));
    }
    ASSERT_EQ(idle.size(), 3u) << screen;
    EXPECT_EQ(idle, std::vector<size_t>(3, idle[0])) << screen;
    EXPECT_EQ(widths[0], widths[2]) << screen;
    EXPECT_EQ(widths[1], widths[2]) << screen;
  }
}

}  // namespace
}  // namespace tarnwick::test
