// What connect and disconnect write, read back by the agents' own programs (tests/support/agents,
// pinned and installed by scripts/setup), offline, in a temporary home: once with the program on the
// PATH (the hookup runs its `mcp add` and `mcp remove`), once without (the hookup edits the file).
#include <gtest/gtest.h>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "cli/Harness.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const fs::path kRealAgentPrograms = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";
const std::string kProgramPath = fs::canonical(TARNWICK_BIN).string();

// Offline: a proxy nobody listens on, and the programs' own switches for optional traffic.
std::map<std::string, std::string> offline(const fs::path& home, const std::string& path) {
  return {{"HOME", home.string()},
          {"PATH", path},
          {"HTTPS_PROXY", "http://127.0.0.1:9"},
          {"HTTP_PROXY", "http://127.0.0.1:9"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"GEMINI_CLI_NO_RELAUNCH", "true"}};
}

// The agent's own program, asked directly.
process::Result agentSays(const test::TempHome& home, const std::string& program,
                          const std::vector<std::string>& args) {
  fs::path bin = kRealAgentPrograms / program;
  EXPECT_TRUE(fs::exists(bin)) << program << " is missing in " << kRealAgentPrograms << "; scripts/setup installs it";
  process::Options o;
  o.environment = offline(home.path(), "/usr/bin:/bin");
  o.timeout = 90;
  o.input = std::string();
  return process::run(bin.string(), args, o);
}

// The hookup command, with the agents' programs on the PATH or not.
test::Ran hookupAs(const test::TempHome& home, const std::vector<std::string>& args, bool programs,
                   const std::string& binary = TARNWICK_BIN) {
  test::RunOptions o;
  for (const auto& [k, v] : offline(home.path(), (programs ? kRealAgentPrograms.string() + ":" : "") + "/usr/bin:/bin"))
    o.env[k] = v;
  o.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"};
  o.limit = 180;
  if (binary == TARNWICK_BIN) return test::runTarnwick(args, o);
  // Another install of the program: the same executable under another path.
  test::Ran r;
  process::Options p;
  p.environment = process::currentEnvironment();
  for (const auto& [k, v] : o.env) (*p.environment)[k] = v;
  for (const auto& k : o.unset) p.environment->erase(k);
  p.timeout = o.limit;
  p.input = std::string();
  auto result = process::run(binary, args, p);
  r.status = result.status;
  r.out = result.output;
  return r;
}

TEST(RealAgentsHookup, ClaudeCodeReadsItsServerHooksAndStatusLine) {
  for (bool programs : {true, false}) {
    SCOPED_TRACE(programs ? "through claude mcp" : "in ~/.claude.json");
    test::TempHome home;
    home.writeFile(".claude.json",
                   R"({"hasCompletedOnboarding": true, "lastOnboardingVersion": "2.1.328", "numStartups": 1})");
    auto connected = hookupAs(home, {"connect", "claude", "--apply"}, programs);
    ASSERT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out.find("using claude mcp add") != std::string::npos, programs) << connected.out;

    auto get = agentSays(home, "claude", {"mcp", "get", "tarnwick"});
    EXPECT_EQ(get.status, 0) << get.output;
    EXPECT_TRUE(text::contains(get.output, "Command: " + kProgramPath)) << get.output;
    EXPECT_TRUE(text::contains(get.output, "Args: mcp")) << get.output;
    // Claude Code starts a real `tarnwick mcp` and talks to it.
    auto list = agentSays(home, "claude", {"mcp", "list"});
    EXPECT_TRUE(text::contains(list.output, "tarnwick: " + kProgramPath + " mcp - ✔ Connected")) << list.output;
    auto doctor = agentSays(home, "claude", {"doctor"});
    EXPECT_TRUE(text::contains(doctor.output, "Claude Code doctor")) << doctor.output;
    EXPECT_FALSE(text::contains(doctor.output, "Invalid settings")) << doctor.output;

    auto again = hookupAs(home, {"connect", "claude", "--apply"}, programs);
    EXPECT_EQ(again.out, "No changes were needed.\n") << again.err;
    auto gone = hookupAs(home, {"disconnect", "claude"}, programs);
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(agentSays(home, "claude", {"mcp", "get", "tarnwick"}).status, 1);
  }
}

