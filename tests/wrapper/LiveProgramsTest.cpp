// The wrapper's decisions before it runs anything: which program is the agent's (never this one,
// linked under the agent's name), whether a call needs a live terminal, the chat the arguments name
// and the arguments that resume it; and what a typed message keeps and a write to a descriptor that
// stalls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "wrapper/AgentLaunch.hpp"
#include "wrapper/LiveWrapper.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kId = "0b5c58e4-3c8a-4b39-9d3c-7b3f3c8f1a2e";
const std::string kUpperId = "0B5C58E4-3C8A-4B39-9D3C-7B3F3C8F1A2E";

void program(const fs::path& path, bool executable = true) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("#!/bin/sh\n", f);
  std::fclose(f);
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LiveProgramsTest, LocatePassesOverThisProgramAndFollowsThePath) {
  test::TempHome home;
  const fs::path h = home.path();
  program(h / "self" / "tarnwick");
  fs::create_directories(h / "first");
  fs::create_symlink(h / "self" / "tarnwick", h / "first" / "claude");
  program(h / "second" / "claude");
  program(h / "plain" / "codex", false);
  program(h / "later" / "codex");
  const fs::path self = h / "self" / "tarnwick";

  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::optional<fs::path> found;
  } cases[] = {
      // The link to this program comes first and is passed over; the path as found is kept.
      {(h / "first").string() + ":" + (h / "second").string(), "claude", h / "second" / "claude"},
      {(h / "first").string(), "claude", std::nullopt},
      // Empty entries are skipped; a file that cannot be run is no program.
      {"::" + (h / "plain").string() + "::" + (h / "later").string(), "codex", h / "later" / "codex"},
      {(h / "plain").string(), "codex", std::nullopt},
      // A name with a "/" is the program itself, whatever the path.
      {"", (h / "later" / "codex").string(), h / "later" / "codex"},
      {"", (h / "plain" / "codex").string(), std::nullopt},
      {"", (h / "nowhere" / "codex").string(), std::nullopt},
      // Without PATH: /usr/bin, then /bin.
      {std::nullopt, "sh", fs::path("/usr/bin/sh")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)") + " " + c.name);
    test::ScopedEnv path("PATH", c.path ? c.path->c_str() : nullptr);
    EXPECT_EQ(AgentLaunch::locate(c.name, self), c.found);
  }
}

TEST(LiveProgramsTest, PassThroughWithoutATerminalOrForANonInteractiveArgument) {
  // This process's standard input and output on a pseudo-terminal for the length of the test.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int savedIn = ::dup(0), savedOut = ::dup(1);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  struct Case {
    Args args;
    bool direct;
  } cases[] = {
      {{}, false},
      {{"--model", "opus"}, false},
      {{"-r", kId, "fix it"}, false},
      {{"-p", "hello"}, true},
      {{"--model", "opus", "--print"}, true},
      {{"exec", "do it"}, true},
      {{"e"}, true},
      {{"mcp", "list"}, true},
      {{"login"}, true},
      {{"logout"}, true},
      {{"--version"}, true},
      {{"-v"}, true},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"update"}, true},
      {{"doctor"}, true},
      {{"agents"}, true},
      {{"attach"}, true},
      {{"logs"}, true},
      {{"create-chat"}, true},
      {{"models"}, true},
      {{"status"}, true},
      {{"whoami"}, true},
      {{"about"}, true},
      {{"--list-models"}, true},
      // Whole arguments only.
      {{"--print=yes"}, false},
      {{"please print it"}, false},
  };
  std::vector<std::string> failures;
  for (const auto& c : cases)
    if (AgentLaunch::passThrough("claude", c.args) != c.direct) failures.push_back(c.args.empty() ? "()" : c.args[0]);
  // Output into a pipe: always direct.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::dup2(p[1], 1);
  bool piped = AgentLaunch::passThrough("claude", {});
  ::dup2(slave, 1);
  // Input from a pipe: direct too.
  ::dup2(p[0], 0);
  bool fed = AgentLaunch::passThrough("claude", {});
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  for (int fd : {savedIn, savedOut, p[0], p[1], master, slave}) ::close(fd);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_TRUE(piped);
  EXPECT_TRUE(fed);
}

