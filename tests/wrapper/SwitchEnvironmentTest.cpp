// The environment a live terminal's agent restarts with after a switch: only the agent's own
// account variable passes, and only when it names an account folder of this home.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "terminal/LiveControl.hpp"
#include "wrapper/LiveWrapper.hpp"

namespace tarnwick {
namespace {

using Environment = std::map<std::string, std::string>;

TEST(SwitchEnvironment, OnlyTheAgentsAccountFolderPasses) {
  const std::string home = "/home/dev";
  const std::string claude = home + "/.tarnwick/accounts/claude/";
  const std::string codex = home + "/.tarnwick/accounts/codex/";
  const Environment running = {
      {"PATH", "/usr/bin"}, {"MIRROW_LIVE", "1"}, {"CLAUDE_CONFIG_DIR", claude + "old"}, {"CODEX_HOME", codex + "old"}};
  struct Case {
    const char* name;
    const char* agent;
    Environment request;
    const char* account;
    Environment added;  // beside PATH and MIRROW_LIVE, which always stay
  } cases[] = {
      {"an account folder",
       "claude",
       {{"CLAUDE_CONFIG_DIR", claude + "work2"}},
       "work2",
       {{"CLAUDE_CONFIG_DIR", claude + "work2"}}},
      {"with a trailing slash",
       "claude",
       {{"CLAUDE_CONFIG_DIR", claude + "work2/"}},
       "work2",
       {{"CLAUDE_CONFIG_DIR", claude + "work2"}}},
      {"nothing: main", "claude", {}, "main", {}},
      {"the accounts folder itself", "claude", {{"CLAUDE_CONFIG_DIR", claude}}, "main", {}},
      {"deeper inside", "claude", {{"CLAUDE_CONFIG_DIR", claude + "work2/sub"}}, "main", {}},
      {"out through ..", "claude", {{"CLAUDE_CONFIG_DIR", claude + "../codex/c1"}}, "main", {}},
      {"another home", "claude", {{"CLAUDE_CONFIG_DIR", "/home/eve/.tarnwick/accounts/claude/work2"}}, "main", {}},
      {"a relative path", "claude", {{"CLAUDE_CONFIG_DIR", ".tarnwick/accounts/claude/work2"}}, "main", {}},
      {"the other agent's variable", "claude", {{"CODEX_HOME", codex + "c1"}}, "main", {}},
      {"the other agent's folder", "claude", {{"CLAUDE_CONFIG_DIR", codex + "c1"}}, "main", {}},
      {"codex",
       "codex",
       {{"CODEX_HOME", codex + "c1"}, {"CLAUDE_CONFIG_DIR", claude + "work2"}},
       "c1",
       {{"CODEX_HOME", codex + "c1"}}},
      {"an agent without accounts", "agy", {{"CLAUDE_CONFIG_DIR", claude + "work2"}}, "main", {}},
      {"everything else is left out",
       "claude",
       {{"CLAUDE_CONFIG_DIR", claude + "work2"},
        {"LD_PRELOAD", "/tmp/x.so"},
        {"PATH", "/tmp/bin"},
        {"NODE_OPTIONS", "--require /tmp/x.js"},
        {std::string(LiveControl::toKey), "work2"},
        {std::string(LiveControl::fromKey), "main"},
        {std::string(LiveControl::reasonKey), "why"}},
       "work2",
       {{"CLAUDE_CONFIG_DIR", claude + "work2"}}},
  };
  for (const auto& c : cases) {
    auto switched = LiveWrapper::switchedEnvironment(c.agent, running, c.request, home);
    Environment expected = {{"PATH", "/usr/bin"}, {"MIRROW_LIVE", "1"}};
    for (const auto& [k, v] : c.added) expected[k] = v;
    EXPECT_EQ(switched.environment, expected) << c.name;
    EXPECT_EQ(switched.account, c.account) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
