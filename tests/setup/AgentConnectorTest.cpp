// The connector in process: records, the PATH walk, the pinned environment, the readers' refusals and
// the checks behind the listing, with a home of fixtures and stand-ins for the agents' programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  files::atomicWrite(file, bytes, mode);
}

void program(const fs::path& file, const std::string& script = "#!/bin/sh\nexit 0\n") { put(file, script, 0755); }

// What a runner stand-in answers and what it was asked.
struct Calls {
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  std::function<process::Result(const std::vector<std::string>&)> answer;
};

AgentConnector::Runner recording(std::shared_ptr<Calls> calls) {
  return [calls](const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>&, double) {
    std::vector<std::string> all{fs::path(program).filename().string()};
    all.insert(all.end(), args.begin(), args.end());
    {
      std::lock_guard lock(calls->mu);
      calls->seen.push_back(all);
    }
    return calls->answer ? calls->answer(all) : process::Result{1, "", false};
  };
}

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const IntegrationError& e) {
    return e.what();
  }
  return "(none)";
}

TEST(AgentConnectorRecords, AgentsAndTheirJson) {
  EXPECT_EQ(ConnectAgent::init("gemini")->name(), "Antigravity");
  for (const char* bad : {"Claude", "script", "", "claude "}) EXPECT_FALSE(ConnectAgent::init(bad)) << bad;
  std::vector<std::string> raw;
  for (auto c : ConnectAgent::allCases) raw.emplace_back(ConnectAgent(c).rawValue());
  EXPECT_EQ(raw, (std::vector<std::string>{"claude", "codex", "cursor", "gemini"}));
  EXPECT_EQ(ConnectAgent(ConnectAgent::Case::gemini).actionsSkillFile(), ".gemini/skills/tarnwick-actions/SKILL.md");
  EXPECT_EQ(ConnectAgent(ConnectAgent::Case::codex).legacySitesSkillFile(), ".codex/skills/mirrow-sites/SKILL.md");

  AgentStatus status{ConnectAgent::Case::codex, "Codex", true, false, true};
  EXPECT_EQ(json::encode(status),
            R"({"connected":false,"id":"codex","installed":true,"instructionsReady":true,"name":"Codex"})");
  EXPECT_EQ(json::decode<AgentStatus>(json::encode(status)).id, ConnectAgent::Case::codex);
  EXPECT_THROW(json::decode<AgentStatus>(
                   R"({"connected":false,"id":"script","installed":true,"instructionsReady":true,"name":"x"})"),
               DecodeError);

  ConnectPlan plan{ConnectAgent::Case::cursor, {{"~/.cursor/mcp.json", "create", "Add", "{}"}}, {ConnectOperation{}}};
  EXPECT_EQ(
      json::encode(plan),
      R"({"agent":"cursor","changes":[{"action":"create","file":"~\/.cursor\/mcp.json","preview":"{}","summary":"Add"}]})");
}

TEST(AgentConnectorPrograms, ThePathWalkSkipsWhatCannotBeTheProgram) {
  test::TempHome home;
  fs::path a = home.path() / "a", b = home.path() / "b", c = home.path() / "c";
  put(a / "claude", "not executable", 0644);
  program(b / "claude");
  program(c / "claude");
  fs::create_directories(home.path() / "rel");
  program(home.path() / "rel" / "claude");
  fs::create_directories(a / "dir" / "claude");
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  std::string missing = (home.path() / "missing").string();
  for (const auto& k : std::vector<Case>{
           {missing + "::" + a.string() + ":" + b.string() + ":" + c.string(), b / "claude"},
           // A relative entry would find the program of whatever folder the command runs in.
           {"rel:" + c.string(), c / "claude"},
           {".:" + a.string(), std::nullopt},
           {(a / "dir").string(), std::nullopt},
           {"", std::nullopt},
           {c.string() + "/./", c / "claude"},
       }) {
    SCOPED_TRACE(k.path);
    fs::current_path(home.path());
    AgentConnector connector(home.path(), "/bin/true", {{"PATH", k.path}}, home.path());
    EXPECT_EQ(connector.executable("claude"), k.found);
  }
  AgentConnector noPath(home.path(), "/bin/true", {}, home.path());
  EXPECT_EQ(noPath.executable("claude"), std::nullopt);
  fs::current_path("/");
}

