// ^O from the client against the real `tarnwick serve`, in tmux: the client gives the terminal to the
// agent's own program (the fake agents behind the real live-terminal wrapper), resumed on the open
// chat in its folder, and takes it back whole when that program quits.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/BarePty.hpp"
#include "support/CursorStore.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAgent;

const std::string kClaudeChat = "5a1f0c2e-0000-4000-8000-0000000000c1";
const std::string kCodexChat = "0199c0de-0000-4000-8000-0000000000c2";
const std::string kGoneChat = "5a1f0c2e-0000-4000-8000-0000000000c3";
const std::string kCursorChat = "5d3c7a1e-2b4f-4c6d-8e9f-0a1b2c3d4e5f";

// The agent's program as the fake plays it: a line of its own, typed "q" ends it.
const std::string kQuitsOnQ =
    R"({"steps":[{"write":"fake agent ready\r\n"}],"on":[{"input":"q","steps":[{"exit":0}]}]})";

class TuiHandOffLive : public ::testing::Test {
 protected:
  TuiHandOffLive() {
    project = home.path() / "proj";
    gone = home.path() / "gone";
    fs::create_directories(project);
    fs::create_directories(gone);
    FakeAgent::installAll(home.path());
    claudeChat(kClaudeChat, project, "fix the build please");
    claudeChat(kGoneChat, gone, "tidy the old folder");
    // Ids the agent's program would read as its own options.
    claudeChat("-rf", project, "an id like an option");
    claudeChat("--help", project, "an id like a flag");
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    test::CursorStore::chat(
        home.path(), "ws", kCursorChat,
        {{"cwd", project.string()}, {"updatedAtMs", now.count() - 30000}, {"title", "polish the docs"}});
    const Date at = Clock::system()->now().floored().addingSeconds(-60);
    json::Value meta = {{"timestamp", at.iso()},
                        {"type", "session_meta"},
                        {"payload", {{"id", kCodexChat}, {"cwd", project.string()}, {"originator", "codex_cli_rs"}}}};
    json::Value said = {{"timestamp", at.iso()},
                        {"type", "response_item"},
                        {"payload",
                         {{"type", "message"},
                          {"role", "user"},
                          {"content", json::Value::array({{{"type", "input_text"}, {"text", "port the parser"}}})}}}};
    const std::string day = at.iso().substr(0, 10);
    home.writeFile(".codex/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2) +
                       "/rollout-" + day + "T10-00-00-" + kCodexChat + ".jsonl",
                   json::encode(meta) + "\n" + json::encode(said) + "\n");
    home.writeFile(".config/dev.mirrow.vesk/defaults.json", R"({"tabs":["claude|)" + kClaudeChat + R"(","codex|)" +
                                                                kCodexChat + R"(","claude|)" + kGoneChat + R"("]})");
    service.start();
  }
  void claudeChat(const std::string& id, const fs::path& folder, const std::string& prompt) {
    const Date at = Clock::system()->now().floored().addingSeconds(-120);
    json::Value record = {{"type", "user"},
                          {"cwd", folder.string()},
                          {"sessionId", id},
                          {"timestamp", at.iso()},
                          {"message", {{"role", "user"}, {"content", prompt}}}};
    home.writeFile(transcriptOf(id, folder), json::encode(record) + "\n");
  }
  static std::string transcriptOf(const std::string& id, const fs::path& folder) {
    std::string name = folder.string();
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return ".claude/projects/" + name + "/" + id + ".jsonl";
  }
  // The client in a shell that notes how it ended, or `alone` as the pane's program.
  std::unique_ptr<test::Tmux> client(const std::string& scenario, bool alone = false) {
    const std::string exec = "exec " + process::shellWord(TARNWICK_BIN) + " tui";
    const std::string line = alone ? exec : "sh -c " + test::Tmux::quote(exec) + "; echo \"status=$?\"; sleep 60";
    return std::make_unique<test::Tmux>(line,
                                        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                           {"PATH", FakeAgent::path(home.path())},
                                                                           {"LANG", "C.UTF-8"},
                                                                           {"TERM", "xterm-256color"},
                                                                           {"FAKE_AGENT_SCENARIO", scenario}},
                                        project.string(), 150, 40);
  }
  // The interactive runs of the agents' programs so far.
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("tty", false)) out.push_back(run);
    return out;
  }
  // The client is back: its own screen with the open chat's feed, nothing of the agent's left.
  static bool whole(test::Tmux& tmux, const std::string& feedText) {
    return test::eventually(
        [&] {
          const std::string s = tmux.screen();
          return s.find(feedText) != std::string::npos && s.find("quit it to come back") == std::string::npos &&
                 s.find("fake agent ready") == std::string::npos && tmux.display("#{alternate_on}") == "1";
        },
        15s, 50ms);
  }

  test::TempHome home;
  fs::path project, gone;
  test::Service service{home};
};

