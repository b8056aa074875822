// A chat's project through the real `tarnwick serve` over HTTP: the files of its folder (a real git
// repository, a plain folder walked), and the chat opened in a terminal window through a recording
// terminal program that runs the script under real zsh, beside live terminals with and without one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"
#include "support/FileModes.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kProjectChat = "7c3e9a10-0000-4000-8000-000000000001";
const std::string kPlain = "7c3e9a10-0000-4000-8000-000000000002";
const std::string kQuoted = "7c3e9a10-0000-4000-8000-000000000003";
const std::string kNoChat = "7c3e9a10-0000-4000-8000-0000000000ff";
// Letters, digits and hyphens, but no UUID: a Codex thread may be named so, a Claude chat may not.
const std::string kOddID = "aaaa-bbbb-cccc-dddd-eeee";
const std::string kStartFailedTerminal = R"({"error":"start_failed","message":"Terminal didn't open on your Mac."})";

// A Claude chat whose working folder is `cwd`.
void claudeChat(const TempHome& home, const std::string& id, const fs::path& cwd) {
  json::Value line = {{"type", "user"},
                      {"cwd", cwd.string()},
                      {"sessionId", id},
                      {"timestamp", Clock::system()->now().iso()},
                      {"message", {{"role", "user"}, {"content", "look at the project"}}}};
  home.writeFile(".claude/projects/-p/" + id + ".jsonl", json::encode(line) + "\n");
}

void codexChat(const TempHome& home, const std::string& id, const fs::path& cwd) {
  const std::string now = Clock::system()->now().iso();
  json::Value meta = {{"timestamp", now},
                      {"type", "session_meta"},
                      {"payload", {{"id", id}, {"cwd", cwd.string()}, {"originator", "codex_cli_rs"}}}};
  json::Value said = {{"timestamp", now},
                      {"type", "response_item"},
                      {"payload",
                       {{"type", "message"},
                        {"role", "user"},
                        {"content", json::Value::array({{{"type", "input_text"}, {"text", "look at the project"}}})}}}};
  home.writeFile(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl",
                 json::encode(meta) + "\n" + json::encode(said) + "\n");
}

// The terminal program: notes its arguments, the script's mode and text, then does `then`.
void terminalProgram(const TempHome& home, const std::string& then = "") {
  home.writeFile("launcher",
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > \"$HOME/launched\"\n"
                 "stat -c %a \"$2\" > \"$HOME/launched-mode\"\n"
                 "cat \"$2\" > \"$HOME/launched-script\"\n" +
                     then + "\n");
  fs::permissions(home.path() / "launcher", fs::perms::owner_all, fs::perm_options::replace);
}

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=Dev", "-c", "user.email=dev@example.com"});
  process::Options o;
  o.cwd = repo.string();
  o.timeout = 30;
  auto r = process::run("/usr/bin/git", args, o);
  ASSERT_EQ(r.status, 0) << r.output;
}

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class ProjectE2E : public ::testing::Test {
 protected:
  std::string openPath(const std::string& agent, const std::string& id, const std::string& query = "") {
    return "/v1/sessions/" + agent + "/" + id + "/open" + query;
  }
  fs::path script(const std::string& name) const { return home.state() / "open" / name; }

  TempHome home;
  ScopedEnv terminal{"TARNWICK_TERMINAL", (home.path() / "launcher").string()};
  Service service{home};
};