TEST(AgentConnectorPrograms, TheBinaryIsStoredWithLinksResolved) {
  test::TempHome home;
  program(home.path() / "real dir" / "tarnwick");
  fs::create_directories(home.path() / "bin");
  fs::create_symlink(home.path() / "real dir" / "tarnwick", home.path() / "bin" / "tarnwick");
  AgentConnector connector(home.path() / "." / "", home.path() / "bin" / ".." / "bin" / "tarnwick", {}, home.path());
  EXPECT_EQ(connector.binary(), fs::canonical(home.path() / "real dir" / "tarnwick"));
  EXPECT_EQ(connector.home(), home.path());
}

TEST(AgentConnectorPrograms, RunsArePinnedToTheHomeFolders) {
  test::TempHome home;
  std::map<std::string, std::string> environment{{"HOME", "/elsewhere"},
                                                 {"CODEX_HOME", "/elsewhere/codex"},
                                                 {"XDG_CONFIG_HOME", "/elsewhere/config"},
                                                 {"CLAUDE_CONFIG_DIR", "/elsewhere/claude"},
                                                 {"KEEP", "kept"}};
  AgentConnector connector(home.path(), "/bin/true", environment, home.path());
  auto lines = [](const std::string& output) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < output.size()) {
      size_t lf = output.find('\n', at);
      std::string line = output.substr(at, lf - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      if (lf == std::string::npos) break;
      at = lf + 1;
    }
    return out;
  };
  // A program that prints its environment, run through the real process helper.
  auto seen = lines(connector.run("/usr/bin/env", {}).output);
  EXPECT_EQ(seen["HOME"], home.path().string());
  EXPECT_EQ(seen["XDG_CONFIG_HOME"], (home.path() / ".config").string());
  EXPECT_EQ(seen["KEEP"], "kept");
  EXPECT_FALSE(seen.count("CLAUDE_CONFIG_DIR"));
  // Codex will not start on a CODEX_HOME that names no folder; HOME leads it to the same one.
  EXPECT_FALSE(seen.count("CODEX_HOME"));
  fs::create_directories(home.path() / ".codex");
  seen = lines(connector.run("/usr/bin/env", {}).output);
  EXPECT_EQ(seen["CODEX_HOME"], (home.path() / ".codex").string());
  // Standard input is empty rather than the caller's.
  EXPECT_EQ(connector.run("/bin/cat", {}).output, "");
}

