// `tarnwick migrate` after the executable moved, through the real executable: the gate, nothing to do,
// and a home with the sign-in service (a recording stand-in for systemctl), the shell block, Claude
// Code connected through its real program and an extra Claude account, all brought along in order.
#include <gtest/gtest.h>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "platform/LaunchAgent.hpp"
#include "setup/AgentDocuments.hpp"
#include "setup/DazuRazovez.hpp"
#include "setup/SetupSupport.hpp"
#include "support/Lines.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::LaunchAgent;

const fs::path kAgentPrograms = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";

// Records each call; every call succeeds and nothing is running.
constexpr const char* kRecordingSystemctl = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$HOME/systemctl.log"
case " $* " in *" is-active "*) exit 3 ;; esac
exit 0
)SH";

using test::splitLines;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.writeFile("bin/systemctl", kRecordingSystemctl);
    fs::permissions(home.path() / "bin" / "systemctl", fs::perms(0755), fs::perm_options::replace);
    oldProgram = test::placeProgram(home.path() / ".local" / "old" / "tarnwick").string();
    newProgram = test::placeProgram(home.path() / ".local" / "bin" / "tarnwick").string();
  }
  // Offline, with the systemctl stand-in and, when asked, the real agents' programs on the PATH.
  test::Ran as(const std::string& program, const std::vector<std::string>& args, bool agents = false) const {
    std::string path =
        (home.path() / "bin").string() + ":" + (agents ? kAgentPrograms.string() + ":" : "") + "/usr/bin:/bin";
    return test::runIn(home, args, program, path,
                       {{"HTTPS_PROXY", "http://127.0.0.1:9"},
                        {"HTTP_PROXY", "http://127.0.0.1:9"},
                        {"DISABLE_AUTOUPDATER", "1"},
                        {"DISABLE_TELEMETRY", "1"},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        {"TARNWICK_APPLICATIONS", (home.path() / "Applications").string()},
                        {"TARNWICK_POLKIT_ACTIONS", (home.path() / "actions").string()}});
  }
  void installedUnit(const std::string& program) const {
    home.writeFile(".config/systemd/user/" + std::string(LaunchAgent::kUnitName),
                   LaunchAgent::unit(program, LaunchAgent::logFile(home.path()).string()));
  }
  std::string systemctlCalls() const { return files::read(home.path() / "systemctl.log").value_or(""); }

  test::TempHome home;
  std::string oldProgram, newProgram;
};

