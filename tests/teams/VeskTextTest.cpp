// The team texts: the head and worker prompts byte for byte against golden files (written with
// "$HOME" for the home folder), and the rules that read agents' names, messages and usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Files.hpp"
#include "support/TempHome.hpp"
#include "teams/VeskText.hpp"

namespace tarnwick::test {
namespace {

std::string goldenText(const std::string& name, const std::filesystem::path& home) {
  auto bytes = files::read(std::filesystem::path(TARNWICK_TEST_DATA) / "teams" / "golden" / name);
  EXPECT_TRUE(bytes) << name;
  std::string out = bytes.value_or("");
  for (size_t at = out.find("$HOME"); at != std::string::npos; at = out.find("$HOME", at))
    out.replace(at, 5, home.string());
  return out;
}

AgentUsage usageEntry(std::string agent, std::vector<AgentUsage::Window> windows) {
  AgentUsage u;
  u.agent = std::move(agent);
  u.windows = std::move(windows);
  return u;
}

AgentUsage::Window usageWindow(std::string label, std::optional<double> used) {
  AgentUsage::Window w;
  w.label = std::move(label);
  w.usedPercent = used;
  return w;
}

VeskRun textRun(std::string goal, std::string project, Agent head, std::vector<Agent> arms) {
  VeskRun r;
  r.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.goal = std::move(goal);
  r.project = std::move(project);
  r.head = head;
  r.arms = std::move(arms);
  r.status = "planning";
  return r;
}

VeskTask textTask(std::string id, Agent agent, std::string title) {
  VeskTask t;
  t.id = std::move(id);
  t.agent = agent;
  t.title = std::move(title);
  t.status = "working";
  return t;
}

TEST(VeskText, HeadPrompts) {
  TempHome home;
  std::vector<AgentUsage> usage{
      usageEntry("claude", {}), usageEntry("codex", {usageWindow("5 hours", 42.9), usageWindow("Week", std::nullopt)}),
      usageEntry("cursor", {usageWindow("Limit", 99.99)}),
      usageEntry("codex", {usageWindow("5 hours", 1)}),  // only the first entry of an agent counts
  };
  VeskText::Models models{{"codex", {"gpt-5", "gpt-5-mini"}}, {"claude", {"opus", "sonnet"}}, {"gemini", {}}};
  // The whole home folder: the note on finding the folder; gemini without models or usage.
  VeskRun whole =
      textRun("Add payments ✨ to the shop", "~", Agent::codex, {Agent::claude, Agent::gemini, Agent::cursor});
  VeskText::Models withoutClaude = models;
  withoutClaude.erase("claude");
  EXPECT_EQ(VeskText::headPrompt(whole, withoutClaude, usage, home.path()), goldenText("head-home.txt", home.path()));
  // The same home written as a path is the home folder too.
  VeskRun spelled = whole;
  spelled.project = home.path().string() + "/./";
  EXPECT_EQ(VeskText::headPrompt(spelled, withoutClaude, usage, home.path()), goldenText("head-home.txt", home.path()));
  // A named project: no note; no arms: the head's line alone.
  VeskRun named = textRun("Fix the login", "~/code/../code/shop", Agent::claude, {});
  EXPECT_EQ(VeskText::headPrompt(named, models, usage, home.path()), goldenText("head-project.txt", home.path()));
}

TEST(VeskText, WorkerPrompts) {
  TempHome home;
  VeskRun team = textRun("Shop", "~/code/shop", Agent::claude, {Agent::codex, Agent::gemini});
  VeskTask build = textTask("t1", Agent::gemini, "Build the checkout");
  build.files = "src/checkout";
  VeskTask test = textTask("t2", Agent::codex, "Test the checkout");
  test.role = "tester";
  test.files = "tests/checkout";
  test.folder = "~/.tarnwick/teams/0f8fad/t2";
  test.branch = "vesk/0f8fad-t2";
  test.brief = "Cover the refunds.";
  VeskTask review = textTask("t3", Agent::claude, "Review it");
  review.role = "reviewer";
  team.tasks = {build, test, review};
  EXPECT_EQ(VeskText::workerPrompt(team, test, home.path()), goldenText("worker-branch.txt", home.path()));

  // Alone, without role, area, folder or branch: the project is the folder and the developer commits.
  VeskRun alone = textRun("Login", "~/code/shop", Agent::claude, {});
  VeskTask fix = textTask("t1", Agent::claude, "Fix the login");
  fix.brief = "Make it work.";
  alone.tasks = {fix};
  std::string plain = goldenText("worker-alone.txt", home.path());
  EXPECT_EQ(VeskText::workerPrompt(alone, fix, home.path()), plain);
  // A role outside the four (letter case counts) is named without a note.
  fix.role = "Builder";
  alone.tasks = {fix};
  std::string builder = plain;
  builder.replace(builder.find("Your task: Fix the login\n"), 25, "Your task: Fix the login\nYour role: Builder\n");
  EXPECT_EQ(VeskText::workerPrompt(alone, fix, home.path()), builder);
  fix.role = "builder";
  EXPECT_NE(VeskText::workerPrompt(alone, fix, home.path())
                .find("\nYour role: builder: write the code for this task and prove it works\nFolder: "),
            std::string::npos);
}

TEST(VeskText, FolderExpansionJoinsTheHomeAsWritten) {
  std::filesystem::path home = "/home/dev";
  struct Case {
    const char* folder;
    const char* expanded;
  };
  for (const Case& c : {Case{"~", "/home/dev"}, Case{"~/", "/home/dev"}, Case{"~code", "/home/devcode"},
                        Case{"~/a/../b//c/.", "/home/dev/b/c"}, Case{"/srv/x/", "/srv/x"}})
    EXPECT_EQ(VeskText::expand(c.folder, home), c.expanded) << c.folder;
}

TEST(VeskText, AgentsFromNames) {
  struct Case {
    const char* name;
    std::optional<Agent> agent;
  };
  for (const Case& c :
       {Case{"  Claude Code \n", Agent::claude}, Case{"claude", Agent::claude}, Case{"CODEX", Agent::codex},
        Case{"Cursor", Agent::cursor}, Case{"agent", Agent::cursor}, Case{"Gemini", Agent::gemini},
        Case{"agy", Agent::gemini}, Case{"Antigravity", Agent::gemini}, Case{"script", std::nullopt},
        Case{"gpt", std::nullopt}, Case{"claude-code", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(VeskText::agent(c.name), c.agent) << c.name;
  EXPECT_EQ(VeskText::name(Agent::gemini), "Antigravity");
  EXPECT_EQ(VeskText::name(Agent::script), "Script");
}

TEST(VeskText, AsksSomething) {
  struct Case {
    const char* text;
    bool asks;
  };
  for (const Case& c :
       {Case{"Done: all tests pass.", false}, Case{"Shall I use Postgres?", true}, Case{"Which Should I keep", true},
        Case{"I am BLOCKED on the schema", true}, Case{"unstuck now", true}, Case{"I can't continue", true},
        Case{"I can’t continue", false}, Case{"cannot continue", true}, Case{"I need your call", true},
        Case{"need you here", true}, Case{"Please decide", true}, Case{"the need is clear", false}})
    EXPECT_EQ(VeskText::asksSomething(c.text), c.asks) << c.text;
}

TEST(VeskText, UniqueKeepsFirstOccurrences) {
  EXPECT_EQ(VeskText::unique({Agent::codex, Agent::claude, Agent::codex}),
            (std::vector<Agent>{Agent::codex, Agent::claude}));
  EXPECT_TRUE(VeskText::unique({}).empty());
}

TEST(VeskText, FiveHourUsed) {
  struct Case {
    const char* name;
    std::vector<AgentUsage> usage;
    std::optional<int64_t> used;
  };
  const std::vector<Case> cases = {
      {"no entry", {usageEntry("codex", {usageWindow("5 hours", 10)})}, std::nullopt},
      {"no windows", {usageEntry("claude", {})}, std::nullopt},
      {"labelled window", {usageEntry("claude", {usageWindow("Week", 80), usageWindow("5 Hours", 42.9)})}, 42},
      {"first window without a label",
       {usageEntry("claude", {usageWindow("Week", 89.99), usageWindow("Opus", 5)})},
       89},
      {"labelled window without a share", {usageEntry("claude", {usageWindow("5 hours", std::nullopt)})}, std::nullopt},
      {"first entry counts",
       {usageEntry("claude", {usageWindow("5 hours", 90)}), usageEntry("claude", {usageWindow("5 hours", 1)})},
       90},
  };
  for (const auto& c : cases) EXPECT_EQ(VeskText::fiveHourUsed(Agent::claude, c.usage), c.used) << c.name;
  EXPECT_EQ(VeskText::room(Agent::claude, cases[2].usage), "Week 80% used, 5 Hours 42% used");
  EXPECT_EQ(VeskText::room(Agent::gemini, cases[2].usage), "plan usage unknown");
  EXPECT_EQ(VeskText::roleNote("researcher"), std::optional<std::string_view>("find out and report; don't edit files"));
  EXPECT_EQ(VeskText::roleNote("Researcher"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::test
