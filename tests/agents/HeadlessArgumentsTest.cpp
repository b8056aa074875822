// What the adapters make of a run's choices: the phone's mode and effort as each program's
// arguments, the configuration probes of Claude Code and Codex, and messages as arguments.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/AgentKind.hpp"
#include "agents/claude/ClaudeAgent.hpp"
#include "agents/codex/CodexAgent.hpp"
#include "core/ServiceError.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// --- the phone's choices ---------------------------------------------------------------------------

TEST(HeadlessRules, ModeArguments) {
  using V = std::vector<std::string>;
  struct Case {
    Agent agent;
    std::optional<std::string> mode, effort;
    std::optional<V> want;  // none: a bad request
  };
  std::vector<Case> cases = {
      {Agent::claude, "plan", std::nullopt, V{"--permission-mode", "plan"}},
      {Agent::claude, "edit", std::nullopt, V{"--permission-mode", "acceptEdits"}},
      {Agent::claude, "auto", "bogus", V{"--permission-mode", "auto"}},
      {Agent::claude, std::nullopt, "extreme", V{}},
      {Agent::codex, "plan", "low", V{"-c", "sandbox_mode=\"read-only\"", "-c", "model_reasoning_effort=\"low\""}},
      {Agent::codex, "edit", std::nullopt, V{"-c", "sandbox_mode=\"workspace-write\""}},
      {Agent::codex, "auto", std::nullopt,
       V{"-c", "sandbox_mode=\"workspace-write\"", "-c", "sandbox_workspace_write.network_access=true"}},
      {Agent::codex, std::nullopt, "extreme", std::nullopt},
      {Agent::cursor, "plan", "high", V{"--mode", "plan"}},
      {Agent::cursor, "edit", std::nullopt, V{}},
      {Agent::cursor, "auto", std::nullopt, V{"--force"}},
      {Agent::gemini, "edit", "medium", V{"--mode", "accept-edits", "--effort", "medium"}},
      {Agent::gemini, std::nullopt, "max", std::nullopt},
      {Agent::script, "edit", "high", V{}},
      {Agent::script, "yolo", std::nullopt, std::nullopt},
      {Agent::claude, "Plan", std::nullopt, std::nullopt},
      {Agent::codex, std::nullopt, std::nullopt, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(agentName(c.agent)) + " " + c.mode.value_or("-") + " " + c.effort.value_or("-"));
    if (c.want) {
      EXPECT_EQ(AgentKind::of(c.agent).modeArguments(c.mode, c.effort), *c.want);
    } else {
      EXPECT_THROW(AgentKind::of(c.agent).modeArguments(c.mode, c.effort), ServiceError);
    }
  }
}

TEST(HeadlessRules, ConfigurationProbes) {
  test::TempHome home;
  const fs::path h = home.path();
  EXPECT_FALSE(ClaudeAgent::configHasTarnwick(std::nullopt, h));
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> claude = {
      {R"({"mcpServers":{"tarnwick":{"command":"x"}}})", true},
      {R"({"mcpServers":{"tarnwick":null}})", true},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"({"mcpServers":["tarnwick"]})", false},
      {R"([{"mcpServers":{"tarnwick":{}}}])", false},
      {"not json", false},
  };
  for (const auto& c : claude) {
    home.writeFile(".claude.json", c.text);
    EXPECT_EQ(ClaudeAgent::configHasTarnwick(std::nullopt, h), c.want) << c.text;
    EXPECT_FALSE(ClaudeAgent::configHasTarnwick(h / "elsewhere", h)) << c.text;
  }
  std::vector<Case> codex = {
      {"sandbox_mode = \"read-only\"\n", true},
      {"[profiles.x]\n \t sandbox_mode=\"danger\"\n", true},
      {"# sandbox_mode = \"x\"\nmodel = \"o3\"\n", false},
      {"model = \"sandbox_mode\"\n", false},
      {"sandbox_mode = \"\xff\"\n", false},
  };
  for (const auto& c : codex) {
    home.writeFile(".codex/config.toml", c.text);
    EXPECT_EQ(CodexAgent::configChoosesSandbox(std::nullopt, h), c.want) << c.text;
    home.writeFile("account/config.toml", c.text);
    EXPECT_EQ(CodexAgent::configChoosesSandbox(h / "account", h), c.want) << c.text;
  }
}

// --- message arguments ----------------------------------------------------------------------------

TEST(SideRunRules, MessagesNeverReadAsOptions) {
  struct Case {
    std::string message, argument;
  } cases[] = {{"-h", " -h"}, {"--force", " --force"}, {"fix -h", "fix -h"}, {" -h", " -h"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(AgentKind::messageArgument(c.message), c.argument) << c.message;
}

}  // namespace
}  // namespace tarnwick
