// The live-terminal wrapper run for real: `tarnwick claude …` typed into a shell in a tmux window with
// a temporary HOME, the fake agent behind it. What the agent gets (its terminal, arguments,
// environment, signals, keys and size), the record, the exit statuses and the terminal left as it
// was; the calls that run the agent directly; and the wrapper on a bare pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "accounts/Accounts.hpp"
#include "base/Date.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "cli/Harness.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"
#include "support/JsonStrings.hpp"

namespace tarnwick::test {
namespace {

using namespace std::string_literals;

// The file's type as well as its permissions, for the socket.
mode_t typeAndModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

// Quits with status 7 when "q" is typed; otherwise echoes and logs what is typed.
const std::string kQuitOnQ = R"({"on":[{"input":"q","steps":[{"exit":7}]}]})";

TEST(LiveTerminalTest, RunsTheAgentOnATerminalOfItsOwnAndLeavesTheTerminalAsItWas) {
  LiveRun run;
  run.start({"claude", "--model", "opus"}, kQuitOnQ);
  json::Value agent = run.ready();
  const int wrapper = agent.value("ppid", 0);
  const std::string live = run.live().string();

  // A new chat: its id is chosen before the agent starts.
  auto args = stringsOrJson(agent["args"]);
  ASSERT_EQ(args.size(), 4u) << agent.dump();
  EXPECT_EQ(args[0], "--model");
  EXPECT_EQ(args[1], "opus");
  EXPECT_EQ(args[2], "--session-id");
  const std::string chat = args[3];
  EXPECT_TRUE(uuid::isValid(chat)) << chat;
  EXPECT_EQ(chat, text::asciiLower(chat));

  // Its own terminal, of the developer's size, in a session it leads; the size variable was used up
  // on the way; none of the signals the wrapper handles inherited ignored or blocked (the terminal's own
  // choices for others, such as TTOU under tmux, stay the developer's).
  EXPECT_EQ(agent["program"], "claude");
  EXPECT_EQ(agent["ttys"], json::Value::parse("[true,true,true]"));
  EXPECT_EQ(agent["ctty"], true);
  EXPECT_EQ(agent["sid"], agent["pid"]);
  EXPECT_EQ(agent["size"], json::Value::parse("[40,120]"));
  for (const char* field : {"ignored", "blocked"})
    for (const auto& name : stringsOrJson(agent[field]))
      EXPECT_TRUE(name != "HUP" && name != "INT" && name != "QUIT" && name != "TERM" && name != "WINCH")
          << field << " " << name;
  EXPECT_EQ(agent["cwd"], run.project().string());
  EXPECT_EQ(agent["env"].value("MIRROW_LIVE", ""), "1");
  EXPECT_EQ(agent["env"].value("MIRROW_LIVE_RECORD", ""), live + "/" + std::to_string(wrapper) + ".json");
  EXPECT_FALSE(agent["env"].contains("MIRROW_PTY_SIZE"));
  EXPECT_FALSE(agent["env"].contains("CLAUDE_CONFIG_DIR"));

  // The record, in a folder of the owner's alone, beside the socket.
  json::Value record = run.recordJson();
  EXPECT_EQ(record.value("pid", 0), wrapper);
  EXPECT_EQ(record.value("agent", ""), "claude");
  EXPECT_EQ(record.value("cwd", ""), run.project().string());
  EXPECT_EQ(record.value("sessionID", ""), chat);
  EXPECT_EQ(record.value("socket", ""), live + "/" + std::to_string(wrapper) + ".sock");
  EXPECT_EQ(record.value("account", ""), "main");
  auto started = Date::parseIso(record.value("startedAt", ""));
  ASSERT_TRUE(started);
  EXPECT_LT(std::abs(Clock::system()->now().secondsSince(*started)), 30);
  EXPECT_EQ(typeAndModeOf(run.live()) & 0777, 0700u);
  EXPECT_TRUE(S_ISSOCK(typeAndModeOf(run.socket())));
  EXPECT_EQ(typeAndModeOf(run.socket()) & 077, 0u);
  // The chat stays on the account it started on.
  auto accounts = json::tryParse(run.home().readFile(".tarnwick/accounts.json")).value_or(json::Value());
  EXPECT_EQ(accounts["pinned"].value("claude|" + chat, ""), "main") << accounts.dump();

  // The one-line summary counts this terminal and the phone's messages, without a service.
  run.home().writeFile(".tarnwick/live-sent.log", "2026-12-16T10:00:00Z\n\n2026-12-16T10:01:00Z\n");
  Ran status = runTarnwick({"live-status", "--ignored"}, {.env = {{"HOME", run.home().path().string()}}});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\"running\":1,\"phoneMessages\":2}\n");

