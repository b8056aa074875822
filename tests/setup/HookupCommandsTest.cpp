// `tarnwick agents`, `connect` and `disconnect` through the real executable, with a temporary home of
// realistic agent configurations and, where the agents' own programs take part, stand-ins for them
// (tests/support/fake-mcp-cli).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "cli/Harness.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"
#include "setup/SetupSupport.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kBin = fs::canonical(TARNWICK_BIN).string();

void putFile(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  files::atomicWrite(file, bytes, mode);
  ::chmod(file.c_str(), mode);
}

std::string fileText(const fs::path& file) { return files::read(file).value_or("(none)"); }

mode_t modeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

using test::filesUnder;

// The command line with this home, its apps folder, and a PATH that holds only what the test put
// in home/bin (the stand-ins) and the system's tools.
test::Ran hookup(const test::TempHome& home, const std::vector<std::string>& args, bool programs = false) {
  test::RunOptions o;
  o.env["HOME"] = home.path().string();
  o.env["TARNWICK_APPLICATIONS"] = (home.path() / "Applications").string();
  o.env["PATH"] = (programs ? (home.path() / "bin").string() + ":" : std::string()) + "/usr/bin:/bin";
  o.env["XDG_DATA_DIRS"] = (home.path() / "no-data").string();
  o.unset = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"};
  o.limit = 120;
  return test::runTarnwick(args, o);
}

// Links the stand-in for `claude mcp …` / `codex mcp …` into home/bin.
void installProgram(const test::TempHome& home, const std::string& name) {
  fs::path fake = fs::path(TARNWICK_TEST_DATA) / "support" / "fake-mcp-cli";
  ASSERT_TRUE(fs::exists(fake));
  fs::create_directories(home.path() / "bin");
  fs::create_symlink(fake, home.path() / "bin" / name);
}

// A server the stand-in already knows, pointing at `command`.
void knownServer(const test::TempHome& home, const std::string& program, const std::string& name,
                 const std::string& command) {
  putFile(home.path() / ".fake-mcp" / (program + "-" + name), command);
}

// Claude Code's stand-in on the PATH, knowing `servers` (name to command), beside `claudeJson`.
void claudeWithServers(const test::TempHome& home, const std::string& claudeJson,
                       const std::map<std::string, std::string>& servers) {
  installProgram(home, "claude");
  putFile(home.path() / ".claude.json", claudeJson);
  for (const auto& [name, command] : servers) knownServer(home, "claude", name, command);
}

std::vector<std::string> programLog(const test::TempHome& home) {
  std::vector<std::string> out;
  std::string log = files::read(home.path() / ".fake-mcp" / "log").value_or("");
  for (size_t at = 0; at < log.size();) {
    size_t lf = log.find('\n', at);
    out.push_back(log.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

// The realistic configurations of a developer who used an earlier release.
void developerHome(const test::TempHome& home) {
  fs::path h = home.path();
  putFile(h / ".claude.json",
          R"J({"numStartups": 41, "projects": {"/w/shop": {"allowedTools": ["Bash(npm test)"]}},
 "oauthAccount": {"emailAddress": "dev@example.com"},
 "mcpServers": {"other": {"command": "/usr/local/bin/other", "args": []},
                "mirrow": {"command": "/Applications/Mirrow.app/Contents/Resources/mirrow", "args": ["mcp"]}}})J");
  putFile(
      h / ".claude" / "settings.json",
      R"J({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/w/own-check.sh"}]}],
           "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "/Applications/Mirrow.app/Contents/Resources/mirrow hook claude stop"}]}]},
 "statusLine": {"type": "command", "command": "~/bin/status — café"},
 "permissions": {"allow": ["Bash(ls)"]}})J");
  putFile(h / ".codex" / "config.toml",
          "model = \"o3\" # the default\r\n"
          "notes = \"\"\"\n[mcp_servers.tarnwick]\nnot a header\n\"\"\"\n"
          "list = [\n  \"a\",\n  \"b\",\n]\n"
          "\n[mcp_servers.other]\ncommand = \"/usr/local/bin/other\"\n[mcp_servers.other.env]\nKEY = \"v\"\n"
          "# the old server\n[mcp_servers.mirrow]\ncommand = \"/Applications/Mirrow.app/Contents/Resources/mirrow\"\n"
          "args = [\"mcp\"]\n");
  putFile(h / ".codex" / "AGENTS.md", "# My rules\nBe brief.");
  putFile(h / ".gemini" / "settings.json", R"({"theme": "dark", "mcpServers": {}})");
  putFile(h / ".claude" / "skills" / "mirrow-actions" / "SKILL.md", agentDocuments::knownActionsSkills()[2]);
  putFile(h / ".claude" / "skills" / "tarnwick-sites" / "SKILL.md", agentDocuments::knownSitesSkills()[3]);
}