TEST(AgentConnectorReaders, RefusalsOfTheReaders) {
  test::TempHome home;
  fs::path h = home.path();
  AgentConnector connector(h, "/bin/true", {}, h);
  fs::create_directories(h / "real");
  put(h / "real" / "settings.json", "{}");
  fs::create_symlink(h / "real", h / ".claude");
  fs::create_directories(h / ".codex" / "config.toml");
  put(h / "plain.json", "{\"a\":1}");
  const std::string other = "The plan belongs to another home. No files were changed.";
  const std::string link = "An agent configuration uses a symbolic link. No files were changed.";
  struct C {
    fs::path file;
    std::string result;
  };
  for (const auto& c :
       std::vector<C>{{h, other},
                      {h.string() + "x/file", other},
                      {"/etc/passwd", other},
                      {h / ".claude" / "settings.json", link},
                      {h / ".claude", link},
                      {h / ".claude" / "missing" / "deeper", link},
                      {h / ".codex" / "config.toml", "Could not read an agent configuration. Check its permissions."},
                      {h / "missing" / "file", "(none)"},
                      {h / "plain.json", "{\"a\":1}"}}) {
    SCOPED_TRACE(c.file.string());
    std::string result = "(none)";
    try {
      if (auto bytes = connector.read(c.file)) result = *bytes;
    } catch (const IntegrationError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
  const std::string notObject = "An agent configuration is not a JSON object. Fix it before connecting Tarnwick.";
  EXPECT_EQ(refusal([] { AgentConnector::object(std::string()); }), notObject);
  EXPECT_EQ(refusal([] { AgentConnector::object(std::string("[1]")); }), notObject);
  EXPECT_EQ(refusal([] { AgentConnector::object(std::string("{\"a\":\"\xff\"}")); }), notObject);
  EXPECT_EQ(AgentConnector::object(std::nullopt), json::Value::object());
  EXPECT_EQ(refusal([] {
              AgentConnector::map({{"mcpServers", nullptr}}, "mcpServers");
            }),
            "An agent configuration has an invalid mcpServers field. No files were changed.");
  EXPECT_EQ(refusal([] { AgentConnector::text(std::string("a\xc3")); }),
            "An agent configuration is not UTF-8 text. No files were changed.");
  const std::string hooks = "Claude's existing hooks could not be read. No files were changed.";
  for (const auto& bad : std::vector<json::Value>{{{"Stop", json::Value::object()}},
                                                  {{"Stop", {json::Value::object()}}},
                                                  {{"Stop", {{{"hooks", json::Value::object()}}}}},
                                                  {{"Stop", {{{"hooks", {1}}}}}}})
    EXPECT_EQ(refusal([&] { AgentConnector::hookEntries(bad, "Stop"); }), hooks) << json::encode(bad);
}

TEST(AgentConnectorChecks, HooksOfThisProgram) {
  struct C {
    std::string command;
    bool ours;
  };
  for (const auto& c : std::vector<C>{{"/opt/t/tarnwick hook claude stop", true},
                                      {"'/My Apps/tarnwick' hook claude stop", true},
                                      {"/Applications/Mirrow.app/Contents/Resources/mirrow hook claude stop", true},
                                      {"tarnwick hook claude stop", false},
                                      {"/opt/t/tarnwick hook claude start", false},
                                      {"/opt/t/tarnwick hook claude stop --x", false}}) {
    EXPECT_EQ(AgentConnector::isMirrowHook({{"type", "command"}, {"command", c.command}}, "stop"), c.ours) << c.command;
  }
  EXPECT_FALSE(AgentConnector::isMirrowHook({{"type", "other"}, {"command", "/t hook claude stop"}}, "stop"));
  test::TempHome home;
  AgentConnector connector(home.path(), "/opt/t/tarnwick", {}, home.path());
  json::Value hooks = {{"PreToolUse",
                        {{{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "/x/own.sh"}}}}},
                         {{"matcher", "Other"}, {"hooks", {{{"command", "/opt/t/tarnwick hook claude ask"}}}}}}}};
  EXPECT_TRUE(connector.hookIsCurrent(hooks, "PreToolUse", "ask"));
  EXPECT_FALSE(connector.hookIsCurrent(hooks, "Stop", "stop"));
}

TEST(AgentConnectorChecks, WhereCursorCountsAsInstalled) {
  // What is made under home (a folder when it ends in "/", else an executable file) and whether
  // Cursor then counts as installed.
  const std::vector<std::pair<std::string, bool>> places{
      {"", false},          {"Applications/Cursor.app/", true},         {"Applications/Cursor2.app/", false},
      {"bin/cursor", true}, {"data/applications/cursor.desktop", true}, {"dirs/applications/cursor.desktop", true},
      {".cursor/", false}};
  for (const auto& [place, installed] : places) {
    SCOPED_TRACE(place);
    test::TempHome home;
    fs::path h = home.path();
    if (place.ends_with("/")) {
      fs::create_directories(h / place);
    } else if (!place.empty()) {
      program(h / place);
    }
    AgentConnector connector(h, "/bin/true",
                             {{"PATH", (h / "bin").string()},
                              {"XDG_DATA_HOME", (h / "data").string()},
                              {"XDG_DATA_DIRS", "relative:" + (h / "dirs").string()}},
                             h / "Applications");
    EXPECT_EQ(connector.installed(ConnectAgent::Case::cursor), installed);
  }
}