  // Keys reach the agent as typed; Ctrl-C is the byte 3, not a signal to anyone.
  run.tmux().type("hello");
  run.tmux().keys({"C-c"});
  EXPECT_TRUE(run.agentGot("hello\x03"));
  EXPECT_TRUE(run.tmux().waitForScreen("hello"));
  // A SIGINT from elsewhere reaches the agent; the wrapper carries on.
  ::kill(wrapper, SIGINT);
  EXPECT_TRUE(run.agentSignalled("INT"));
  // A resized window reaches the agent.
  run.tmux().resize(100, 30);
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& e : FakeAgent::events(run.home().path(), "signal"))
          if (e.value("signal", "") == "WINCH" && e["size"] == json::Value::parse("[30,100]")) return true;
        return false;
      },
      std::chrono::seconds(10)))
      << json::Value(FakeAgent::events(run.home().path(), "signal")).dump();
  EXPECT_TRUE(fs::exists(run.record()));

  // The agent's own status; the terminal's modes as before; the record and socket gone.
  run.tmux().type("q");
  EXPECT_EQ(run.status(), 7);
  EXPECT_EQ(run.sttyAfter(), run.sttyBefore());
  EXPECT_FALSE(fs::exists(run.record()));
  EXPECT_FALSE(fs::exists(run.socket()));
}

TEST(LiveTerminalTest, EndsWithTheAgentsStatusOrTheSignalsAndPutsTheTerminalBack) {
  struct Case {
    std::string name;
    std::string scenario;
    std::function<void(LiveRun&)> act;
    int status;
    std::string agentSignal;  // what the agent received, if anything
    std::string shown;        // what the terminal shows afterwards
  } cases[] = {
      {"the agent exits", R"([{"write":"last words\r\n"},{"sleep":0.3},{"exit":3}])", nullptr, 3, "", "last words"},
      // Its last output still reaches the terminal after it has gone.
      {"the agent is killed", R"([{"sleep":0.3},{"write":"last words\r\n"},{"kill":"KILL"}])", nullptr, 137, "",
       "last words"},
      {"SIGKILL from elsewhere", "", [](LiveRun& r) { ::kill(r.agentPid(), SIGKILL); }, 137, "", ""},
      {"the wrapper hangs up", "", [](LiveRun& r) { ::kill(r.wrapperPid(), SIGHUP); }, 129, "HUP", ""},
      // The agent gets a hang-up for a termination too.
      {"the wrapper is terminated", "", [](LiveRun& r) { ::kill(r.wrapperPid(), SIGTERM); }, 143, "HUP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRun run;
    run.start({"claude"}, c.scenario);
    run.ready();
    fs::path record = run.record(), socket = run.socket();
    if (c.act) {
      run.recordJson();
      c.act(run);
    }
    EXPECT_EQ(run.status(), c.status);
    EXPECT_EQ(run.sttyAfter(), run.sttyBefore());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(socket));
    if (!c.agentSignal.empty()) {
      EXPECT_TRUE(run.agentSignalled(c.agentSignal));
    }
    if (!c.shown.empty()) {
      EXPECT_NE(run.tmux().screen().find(c.shown), std::string::npos) << run.tmux().screen();
    }
  }
}

TEST(LiveTerminalTest, ClosingTheWindowEndsTheAgentAndRemovesTheRecord) {
  LiveRun run;
  run.start({"codex"});
  run.ready();
  fs::path record = run.record();
  run.recordJson();
  run.tmux().killPane();
  EXPECT_TRUE(run.agentSignalled("HUP"));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(record); }, std::chrono::seconds(10)));
}

TEST(LiveTerminalTest, EveryByteTheAgentWroteReachesTheTerminalBeforeTheWrapperEnds) {
  LiveRun run;
  BarePty pty({"claude"}, run.environment(R"([{"flood":3000000},{"write":"THE END"},{"exit":5}])"), 40, 120);
  EXPECT_TRUE(pty.readUntil([&] { return pty.shown().find("THE END") != std::string::npos; }, 30));
  EXPECT_EQ(pty.status(), 5);
  EXPECT_EQ(pty.shown().find("THE END"), 3'000'000u);
}