// The plan's JSON with the program's path and the documents named instead of spelled out.
std::string golden(const std::string& out) {
  json::Value plan = json::parse(out);
  const std::vector<std::pair<std::string, std::string>> documents{
      {std::string(agentDocuments::claudeSkill()), "<claude skill>"},
      {std::string(agentDocuments::actionsSkill()), "<actions skill>"},
      {std::string(agentDocuments::sitesSkill()), "<sites skill>"},
      {std::string(agentDocuments::actionsBlock()), "<actions block>"}};
  std::string codex(agentDocuments::codexBlock()), actions(agentDocuments::actionsBlock());
  std::vector<std::string> lines;
  for (const auto& change : plan["changes"]) {
    std::string preview = change["preview"];
    for (const auto& [text, name] : documents)
      if (preview == text) preview = name;
    for (size_t at; (at = preview.find(codex)) != std::string::npos;)
      preview.replace(at, codex.size(), "<codex block>");
    for (size_t at; (at = preview.find(actions)) != std::string::npos;)
      preview.replace(at, actions.size(), "<actions block>");
    for (size_t at; (at = preview.find(kBin)) != std::string::npos;) preview.replace(at, kBin.size(), "<BIN>");
    lines.push_back(change["action"].get<std::string>() + " " + change["file"].get<std::string>() + " | " +
                    change["summary"].get<std::string>() + " | " + preview);
  }
  return plan["agent"].get<std::string>() + "\n" + text::join(lines, "\n");
}

