// Handing the terminal to the agent's own program, with a script in place of the client's own
// executable: what is checked before anything starts, the command line and folder it starts with,
// what the terminal is sent around it, and the signals while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/Files.hpp"
#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/FakeService.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kHandOffToken(64, 'd');

std::atomic<int> interrupts{0};
void countInterrupt(int) { ++interrupts; }

class TuiHandOff : public ::testing::Test {
 protected:
  TuiHandOff() : routes(kHandOffToken), service(routes.reply()) {
    Config c;
    c.token = kHandOffToken;
    c.port = service.port();
    app = std::make_unique<App>(ServiceClient(c), home.path(), clock, -1, -1);
    fs::create_directories(home.path() / "proj");
    script = home.path() / "own-executable";
    // Writes how it was run: its arguments one a line, its folder, and its ignored and blocked signals.
    home.writeFile("own-executable",
                   "#!/bin/sh\n"
                   "{ for a in \"$@\"; do echo \"arg=$a\"; done; echo \"cwd=$(pwd)\"; "
                   "grep -E '^Sig(Ign|Blk):' /proc/self/status; } > \"$HOME/ran.txt\"\n"
                   "echo agent-screen\n"
                   "if [ -n \"$INTERRUPT_PARENT\" ]; then kill -INT $PPID; kill -QUIT $PPID; kill -INT $$; fi\n");
    fs::permissions(script, fs::perms::owner_all);
    app->executable = script;
  }
  ~TuiHandOff() override {
    EXPECT_TRUE(test::eventually([&] { return app->running() == 0; }, 20s));
  }
  void openChat(const std::string& agent, const std::string& id, const std::string& path, bool live = false) {
    Chat chat;
    chat.agent = agent;
    chat.id = id;
    chat.project = "proj";
    chat.path = path;
    chat.title = "Fix the build";
    chat.live = live;
    std::lock_guard g(app->state->lock);
    app->state->chats = {chat};
    app->state->toast.reset();
    app->tabs = {chat.key()};
    app->active = 0;
  }
  std::optional<std::string> toast() {
    std::lock_guard g(app->state->lock);
    if (!app->state->toast) return std::nullopt;
    return app->state->toast->text;
  }
  fs::path ran() const { return home.path() / "ran.txt"; }
  std::vector<std::string> ranLines() const {
    std::vector<std::string> out;
    std::ifstream in(ran());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Routes routes;
  test::FakeService service;
  std::unique_ptr<App> app;
  fs::path script;
};

TEST_F(TuiHandOff, NothingStartsForAChatItCannotResume) {
  struct Row {
    std::string agent, id, path;
    bool live;
    std::string toast;
  } rows[] = {
      {"claude", "c1", "~/proj", true, "This chat is already open in another terminal."},
      {"cursor", "c1", "~/proj", false, "Cursor can't be resumed from here."},
      {"gemini", "c1", "~/proj", false, "Gemini can't be resumed from here."},
      {"script", "c1", "~/proj", false, "Script can't be resumed from here."},
      // An id the agent's program would read as an option, or one holding more than a name.
      {"claude", "-x", "~/proj", false, "Couldn't open Claude."},
      {"claude", "-rf", "~/proj", false, "Couldn't open Claude."},
      {"codex", "--help", "~/proj", false, "Couldn't open Codex."},
      {"claude", ".hidden", "~/proj", false, "Couldn't open Claude."},
      {"claude", "a b", "~/proj", false, "Couldn't open Claude."},
      {"claude", "a;b", "~/proj", false, "Couldn't open Claude."},
      {"claude", "é1", "~/proj", false, "Couldn't open Claude."},
      // The chat's folder is gone, or was never one.
      {"claude", "c1", "~/removed", false, "Couldn't open Claude."},
      {"claude", "c1", "~/own-executable", false, "Couldn't open Claude."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent + " " + row.id + " " + row.path);
    openChat(row.agent, row.id, row.path, row.live);
    app->openRealCLI();
    EXPECT_EQ(toast(), row.toast);
    EXPECT_FALSE(fs::exists(ran()));
  }
  app->tabs.clear();
  app->openRealCLI();
  EXPECT_EQ(toast(), "Open a chat first.");
  EXPECT_FALSE(fs::exists(ran()));
}

TEST_F(TuiHandOff, TheAgentsProgramResumesTheChatInItsFolder) {
  struct Row {
    std::string agent, id, path;
    std::vector<std::string> args;
    fs::path folder;
  } rows[] = {
      {"claude",
       "5a1f0c2e-0000-4000-8000-0000000000a7",
       "~/proj",
       {"claude", "--resume", "5a1f0c2e-0000-4000-8000-0000000000a7"},
       home.path() / "proj"},
      {"codex",
       "0199c0de-7a1e.4b2c_9d3e",
       (home.path() / "proj").string(),
       {"codex", "resume", "0199c0de-7a1e.4b2c_9d3e"},
       home.path() / "proj"},
      {"claude", "c1", "~", {"claude", "--resume", "c1"}, home.path()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent + " " + row.path);
    fs::remove(ran());
    openChat(row.agent, row.id, row.path);
    routes.clear();
    app->overlay = Overlay::none;
    app->openRealCLI();
    std::vector<std::string> expected;
    for (const auto& a : row.args) expected.push_back("arg=" + a);
    expected.push_back("cwd=" + row.folder.string());
    auto lines = ranLines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(toast(), std::nullopt);
    // The chat is fetched again for what the agent's program did.
    EXPECT_TRUE(test::eventually(
        [&] {
          auto r = routes.requests();
          return std::find(r.begin(), r.end(), "GET /v1/sessions/" + row.agent + "/" + row.id) != r.end();
        },
        10s));
  }
}

TEST_F(TuiHandOff, TheTerminalIsGivenBackAroundTheBannerAndTakenAgain) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Config c;
  c.token = kHandOffToken;
  c.port = service.port();
  app = std::make_unique<App>(ServiceClient(c), home.path(), clock, -1, out[1]);
  app->executable = script;
  openChat("codex", "x1", "~/proj");
  app->lastFrame = {"a row"};
  app->openRealCLI();
  ::close(out[1]);
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  const std::string banner = "\x1b[38;2;185;243;106m🐙 Codex · Fix the build\x1b[0m  (quit it to come back to vesk)\n\n";
  EXPECT_EQ(bytes, std::string(terminal::kLeave) + banner + "agent-screen\n" + std::string(terminal::kEnter));
  // The next frame is drawn whole.
  EXPECT_TRUE(app->lastFrame.empty());
}