TEST_F(TuiHandOffLive, ClaudeAndCodexResumeInTheChatsFolderAndTheClientComesBackWhole) {
  auto tmux = client(kQuitsOnQ);
  ASSERT_TRUE(tmux->waitForScreen("› fix the build please", 20)) << tmux->screen();

  tmux->keys({"C-o"});
  ASSERT_TRUE(tmux->waitForScreen("fake agent ready", 20)) << tmux->screen();
  const std::string screen = tmux->screen();
  // The banner, an empty line, then the agent's program.
  EXPECT_NE(screen.find("🐙 Claude · fix the build please  (quit it to come back to vesk)\n\nfake agent ready"),
            std::string::npos)
      << screen;
  EXPECT_EQ(tmux->display("#{alternate_on}"), "0");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0]["program"], "claude");
  EXPECT_EQ(runs()[0]["args"], json::Value({"--resume", kClaudeChat}));
  EXPECT_EQ(runs()[0]["cwd"], project.string());

  // What the agent's program did meanwhile is in the feed once the client is back.
  json::Value reply = {
      {"type", "assistant"},
      {"cwd", project.string()},
      {"sessionId", kClaudeChat},
      {"timestamp", Clock::system()->now().floored().iso()},
      {"message",
       {{"role", "assistant"},
        {"content", json::Value::array({{{"type", "text"}, {"text", "Fixed in the agent's own CLI."}}})}}}};
  home.writeFile(
      transcriptOf(kClaudeChat, project),
      files::read(home.path() / transcriptOf(kClaudeChat, project)).value_or("") + json::encode(reply) + "\n");
  tmux->type("q");
  ASSERT_TRUE(whole(*tmux, "⏺ Fixed in the agent's own CLI.")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("› fix the build please"), std::string::npos) << tmux->screen();

  tmux->keys({"M-2"});
  ASSERT_TRUE(tmux->waitForScreen("› port the parser", 15)) << tmux->screen();
  tmux->keys({"C-o"});
  ASSERT_TRUE(tmux->waitForScreen("🐙 Codex · port the parser", 20)) << tmux->screen();
  ASSERT_TRUE(test::eventually([&] { return runs().size() == 2; }, 10s));
  EXPECT_EQ(runs()[1]["program"], "codex");
  EXPECT_EQ(runs()[1]["args"], json::Value({"resume", kCodexChat}));
  EXPECT_EQ(runs()[1]["cwd"], project.string());
  ASSERT_TRUE(tmux->waitForScreen("fake agent ready", 10)) << tmux->screen();
  tmux->type("q");
  ASSERT_TRUE(whole(*tmux, "› port the parser")) << tmux->screen();

  tmux->keys({"C-q"});
  EXPECT_TRUE(tmux->waitForScreen("status=0", 15)) << tmux->screen();
}

TEST_F(TuiHandOffLive, AnInterruptWhileTheAgentIsNotRawLeavesTheClientRunning) {
  // The client alone in the pane's process group, as a shell with job control runs it.
  auto tmux = client(R"({"raw":false,"steps":[{"write":"fake agent ready\r\n"}],)"
                     R"("on":[{"input":"q","steps":[{"exit":0}]}]})",
                     true);
  ASSERT_TRUE(tmux->waitForScreen("› fix the build please", 20)) << tmux->screen();
  tmux->keys({"C-o"});
  ASSERT_TRUE(tmux->waitForScreen("fake agent ready", 20)) << tmux->screen();
  ASSERT_TRUE(test::eventually([&] { return runs().size() == 1; }, 10s));
  const int agent = runs()[0].value("pid", 0);
  ASSERT_TRUE(test::eventually([&] { return !FakeAgent::events(home.path(), "start", agent).empty(); }, 10s));
  tmux->keys({"C-c"});
  // The terminal's interrupt as it reaches the whole foreground group (the client, the wrapper) when
  // the terminal is not raw.
  const int client = tmux->panePid();
  ASSERT_GT(client, 0);
  ASSERT_EQ(::kill(-client, SIGINT), 0);
  ASSERT_TRUE(test::eventually(
      [&] {
        int n = 0;
        for (const auto& e : FakeAgent::events(home.path(), "signal", agent)) n += e.value("signal", "") == "INT";
        return n >= 2;
      },
      10s));
  tmux->type("q");
  tmux->keys({"Enter"});
  ASSERT_TRUE(whole(*tmux, "› fix the build please")) << tmux->screen();
  // Still running and answering keys.
  tmux->keys({"?"});
  EXPECT_TRUE(tmux->waitForScreen("open the agent's own CLI on this chat", 10)) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("status="), std::string::npos) << tmux->screen();
  tmux->keys({"Escape"});
  tmux->keys({"C-q"});
  ASSERT_TRUE(test::eventually([&] { return tmux->ended(); }, 15s)) << tmux->screen();
  // tmux 3.3 can mark the pane dead before it has reaped the program, and then shows no status for
  // a while; a status it shows is the client's own and must be 0 (a signal shows as none).
  const std::string status = tmux->display("#{pane_dead_status}");
  EXPECT_TRUE(status == "0" || (status.empty() && tmux->display("#{pane_dead_signal}").empty())) << status;
}

