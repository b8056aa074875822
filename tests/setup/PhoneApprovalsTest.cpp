// Phone approvals per agent over realistic settings files: what "on", "off" and the status read and
// write, the refusals (nothing written then, for any agent), and the command's lines and JSON through
// the real executable.
#include <gtest/gtest.h>

#include "base/Date.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/PhoneApprovals.hpp"
#include "setup/SetupSupport.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kAsk = "mcp__tarnwick__ask_developer";
const std::string kNotify = "mcp__tarnwick__notify_developer";
const std::string kRun = "mcp__tarnwick__run_as_developer";

const std::string kClaudeHooked =
    R"({"numStartups": 3, "mcpServers": {"tarnwick": {"command": "/x", "args": ["mcp"]}}})";
const std::string kCodexTable = "[mcp_servers.tarnwick]\ncommand = \"/x\"\nargs = [\"mcp\"]\n";

class PhoneApprovalsTest : public ::testing::Test {
 protected:
  AgentConnector connector() const {
    return AgentConnector(home.path(), TARNWICK_BIN, {}, home.path() / "Applications", AgentConnector::defaultRunner(),
                          clock, [] { return std::string("0badc0de-1111"); });
  }
  void set(bool on) const { PhoneApprovals::set(on, connector()); }
  std::string refusal(bool on) const {
    try {
      set(on);
    } catch (const IntegrationError& e) {
      return e.what();
    }
    return "(none)";
  }
  std::map<std::string, bool> status() const { return PhoneApprovals::status(connector()); }
  std::string file(const std::string& relative) const { return files::read(home.path() / relative).value_or("(none)"); }
  static std::string json(const std::string& text) { return AgentConnector::json(json::parse(text)); }

  test::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(*Date::parseIso("2026-12-19T09:30:00Z"));
};

// --- Claude Code -----------------------------------------------------------------------------------

TEST_F(PhoneApprovalsTest, ClaudeSettingsAreCreatedOwnerOnlyWithoutABackup) {
  home.writeFile(".claude.json", kClaudeHooked);
  EXPECT_FALSE(status()["claude"]);
  set(true);
  EXPECT_EQ(file(".claude/settings.json"),
            json(R"({"permissions": {"allow": [")" + kAsk + R"(", ")" + kNotify + R"(", ")" + kRun + R"("]}})"));
  EXPECT_EQ(test::modeOf(home.path() / ".claude" / "settings.json"), 0600);
  EXPECT_TRUE(test::backupNames(home).empty());
  EXPECT_TRUE(status()["claude"]);
}

TEST_F(PhoneApprovalsTest, ClaudeAllowListsOnAndOff) {
  struct Case {
    const char* name;
    std::string settings;
    bool on;
    std::string after;  // "(same)": not written
    bool approvedBefore = false;
  };
  const std::vector<Case> cases{
      {"one name of three moves to the end, not repeated",
       R"({"permissions": {"allow": [")" + kAsk + R"(", "Bash-ls"]}, "model": "opus"})", true,
       R"({"model": "opus", "permissions": {"allow": ["Bash-ls", ")" + kAsk + R"(", ")" + kNotify + R"(", ")" + kRun +
           R"("]}})"},
      {"the three in another order already count",
       R"({"permissions": {"allow": [")" + kRun + R"(", ")" + kAsk + R"(", ")" + kNotify + R"("]}})", true, "(same)",
       true},
      {"off keeps the other tools in their order",
       R"({"permissions": {"allow": ["Bash-ls", ")" + kAsk + R"(", "Read", ")" + kNotify + R"(", ")" + kRun +
           R"("], "deny": ["Bash-rm"]
}
})",
       false,
       R"({"permissions": {"allow": ["Bash-ls", "Read"], "deny": ["Bash-rm"]
}
})",
       true},
      {"off with none of the three writes nothing", R"({"permissions": {"allow": ["Bash-ls"]
}
})",
       false, "(same)"},
      {"off on an allow list of the wrong type writes nothing", R"({"permissions": {"allow": "Read"}})", false,
       "(same)"},
      {"off leaves an empty list", R"({"permissions": {"allow": [")" + kAsk + R"("]}})", false,
       R"({"permissions": {"allow": []}})"},
      {"on adds permissions beside the developer's keys", R"({"theme": "dark"})", true,
       R"({"permissions": {"allow": [")" + kAsk + R"(", ")" + kNotify + R"(", ")" + kRun + R"("]}, "theme": "dark"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.state());
    home.writeFile(".claude.json", kClaudeHooked);
    home.writeFile(".claude/settings.json", c.settings);
    EXPECT_EQ(status()["claude"], c.approvedBefore);
    set(c.on);
    EXPECT_EQ(file(".claude/settings.json"), c.after == "(same)" ? c.settings : json(c.after));
    EXPECT_EQ(test::backupNames(home).size(), c.after == "(same)" ? 0u : 1u);
  }
}

