// The real Claude Code (the pinned npm package that scripts/setup installs) under the live-terminal
// wrapper in a tmux window, offline, with a temporary HOME whose onboarding is done: its first-start
// trust dialog reads as a question the service can answer, and a phone message then reaches its
// input box and names the chat the wrapper chose for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {
namespace {

const fs::path kRealAgents = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";

// The screen's text with its no-break spaces (Claude Code writes one after the input mark) as spaces.
std::string plain(std::string screen) {
  for (size_t at = screen.find("\u00a0"); at != std::string::npos; at = screen.find("\u00a0", at))
    screen.replace(at, 2, " ");
  return screen;
}

// Whether a line of the screen is the input box's line right under its top rule, holding `text`.
bool inputBoxHolds(const std::string& shown, const std::string& text) {
  std::string screen = plain(shown);
  std::vector<std::string> lines;
  for (size_t start = 0; start < screen.size();) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    lines.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  // tmux leaves out the spaces at the end of a line.
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i - 1].starts_with("──────────") && trimmed(lines[i]) == trimmed("❯ " + text)) return true;
  return false;
}

TEST(LiveClaudeTest, TheTrustDialogIsAQuestionAndAMessageThenReachesTheInputBox) {
  ASSERT_TRUE(fs::exists(kRealAgents / "claude"))
      << "Claude Code is missing in " << kRealAgents << "; scripts/setup installs it";
  LiveRun run;
  run.home().writeFile(".claude.json",
                       R"({"hasCompletedOnboarding": true, "lastOnboardingVersion": "2.1.328", "numStartups": 1})");
  // Offline: a proxy nobody listens on, and the program's own switches for optional traffic.
  std::map<std::string, std::string> offline = {{"PATH", kRealAgents.string() + ":/usr/bin:/bin"},
                                                {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                {"HTTP_PROXY", "http://127.0.0.1:9"},
                                                {"DISABLE_AUTOUPDATER", "1"},
                                                {"DISABLE_TELEMETRY", "1"},
                                                {"DISABLE_ERROR_REPORTING", "1"},
                                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  run.start({"claude"}, "", offline);
  // The wrapper's record (no fake agent logs here): the only one in the folder.
  fs::path record;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(run.live(), ec), end; !ec && it != end; it.increment(ec))
          if (it->path().extension() == ".json") record = it->path();
        return !record.empty();
      },
      std::chrono::seconds(30)))
      << run.tmux().screen();
  fs::path socket = record;
  socket.replace_extension(".sock");
  json::Value prompt;
  ASSERT_TRUE(test::eventually(
      [&] {
        prompt = askJson(socket, {{"prompt", "get"}})["prompt"];
        return prompt.is_object();
      },
      std::chrono::seconds(60)))
      << run.tmux().screen();
  ASSERT_EQ(prompt["options"].size(), 2u) << prompt.dump();
  EXPECT_EQ(prompt["options"][0], json::Value({{"n", 1}, {"label", "No, exit"}}));
  EXPECT_EQ(prompt["options"][1], json::Value({{"n", 2}, {"label", "Yes, I trust this folder"}}));
  EXPECT_EQ(prompt.value("selected", 0), 1);
  EXPECT_EQ(askJson(socket, {{"text", "hello"}}), json::Value::parse(R"({"error":"permission"})"));

  // The dialog is drawn a moment before it reads keys: keys typed at once would reach the terminal
  // still in its line mode. A person (or a phone) answers later than that.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(askJson(socket, {{"choose", "2"}, {"label", "Yes, I trust this folder"}}), json::Value({{"ok", true}}));
  ASSERT_TRUE(test::eventually([&] { return inputBoxHolds(run.tmux().screen(), ""); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)))
      << run.tmux().screen();
  EXPECT_EQ(askJson(socket, {{"prompt", "get"}}), json::Value({{"prompt", nullptr}}));
  EXPECT_EQ(askJson(socket, {{"text", "hello from the phone"}}), json::Value({{"ok", true}}));
  EXPECT_TRUE(
      test::eventually([&] { return plain(run.tmux().screen()).find("❯ hello from the phone") != std::string::npos; },
                       std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << run.tmux().screen();

  // The chat the wrapper chose before the start is the one Claude Code writes.
  std::string chat = json::tryParse(files::read(record).value_or("")).value_or(json::Value()).value("sessionID", "");
  ASSERT_FALSE(chat.empty());
  fs::path projects = run.home().path() / ".claude" / "projects";
  EXPECT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
          if (fs::exists(it->path() / (chat + ".jsonl"))) return true;
        return false;
      },
      std::chrono::seconds(30)));

  int wrapper = std::stoi(record.stem().string());
  ::kill(wrapper, SIGHUP);
  EXPECT_EQ(run.status(), 129);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace tarnwick::test