// A home with every agent hooked up as connect leaves it, for `binary`.
void connectedHome(const fs::path& h, const std::string& binary) {
  json::Value entry = {{"command", binary}, {"args", {"mcp"}}};
  put(h / ".claude.json", json::encode(json::Value{{"mcpServers", {{"tarnwick", entry}}}}));
  json::Value gemini = entry;
  gemini["timeout"] = 100'800'000;
  put(h / ".cursor" / "mcp.json", json::encode(json::Value{{"mcpServers", {{"tarnwick", entry}}}}));
  put(h / ".gemini" / "settings.json", json::encode(json::Value{{"mcpServers", {{"tarnwick", gemini}}}}));
  put(h / ".codex" / "config.toml", "model = \"o3\"\n" + AgentConnector::tomlServer(binary));
  put(h / ".codex" / "AGENTS.md",
      std::string(agentDocuments::codexBlock()) + "\n" + std::string(agentDocuments::actionsBlock()) + "\n");
  put(h / ".gemini" / "GEMINI.md", std::string(agentDocuments::actionsBlock()) + "\n");
  put(h / ".claude" / "skills" / "tarnwick" / "SKILL.md", std::string(agentDocuments::claudeSkill()));
  json::Value settings = {{"statusLine", AgentConnector::statusLine(binary)}, {"hooks", json::Value::object()}};
  for (const auto& [event, name] : AgentConnector::claudeHooks)
    settings["hooks"][std::string(event)] = {AgentConnector::hook(name, binary)};
  put(h / ".claude" / "settings.json", json::encode(settings));
  for (auto c : ConnectAgent::allCases) {
    put(h / ConnectAgent(c).actionsSkillFile(), std::string(agentDocuments::actionsSkill()));
    put(h / ConnectAgent(c).sitesSkillFile(), std::string(agentDocuments::sitesSkill()));
  }
}

std::string listing(const std::vector<AgentStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses)
    out += std::string(s.id.rawValue()) + ":" + (s.installed ? "i" : "-") + (s.connected ? "c" : "-") +
           (s.instructionsReady ? "r" : "-") + " ";
  return out;
}

