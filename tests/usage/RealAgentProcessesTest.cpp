// The agents' own npm programs running in a terminal, as the process scan and the listing see them:
// Claude Code's native program is named claude.exe and is known by the name it was started as;
// Codex's node wrapper and its native child are one agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "usage/LiveAgents.hpp"
#include "usage/LocalAgentProcesses.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const fs::path kRealAgents = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";

class NpmAgents : public ::testing::Test {
 protected:
  NpmAgents() {
    fs::create_directories(home.path() / ".local" / "bin");
    for (const char* name : {"claude", "codex"}) {
      EXPECT_TRUE(fs::exists(kRealAgents / name))
          << name << " is missing in " << kRealAgents << "; scripts/setup installs it";
      fs::create_symlink(fs::canonical(kRealAgents / name), home.path() / ".local" / "bin" / name);
    }
    home.writeFile(".claude.json",
                   R"({"hasCompletedOnboarding": true, "lastOnboardingVersion": "2.1.328", "numStartups": 1})");
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()},
            {"PATH", (home.path() / ".local" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"TERM", "xterm-256color"},
            {"LANG", "C.UTF-8"}};
  }
  fs::path folder(const std::string& name) const {
    fs::create_directories(home.path() / "work" / name);
    return fs::canonical(home.path() / "work" / name);
  }
  // The processes working in `dir`, once at least `count` of them run there.
  std::vector<AgentProcess> runningIn(const fs::path& dir, size_t count) {
    std::vector<AgentProcess> out;
    test::eventually(
        [&] {
          out.clear();
          auto all = LocalAgentProcesses::scan();
          for (const auto& p : all)
            if (p.workingDirectory == dir.string()) out.push_back(p);
          return out.size() >= count;
        },
        std::chrono::seconds(30));
    return out;
  }
  test::TempHome home;
};

TEST_F(NpmAgents, ClaudeCodesNativeProgramIsKnownByItsName) {
  fs::path dir = folder("shop");
  test::Tmux term("claude", env(), dir.string());
  auto found = runningIn(dir, 1);
  ASSERT_FALSE(found.empty()) << "Claude Code is not seen";
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(found[0].pid) + "/exe", ec).filename().string();
  EXPECT_EQ(exe, "claude.exe");
  EXPECT_EQ(found[0].agent, Agent::claude);
  auto listing = LiveAgents::resolve(found, {}, {}, home.path(), Date::fromSeconds(::time(nullptr)));
  ASSERT_EQ(listing.agents.size(), 1u);
  EXPECT_EQ(listing.agents[0].path, "~/work/shop");
  EXPECT_EQ(listing.agents[0].name, "Claude Code");
}

TEST_F(NpmAgents, CodexsWrapperAndItsChildAreListedOnce) {
  fs::path dir = folder("api");
  test::Tmux term("codex", env(), dir.string());
  auto found = runningIn(dir, 2);
  ASSERT_GE(found.size(), 2u) << "Codex's wrapper and its program are not both seen";
  std::set<int32_t> codex;
  for (const auto& p : found)
    if (p.agent == Agent::codex) codex.insert(p.pid);
  ASSERT_GE(codex.size(), 2u);
  // The wrapper is the one whose parent is no Codex.
  int32_t wrapper = 0;
  for (const auto& p : found)
    if (p.agent == Agent::codex && !codex.count(p.parentPID)) wrapper = p.pid;
  auto listing = LiveAgents::resolve(found, {}, {}, home.path(), Date::fromSeconds(::time(nullptr)));
  ASSERT_EQ(listing.agents.size(), 1u);
  EXPECT_EQ(listing.agents[0].id, "codex-" + std::to_string(wrapper));
  EXPECT_EQ(listing.agents[0].project, "api");
}

}  // namespace
}  // namespace tarnwick