TEST_F(PhoneApprovalsTest, ClaudeRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string claudeJson;
    std::optional<std::string> settings;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"permissions of the wrong type", kClaudeHooked, R"({"permissions": ["Read"]})",
       "Claude's permissions setting is invalid."},
      {"allow of the wrong type", kClaudeHooked, R"({"permissions": {"allow": "Read"}})",
       "Claude's allow list is invalid."},
      {"allow with a number", kClaudeHooked, R"({"permissions": {"allow": ["Read", 3]}})",
       "Claude's allow list is invalid."},
      {"settings that are no object", kClaudeHooked, R"(["permissions"])", "An agent setting is not a JSON object."},
      {"a hookup file that is no object", "[1]", std::nullopt, "An agent setting is not a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".claude");
    home.writeFile(".claude.json", c.claudeJson);
    if (c.settings) home.writeFile(".claude/settings.json", *c.settings);
    auto before = test::filesUnder(home.path());
    EXPECT_EQ(refusal(true), c.refusal);
    EXPECT_EQ(test::filesUnder(home.path()), before);
    EXPECT_FALSE(status()["claude"]);
  }
  // Text that is no JSON keeps the reader's words, with the file named.
  home.writeFile(".claude.json", "{\"mcpServers\": ");
  EXPECT_TRUE(refusal(true).starts_with("~/.claude.json: the data is not valid JSON")) << refusal(true);
}

TEST_F(PhoneApprovalsTest, ALinkedClaudeFolderIsRefusedAndReadsAsOff) {
  home.writeFile(".claude.json", kClaudeHooked);
  home.writeFile("dotfiles/claude/settings.json",
                 R"({"permissions": {"allow": [")" + kAsk + R"(", ")" + kNotify + R"(", ")" + kRun + R"("]}})");
  fs::create_symlink(home.path() / "dotfiles" / "claude", home.path() / ".claude");
  EXPECT_EQ(refusal(true), "An agent setting uses a symbolic link.");
  EXPECT_FALSE(status()["claude"]);
}

TEST_F(PhoneApprovalsTest, AnAgentThatIsNotHookedUpIsNeverEdited) {
  home.writeFile(".claude.json", R"({"mcpServers": {"other": {}}})");
  home.writeFile(".codex/config.toml", "[mcp_servers.other]\ncommand = \"/y\"\n");
  home.writeFile(".gemini/settings.json", R"({"mcpServers": "none"})");
  auto before = test::filesUnder(home.path());
  set(true);
  set(false);
  EXPECT_EQ(test::filesUnder(home.path()), before);
  EXPECT_EQ(status(),
            (std::map<std::string, bool>{{"claude", false}, {"codex", false}, {"cursor", false}, {"gemini", false}}));
}

// --- Codex -----------------------------------------------------------------------------------------