TEST(LiveProgramsTest, PrepareSettlesTheChatBeforeTheAgentStarts) {
  struct Case {
    std::string agent;
    Args args;
    Args startedWith;  // "NEW" stands for a fresh id
    std::optional<std::string> chat;
  } cases[] = {
      {"claude", {"--model", "opus"}, {"--model", "opus", "--session-id", "NEW"}, "NEW"},
      {"claude", {}, {"--session-id", "NEW"}, "NEW"},
      {"claude", {"-r", kUpperId}, {"-r", kUpperId}, kId},
      {"claude", {"--resume", kId, "-c"}, {"--resume", kId, "-c"}, kId},
      // Claude Code chooses or makes the chat itself.
      {"claude", {"--resume"}, {"--resume"}, std::nullopt},
      {"claude", {"-r", "latest"}, {"-r", "latest"}, std::nullopt},
      {"claude", {"-c"}, {"-c"}, std::nullopt},
      {"claude", {"--continue"}, {"--continue"}, std::nullopt},
      {"claude", {"--session-id", kId}, {"--session-id", kId}, std::nullopt},
      {"claude", {"--fork-session"}, {"--fork-session"}, std::nullopt},
      {"codex", {"resume", kUpperId}, {"resume", kUpperId}, kId},
      {"codex", {"--model", "o3", "resume", kId, "more"}, {"--model", "o3", "resume", kId, "more"}, kId},
      {"codex", {"--", "resume", kId}, {"--", "resume", kId}, std::nullopt},
      {"codex", {"resume"}, {"resume"}, std::nullopt},
      {"codex", {"resume", "last"}, {"resume", "last"}, std::nullopt},
      {"codex", {}, {}, std::nullopt},
      {"gemini", {"--resume", kId}, {"--resume", kId}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + ::testing::PrintToString(c.args));
    auto p = AgentLaunch::prepare(c.agent, c.args);
    Args expected = c.startedWith;
    std::optional<std::string> chat = c.chat;
    if (chat == "NEW") {
      ASSERT_TRUE(p.chat);
      EXPECT_TRUE(uuid::isValid(*p.chat));
      EXPECT_EQ(*p.chat, text::asciiLower(*p.chat));
      chat = p.chat;
      expected.back() = *p.chat;
    }
    EXPECT_EQ(p.arguments, expected);
    EXPECT_EQ(p.chat, chat);
  }
  EXPECT_NE(AgentLaunch::prepare("claude", {}).chat, AgentLaunch::prepare("claude", {}).chat);
}

TEST(LiveProgramsTest, ResumeArgumentsKeepTheOptionsAndResumeTheChat) {
  const std::string next = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string agent;
    Args args, resumed;
  } cases[] = {
      {"claude",
       {"--model", "opus", "-r", kId, "fix the build", "--verbose", "--", "more", "text"},
       {"--model", "opus", "--verbose", "--resume", next}},
      // A value joined with "=" stays whole; the argument after it is judged on its own.
      {"claude", {"--model=opus", "a prompt"}, {"--model=opus", "--resume", next}},
      {"claude",
       {"--session-id", kId, "-c", "--fork-session", "--add-dir", "/tmp/x", "-n", "name"},
       {"--add-dir", "/tmp/x", "-n", "name", "--resume", next}},
      {"claude", {"--resume"}, {"--resume", next}},
      // A value that looks like an option is still the option's value.
      {"claude",
       {"--append-system-prompt", "-be brief", "--debug"},
       {"--append-system-prompt", "-be brief", "--debug", "--resume", next}},
      {"claude", {}, {"--resume", next}},
      {"codex", {"--model", "o3", "resume", kId, "--", "x"}, {"resume", next}},
      {"codex", {}, {"resume", next}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + ::testing::PrintToString(c.args));
    EXPECT_EQ(AgentLaunch::resumeArguments(c.agent, c.args, next), c.resumed);
  }
  EXPECT_EQ(AgentLaunch::claudeValueOptions().size(), 28u);
}

TEST(LiveProgramsTest, APastedMessageKeepsNoControlCharactersButLineFeedsAndTabs) {
  struct Case {
    std::string text, typed;
  } cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      // The end-of-paste marker loses its escape, so it is text.
      {"a\x1b[201~b", "a[201~b"},
      {"enter\r\nline", "enter\nline"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"\x03\x04\x07\x08\x1f", ""},
      // C1 controls, the single-character CSI among them; other characters above them stay.
      {"csi\u009b2J c1\u0085 nbsp\u00a0 é ❯", "csi2J c1 nbsp\u00a0 é ❯"},
      {"del\x7f", "del\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LiveWrapper::pasteable(c.text), c.typed);
  }
}

TEST(LiveProgramsTest, WriteAllWaitsForAStalledDescriptorToTakeMore) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  // Four times what the pipe holds, read slowly on the other side.
  std::string bytes(4 * ::fcntl(p[1], F_GETPIPE_SZ), 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < bytes.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  });
  LiveWrapper::writeAll(p[1], bytes);
  reader.join();
  EXPECT_EQ(got, bytes);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace tarnwick
