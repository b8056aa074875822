#include <gtest/gtest.h>

#include <filesystem>

#include "agents/AgentKind.hpp"
#include "support/TempHome.hpp"
#include "transcripts/TranscriptFormats.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Every name of every agent, as notices, confirmations, the command line and the files use them.
TEST(AgentKinds, NamesAgreeWithTheWireNames) {
  struct Row {
    Agent agent;
    std::string_view wire, product;
    std::optional<std::string_view> display;
    std::string_view menu;
    std::optional<std::string_view> variable;
  };
  const Row rows[] = {
      {Agent::claude, "claude", "Claude Code", "Claude", "Claude", "CLAUDE_CONFIG_DIR"},
      {Agent::codex, "codex", "Codex", "Codex", "Codex", "CODEX_HOME"},
      {Agent::cursor, "cursor", "Cursor", "Cursor", "Cursor", std::nullopt},
      {Agent::gemini, "gemini", "Antigravity", "Antigravity", "Gemini", std::nullopt},
      {Agent::script, "script", "Script", std::nullopt, "Script", std::nullopt},
  };
  for (const auto& row : rows) {
    const AgentKind& kind = AgentKind::of(row.agent);
    EXPECT_EQ(kind.agent(), row.agent);
    EXPECT_EQ(kind.names().wire, row.wire);
    EXPECT_EQ(json::enumName(row.agent), row.wire) << "the table and the JSON names are one";
    EXPECT_EQ(kind.names().product, row.product);
    EXPECT_EQ(kind.names().display, row.display);
    EXPECT_EQ(kind.names().menu, row.menu);
    EXPECT_EQ(kind.accountVariable(), row.variable);
    EXPECT_EQ(AgentKind::named(row.wire), &kind);
  }
  EXPECT_EQ(AgentKind::named("Claude"), nullptr) << "only exact wire names";
  EXPECT_EQ(AgentKind::named("antigravity"), nullptr);
  // A live terminal records the program it started: a wire name or an agent's own program name.
  for (auto [program, agent] :
       {std::pair{"claude", Agent::claude}, std::pair{"codex", Agent::codex}, std::pair{"agent", Agent::cursor},
        std::pair{"cursor-agent", Agent::cursor}, std::pair{"agy", Agent::gemini}, std::pair{"gemini", Agent::gemini}})
    EXPECT_EQ(AgentKind::ofProgram(program), &AgentKind::of(agent)) << program;
  EXPECT_EQ(AgentKind::ofProgram("bash"), nullptr);
  EXPECT_EQ(AgentKind::accountVariables(), (std::vector<std::string>{"CLAUDE_CONFIG_DIR", "CODEX_HOME"}));
}

// The transcripts each agent keeps here: where, and the chat id a path gives.
TEST(AgentKinds, TranscriptFormatsAreTheAgentsOwn) {
  struct Row {
    Agent agent;
    std::optional<std::string_view> root;
    std::string path, id;
  };
  const Row rows[] = {
      {Agent::claude, ".claude/projects", "/h/.claude/projects/-w-app/0b1c2d3e-aaaa-bbbb-cccc-111122223333.jsonl",
       "0b1c2d3e-aaaa-bbbb-cccc-111122223333"},
      {Agent::codex, ".codex/sessions",
       "/h/.codex/sessions/2026/12/17/rollout-2026-12-17T10-00-00-019b2c3d-aaaa-bbbb-cccc-111122223333.jsonl",
       "019b2c3d-aaaa-bbbb-cccc-111122223333"},
      {Agent::gemini, ".gemini/antigravity-cli/brain",
       "/h/.gemini/antigravity-cli/brain/c0ffee00-1111/.system_generated/logs/transcript.jsonl", "c0ffee00-1111"},
      {Agent::cursor, std::nullopt, "", ""},
      {Agent::script, std::nullopt, "", ""},
  };
  for (const auto& row : rows) {
    const TranscriptFormat* format = AgentKind::of(row.agent).transcripts();
    ASSERT_EQ(format != nullptr, row.root.has_value()) << agentName(row.agent);
    if (!format) continue;
    EXPECT_EQ(format->agent, row.agent);
    EXPECT_EQ(format->root, *row.root);
    EXPECT_TRUE(format->isTranscript(row.path)) << row.path;
    EXPECT_EQ(format->chatID(row.path), row.id);
    for (const auto& other : rows)
      if (other.agent != row.agent && !other.path.empty()) EXPECT_FALSE(format->isTranscript(other.path)) << other.path;
  }
  std::vector<Agent> order;
  for (const auto& format : transcriptFormats()) order.push_back(format.agent);
  EXPECT_EQ(order, (std::vector<Agent>{Agent::claude, Agent::codex, Agent::gemini})) << "the walk's order";
}

TEST(AgentKinds, ProgramsAreLookedUpByTheirOwnNames) {
  test::TempHome home;
  auto install = [&](const std::string& name) {
    home.writeFile(fs::path(".local/bin") / name, "#!/bin/sh\n");
    fs::permissions(home.path() / ".local/bin" / name, fs::perms(0755));
    return home.path() / ".local/bin" / name;
  };
  EXPECT_FALSE(AgentKind::of(Agent::cursor).program(home.path()));
  auto old = install("cursor-agent");
  EXPECT_EQ(AgentKind::of(Agent::cursor).program(home.path()), old);
  auto current = install("agent");
  EXPECT_EQ(AgentKind::of(Agent::cursor).program(home.path()), current) << "the current name first";
  EXPECT_EQ(AgentKind::of(Agent::gemini).program(home.path()), std::nullopt);
  auto agy = install("agy");
  EXPECT_EQ(AgentKind::of(Agent::gemini).program(home.path()), agy);
  install("script");
  EXPECT_FALSE(AgentKind::of(Agent::script).program(home.path())) << "a definition names its program";
}

}  // namespace
}  // namespace tarnwick