TEST_F(PhoneApprovalsTest, CodexTablesOnAndOff) {
  const std::string approve = "default_tools_approval_mode = \"approve\"";
  struct Case {
    const char* name;
    std::string toml;
    bool approvedBefore;
    std::string afterOn;  // "(same)": not written
    std::string afterOff;
  };
  const std::vector<Case> cases{
      {"another mode is replaced right under the header",
       "model = \"o3\"\n[mcp_servers.tarnwick]\ncommand = \"/x\"\n  default_tools_approval_mode = \"prompt\"\n"
       "[profiles.a]\nx = 1\n",
       false, "model = \"o3\"\n[mcp_servers.tarnwick]\n" + approve + "\ncommand = \"/x\"\n[profiles.a]\nx = 1\n",
       "model = \"o3\"\n[mcp_servers.tarnwick]\ncommand = \"/x\"\n[profiles.a]\nx = 1\n"},
      {"quoted keys, spaces and a comment in the header",
       "[ \"mcp_servers\" . 'tarnwick' ] # mine\ncommand = \"/x\"\n\t" + approve + "\t\n", true, "(same)",
       "[ \"mcp_servers\" . 'tarnwick' ] # mine\ncommand = \"/x\"\n"},
      {"an approve line below the env sub-table does not count",
       kCodexTable + "[mcp_servers.tarnwick.env]\n" + approve + "\n", false,
       "[mcp_servers.tarnwick]\n" + approve + "\ncommand = \"/x\"\nargs = [\"mcp\"]\n[mcp_servers.tarnwick.env]\n" +
           approve + "\n",
       "(same)"},
      // A line of a multi-line array that starts with "[" is no header: the old line below it is
      // still in the table, and "on" leaves one key.
      {"a multi-line array line starting with a bracket",
       "[mcp_servers.tarnwick]\ncommand = \"/x\"\nenv_vars = [\n  [\"A\", \"B\"]\n]\n"
       "default_tools_approval_mode = \"prompt\"\n",
       false, "[mcp_servers.tarnwick]\n" + approve + "\ncommand = \"/x\"\nenv_vars = [\n  [\"A\", \"B\"]\n]\n",
       "[mcp_servers.tarnwick]\ncommand = \"/x\"\nenv_vars = [\n  [\"A\", \"B\"]\n]\n"},
      {"Windows line ends stay", "[mcp_servers.tarnwick]\r\ncommand = \"/x\"\r\n", false,
       "[mcp_servers.tarnwick]\r\n" + approve + "\r\ncommand = \"/x\"\r\n", "(same)"},
      // The sub-table alone: hooked up as far as the reader sees, but no table to approve in.
      {"only the env sub-table", "[mcp_servers.tarnwick.env]\nKEY = \"v\"\n", false, "(same)", "(same)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.state());
    home.writeFile(".codex/config.toml", c.toml);
    EXPECT_EQ(status()["codex"], c.approvedBefore);
    set(true);
    std::string on = file(".codex/config.toml");
    EXPECT_EQ(on, c.afterOn == "(same)" ? c.toml : c.afterOn);
    size_t writes = test::backupNames(home).size();
    EXPECT_EQ(writes, c.afterOn == "(same)" ? 0u : 1u);
    // Idempotent: a second "on" writes nothing.
    set(true);
    EXPECT_EQ(file(".codex/config.toml"), on);
    EXPECT_EQ(test::backupNames(home).size(), writes);
    home.writeFile(".codex/config.toml", c.toml);
    set(false);
    EXPECT_EQ(file(".codex/config.toml"), c.afterOff == "(same)" ? c.toml : c.afterOff);
  }
}

TEST_F(PhoneApprovalsTest, CodexTextThatIsNotUtf8IsReadButNeverRewritten) {
  const std::string toml = kCodexTable + "# caf\xe9\n";
  home.writeFile(".codex/config.toml", toml);
  EXPECT_FALSE(status()["codex"]);
  // Off has nothing to take out, so the file stays as it is; on would replace its bytes.
  set(false);
  EXPECT_EQ(refusal(true), "An agent configuration is not UTF-8 text. No files were changed.");
  EXPECT_EQ(file(".codex/config.toml"), toml);
}

TEST_F(PhoneApprovalsTest, CodexBounds) {
  EXPECT_EQ(PhoneApprovals::tableBounds("[mcp_servers.tarnwick.env]\nKEY = 1\n"), std::nullopt);
  EXPECT_EQ(PhoneApprovals::tableBounds("a = 1\n"), std::nullopt);
  EXPECT_EQ(PhoneApprovals::tableBounds("a = 1\n[mcp_servers.tarnwick]\nb = 2\n[x]\n"),
            (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(PhoneApprovals::tableBounds("[mcp_servers.tarnwick]\nb = \"\"\"\n[x]\n\"\"\"\n"),
            (std::pair<size_t, size_t>{0, 5}));
  EXPECT_EQ(PhoneApprovals::table("[mcp_servers.tarnwick]\nb = 2\n[x]\n"), std::vector<std::string>{"b = 2"});
  EXPECT_THROW(PhoneApprovals::tableBounds("[mcp_servers.tarnwick]\nb = [\n"), IntegrationError);
}

// --- Antigravity -----------------------------------------------------------------------------------

TEST_F(PhoneApprovalsTest, GeminiTrust) {
  struct Case {
    const char* name;
    std::string settings;
    bool on;
    std::string after;
  };
  const std::vector<Case> cases{
      {"a string that spells true is set to true",
       R"({"mcpServers": {"tarnwick": {"command": "/x", "trust": "true"}}})", true,
       R"({"mcpServers": {"tarnwick": {"command": "/x", "trust": true}}})"},
      {"off removes it whatever its value", R"({"mcpServers": {"tarnwick": {"command": "/x", "trust": "yes"}}})", false,
       R"({"mcpServers": {"tarnwick": {"command": "/x"}}})"},
      {"off without trust writes nothing", R"({"mcpServers": {"tarnwick": {"command": "/x"}}, "theme": 1})", false,
       "(same)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.state());
    home.writeFile(".gemini/settings.json", c.settings);
    EXPECT_FALSE(status()["gemini"]);
    set(c.on);
    EXPECT_EQ(file(".gemini/settings.json"), c.after == "(same)" ? c.settings : json(c.after));
    EXPECT_EQ(status()["gemini"], c.on);
  }
  home.writeFile(".gemini/settings.json", R"({"mcpServers": {"tarnwick": "/x"}})");
  EXPECT_EQ(refusal(true), "Gemini's Tarnwick server setting is invalid.");
}

// --- all or nothing --------------------------------------------------------------------------------

TEST_F(PhoneApprovalsTest, ARefusalAtCodexOrGeminiLeavesClaudeUntouched) {
  struct Case {
    const char* name;
    std::string file, text, refusal;
  };
  const std::vector<Case> cases{
      {"an unfinished Codex value", ".codex/config.toml", kCodexTable + "notes = \"\"\"\nnever closed\n",
       "Codex's TOML has an unfinished value. No files were changed."},
      {"Gemini's server of the wrong type", ".gemini/settings.json", R"({"mcpServers": {"tarnwick": []}})",
       "Gemini's Tarnwick server setting is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".codex");
    fs::remove_all(home.path() / ".gemini");
    home.writeFile(".claude.json", kClaudeHooked);
    home.writeFile(".claude/settings.json", R"({"permissions": {"allow": ["Read"]}})");
    home.writeFile(c.file, c.text);
    auto before = test::filesUnder(home.path());
    EXPECT_EQ(refusal(true), c.refusal);
    EXPECT_EQ(test::filesUnder(home.path()), before);
  }
}

// --- the command -----------------------------------------------------------------------------------

TEST(PhoneApprovalsCommand, LinesJsonAndFailures) {
  test::TempHome home;
  home.writeFile(".claude.json", kClaudeHooked);
  home.writeFile(".codex/config.toml", kCodexTable);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Step> steps{
      {{"phone-approvals"}, 0, "Claude Code: off\nCodex: off\nCursor: not available\nAntigravity: off\n", ""},
      {{"phone-approvals", "on"}, 0, "Claude Code: on\nCodex: on\nCursor: not available\nAntigravity: off\n", ""},
      {{"phone-approvals", "status", "--json"},
       0,
       "{\"claude\":true,\"codex\":true,\"cursor\":false,\"gemini\":false}\n",
       ""},
      {{"phone-approvals", "off", "--json"},
       0,
       "{\"claude\":false,\"codex\":false,\"cursor\":false,\"gemini\":false}\n",
       ""},
  };
  for (const auto& step : steps) {
    auto r = test::runIn(home, step.args);
    EXPECT_EQ(r.status, step.status) << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, step.err);
  }
  home.writeFile(".claude/settings.json", R"({"permissions": 1})");
  auto r = test::runIn(home, {"phone-approvals", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Claude's permissions setting is invalid.\n");
}

}  // namespace
}  // namespace tarnwick