TEST(RealAgentsHookup, CodexReadsItsServerWithTheToolTimeOut) {
  for (bool programs : {true, false}) {
    SCOPED_TRACE(programs ? "through codex mcp" : "in ~/.codex/config.toml");
    test::TempHome home;
    // The developer's file with Windows line ends, a server of theirs and a legacy table.
    home.writeFile(".codex/config.toml",
                   "model = \"o3\"\r\n# mine\r\n[mcp_servers.other]\r\ncommand = \"/usr/bin/true\"\r\n"
                   "[mcp_servers.other.env]\r\nKEY = \"v\"\r\n[mcp_servers.mirrow]\r\ncommand = \"/old/mirrow\"\r\n"
                   "args = [\"mcp\"]\r\n");
    auto connected = hookupAs(home, {"connect", "codex", "--apply"}, programs);
    ASSERT_EQ(connected.status, 0) << connected.err;
    EXPECT_EQ(connected.out.find("using codex mcp add") != std::string::npos, programs) << connected.out;

    auto get = agentSays(home, "codex", {"mcp", "get", "tarnwick", "--json"});
    ASSERT_EQ(get.status, 0) << get.output;
    // Codex may warn on its error stream before the JSON.
    auto server = json::parse(get.output.substr(get.output.find('{')));
    EXPECT_EQ(server["transport"]["command"], kProgramPath);
    EXPECT_EQ(server["transport"]["args"], json::Value::array({"mcp"}));
    EXPECT_EQ(server["tool_timeout_sec"], 100'800);
    auto list = agentSays(home, "codex", {"mcp", "list"});
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_TRUE(text::contains(list.output, "other")) << list.output;
    EXPECT_FALSE(text::contains(list.output, "mirrow")) << list.output;
    EXPECT_TRUE(text::contains(list.output, "tarnwick  " + kProgramPath + "  mcp")) << list.output;

    auto again = hookupAs(home, {"connect", "codex", "--apply"}, programs);
    EXPECT_EQ(again.out, "No changes were needed.\n") << again.err;
    auto gone = hookupAs(home, {"disconnect", "codex"}, programs);
    ASSERT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(agentSays(home, "codex", {"mcp", "get", "tarnwick"}).status, 1);
    EXPECT_TRUE(text::contains(agentSays(home, "codex", {"mcp", "list"}).output, "other"));
  }
}

TEST(RealAgentsHookup, GeminiCliListsTheServerAndKeepsItsKeysAcrossAMove) {
  test::TempHome home;
  // An earlier install somewhere else: the same program under another path.
  fs::path earlier = home.path() / "old install" / "tarnwick";
  fs::create_directories(earlier.parent_path());
  std::error_code ec;
  fs::create_hard_link(TARNWICK_BIN, earlier, ec);
  if (ec) fs::copy_file(TARNWICK_BIN, earlier);
  auto first = hookupAs(home, {"connect", "gemini", "--apply"}, false, earlier.string());
  ASSERT_EQ(first.status, 0) << first.out;
  // Gemini CLI's own trust setting, as the phone approvals write it.
  fs::path settings = home.path() / ".gemini" / "settings.json";
  json::Value root = json::parse(files::read(settings).value());
  root["mcpServers"]["tarnwick"]["trust"] = true;
  files::atomicWrite(settings, json::encode(root));

  auto moved = hookupAs(home, {"connect", "gemini", "--apply"}, false);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "Antigravity: connected.\n~/.gemini/settings.json: Add the tarnwick MCP server\n");
  json::Value entry = json::parse(files::read(settings).value())["mcpServers"]["tarnwick"];
  EXPECT_EQ(entry["command"], kProgramPath);
  EXPECT_EQ(entry["timeout"], 100'800'000);
  EXPECT_EQ(entry["trust"], true);
  auto list = agentSays(home, "gemini", {"mcp", "list"});
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_TRUE(text::contains(list.output, "tarnwick: " + kProgramPath + " mcp (stdio)")) << list.output;

  auto gone = hookupAs(home, {"disconnect", "gemini"}, false);
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_FALSE(text::contains(agentSays(home, "gemini", {"mcp", "list"}).output, "tarnwick"));
}

// Phone approvals written where the agents read them: Claude Code still finds its settings valid and
// Codex still reads its server table, with the approval line under the header.
TEST(RealAgentsHookup, PhoneApprovalsLeaveTheAgentsSettingsValid) {
  test::TempHome home;
  home.writeFile(".claude.json",
                 R"({"hasCompletedOnboarding": true, "lastOnboardingVersion": "2.1.328", "numStartups": 1})");
  home.writeFile(".claude/settings.json", R"J({"permissions": {"allow": ["Bash(ls)"], "deny": []}, "model": "opus"})J");
  home.writeFile(".codex/config.toml", "model = \"o3\"\n[mcp_servers.other]\ncommand = \"/usr/bin/true\"\n");
  for (const std::string agent : {"claude", "codex"}) {
    auto connected = hookupAs(home, {"connect", agent, "--apply"}, true);
    ASSERT_EQ(connected.status, 0) << connected.err;
  }
  auto on = hookupAs(home, {"phone-approvals", "on"}, true);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Claude Code: on\nCodex: on\nCursor: not available\nAntigravity: off\n");
  EXPECT_TRUE(text::contains(files::read(home.path() / ".codex" / "config.toml").value_or(""),
                             "[mcp_servers.tarnwick]\ndefault_tools_approval_mode = \"approve\"\n"));

  auto doctor = agentSays(home, "claude", {"doctor"});
  EXPECT_TRUE(text::contains(doctor.output, "Claude Code doctor")) << doctor.output;
  EXPECT_FALSE(text::contains(doctor.output, "Invalid settings")) << doctor.output;
  auto get = agentSays(home, "codex", {"mcp", "get", "tarnwick", "--json"});
  ASSERT_EQ(get.status, 0) << get.output;
  auto server = json::parse(get.output.substr(get.output.find('{')));
  EXPECT_EQ(server["transport"]["command"], kProgramPath);
  EXPECT_EQ(server["tool_timeout_sec"], 100'800);
  EXPECT_TRUE(text::contains(agentSays(home, "codex", {"mcp", "list"}).output, "other"));

  auto off = hookupAs(home, {"phone-approvals", "off"}, true);
  EXPECT_EQ(off.out, "Claude Code: off\nCodex: off\nCursor: not available\nAntigravity: off\n") << off.err;
  EXPECT_EQ(json::parse(files::read(home.path() / ".claude" / "settings.json").value())["permissions"]["allow"],
            json::Value::array({"Bash(ls)"}));
  EXPECT_EQ(agentSays(home, "codex", {"mcp", "get", "tarnwick", "--json"}).status, 0);
}

}  // namespace
}  // namespace tarnwick