TEST(LiveTerminalTest, OnABarePseudoTerminal) {
  // A terminal without a size gives the agent 40 rows of 120 columns; the end of the input ends the
  // agent and the wrapper with 129.
  LiveRun run;
  auto env = run.environment();
  BarePty pty({"claude"}, env, 0, 0);
  ASSERT_TRUE(pty.readUntil([&] { return !FakeAgent::log(run.home().path()).empty(); })) << pty.shown();
  json::Value agent = FakeAgent::log(run.home().path())[0];
  EXPECT_EQ(agent["size"], json::Value::parse("[40,120]"));
  fs::path record = run.live() / (std::to_string(agent.value("ppid", 0)) + ".json");
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(record); }));
  pty.closeMaster();
  EXPECT_EQ(pty.status(), 129);
  EXPECT_TRUE(run.agentSignalled("HUP"));
  EXPECT_FALSE(fs::exists(record));
}

TEST(LiveTerminalTest, ACallWithoutATerminalOrForAnotherModeRunsTheAgentDirectly) {
  LiveRun run;
  const auto& home = run.home().path();
  FakeAgent::answer(home, "claude", {"-p", "hi"}, "printed\n", 5);
  FakeAgent::answer(home, "codex", {"exec", "x"}, "done\n", 0);
  RunOptions o;
  o.env = run.environment();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"claude", "-p", "hi"}, 5, "printed\n"},
      {{"live", "codex", "exec", "x"}, 0, "done\n"},
      // No terminal at all: even an interactive call runs directly.
      {{"claude"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = runTarnwick(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  auto runs = FakeAgent::log(home);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& agent : runs) EXPECT_FALSE(agent["env"].contains("MIRROW_LIVE")) << agent.dump();
  EXPECT_EQ(stringsOrJson(runs[0]["args"]), (std::vector<std::string>{"-p", "hi"}));

  // In a terminal: a help call, and a call whose output goes into a pipe.
  run.startScript(Tmux::quote(TARNWICK_BIN) + " claude --version; " + Tmux::quote(TARNWICK_BIN) + " claude | cat");
  EXPECT_EQ(run.status(), 0);
  runs = FakeAgent::log(home);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(stringsOrJson(runs[3]["args"]), std::vector<std::string>{"--version"});
  EXPECT_EQ(runs[3]["ttys"], json::Value::parse("[true,true,true]"));
  EXPECT_EQ(runs[4]["ttys"], json::Value::parse("[true,false,true]"));
  for (size_t i = 3; i < 5; ++i) EXPECT_FALSE(runs[i]["env"].contains("MIRROW_LIVE"));
}

// The signals a program starts with ignored or blocked, from its own /proc status: a shell script as
// the agent, since the fake's interpreter ignores SIGPIPE by itself.
TEST(LiveTerminalTest, TheAgentStartsWithNoSignalIgnoredOrBlocked) {
  LiveRun run;
  fs::path agent = run.home().path() / "tools" / "claude";
  run.home().writeFile("tools/claude",
                       "#!/bin/sh\ngrep -E '^Sig(Ign|Blk)' /proc/self/status > \"$HOME/signals-$1\"\n"
                       "echo \"$MIRROW_LIVE\" >> \"$HOME/signals-$1\"\n");
  fs::permissions(agent, fs::perms::owner_all);
  // Directly (the command line ignores SIGPIPE for itself), then under the wrapper.
  RunOptions o;
  o.env = run.environment();
  EXPECT_EQ(runTarnwick({"live", agent.string(), "direct"}, o).status, 0);
  run.start({"live", agent.string(), "wrapped"});
  EXPECT_EQ(run.status(), 0);
  // HUP INT QUIT PIPE TERM WINCH
  const uint64_t ours = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) |
                        (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGWINCH - 1));
  for (const char* how : {"direct", "wrapped"}) {
    SCOPED_TRACE(how);
    std::string seen = run.home().readFile("signals-"s + how);
    ASSERT_NE(seen.find("SigBlk:"), std::string::npos) << seen;
    for (const char* field : {"SigIgn:", "SigBlk:"}) {
      size_t at = seen.find(field) + std::string(field).size();
      uint64_t mask = std::stoull(seen.substr(at, seen.find('\n', at) - at), nullptr, 16);
      EXPECT_EQ(mask & ours, 0u) << field << " " << seen;
    }
    EXPECT_EQ(seen.find("\n1\n") != std::string::npos, std::string(how) == "wrapped") << seen;
  }
}