TEST(HookupCommands, PlansOverADevelopersFilesAndApplyingThem) {
  struct C {
    std::string agent;
    std::string plan;
  };
  const std::string hooksPreview =
      "{\n  \"hooks\": {\n"
      "    \"Notification\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": \"<BIN> hook "
      "claude notification\",\n            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"\"\n"
      "      }\n    ],\n"
      "    \"PermissionRequest\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": \"<BIN> hook "
      "claude permission\",\n            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"\"\n"
      "      }\n    ],\n"
      "    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": \"<BIN> hook claude "
      "ask\",\n            \"timeout\": 1560,\n            \"type\": \"command\"\n          }\n        ],\n        "
      "\"matcher\": \"AskUserQuestion\"\n      }\n    ],\n"
      "    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": \"<BIN> hook "
      "claude start\",\n            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"\"\n"
      "      }\n    ]\n  },\n"
      "  \"statusLine\": {\n    \"command\": \"<BIN> statusline claude\",\n    \"type\": \"command\"\n  }\n}\n";
  std::vector<C> cases{
      {"claude",
       "claude\n"
       "edit ~/.claude.json | Add the tarnwick MCP server | {\n  \"mcpServers\": {\n    \"tarnwick\": {\n      "
       "\"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"<BIN>\"\n    }\n  }\n}\n\n"
       "create ~/.claude/skills/tarnwick/SKILL.md | Add the Tarnwick skill | <claude skill>\n"
       "create ~/.tarnwick/claude-statusline.json | Keep your Claude status line (it still shows, after Tarnwick reads "
       "the usage) | {\n  \"command\": \"~/bin/status — café\",\n  \"type\": \"command\"\n}\n\n"
       "edit ~/.claude/settings.json | Add 4 hooks: tell your phone when Claude waits for you, asks permission or "
       "finishes, and show when it is working again; Read Claude's plan usage for Limits from the status line | " +
           hooksPreview +
           "\n"
           "delete ~/.claude/skills/mirrow-actions/SKILL.md | Remove the old Mirrow Actions skill (replaced by "
           "Tarnwick's) | Remove skills/mirrow-actions/SKILL.md\n"
           "create ~/.claude/skills/tarnwick-actions/SKILL.md | Teach the agent to create phone actions | <actions "
           "skill>\n"
           "edit ~/.claude/skills/tarnwick-sites/SKILL.md | Teach the agent to prepare private previews | <sites "
           "skill>"},
      {"codex",
       "codex\n"
       "edit ~/.codex/config.toml | Replace the old mirrow MCP server with tarnwick | [mcp_servers.tarnwick]\ncommand "
       "= \"<BIN>\"\nargs = [\"mcp\"]\ntool_timeout_sec = 100800\n\n"
       "edit ~/.codex/AGENTS.md | Teach the agent to configure phone actions | # My rules\nBe brief.\n<codex "
       "block>\n<actions block>\n\n"
       "create ~/.codex/skills/tarnwick-actions/SKILL.md | Teach the agent to create phone actions | <actions skill>\n"
       "create ~/.codex/skills/tarnwick-sites/SKILL.md | Teach the agent to prepare private previews | <sites skill>"},
      {"cursor",
       "cursor\n"
       "create ~/.cursor/mcp.json | Add the tarnwick MCP server | {\n  \"mcpServers\": {\n    \"tarnwick\": {\n      "
       "\"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"<BIN>\"\n    }\n  }\n}\n\n"
       "create ~/.cursor/skills/tarnwick-actions/SKILL.md | Teach the agent to create phone actions | <actions skill>\n"
       "create ~/.cursor/skills/tarnwick-sites/SKILL.md | Teach the agent to prepare private previews | <sites skill>"},
      {"gemini",
       "gemini\n"
       "edit ~/.gemini/settings.json | Add the tarnwick MCP server | {\n  \"mcpServers\": {\n    \"tarnwick\": {\n     "
       " "
       "\"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"<BIN>\",\n      \"timeout\": 100800000\n    }\n  "
       "}\n}\n\n"
       "create ~/.gemini/skills/tarnwick-actions/SKILL.md | Teach the agent to create phone actions | <actions skill>\n"
       "create ~/.gemini/GEMINI.md | Teach the agent to configure phone actions | <actions block>\n"
       "create ~/.gemini/skills/tarnwick-sites/SKILL.md | Teach the agent to prepare private previews | <sites skill>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    test::TempHome home;
    developerHome(home);
    auto before = filesUnder(home.path());
    auto r = hookup(home, {"connect", c.agent, "--plan", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(golden(r.out), c.plan);
    EXPECT_EQ(filesUnder(home.path()), before);

    auto text = hookup(home, {"connect", c.agent, "--plan"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("~/")) << text.out;

    auto applied = hookup(home, {"connect", c.agent, "--apply"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    std::string name(ConnectAgent::init(c.agent)->name());
    EXPECT_TRUE(applied.out.starts_with(name + ": connected.\n~/")) << applied.out;
    auto again = hookup(home, {"connect", c.agent, "--apply"});
    EXPECT_EQ(again.out, "No changes were needed.\n") << again.err;
    auto listed = hookup(home, {"agents", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const auto& status : json::parse(listed.out))
      if (status["id"] == c.agent) {
        EXPECT_TRUE(status["connected"].get<bool>());
        EXPECT_TRUE(status["instructionsReady"].get<bool>());
      }
  }
}

TEST(HookupCommands, DisconnectLeavesOnlyTheDevelopersParts) {
  test::TempHome home;
  developerHome(home);
  fs::path h = home.path();
  for (const std::string agent : {"claude", "codex", "cursor", "gemini"}) {
    auto r = hookup(home, {"connect", agent, "--apply"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(hookup(home, {"agents"}).out,
            "Claude Code: installed, connected\nCodex: installed, connected\nCursor: not installed, connected\n"
            "Antigravity: installed, connected\n");
  // What disconnecting plans, agent by agent, before anything is undone.
  AgentConnector connector(h, kBin, {{"PATH", "/usr/bin:/bin"}}, h / "Applications");
  std::vector<std::string> plans;
  for (auto agent : ConnectAgent::allCases) plans.push_back(golden(json::encode(connector.plan(agent, true))));
  const std::string actionsGone =
      "delete ~/.CLAUDE/skills/tarnwick-actions/SKILL.md | Remove the Tarnwick Actions skill | Remove only "
      "Tarnwick's Actions SKILL.md\n";
  const std::string sitesGone =
      "delete ~/.CLAUDE/skills/tarnwick-sites/SKILL.md | Remove Tarnwick's Sites skill | Remove only Tarnwick's Sites "
      "SKILL.md";
  auto skillsOf = [](std::string text, const std::string& agent) {
    for (size_t at; (at = text.find("CLAUDE")) != std::string::npos;) text.replace(at, 6, agent);
    return text;
  };
  EXPECT_EQ(plans[0],
            "claude\n"
            "edit ~/.claude.json | Remove the tarnwick MCP server | Remove mcpServers.tarnwick\n"
            "delete ~/.claude/skills/tarnwick/SKILL.md | Remove the Tarnwick skill | Remove Tarnwick's SKILL.md\n"
            "delete ~/.tarnwick/claude-statusline.json | Remove Tarnwick's copy of your status line | Remove "
            ".mirrow/claude-statusline.json\n"
            "edit ~/.claude/settings.json | Remove only Tarnwick's Claude hooks; Put your own status line back | "
            "Remove commands ending in hook claude notification / stop / start, and statusline claude\n" +
                skillsOf(actionsGone + sitesGone, "claude"));
  EXPECT_EQ(plans[1],
            "codex\n"
            "edit ~/.codex/config.toml | Remove the tarnwick MCP server | Remove [mcp_servers.tarnwick] and "
            "[mcp_servers.mirrow]\n"
            "edit ~/.codex/AGENTS.md | Remove Tarnwick's action instructions | # My rules\nBe brief.\n\n" +
                skillsOf(actionsGone + sitesGone, "codex"));
  EXPECT_EQ(plans[2],
            "cursor\nedit ~/.cursor/mcp.json | Remove the tarnwick MCP server | Remove mcpServers.tarnwick\n" +
                skillsOf(actionsGone + sitesGone, "cursor"));
  EXPECT_EQ(plans[3],
            "gemini\nedit ~/.gemini/settings.json | Remove the tarnwick MCP server | Remove mcpServers.tarnwick\n" +
                skillsOf(actionsGone, "gemini") +
                "edit ~/.gemini/GEMINI.md | Remove Tarnwick's action instructions | Remove <!-- mirrow-actions:start "
                "--> through <!-- mirrow-actions:end -->\n" +
                skillsOf(sitesGone, "gemini"));
  for (const std::string agent : {"claude", "codex", "cursor", "gemini"}) {
    auto r = hookup(home, {"disconnect", agent});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string(ConnectAgent::init(agent)->name()) + ": disconnected.\n")) << r.out;
    EXPECT_EQ(hookup(home, {"disconnect", agent}).out, "No changes were needed.\n");
  }
  EXPECT_EQ(hookup(home, {"agents"}).out,
            "Claude Code: installed, not connected\nCodex: installed, not connected\nCursor: not installed, not "
            "connected\nAntigravity: installed, not connected\n");

  json::Value claude = json::parse(fileText(h / ".claude.json"));
  EXPECT_EQ(json::encode(claude["mcpServers"]), R"({"other":{"args":[],"command":"\/usr\/local\/bin\/other"}})");
  EXPECT_EQ(claude["numStartups"], 41);
  EXPECT_EQ(claude["oauthAccount"]["emailAddress"], "dev@example.com");
  json::Value settings = json::parse(fileText(h / ".claude" / "settings.json"));
  EXPECT_EQ(
      json::encode(settings),
      R"J({"hooks":{"Notification":[],"PermissionRequest":[],"PreToolUse":[{"hooks":[{"command":"\/w\/own-check.sh","type":"command"}],"matcher":"Bash"}],"Stop":[],"UserPromptSubmit":[]},"permissions":{"allow":["Bash(ls)"]},"statusLine":{"command":"~\/bin\/status — café","type":"command"}})J");
  EXPECT_FALSE(fs::exists(h / ".tarnwick" / "claude-statusline.json"));
  EXPECT_EQ(fileText(h / ".codex" / "config.toml"),
            "model = \"o3\" # the default\r\n"
            "notes = \"\"\"\n[mcp_servers.tarnwick]\nnot a header\n\"\"\"\n"
            "list = [\n  \"a\",\n  \"b\",\n]\n"
            "\n[mcp_servers.other]\ncommand = \"/usr/local/bin/other\"\n[mcp_servers.other.env]\nKEY = \"v\"\n"
            "# the old server\n");
  // The line feed that was added before the blocks stays.
  EXPECT_EQ(fileText(h / ".codex" / "AGENTS.md"), "# My rules\nBe brief.\n");
  EXPECT_EQ(fileText(h / ".cursor" / "mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(fileText(h / ".gemini" / "settings.json"), "{\n  \"mcpServers\": {},\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(fileText(h / ".gemini" / "GEMINI.md"), "");
  for (const std::string agent : {"claude", "codex", "cursor", "gemini"}) {
    ConnectAgent a = *ConnectAgent::init(agent);
    EXPECT_FALSE(fs::exists(h / a.actionsSkillFile())) << agent;
    EXPECT_FALSE(fs::exists(h / a.sitesSkillFile())) << agent;
    // Only the files go; the folders stay.
    EXPECT_TRUE(fs::is_directory(fs::path(h / a.sitesSkillFile()).parent_path())) << agent;
  }
  EXPECT_FALSE(fs::exists(h / ".claude" / "skills" / "tarnwick" / "SKILL.md"));
}

TEST(HookupCommands, BackupsKeepWhatWasReplaced) {
  test::TempHome home;
  developerHome(home);
  fs::path h = home.path();
  putFile(h / ".claude.json", fileText(h / ".claude.json"), 0644);
  auto r = hookup(home, {"connect", "claude", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(h / ".claude.json"), 0644u);
  EXPECT_EQ(modeOf(h / ".claude" / "skills" / "tarnwick" / "SKILL.md"), 0600u);
  EXPECT_EQ(modeOf(h / ".tarnwick" / "claude-statusline.json"), 0600u);
  EXPECT_EQ(modeOf(h / ".tarnwick" / "backups"), 0700u);
  const text::Regex name(R"(^(.+)-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ-[0-9A-F]{8}$)");
  std::multiset<std::string> backedUp;
  for (const auto& entry : fs::directory_iterator(h / ".tarnwick" / "backups")) {
    auto match = name.firstMatch(entry.path().filename().string());
    ASSERT_TRUE(match) << entry.path();
    backedUp.insert(*match->groups[1]);
    EXPECT_EQ(modeOf(entry.path()), 0600u);
    if (*match->groups[1] == "settings.json") {
      EXPECT_NE(fileText(entry.path()).find("~/bin/status — café"), std::string::npos);
      EXPECT_EQ(fileText(entry.path()).find("hook claude notification"), std::string::npos);
    }
  }
  // The files that existed and were replaced or deleted; the created ones have none.
  EXPECT_EQ(backedUp, (std::multiset<std::string>{".claude.json", "settings.json", "SKILL.md", "SKILL.md"}));
}

TEST(HookupCommands, ProgramsCarryTheServerInOrder) {
  test::TempHome home;
  fs::path h = home.path();
  claudeWithServers(
      home, "{\"numStartups\": 3}\n",
      {{"tarnwick", "/old/place/tarnwick"}, {"mirrow", "/Applications/Mirrow.app/Contents/Resources/mirrow"}});
  auto r = hookup(home, {"connect", "claude", "--plan", "--json"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plan = golden(r.out);
  EXPECT_TRUE(plan.starts_with(
      "claude\n"
      "edit ~/.claude.json | Remove the old mirrow MCP server (now tarnwick) using claude mcp remove | Remove MCP "
      "server mirrow\n"
      "edit ~/.claude.json | Remove the tarnwick MCP server using claude mcp remove | Remove MCP server tarnwick\n"
      "edit ~/.claude.json | Add the tarnwick MCP server using claude mcp add | {\n  \"mcpServers\": {\n    "
      "\"tarnwick\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"<BIN>\"\n    }\n  }\n}\n\n"
      "create ~/.claude/skills/tarnwick/SKILL.md"))
      << plan;
  auto applied = hookup(home, {"connect", "claude", "--apply"}, true);
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(programLog(home), (std::vector<std::string>{
                                  "claude mcp get tarnwick", "claude mcp get mirrow",  // the plan
                                  "claude mcp get tarnwick", "claude mcp get mirrow",  // the apply's plan
                                  "claude mcp remove --scope user mirrow", "claude mcp remove --scope user tarnwick",
                                  "claude mcp add --scope user tarnwick -- " + kBin + " mcp"}));
  // ~/.claude.json is copied before each command.
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(h / ".tarnwick" / "backups"))
    if (entry.path().filename().string().starts_with(".claude.json-")) ++copies;
  EXPECT_EQ(copies, 3u);
  // The program now reports a current server: nothing to do for the MCP entry, and the file is
  // left as the program keeps it.
  EXPECT_EQ(hookup(home, {"connect", "claude", "--apply"}, true).out, "No changes were needed.\n");
  EXPECT_EQ(fileText(h / ".claude.json"), "{\"numStartups\": 3}\n");
  auto gone = hookup(home, {"disconnect", "claude"}, true);
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_FALSE(fs::exists(h / ".fake-mcp" / "claude-tarnwick"));
}

TEST(HookupCommands, CodexGetsItsTimeOutBackAfterItsOwnAdd) {
  test::TempHome home;
  fs::path h = home.path();
  installProgram(home, "codex");
  putFile(h / ".codex" / "config.toml",
          "model = \"o3\"\n[mcp_servers.tarnwick]\ncommand = \"/old/tarnwick\"\nargs = [\"mcp\"]\n"
          "default_tools_approval_mode = \"approve\"\n");
  knownServer(home, "codex", "tarnwick", "/old/tarnwick");
  auto r = hookup(home, {"connect", "codex", "--plan", "--json"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(golden(r.out).starts_with(
      "codex\n"
      "edit ~/.codex/config.toml | Remove the tarnwick MCP server using codex mcp remove | Remove MCP server tarnwick\n"
      "edit ~/.codex/config.toml | Add the tarnwick MCP server using codex mcp add | [mcp_servers.tarnwick]\ncommand "
      "= \"<BIN>\"\nargs = [\"mcp\"]\ntool_timeout_sec = 100800\n\n"
      "edit ~/.codex/config.toml | Let Tarnwick's questions wait for your answer | tool_timeout_sec = 100800\n"
      "default_tools_approval_mode = \"approve\"\n\n"
      "create ~/.codex/AGENTS.md | Teach the agent to configure phone actions | <codex block>\n<actions block>\n\n"))
      << golden(r.out);
  auto applied = hookup(home, {"connect", "codex", "--apply"}, true);
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(fileText(h / ".codex" / "config.toml"),
            "model = \"o3\"\n[mcp_servers.tarnwick]\ntool_timeout_sec = 100800\n"
            "default_tools_approval_mode = \"approve\"\ncommand = \"" +
                kBin + "\"\nargs = [\"mcp\"]\n");
  EXPECT_EQ(hookup(home, {"connect", "codex", "--apply"}, true).out, "No changes were needed.\n");
  // An install of an earlier release whose table lacks the time-out is brought up to date.
  putFile(h / ".codex" / "config.toml", "[mcp_servers.tarnwick]\ncommand = \"" + kBin + "\"\nargs = [\"mcp\"]\n");
  auto update = hookup(home, {"connect", "codex", "--apply"}, true);
  EXPECT_EQ(update.out, "Codex: connected.\n~/.codex/config.toml: Let Tarnwick's questions wait for your answer\n")
      << update.err;
}

TEST(HookupCommands, AMoveKeepsTheEntrysOtherKeys) {
  test::TempHome home;
  fs::path h = home.path();
  // Antigravity's own "trust" and a key of the developer's, on an entry of an older install.
  putFile(
      h / ".gemini" / "settings.json",
      R"J({"mcpServers": {"tarnwick": {"command": "/old/tarnwick", "args": ["mcp"], "trust": true, "cwd": "/w"}}})J");
  auto r = hookup(home, {"connect", "gemini", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value entry = json::parse(fileText(h / ".gemini" / "settings.json"))["mcpServers"]["tarnwick"];
  json::Value wanted = {{"args", {"mcp"}}, {"command", kBin}, {"cwd", "/w"}, {"timeout", 100'800'000}, {"trust", true}};
  EXPECT_EQ(entry, wanted);
}

TEST(HookupCommands, AFailingAddStopsWithEarlierStepsKept) {
  test::TempHome home;
  fs::path h = home.path();
  claudeWithServers(home, "{}\n", {{"mirrow", "/Applications/Mirrow.app/Contents/Resources/mirrow"}});
  putFile(h / ".fake-mcp" / "fail-add", "");
  auto r = hookup(home, {"connect", "claude", "--apply"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "The agent CLI could not update its Tarnwick MCP server. Backups were kept; run the plan again to review "
            "what remains.\n");
  EXPECT_FALSE(fs::exists(h / ".fake-mcp" / "claude-mirrow"));                   // the remove before it ran
  EXPECT_FALSE(fs::exists(h / ".claude" / "skills" / "tarnwick" / "SKILL.md"));  // later steps did not
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(h / ".tarnwick" / "backups")) {
    EXPECT_EQ(fileText(entry.path()), "{}\n");
    ++copies;
  }
  EXPECT_EQ(copies, 2u);
}

TEST(HookupCommands, BadInputIsRefusedWithNothingWritten) {
  const std::string inline_ =
      "Codex's config.toml defines the tarnwick server in a form Tarnwick cannot edit. Move it into a "
      "[mcp_servers.tarnwick] table. No files were changed.";
  struct C {
    std::string agent;
    std::string file;                  // under home
    std::optional<std::string> bytes;  // none: a symbolic link to a folder of the developer's
    std::string refusal;
  };
  std::vector<C> cases{
      {"claude", ".claude", std::nullopt, "An agent configuration uses a symbolic link. No files were changed."},
      {"cursor", ".cursor/mcp.json", "",
       "An agent configuration is not a JSON object. Fix it before connecting Tarnwick."},
      {"gemini", ".gemini/settings.json", "{\"mcpServers\": null}",
       "An agent configuration has an invalid mcpServers field. No files were changed."},
      {"claude", ".claude/settings.json", "{\"hooks\": {\"Stop\": {\"hooks\": []}}}",
       "Claude's existing hooks could not be read. No files were changed."},
      {"codex", ".codex/config.toml", "a = \"\"\"\nnever closed\n",
       "Codex's TOML has an unfinished value. No files were changed."},
      {"codex", ".codex/AGENTS.md", "mine\n<!-- mirrow:start -->\n",
       "The Tarnwick instructions have incomplete markers. Fix them before connecting or disconnecting."},
      {"gemini", ".gemini/GEMINI.md", "mine\n<!-- mirrow-actions:end -->\n",
       "The Tarnwick instructions have incomplete markers. No files were changed."},
      {"gemini", ".gemini/GEMINI.md", "caf\xe9\n", "An agent configuration is not UTF-8 text. No files were changed."},
      // Forms of the server the line edits cannot see, and a file Codex could not load.
      {"codex", ".codex/config.toml", "[mcp_servers]\ntarnwick = { command = \"/old/tarnwick\" }\n", inline_},
      {"codex", ".codex/config.toml", "mcp_servers.tarnwick.command = \"/old\"\n", inline_},
      {"codex", ".codex/config.toml", "a = 1\na = 2\n", inline_},
      {"claude", ".claude/skills/tarnwick/SKILL.md", "# My own skill\n",
       "The Tarnwick skill file contains your own text. It was kept; move it aside before connecting."},
      {"cursor", ".cursor/skills/tarnwick-actions/SKILL.md",
       std::string(agentDocuments::actionsSkill()) + "Also run lint.\n",
       "The Tarnwick Actions skill contains custom text. It was preserved; review it before reconnecting."},
      {"gemini", ".gemini/skills/tarnwick-sites/SKILL.md", agentDocuments::knownSitesSkills()[3] + "Use port 3000.\n",
       "The Tarnwick Sites skill contains custom text. It was preserved; review it before reconnecting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.refusal);
    test::TempHome home;
    if (c.bytes) {
      putFile(home.path() / c.file, *c.bytes);
    } else {
      fs::create_directories(home.path() / "dotfiles");
      fs::create_symlink(home.path() / "dotfiles", home.path() / c.file);
    }
    auto before = filesUnder(home.path());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"connect", c.agent, "--plan"},
                                                 std::vector<std::string>{"connect", c.agent, "--apply"}}) {
      auto r = hookup(home, args);
      EXPECT_EQ(r.status, 1) << args[2];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.refusal + "\n");
    }
    EXPECT_EQ(filesUnder(home.path()), before);
  }
}

TEST(HookupCommands, BigFilesWork) {
  test::TempHome home;
  fs::path h = home.path();
  // A ~/.claude.json of 50 MB and 10,000 hook groups of the developer's own.
  std::string big = "{\"projects\": {";
  for (int i = 0; big.size() < 50'000'000; ++i) {
    if (i) big += ",";
    big += "\"/w/p" + std::to_string(i) + "\": {\"history\": \"" + std::string(1000, 'x') + "\"}";
  }
  big += "}}";
  putFile(h / ".claude.json", big);
  json::Value groups = json::Value::array();
  for (int i = 0; i < 10'000; ++i)
    groups.push_back({{"matcher", "Tool" + std::to_string(i)}, {"hooks", {{{"type", "command"}, {"command", "/x"}}}}});
  putFile(h / ".claude" / "settings.json", json::encode(json::Value{{"hooks", {{"PreToolUse", groups}}}}));
  auto r = hookup(home, {"connect", "claude", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  json::Value written = json::parse(fileText(h / ".claude.json"));
  EXPECT_EQ(written["projects"].size(), json::parse(big)["projects"].size());
  EXPECT_EQ(written["mcpServers"]["tarnwick"]["command"], kBin);
  EXPECT_EQ(json::parse(fileText(h / ".claude" / "settings.json"))["hooks"]["PreToolUse"].size(), 10'001u);
}

TEST(HookupCommands, AFileChangedAfterPlanningStopsTheApply) {
  test::TempHome home;
  fs::path h = home.path();
  developerHome(home);
  AgentConnector connector(h, kBin, {{"PATH", "/usr/bin:/bin"}}, h / "Applications");
  ConnectPlan plan = connector.plan(ConnectAgent::Case::gemini, false);
  ASSERT_FALSE(plan.operations.empty());
  putFile(h / ".gemini" / "settings.json", R"({"theme": "light"})");
  auto before = filesUnder(h);
  try {
    connector.apply(plan);
    ADD_FAILURE() << "applied";
  } catch (const IntegrationError& e) {
    EXPECT_STREQ(e.what(), "An agent configuration changed after planning. Run connect again.");
  }
  EXPECT_EQ(filesUnder(h), before);
  // The same plan applied twice: the second finds its files changed.
  plan = connector.plan(ConnectAgent::Case::gemini, false);
  connector.apply(plan);
  EXPECT_THROW(connector.apply(plan), IntegrationError);
  // An empty plan does nothing.
  connector.apply(ConnectPlan{ConnectAgent::Case::gemini});
}

TEST(HookupCommands, RefusalsBeforePlanning) {
  test::TempHome home;
  AgentConnector connector(home.path(), "/opt/caf\xe9/tarnwick", {}, home.path());
  try {
    connector.plan(ConnectAgent::Case::cursor, false);
    ADD_FAILURE() << "planned";
  } catch (const IntegrationError& e) {
    EXPECT_STREQ(e.what(),
                 "The Tarnwick program's path is not UTF-8 text. Move Tarnwick to another folder and connect again.");
  }
  // Names of agents the command line does not hook up.
  auto r = hookup(home, {"connect", "script", "--plan"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tarnwick