TEST_F(MigrateTest, OutsideTheInstallFoldersOnlyTheNotMovedLine) {
  installedUnit(oldProgram);
  home.writeFile(".zshrc", "\n" + DazuRazovez::block(oldProgram) + "\n");
  auto before = test::filesUnder(home.path());
  auto r = as(fs::canonical(TARNWICK_BIN).string(), {"migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not moved: only Tarnwick in Applications updates the service and agents.\n");
  EXPECT_EQ(test::filesUnder(home.path()), before);
}

TEST_F(MigrateTest, NothingInstalledMeansEverythingAlreadyPointsHere) {
  home.writeFile(".zshrc", "export A=1\n");
  auto r = as(newProgram, {"migrate", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Everything already points at " + newProgram + ".\n");
  EXPECT_EQ(systemctlCalls(), "");
  EXPECT_EQ(home.readFile(".zshrc"), "export A=1\n");
}

TEST_F(MigrateTest, AUnitThatDoesNotParseGetsNoServiceLine) {
  for (std::string unit : {"ExecStart=/old/tarnwick serve\n", "[Service]\nExecStart /old\n", "[Service\n"}) {
    SCOPED_TRACE(unit);
    home.writeFile(".config/systemd/user/" + std::string(LaunchAgent::kUnitName), unit);
    auto r = as(newProgram, {"migrate"});
    EXPECT_EQ(r.out, "Everything already points at " + newProgram + ".\n");
    EXPECT_EQ(systemctlCalls(), "");
  }
  // The current unit, written otherwise (comments, blanks, spaces around "="), is no change either.
  std::string current = LaunchAgent::unit(newProgram, LaunchAgent::logFile(home.path()).string());
  current.replace(current.find("Restart="), 8, "Restart = ");
  home.writeFile(".config/systemd/user/" + std::string(LaunchAgent::kUnitName), "# mine\n\n" + current);
  EXPECT_EQ(as(newProgram, {"migrate"}).out, "Everything already points at " + newProgram + ".\n");
}

TEST_F(MigrateTest, AMovedInstallBringsEverythingAlongInOrder) {
  // The earlier install: its unit, its shell block, Claude Code connected through its real program,
  // and an extra Claude account that copied the servers when it was made.
  installedUnit(oldProgram);
  ASSERT_EQ(as(oldProgram, {"dazu-razovez", "on"}).status, 0);
  home.writeFile(".claude.json", R"({"hasCompletedOnboarding": true, "numStartups": 1})");
  auto connected = as(oldProgram, {"connect", "claude", "--apply"}, true);
  ASSERT_EQ(connected.status, 0) << connected.err;
  const fs::path account = home.state() / "accounts" / "claude" / "a1b2c3d4" / ".claude.json";
  home.writeFile(
      fs::relative(account, home.path()),
      json::encode(json::Value{{"hasCompletedOnboarding", true},
                               {"mcpServers",
                                {{"tarnwick", {{"type", "stdio"}, {"command", oldProgram}, {"args", {"mcp"}}}},
                                 {"other", {{"command", "/usr/bin/other"}}}}}}));
  auto backupsBefore = test::backupNames(home).size();

  auto r = as(newProgram, {"migrate"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = splitLines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "service: now runs " + newProgram);
  EXPECT_EQ(out[1], "Talk anytime: claude, codex and gemini now start through " + newProgram);
  EXPECT_TRUE(text::Regex(R"(^Claude Code: updated \([0-9]+ changes?\)$)").search(out[2])) << out[2];
  EXPECT_EQ(out[3], "Claude accounts: updated (1)");

  // The service manager was asked to load the new unit.
  EXPECT_EQ(LaunchAgent::program(home.readFile(".config/systemd/user/" + std::string(LaunchAgent::kUnitName))),
            newProgram);
  EXPECT_TRUE(text::contains(systemctlCalls(), "--user daemon-reload\n--user enable --now dev.mirrow.daemon.service"))
      << systemctlCalls();
  EXPECT_EQ(home.readFile(".zshrc"), "\n\n" + DazuRazovez::block(newProgram) + "\n");
  // Claude Code's own program reads the new path.
  process::Options o;
  o.environment = {{"HOME", home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"HTTPS_PROXY", "http://127.0.0.1:9"},
                   {"DISABLE_AUTOUPDATER", "1"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  o.timeout = 90;
  o.input = std::string();
  auto get = process::run((kAgentPrograms / "claude").string(), {"mcp", "get", "tarnwick"}, o);
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_TRUE(text::contains(get.output, "Command: " + newProgram)) << get.output;
  // The account's entry follows, its other servers kept, its file backed up first.
  auto accountJson = json::parse(files::read(account).value_or("{}"));
  EXPECT_EQ(accountJson["mcpServers"]["tarnwick"]["command"], newProgram);
  EXPECT_EQ(accountJson["mcpServers"]["tarnwick"]["args"], json::Value::array({"mcp"}));
  EXPECT_EQ(accountJson["mcpServers"]["other"]["command"], "/usr/bin/other");
  auto names = test::backupNames(home);
  EXPECT_GT(names.size(), backupsBefore);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with(".claude.json-"); }) >= 1,
            true);

  // Everything points here now.
  auto again = as(newProgram, {"migrate"}, true);
  EXPECT_EQ(again.out, "Everything already points at " + newProgram + ".\n") << again.err;
}

TEST_F(MigrateTest, ACustomClaudeSkillIsReportedAndTheOthersGoOn) {
  home.writeFile(".claude.json", R"({"hasCompletedOnboarding": true})");
  ASSERT_EQ(as(oldProgram, {"connect", "claude", "--apply"}).status, 0);
  ASSERT_EQ(as(oldProgram, {"dazu-razovez", "on"}).status, 0);
  // An earlier release's skill is still there (so Claude Code counts as connected), and the
  // developer wrote their own file where the current one goes.
  home.writeFile(".claude/skills/mirrow/SKILL.md", std::string(agentDocuments::claudeSkill()));
  home.writeFile(".claude/skills/tarnwick/SKILL.md", "# My own notes about Tarnwick\n");
  auto claudeBefore = home.readFile(".claude.json");
  auto r = as(newProgram, {"migrate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Talk anytime: claude, codex and gemini now start through " + newProgram +
                       "\nClaude Code: The Tarnwick skill file contains your own text. It was kept; move it aside "
                       "before connecting.\n");
  EXPECT_EQ(home.readFile(".claude/skills/tarnwick/SKILL.md"), "# My own notes about Tarnwick\n");
  EXPECT_EQ(home.readFile(".claude.json"), claudeBefore);
}

}  // namespace
}  // namespace tarnwick