TEST_F(TuiHandOff, AnInterruptWhileItRunsIsTheChildsAlone) {
  struct sigaction counting {
  }, before{};
  counting.sa_handler = countInterrupt;
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);
  struct sigaction quitBefore {
  }, ignoreQuit{};
  ignoreQuit.sa_handler = SIG_IGN;
  sigemptyset(&ignoreQuit.sa_mask);
  // Ignored here too, so a stray SIGQUIT cannot end the test; the child must still get its default.
  ::sigaction(SIGQUIT, &ignoreQuit, &quitBefore);
  interrupts = 0;
  {
    test::ScopedEnv interrupt{"INTERRUPT_PARENT", "1"};
    openChat("claude", "c1", "~/proj");
    app->openRealCLI();
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  ::sigaction(SIGINT, &before, nullptr);
  ::sigaction(SIGQUIT, &quitBefore, nullptr);
  // The child's SIGINT came while the client waited: ignored, and the client's own handling is back.
  EXPECT_EQ(interrupts.load(), 0);
  EXPECT_EQ(after.sa_handler, countInterrupt);
  EXPECT_EQ(toast(), std::nullopt);
  // The child started with nothing ignored or blocked of SIGINT (bit 2) and SIGQUIT (bit 3).
  for (const auto& line : ranLines())
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
      SCOPED_TRACE(line);
      const unsigned long long mask = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
      EXPECT_EQ(mask & 0x6ull, 0u);
    }
}

TEST_F(TuiHandOff, AProgramThatCannotStartIsToldAndTheTerminalTakenBack) {
  app->executable = home.path() / "missing";
  openChat("codex", "x1", "~/proj");
  app->lastFrame = {"a row"};
  app->openRealCLI();
  EXPECT_EQ(toast(), "Couldn't open Codex.");
  EXPECT_TRUE(app->lastFrame.empty());
}

TEST_F(TuiHandOff, ASnapshotStopsAfterItsChecks) {
  app->renderOnly = true;
  openChat("claude", "c1", "~/proj");
  app->openRealCLI();
  EXPECT_FALSE(fs::exists(ran()));
  EXPECT_EQ(toast(), std::nullopt);
  openChat("cursor", "c1", "~/proj");
  app->openRealCLI();
  EXPECT_EQ(toast(), "Cursor can't be resumed from here.");
}

}  // namespace
}  // namespace tarnwick::tui
