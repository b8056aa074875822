// The process scanner behind the live-agents listing: its readers of the kernel's process files, its
// rules for telling agents apart, and scans of real child processes shaped like the agents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/Errors.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "usage/LiveAgents.hpp"
#include "usage/LocalAgentProcesses.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using LAP = LocalAgentProcesses;

std::string fields(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += " " + std::to_string(i);
  return out;
}

TEST(LocalAgentProcesses, StatLines) {
  // Field 4 is the parent, field 22 the start in ticks; the name in parentheses may hold anything.
  const std::string tail = " S 77" + fields(5, 21) + " 123456" + fields(23, 52) + "\n";
  struct Case {
    std::string line;
    std::optional<LAP::Stat> stat;
  };
  std::vector<Case> cases{
      {"4242 (claude)" + tail, LAP::Stat{77, 123456}},
      {"4242 (a) b (c))" + tail, LAP::Stat{77, 123456}},
      {"4242 (two words)" + tail, LAP::Stat{77, 123456}},
      {"4242 ())" + tail, LAP::Stat{77, 123456}},
      {"1 (init) S 0" + fields(5, 21) + " 9" + fields(23, 52), LAP::Stat{0, 9}},
      {"4242 (short) S 77 5 6", std::nullopt},
      {"4242 claude" + tail, std::nullopt},
      {"4242 (x) S -1" + fields(5, 21) + " 9" + fields(23, 52), std::nullopt},
      {"4242 (x) S 7" + fields(5, 21) + " later" + fields(23, 52), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LAP::parseStat(c.line), c.stat) << c.line;

  EXPECT_EQ(LAP::parseUid("Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\n"), 1000u);
  EXPECT_EQ(LAP::parseUid("Uid:\t0\t0\t0\t0\n"), 0u);
  EXPECT_EQ(LAP::parseUid("Name:\tx\nGid:\t5\n"), std::nullopt);
}

TEST(LocalAgentProcesses, ArgumentBlocks) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string bytes;
    std::optional<Args> args;
  };
  std::vector<Case> cases{
      {std::string("node\0/x/cli.js\0--flag\0", 22), Args{"node", "/x/cli.js", "--flag"}},
      {std::string("claude\0", 7), Args{"claude"}},
      // A program that rewrote its title leaves the rest of the block zeroed.
      {std::string("claude\0\0\0", 9), Args{"claude", "", ""}},
      {std::string("a\0\0b\0", 5), Args{"a", "", "b"}},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {std::string("\xff\xfe\0", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LAP::parseArguments(c.bytes), c.args) << c.bytes;
  std::string many;
  for (int i = 0; i < 65'537; ++i) many += std::string("a\0", 2);
  EXPECT_EQ(LAP::parseArguments(many), std::nullopt);
  EXPECT_EQ(LAP::parseArguments(many.substr(2))->size(), 65'536u);
}

TEST(LocalAgentProcesses, Identify) {
  using Args = std::vector<std::string>;
  const std::string claudeCli = "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  const std::string codexJs = "/usr/lib/node_modules/@openai/codex/bin/codex.js";
  struct Case {
    std::string executable;
    Args arguments;
    std::optional<Agent> agent;
  };
  std::vector<Case> cases{
      {"/usr/local/bin/claude", {"claude"}, Agent::claude},
      {"/opt/codex", {}, Agent::codex},
      {"/x/agy", {}, Agent::gemini},
      {"/x/gemini", {}, Agent::gemini},
      {"/x/cursor-agent", {}, Agent::cursor},
      {"/x/Claude", {}, std::nullopt},
      {"/x/claude.exe", {"/usr/bin/claude"}, Agent::claude},  // known by the name it was started as
      {"/usr/bin/sleep", {"codex", "100"}, Agent::codex},
      {"", {"agy"}, Agent::gemini},
      {"/x/agent", {"agent", "--x", "/home/u/.local/share/cursor-agent/versions/1/index.js"}, Agent::cursor},
      {"/x/agent", {"agent", "a", "b", "c", "/cursor-agent/versions/"}, std::nullopt},  // only the first four
      {"/usr/bin/node", {"node", claudeCli}, Agent::claude},
      {"/usr/bin/nodejs", {"node", "--", "--max-old-space-size=9", claudeCli}, Agent::claude},
      {"/usr/bin/node", {"node", "--require", "x", codexJs}, Agent::codex},
      {"/usr/bin/node", {"node", "-r", "x", "--import", "y", codexJs}, Agent::codex},
      {"/usr/bin/node", {"node", "-e", "1", claudeCli}, std::nullopt},
      {"/usr/bin/node", {"node", "--eval=1", claudeCli}, std::nullopt},
      {"/usr/bin/node", {"node", "--check", claudeCli}, std::nullopt},
      {"/usr/bin/node", {"node", "--title"}, std::nullopt},
      {"/usr/bin/node", {"node", "--title", claudeCli}, std::nullopt},
      {"/usr/bin/node", {"node", "/x/y/server.js", claudeCli}, std::nullopt},  // the first script decides
      {"/usr/bin/node", {"node", "/opt/bin/codex"}, Agent::codex},
      {"/usr/bin/node", {"node", "/x/openai/codex/a.js"}, std::nullopt},
      {"/usr/bin/node", {"node"}, std::nullopt},
      {"/usr/bin/python3", {"python3", claudeCli}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown = c.executable;
    for (const auto& a : c.arguments) shown += " " + a;
    EXPECT_EQ(LAP::identify(c.executable, c.arguments), c.agent) << shown;
  }
}

TEST(LocalAgentProcesses, AnUnreadableTableFailsTheScan) {
  try {
    LAP::scan("/nonexistent-process-table", "tarnwick");
    FAIL() << "no failure";
  } catch (const IntegrationError& e) {
    EXPECT_STREQ(e.what(), "Could not read running agents. Try again shortly.");
  }
}

// A table with a process that vanished between the listing and its files, one of another user, and
// one that reads: only the last comes out.
TEST(LocalAgentProcesses, VanishedAndForeignProcessesArePassedOver) {
  test::TempHome home;
  const std::string tail = " S 1" + fields(5, 21) + " 500" + fields(23, 52) + "\n";
  home.writeFile("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  home.writeFile("proc/10/cmdline", std::string("claude\0", 7));
  home.writeFile("proc/11/stat", "11 (claude)" + tail);
  home.writeFile("proc/11/status", "Uid:\t" + std::to_string(::getuid() + 1) + "\t0\t0\t0\n");
  home.writeFile("proc/11/cmdline", std::string("claude\0", 7));
  home.writeFile("proc/12/stat", "12 (x)" + tail);
  home.writeFile("proc/12/status", "Uid:\t" + std::to_string(::getuid()) + "\t0\t0\t0\n");
  home.writeFile("proc/12/cmdline", std::string("claude\0--x\0", 11));
  fs::create_directories(home.path() / "proc/13");
  auto found = LAP::scan((home.path() / "proc").string(), "tarnwick");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 12);
  EXPECT_EQ(found[0].parentPID, 1);
  EXPECT_EQ(found[0].agent, Agent::claude);
  // Ticks after boot, in whole seconds.
  EXPECT_EQ(found[0].startedAt, Date::fromSeconds(1'700'000'000 + 500 / ::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(found[0].workingDirectory, std::nullopt);
}

// --- real processes ----------------------------------------------------------------------------

fs::path program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  ADD_FAILURE() << name << " is not installed (scripts/setup installs it)";
  return "/nonexistent";
}

class RealProcesses : public ::testing::Test {
 protected:
  // A copy of `file` named `name` in the home's bin folder.
  fs::path copyAs(const fs::path& file, const std::string& name, const std::string& folder = "bin") {
    fs::create_directories(home.path() / folder);
    fs::path to = home.path() / folder / name;
    fs::copy_file(file, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(home.path() / "work" / name);
    return fs::canonical(home.path() / "work" / name);
  }
  test::Child& start(const fs::path& file, std::vector<std::string> argv, const fs::path& cwd = "/") {
    children.push_back(std::make_unique<test::Child>(file, std::move(argv), cwd));
    return *children.back();
  }
  std::map<int32_t, AgentProcess> scan(const std::string& ownName = "tarnwick") {
    std::map<int32_t, AgentProcess> out;
    for (auto& p : LAP::scan("/proc", ownName)) out[p.pid] = p;
    return out;
  }

  test::TempHome home;
  std::vector<std::unique_ptr<test::Child>> children;
};

TEST_F(RealProcesses, ProgramsNamedLikeAgents) {
  const fs::path sleep = program("sleep");
  struct Shape {
    std::string name;
    std::optional<Agent> agent;
  };
  std::vector<Shape> shapes{{"claude", Agent::claude},       {"codex", Agent::codex},
                            {"agy", Agent::gemini},          {"gemini", Agent::gemini},
                            {"cursor-agent", Agent::cursor}, {"claude-helper", std::nullopt}};
  std::map<pid_t, Shape> started;
  for (const auto& s : shapes) {
    auto& child = start(copyAs(sleep, s.name), {s.name, "60"}, folder(s.name));
    ASSERT_TRUE(child.awaitExec(s.name));
    started[child.pid()] = s;
  }
  // Started under another name than its file's (as `exec -a` does).
  auto& renamed = start(sleep, {"codex", "60"}, folder("renamed"));
  ASSERT_TRUE(renamed.awaitExec("sleep"));

  auto found = scan();
  for (const auto& [pid, s] : started) {
    ASSERT_TRUE(found.count(pid)) << s.name;
    const AgentProcess& p = found[pid];
    EXPECT_EQ(p.agent, s.agent) << s.name;
    EXPECT_EQ(p.parentPID, ::getpid());
    // Only agents have their folder looked up.
    EXPECT_EQ(p.workingDirectory, s.agent ? std::optional(folder(s.name).string()) : std::nullopt) << s.name;
    EXPECT_FALSE(p.isMirrowMCP || p.isMirrowService);
    EXPECT_LE(std::abs(p.startedAt.secondsSince(Date::fromSeconds(::time(nullptr)))), 5) << s.name;
  }
  EXPECT_EQ(found[renamed.pid()].agent, Agent::codex);
  EXPECT_EQ(found[renamed.pid()].workingDirectory, folder("renamed").string());
  ASSERT_TRUE(found.count(::getpid()));
  EXPECT_EQ(found[::getpid()].agent, std::nullopt);
}

TEST_F(RealProcesses, NodeRunningAnAgentsScript) {
  const fs::path node = program("node");
  const std::string keepAlive = "setInterval(() => {}, 1000);\n";
  home.writeFile("lib/node_modules/@anthropic-ai/claude-code/cli.js", keepAlive);
  home.writeFile("lib/node_modules/@openai/codex/bin/codex.js", keepAlive);
  home.writeFile("lib/x.js", "");
  const std::string cli = (home.path() / "lib/node_modules/@anthropic-ai/claude-code/cli.js").string();
  const std::string codex = (home.path() / "lib/node_modules/@openai/codex/bin/codex.js").string();
  auto& claude = start(node, {"node", cli});
  auto& required = start(node, {"node", "--require", (home.path() / "lib/x.js").string(), codex});
  auto& inline_ = start(node, {"node", "-e", keepAlive, cli});
  for (auto* c : {&claude, &required, &inline_}) ASSERT_TRUE(c->awaitExec(node.filename().string()));
  auto found = scan();
  EXPECT_EQ(found[claude.pid()].agent, Agent::claude);
  EXPECT_EQ(found[required.pid()].agent, Agent::codex);
  EXPECT_EQ(found[inline_.pid()].agent, std::nullopt);
  EXPECT_EQ(found[claude.pid()].workingDirectory, "/");
}

TEST_F(RealProcesses, ADeletedProgramIsKnownByItsFormerName) {
  fs::path file = copyAs(program("sleep"), "codex", "gone");
  auto& child = start(file, {"codex", "60"}, folder("gone"));
  ASSERT_TRUE(child.awaitExec("codex"));
  fs::remove(file);
  auto found = scan();
  EXPECT_EQ(found[child.pid()].agent, Agent::codex);
}

TEST_F(RealProcesses, AnotherUsersAgentIsNotListed) {
  ASSERT_EQ(::getuid(), 0u) << "changing to the user nobody needs root";
  auto& other = start(program("setpriv"), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                           program("bash").string(), "-c", "exec -a claude sleep 60"});
  ASSERT_TRUE(other.awaitExec("sleep"));
  auto found = scan();
  EXPECT_EQ(found.count(other.pid()), 0u);
}

// This program running as the service or as the agent tool server, known by its executable's file
// name; an agent under the service was started from the phone, one under the tool server is the
// server's own.
TEST_F(RealProcesses, OurOwnProgramAndWhatRunsUnderIt) {
  const fs::path sleep = copyAs(program("sleep"), "claude");
  const fs::path ours = copyAs(program("sh"), "tarnwick", "ours");
  // The shell reads the script named by its first argument; the "true" keeps it from handing its
  // process over to the agent.
  fs::path serveDir = folder("served"), mcpDir = folder("tools");
  home.writeFile("work/served/serve", sleep.string() + " 60; true\n");
  home.writeFile("work/tools/mcp", sleep.string() + " 60; true\n");
  auto& service = start(ours, {"tarnwick", "serve"}, serveDir);
  auto& tools = start(ours, {"tarnwick", "mcp"}, mcpDir);
  auto& byHand = start(sleep, {"claude", "60"}, folder("byhand"));
  ASSERT_TRUE(byHand.awaitExec("claude"));

  std::map<int32_t, AgentProcess> found;
  // Wait for the shells' children.
  test::eventually(
      [&] {
        found = scan();
        size_t agents = std::count_if(found.begin(), found.end(), [&](auto& e) {
          return e.second.agent == Agent::claude &&
                 (e.second.parentPID == service.pid() || e.second.parentPID == tools.pid());
        });
        return agents == 2;
      },
      std::chrono::seconds(2));
  EXPECT_TRUE(found[service.pid()].isMirrowService);
  EXPECT_FALSE(found[service.pid()].isMirrowMCP);
  EXPECT_EQ(found[service.pid()].agent, std::nullopt);
  EXPECT_EQ(found[service.pid()].workingDirectory, std::nullopt);
  EXPECT_TRUE(found[tools.pid()].isMirrowMCP);
  // Under another name, the same program is nobody in particular.
  auto other = scan("mirrow");
  EXPECT_FALSE(other[service.pid()].isMirrowService);

  // Only the test's own processes: whatever runs the test stays out of the walk.
  std::vector<AgentProcess> all;
  std::set<int32_t> mine{service.pid(), tools.pid(), byHand.pid()};
  for (auto& [pid, p] : found)
    if (mine.count(pid) || mine.count(p.parentPID)) all.push_back(p);
  auto listing = LiveAgents::resolve(all, {}, {}, home.path(), Date::fromSeconds(::time(nullptr)));
  std::map<std::string, LiveAgent> byProject;
  for (auto& a : listing.agents) byProject[a.project] = a;
  ASSERT_TRUE(byProject.count("served"));
  EXPECT_EQ(byProject["served"].fromPhone, true);
  EXPECT_EQ(byProject["served"].state, LiveAgent::State::working);
  EXPECT_EQ(byProject["served"].path, "~/work/served");
  EXPECT_EQ(byProject.count("tools"), 0u);
  ASSERT_TRUE(byProject.count("byhand"));
  EXPECT_EQ(byProject["byhand"].fromPhone, std::nullopt);
  EXPECT_EQ(byProject["byhand"].state, LiveAgent::State::idle);
  EXPECT_EQ(byProject["byhand"].id, "claude-" + std::to_string(byHand.pid()));
}

// The real executable: `tarnwick mcp` is the agent tool server.
TEST_F(RealProcesses, TheRealExecutableAsToolServer) {
  test::Child mcp(TARNWICK_BIN, {"tarnwick", "mcp"}, "/", true);
  ASSERT_TRUE(mcp.awaitExec(fs::path(TARNWICK_BIN).filename().string()));
  auto found = scan(fs::path(TARNWICK_BIN).filename().string());
  ASSERT_TRUE(found.count(mcp.pid()));
  EXPECT_TRUE(found[mcp.pid()].isMirrowMCP);
  EXPECT_FALSE(found[mcp.pid()].isMirrowService);
}

}  // namespace
}  // namespace tarnwick