TEST_F(TuiHandOffLive, NothingStartsForALiveChatAGoneFolderAnOptionLikeIdOrCursor) {
  // The Claude chat runs in another terminal already.
  test::Tmux other(process::shellWord(TARNWICK_BIN) + " claude --resume " + kClaudeChat + "; sleep 60",
                   {{"HOME", home.path().string()},
                    {"PATH", FakeAgent::path(home.path())},
                    {"LANG", "C.UTF-8"},
                    {"TERM", "xterm-256color"},
                    {"FAKE_AGENT_SCENARIO", kQuitsOnQ}},
                   project.string(), 100, 30);
  ASSERT_TRUE(other.waitForScreen("fake agent ready", 20)) << other.screen();
  ASSERT_TRUE(test::eventually(
      [&] {
        auto list = service.get("/v1/sessions").json();
        for (const auto& chat : list)
          if (chat.value("id", "") == kClaudeChat) return chat.value("live", false);
        return false;
      },
      20s))
      << "the service never saw the chat's terminal";
  const size_t before = runs().size();

  auto tmux = client(kQuitsOnQ);
  ASSERT_TRUE(tmux->waitForScreen("› fix the build please", 20)) << tmux->screen();
  tmux->keys({"C-o"});
  EXPECT_TRUE(tmux->waitForScreen("This chat is already open in another terminal.", 15)) << tmux->screen();

  fs::remove_all(gone);
  tmux->keys({"M-3"});
  ASSERT_TRUE(tmux->waitForScreen("› tidy the old folder", 15)) << tmux->screen();
  // Tab number keys leave the focus in the composer.
  tmux->type("/cli");
  tmux->keys({"Enter"});
  EXPECT_TRUE(tmux->waitForScreen("Couldn't open Claude.", 15)) << tmux->screen();
  // The toast goes after 4 s; each of these raises its own.
  struct Row {
    std::string search, feed, toast;
  } rows[] = {
      // Its tab, open: the service keeps no feed under such an id.
      {"like an option", "✳ an id like an option ⌥", "Couldn't open Claude."},
      {"like a flag", "✳ an id like a flag ⌥", "Couldn't open Claude."},
      {"polish", "◆ polish the docs ⌥", "Cursor can't be resumed from here."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.feed);
    ASSERT_TRUE(test::eventually([&] { return tmux->screen().find("Couldn't open") == std::string::npos; }, 10s));
    tmux->keys({"C-k"});
    tmux->type(row.search);
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->waitForScreen(row.feed, 15)) << tmux->screen();
    tmux->keys({"C-o"});
    EXPECT_TRUE(tmux->waitForScreen(row.toast, 15)) << tmux->screen();
  }
  // The client went on answering, and neither started anything.
  EXPECT_EQ(tmux->display("#{alternate_on}"), "1");
  EXPECT_EQ(runs().size(), before);
  tmux->keys({"C-q"});
  EXPECT_TRUE(tmux->waitForScreen("status=0", 15)) << tmux->screen();
  other.type("q");
}

// A snapshot that reaches "/cli" draws its picture and hands nothing over: no terminal output, no run.
TEST_F(TuiHandOffLive, ASnapshotStartsNothing) {
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"PATH", FakeAgent::path(home.path())},
                                            {"LANG", "C.UTF-8"},
                                            {"TERM", "xterm-256color"},
                                            {"FAKE_AGENT_SCENARIO", kQuitsOnQ},
                                            {"VESK_SNAPSHOT", (home.path() / "shot.png").string()},
                                            {"VESK_KEYS", "tab"},
                                            {"VESK_TYPE", "/cli"},
                                            {"VESK_AFTER", "enter"}};
  test::BarePty pty({"tui"}, env, 24, 80, true, project.string());
  ASSERT_EQ(pty.status(40), 0);
  EXPECT_EQ(pty.shown(), "");
  EXPECT_TRUE(fs::exists(home.path() / "shot.png"));
  EXPECT_TRUE(runs().empty());
}