TEST_F(ProjectE2E, FilesOfAGitRepositoryAndOfAPlainFolder) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is missing; scripts/setup installs it";
  // A repository in ~/code/app: tracked, untracked and ignored files.
  const fs::path repo = home.path() / "code" / "app";
  for (const char* f : {"README.md", "src/main.c", "docs/readme.md", "notes.txt", "src/readme.md.bak", "debug.log",
                        "build/out.o", "docs/\u00e9t\u00e9.txt"})
    home.writeFile(fs::path("code/app") / f, "x");
  home.writeFile("code/app/.gitignore", "*.log\nbuild/\n");
  git(repo, {"init", "-q"});
  git(repo, {"add", "README.md", "src/main.c", "docs/readme.md", ".gitignore"});
  git(repo, {"commit", "-qm", "start"});
  claudeChat(home, kProjectChat, repo);
  // A plain folder: only the developer's own files, never dependencies, build products or hidden
  // entries.
  for (const char* f : {"a.txt", "src/app.js", "node_modules/x/index.js", "Pods/A/a.m", "build/b.o", ".build/c.o",
                        "DerivedData/d.o", "Library/e", ".hidden", ".config/f.json"})
    home.writeFile(fs::path("plain") / f, "x");
  claudeChat(home, kPlain, home.path() / "plain");
  std::string phone = service.seedPhone("Pocket");
  service.start();

  // Everything git lists, shortest first.
  auto all = service.get("/v1/sessions/claude/" + kProjectChat + "/files", phone);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.headers["content-type"], "application/json");
  auto listed = strings(all.json()["files"]);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const std::string& a, const std::string& b) { return a.size() < b.size(); }));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".gitignore", "README.md", "docs/readme.md", "docs/\u00e9t\u00e9.txt",
                                              "notes.txt", "src/main.c", "src/readme.md.bak"}));
  // A name with letters beyond ASCII comes as it is, never in git's quoted form.
  EXPECT_EQ(strings(service.get("/v1/sessions/claude/" + kProjectChat + "/files?q=%C3%A9t%C3%A9").json()["files"]),
            std::vector<std::string>{"docs/\u00e9t\u00e9.txt"});
  auto ranked = service.get("/v1/sessions/claude/" + kProjectChat + "/files?q=%20ReadMe.md%20");
  ASSERT_EQ(ranked.status, 200) << ranked.body;
  EXPECT_EQ(ranked.body, R"({"files":["README.md","docs\/readme.md","src\/readme.md.bak"]})");
  EXPECT_EQ(service.get("/v1/sessions/claude/" + kProjectChat + "/files?q=zzz").body, R"({"files":[]})");

  auto walked = service.get("/v1/sessions/claude/" + kPlain + "/files?q=");
  ASSERT_EQ(walked.status, 200) << walked.body;
  EXPECT_EQ(walked.body, R"({"files":["a.txt","src\/app.js"]})");

  // "q" counts characters: 200 two-byte letters pass, 201 do not.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "\xC3\xA9";
  EXPECT_EQ(service.get("/v1/sessions/claude/" + kProjectChat + "/files?q=" + percentEncoded(letters)).status, 200);
  auto tooLong = service.get("/v1/sessions/claude/" + kProjectChat + "/files?q=" + percentEncoded(letters + "e"));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, R"({"error":"bad_request"})");
  // No such chat; no such agent.
  auto missing = service.get("/v1/sessions/claude/" + kNoChat + "/files");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not_found"})");
  EXPECT_EQ(service.get("/v1/sessions/bard/" + kProjectChat + "/files").status, 404);
  EXPECT_EQ(service.post("/v1/sessions/claude/" + kProjectChat + "/files", "").status, 404);
}

TEST_F(ProjectE2E, OpensTheChatInATerminalWindowResumedInItsFolder) {
  ASSERT_TRUE(fs::exists("/bin/zsh")) << "zsh is missing; scripts/setup installs it";
  // The terminal runs the script as a terminal window would; the developer's shell finds the
  // agent's program in ~/.local/bin.
  terminalProgram(home, "exec \"$2\" </dev/null");
  home.writeFile(".zshrc", "path=(\"$HOME/.local/bin\" $path)\n");
  home.writeFile(".local/bin/claude", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"$HOME/resumed\"\n");
  fs::permissions(home.path() / ".local/bin/claude", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path folder = home.path() / "it's";
  fs::create_directories(folder);
  claudeChat(home, kQuoted, folder);
  service.start();

  auto opened = service.post(openPath("claude", kQuoted), "");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, R"({"ok":true})");
  const fs::path written = script("claude-7c3e9a10.command");
  const std::string expected =
      "#!/bin/zsh -il\ncd '" + home.path().string() + "/it'\\''s' && claude --resume " + kQuoted + "\n";
  EXPECT_EQ(home.readFile("launched"), "-e\n" + written.string() + "\n");
  EXPECT_EQ(home.readFile("launched-script"), expected);
  EXPECT_EQ(home.readFile("launched-mode"), "700\n");
  EXPECT_EQ(modeOf(written), 0700u);
  EXPECT_EQ(modeOf(home.state() / "open"), 0700u);
  // Real zsh changed to the folder and only then resumed the chat.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(home.path() / "resumed"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(test::eventually([&] { return home.readFile("resumed").ends_with("\n" + kQuoted + "\n"); },
                               std::chrono::seconds(10)));
  EXPECT_EQ(home.readFile("resumed"), folder.string() + "\n--resume\n" + kQuoted + "\n");

  // Any "in" but exactly "app" opens a terminal; the script of the same chat is replaced.
  for (const std::string query : {"?in=terminal", "?in=App", "?in="}) {
    fs::remove(home.path() / "launched");
    auto again = service.post(openPath("claude", kQuoted, query), "");
    EXPECT_EQ(again.status, 200) << query << " " << again.body;
    EXPECT_EQ(home.readFile("launched"), "-e\n" + written.string() + "\n") << query;
  }
  fs::remove(home.path() / "launched");
  auto app = service.post(openPath("claude", kQuoted, "?in=app"), "");
  EXPECT_EQ(app.status, 422);
  EXPECT_EQ(app.body, R"({"error":"start_failed","message":"The Claude app isn't installed on this Mac."})");
  EXPECT_FALSE(fs::exists(home.path() / "launched"));
}