TEST(LiveTerminalTest, ALinkToThisProgramOnThePathIsPassedOverAndAMissingAgentIsReported) {
  LiveRun run;
  const auto& home = run.home().path();
  fs::create_directories(home / "shortcuts");
  fs::create_symlink(TARNWICK_BIN, home / "shortcuts" / "claude");
  RunOptions o;
  o.env = run.environment();
  // The link first on the path, the real agent after it.
  o.env["PATH"] = (home / "shortcuts").string() + ":" + FakeAgent::bin(home).string() + ":/usr/bin:/bin";
  FakeAgent::answer(home, "claude", {"-p", "x"}, "real\n");
  auto r = runTarnwick({"claude", "-p", "x"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "real\n");
  // Only the link: no agent.
  o.env["PATH"] = (home / "shortcuts").string() + ":/usr/bin:/bin";
  r = runTarnwick({"claude", "-p", "x"}, o);
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "claude isn't installed, or isn't on your PATH.\n");
  r = runTarnwick({"live", (home / "nowhere" / "codex").string()}, o);
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, (home / "nowhere" / "codex").string() + " isn't installed, or isn't on your PATH.\n");
}

TEST(LiveTerminalTest, ASocketPathOf104BytesLeavesTheTerminalWithoutARecord) {
  for (int length : {103, 104}) {
    SCOPED_TRACE(length);
    LiveRun run;
    // The shell picks a home whose socket path, with its own pid (which the wrapper keeps through
    // exec), has exactly `length` bytes. It names that home by a rename, so the file is never seen
    // empty: a read between the shell's open and its write found no home, and waited on the agent's
    // log under "/" until the bound ran out.
    const std::string base = run.home().path().string();
    std::string call = "p=$$; pad=$((" + std::to_string(length) + " - " + std::to_string(base.size()) +
                       " - 1 - 16 - ${#p} - 5)); h=" + Tmux::quote(base) +
                       "/$(printf \"%${pad}s\" '' | tr ' ' h); mkdir -p \"$h\"; echo \"$h\" > " +
                       Tmux::quote(base + "/long-home.tmp") + "; mv " + Tmux::quote(base + "/long-home.tmp") + " " +
                       Tmux::quote(base + "/long-home") + "; HOME=\"$h\" exec " + Tmux::quote(TARNWICK_BIN) + " claude";
    run.startScript("/bin/sh -c " + Tmux::quote(call), R"({"on":[{"input":"q","steps":[{"exit":0}]}]})");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(base + "/long-home"); }, std::chrono::seconds(10)));
    fs::path home = text::trimAscii(files::read(base + "/long-home").value_or(""));
    ASSERT_TRUE(test::eventually([&] { return !FakeAgent::log(home).empty(); }, std::chrono::seconds(10)))
        << run.tmux().screen();
    json::Value agent = FakeAgent::log(home)[0];
    EXPECT_EQ(agent["env"].value("MIRROW_LIVE", ""), "1");
    const std::string pid = std::to_string(agent.value("ppid", 0));
    fs::path live = home / ".tarnwick" / "live";
    EXPECT_EQ((live / (pid + ".sock")).string().size(), static_cast<size_t>(length));
    bool announced = test::eventually([&] { return fs::exists(live / (pid + ".json")); },
                                      std::chrono::duration<double>(length == 103 ? 10 : 1));
    EXPECT_EQ(announced, length == 103);
    EXPECT_EQ(fs::exists(live / (pid + ".sock")), length == 103);
    // The agent works either way.
    run.tmux().type("q");
    EXPECT_EQ(run.status(), 0);
  }
}

TEST(LiveTerminalTest, TheAgentRunsOnTheChosenAccountAndItsChatIsPinnedToIt) {
  LiveRun run;
  std::string id;
  {
    Accounts accounts(run.home().path());
    id = accounts.add("claude", "Work").id;
    accounts.use("claude", id);
  }
  run.start({"claude"});
  json::Value agent = run.ready();
  EXPECT_EQ(agent["env"].value("CLAUDE_CONFIG_DIR", ""), (run.home().state() / "accounts" / "claude" / id).string());
  json::Value record = run.recordJson();
  EXPECT_EQ(record.value("account", ""), id);
  const std::string chat = record.value("sessionID", "");
  Accounts after(run.home().path());
  EXPECT_EQ(after.snapshot().pinned["claude|" + chat], id);
  ::kill(run.wrapperPid(), SIGHUP);
  EXPECT_EQ(run.status(), 129);
}

}  // namespace
}  // namespace tarnwick::test