// The pinned Claude Code itself, offline, under the wrapper: its own screen on the resumed chat, and
// its exit by two ^C gives the client its whole screen back.
TEST_F(TuiHandOffLive, TheRealClaudeCodeRunsOnTheChatAndHandsTheScreenBack) {
  const fs::path realAgents = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin";
  ASSERT_TRUE(fs::exists(realAgents / "claude"))
      << "Claude Code is missing in " << realAgents << "; scripts/setup installs it";
  // Onboarding done and the chat's folder trusted, so the program opens on the chat itself.
  home.writeFile(".claude.json",
                 json::encode(json::Value{{"hasCompletedOnboarding", true},
                                          {"lastOnboardingVersion", "2.1.328"},
                                          {"numStartups", 1},
                                          {"projects", {{project.string(), {{"hasTrustDialogAccepted", true}}}}}}));
  // The chat as Claude Code writes its transcripts.
  const Date at = Clock::system()->now().floored().addingSeconds(-120);
  auto record = [&](const std::string& type, const std::string& uuid, const json::Value& parent,
                    const json::Value& content) {
    return json::Value{{"parentUuid", parent},
                       {"isSidechain", false},
                       {"userType", "external"},
                       {"cwd", project.string()},
                       {"sessionId", kClaudeChat},
                       {"version", "2.1.328"},
                       {"gitBranch", ""},
                       {"type", type},
                       {"message", {{"role", type}, {"content", content}}},
                       {"uuid", uuid},
                       {"timestamp", at.iso()}};
  };
  home.writeFile(transcriptOf(kClaudeChat, project),
                 json::encode(record("user", "7d0e4f4e-0000-4000-8000-000000000001", nullptr, "fix the build please")) +
                     "\n" +
                     json::encode(record("assistant", "7d0e4f4e-0000-4000-8000-000000000002",
                                         "7d0e4f4e-0000-4000-8000-000000000001",
                                         json::Value::array({{{"type", "text"}, {"text", "Resumed right here."}}}))) +
                     "\n");
  const std::string exec = "exec " + process::shellWord(TARNWICK_BIN) + " tui";
  test::Tmux tmux(exec,
                  {{"HOME", home.path().string()},
                   {"PATH", realAgents.string() + ":/usr/bin:/bin"},
                   {"LANG", "C.UTF-8"},
                   {"TERM", "xterm-256color"},
                   {"HTTPS_PROXY", "http://127.0.0.1:9"},
                   {"HTTP_PROXY", "http://127.0.0.1:9"},
                   {"DISABLE_AUTOUPDATER", "1"},
                   {"DISABLE_TELEMETRY", "1"},
                   {"DISABLE_ERROR_REPORTING", "1"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
                  project.string(), 150, 40);
  ASSERT_TRUE(tmux.waitForScreen("⏺ Resumed right here.", 20)) << tmux.screen();
  tmux.keys({"C-o"});
  // Claude Code's own screen on the chat: its heading, the chat's reply, its input box; nothing of the
  // client's.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string s = tmux.screen();
        return s.find("Claude Code v2.1.328") != std::string::npos &&
               s.find("Resumed right here.") != std::string::npos && s.find("──────────") != std::string::npos &&
               s.find("❯") != std::string::npos && s.find("vesk") == std::string::npos;
      },
      60s, 100ms))
      << tmux.screen();
  std::this_thread::sleep_for(2s);
  tmux.keys({"C-c"});
  std::this_thread::sleep_for(300ms);
  tmux.keys({"C-c"});
  ASSERT_TRUE(whole(tmux, "⏺ Resumed right here.")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("› fix the build please"), std::string::npos) << tmux.screen();
  tmux.keys({"C-q"});
  ASSERT_TRUE(test::eventually([&] { return tmux.ended(); }, 15s)) << tmux.screen();
  // tmux 3.3 can mark the pane dead before it has reaped the program, and then shows no status for
  // a while; a status it shows is the client's own and must be 0 (a signal shows as none).
  const std::string status = tmux.display("#{pane_dead_status}");
  EXPECT_TRUE(status == "0" || (status.empty() && tmux.display("#{pane_dead_signal}").empty())) << status;
}

}  // namespace
}  // namespace tarnwick