TEST_F(ProjectE2E, IdsAgentsAndTerminalFailures) {
  terminalProgram(home);
  const fs::path app = home.path() / "code" / "app";
  fs::create_directories(app);
  claudeChat(home, kOddID, app);
  codexChat(home, kOddID, app);
  claudeChat(home, kProjectChat, app);
  service.start();

  // A Claude chat needs a UUID; a Codex thread found under the same id goes ahead.
  auto claude = service.post(openPath("claude", kOddID), "");
  EXPECT_EQ(claude.status, 400);
  EXPECT_EQ(claude.body, R"({"error":"bad_request"})");
  EXPECT_FALSE(fs::exists(home.state() / "open"));
  auto codex = service.post(openPath("codex", kOddID), "");
  ASSERT_EQ(codex.status, 200) << codex.body;
  // A folder under the home folder is written out in full.
  EXPECT_EQ(home.readFile("launched-script"),
            "#!/bin/zsh -il\ncd '" + app.string() + "' && codex resume " + kOddID + "\n");
  EXPECT_EQ(home.readFile("launched"), "-e\n" + script("codex-aaaa-bbb.command").string() + "\n");

  auto missing = service.post(openPath("claude", kNoChat), "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not_found"})");

  // A chat that moved opens where it goes on.
  const std::string moved = "5e5e5e5e-0000-4000-8000-000000000009";
  home.writeFile(".tarnwick/moved-chats.json", json::encode(json::Value{{"claude|" + moved, kProjectChat}}));
  auto followed = service.post(openPath("claude", moved), "");
  ASSERT_EQ(followed.status, 200) << followed.body;
  EXPECT_EQ(home.readFile("launched"), "-e\n" + script("claude-7c3e9a10.command").string() + "\n");
  EXPECT_EQ(home.readFile("launched-script"),
            "#!/bin/zsh -il\ncd '" + app.string() + "' && claude --resume " + kProjectChat + "\n");

  // A terminal program that fails at once, and one that is not there.
  home.writeFile("launcher", "#!/bin/sh\nexit 3\n");
  auto failed = service.post(openPath("claude", kProjectChat), "");
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, kStartFailedTerminal);
  EXPECT_TRUE(fs::exists(script("claude-7c3e9a10.command")));
  fs::remove(home.path() / "launcher");
  auto absent = service.post(openPath("claude", kProjectChat), "");
  EXPECT_EQ(absent.status, 422);
  EXPECT_EQ(absent.body, kStartFailedTerminal);
}

// Live terminals running the chat, each the real wrapper with the fake agent.
class ProjectLiveE2E : public ::testing::Test {
 protected:
  ProjectLiveE2E() {
    terminalProgram(run.home());
    claudeChat(run.home(), kProjectChat, run.project());
  }
  LiveRun run;
  ScopedEnv terminal{"TARNWICK_TERMINAL", (run.home().path() / "launcher").string()};
  Service service{run.home()};
};

TEST_F(ProjectLiveE2E, AWrapperWithoutAWindowIsEndedBeforeTheWindowOpens) {
  // Started outside any terminal: a session of its own, a pseudo-terminal that is not its own.
  BarePty pty({"claude", "--resume", kProjectChat}, run.environment(), 40, 120);
  ASSERT_TRUE(pty.readUntil([&] { return !FakeAgent::log(run.home().path()).empty(); })) << pty.shown();
  const fs::path record = run.record();
  ASSERT_TRUE(pty.readUntil([&] { return fs::exists(record); }));
  EXPECT_EQ(run.recordJson().value("sessionID", ""), kProjectChat);
  service.start();

  auto opened = service.post("/v1/sessions/claude/" + kProjectChat + "/open", "");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The wrapper was gone before the terminal was asked.
  EXPECT_TRUE(pty.status(1).has_value());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(run.home().readFile("launched"),
            "-e\n" + (run.home().state() / "open" / "claude-7c3e9a10.command").string() + "\n");
}

TEST_F(ProjectLiveE2E, AWrapperInAWindowKeepsTheChat) {
  run.start({"claude", "--resume", kProjectChat});
  run.ready();
  const int wrapper = run.wrapperPid();
  EXPECT_EQ(run.recordJson().value("sessionID", ""), kProjectChat);
  service.start();

  auto refused = service.post("/v1/sessions/claude/" + kProjectChat + "/open", "");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body,
            R"({"error":"start_failed","message":"This chat is already open in a Terminal window on your Mac."})");
  EXPECT_EQ(::kill(wrapper, 0), 0);
  EXPECT_TRUE(fs::exists(run.record()));
  EXPECT_FALSE(fs::exists(run.home().path() / "launched"));
  EXPECT_FALSE(fs::exists(run.home().state() / "open"));
}

}  // namespace
}  // namespace tarnwick::test