TEST(AgentConnectorChecks, StatusesOfEachAgentFailOnTheirOwn) {
  test::TempHome home;
  fs::path h = home.path();
  const std::string binary = "/opt/t/tarnwick";
  auto apps = h / "Applications";
  fs::create_directories(apps);
  AgentConnector connector(h, binary, {{"PATH", ""}, {"XDG_DATA_DIRS", "/nonexistent"}}, apps);
  EXPECT_EQ(listing(connector.statuses()), "claude:--- codex:--- cursor:--- gemini:--- ");
  connectedHome(h, binary);
  EXPECT_EQ(listing(connector.statuses()), "claude:icr codex:icr cursor:-cr gemini:icr ");
  fs::create_directories(apps / "Cursor.app");
  EXPECT_EQ(listing(connector.statuses()), "claude:icr codex:icr cursor:icr gemini:icr ");

  struct C {
    const char* name;
    std::function<void()> change;
    std::string listing;
  };
  std::vector<C> cases{
      {"a symbolic link for ~/.claude",
       [&] {
         fs::rename(h / ".claude", h / "claude-real");
         fs::create_symlink(h / "claude-real", h / ".claude");
       },
       "claude:i-- codex:icr cursor:icr gemini:icr "},
      {"an empty mcp.json", [&] { put(h / ".cursor" / "mcp.json", ""); },
       "claude:icr codex:icr cursor:i-- gemini:icr "},
      {"mcpServers null", [&] { put(h / ".gemini" / "settings.json", "{\"mcpServers\":null}"); },
       "claude:icr codex:icr cursor:icr gemini:i-- "},
      {"Gemini's entry without the time-out",
       [&] {
         put(h / ".gemini" / "settings.json",
             json::encode(json::Value{{"mcpServers", {{"tarnwick", {{"command", binary}, {"args", {"x"}}}}}}}));
       },
       "claude:icr codex:icr cursor:icr gemini:ic- "},
      {"an unfinished TOML value", [&] { put(h / ".codex" / "config.toml", "a = \"\"\"\n"); },
       "claude:icr codex:i-- cursor:icr gemini:icr "},
      {"a Codex table of an older release without the time-out",
       [&] {
         put(h / ".codex" / "config.toml", "[mcp_servers.tarnwick]\ncommand = \"" + binary + "\"\nargs = [\"mcp\"]\n");
       },
       "claude:icr codex:ic- cursor:icr gemini:icr "},
      {"a legacy entry beside the current one",
       [&] {
         put(h / ".cursor" / "mcp.json",
             json::encode(json::Value{{"mcpServers", {{"tarnwick", {{"command", binary}}}, {"mirrow", 1}}}}));
       },
       "claude:icr codex:icr cursor:ic- gemini:icr "},
      {"hooks not lists", [&] { put(h / ".claude" / "settings.json", "{\"hooks\":{\"Stop\":{}}}"); },
       "claude:i-- codex:icr cursor:icr gemini:icr "},
      {"an earlier actions skill left over",
       [&] {
         put(h / ConnectAgent(ConnectAgent::Case::gemini).legacyActionsSkillFile(),
             agentDocuments::knownActionsSkills()[1]);
       },
       "claude:icr codex:icr cursor:icr gemini:ic- "},
      {"an actions skill one character off",
       [&] {
         std::string skill(agentDocuments::actionsSkill());
         skill.back() = ' ';
         put(h / ConnectAgent(ConnectAgent::Case::claude).actionsSkillFile(), skill);
       },
       "claude:ic- codex:icr cursor:icr gemini:icr "},
      {"incomplete markers in AGENTS.md",
       [&] {
         put(h / ".codex" / "AGENTS.md", std::string(agentDocuments::codexBlock()) + "\n<!-- mirrow:start -->\n");
       },
       "claude:icr codex:i-- cursor:icr gemini:icr "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(h / ".claude");
    fs::remove_all(h / "claude-real");
    connectedHome(h, binary);
    for (auto legacy : {".gemini/skills/mirrow-actions"}) fs::remove_all(h / legacy);
    c.change();
    EXPECT_EQ(listing(connector.statuses()), c.listing);
  }
}

TEST(AgentConnectorChecks, TheProgramsAnswerForTheirServers) {
  test::TempHome home;
  fs::path h = home.path();
  const std::string binary = "/opt/t/tarnwick";
  program(h / "bin" / "claude");
  program(h / "bin" / "codex");
  auto calls = std::make_shared<Calls>();
  std::atomic<bool> slow = false;
  calls->answer = [&](const std::vector<std::string>& call) {
    if (slow) return process::Result{9, "", true};
    if (call[3] == "tarnwick") return process::Result{0, "tarnwick:\n  command: " + binary + "\n  args: mcp\n", false};
    return process::Result{1, "No MCP server found", false};
  };
  AgentConnector connector(h, binary, {{"PATH", (h / "bin").string()}}, h, recording(calls));
  connectedHome(h, binary);
  // The files of Claude Code's MCP entry do not matter once its program answers.
  fs::remove(h / ".claude.json");
  // Codex's answer comes from its program, but its table must still carry the time-out.
  EXPECT_EQ(listing(connector.statuses()), "claude:icr codex:icr cursor:-cr gemini:icr ");
  std::map<std::vector<std::string>, int> asked;
  for (const auto& call : calls->seen) ++asked[call];
  // Each question once per listing, though several checks need its answer.
  EXPECT_EQ(asked, (std::map<std::vector<std::string>, int>{{{"claude", "mcp", "get", "tarnwick"}, 1},
                                                            {{"claude", "mcp", "get", "mirrow"}, 1},
                                                            {{"codex", "mcp", "get", "tarnwick"}, 1},
                                                            {{"codex", "mcp", "get", "mirrow"}, 1}}));
  // A program that does not answer in time: not connected in the listing, and no plan.
  slow = true;
  EXPECT_EQ(listing(connector.statuses()), "claude:i-- codex:ic- cursor:-cr gemini:icr ");
  EXPECT_EQ(refusal([&] { connector.plan(ConnectAgent::Case::claude, false); }),
            "Claude Code did not answer in time. No files were changed.");
  EXPECT_EQ(refusal([&] { connector.plan(ConnectAgent::Case::codex, true); }),
            "Codex did not answer in time. No files were changed.");
}

}  // namespace
}  // namespace tarnwick
