// The developer's operations: the active account, names, removal with the chats running on it, the
// sign-in script (run by zsh) and its terminal window, and the status refresh against fake agents.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AccountsHarness.hpp"
#include "base/Process.hpp"
#include "core/ServiceError.hpp"
#include "platform/Workspace.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class AccountOperations : public AccountsHarness {
 protected:
  // A terminal program that only notes how it was asked to open a window.
  void recordingLauncher() {
    launcher = home.path() / "launcher";
    home.writeFile("launcher", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home.path() / "launched").string() + "'\n");
    fs::permissions(launcher, fs::perms::owner_all);
  }
  std::shared_ptr<Accounts> makeIn(const fs::path& at, double switchWait = 0.2) {
    Accounts::Options options;
    options.clock = clock;
    options.chats = std::make_shared<AccountChats>(at);
    options.switchWait = switchWait;
    options.workspace = std::make_shared<platform::Workspace>(launcher.string());
    options.log = [](const std::string&) {};
    return std::make_shared<Accounts>(at, std::move(options));
  }
  static ServiceError::Kind failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const ServiceError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no ServiceError";
    return ServiceError::Kind::busy;
  }
  // A live terminal of this process's own pid running `chat` (on `account` when given).
  std::unique_ptr<FakeTerminal> liveTerminal(const std::string& chat, std::optional<std::string> account) {
    fs::path live = home.state() / "live";
    fs::create_directories(live);
    std::string pid = std::to_string(::getpid());
    auto terminal = std::make_unique<FakeTerminal>(live / (pid + ".sock"), R"({"ok":true})");
    json::Value r = {{"pid", ::getpid()}, {"agent", "claude"},
                     {"cwd", "/w"},       {"startedAt", "2026-03-10T13:00:00Z"},
                     {"sessionID", chat}, {"socket", (live / (pid + ".sock")).string()}};
    if (account) r["account"] = *account;
    files::atomicWrite(live / (pid + ".json"), json::encode(r));
    return terminal;
  }

  fs::path launcher = "/nonexistent/terminal";
};

TEST_F(AccountOperations, UseAndRenameRefuseWhatIsNotThere) {
  auto accounts = make();
  EXPECT_EQ(failure([&] { accounts->use("claude", "ab12cd34"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failure([&] { accounts->use("codex", "gone"); }), ServiceError::Kind::notFound);
  EXPECT_FALSE(fs::exists(file()));
  auto added = accounts->add("claude", std::nullopt);
  accounts->use("claude", added.id);
  EXPECT_EQ(accounts->account("claude", std::nullopt), added.id);

  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "e\xcc\x81";  // one character each: e and a combining accent
  for (const std::string& bad : {std::string(" \n\t "), std::string(""), sixty + "x"})
    EXPECT_EQ(failure([&] { accounts->rename("claude", added.id, bad); }), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure([&] { accounts->rename("claude", "gone", "Work"); }), ServiceError::Kind::notFound);
  accounts->rename("claude", added.id, "\n  " + sixty + " \n");
  EXPECT_EQ(accounts->snapshot().accounts.back().name, sixty);
}

TEST_F(AccountOperations, RemovingAnAccountKeepsTheSharedHistoryAndItsLimitPauses) {
  FakeAgent::install(home.path(), "claude");
  home.writeFile(".claude/projects/-w-app/c1.jsonl", "{}\n");
  auto accounts = make();
  auto gone = accounts->add("claude", std::nullopt);
  auto codexTwin = accounts->add("codex", std::nullopt);
  fs::path dir = *accounts->folder("claude", gone.id);
  ASSERT_TRUE(fs::is_symlink(dir / "projects"));
  accounts->use("claude", gone.id);
  accounts->pin("claude", "c1", gone.id);
  accounts->pin("claude", "c2", "main");
  accounts->pin("codex", "x1", gone.id);  // another agent's pin to the same id stays
  accounts->moveNow("claude", "c3", gone.id, kNow);
  accounts->settings(false, true);
  accounts->noteLimit("claude", "c4", gone.id, std::nullopt, kNow);

  EXPECT_EQ(failure([&] { accounts->remove("claude", "main"); }), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure([&] { accounts->remove("claude", "ffffffff"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failure([&] { accounts->remove("claude", "../x"); }), ServiceError::Kind::badRequest);
  auto started = std::chrono::steady_clock::now();
  accounts->remove("claude", gone.id);
  // No live chat ran on it: no wait for terminals.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));

  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(home.readFile(".claude/projects/-w-app/c1.jsonl"), "{}\n");
  auto s = accounts->snapshot();
  EXPECT_FALSE(s.active.count("claude"));
  EXPECT_EQ(s.pinned, (std::map<std::string, std::string>{{"claude|c2", "main"}, {"codex|x1", gone.id}}));
  ASSERT_EQ(s.paused.size(), 1u);
  EXPECT_EQ(s.paused[0].chat, "c4");
  EXPECT_EQ(s.accounts.size(), 3u);
  auto runs = FakeAgent::log(home.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json::parse(R"(["auth","logout"])"));
  EXPECT_EQ(runs[0]["env"]["CLAUDE_CONFIG_DIR"], dir.string());
  EXPECT_EQ(runs[0]["env"]["HOME"], home.path().string());
  (void)codexTwin;
}

TEST_F(AccountOperations, RemovingAnAccountMovesItsLiveChatFirst) {
  auto accounts = make(0.4);
  auto gone = accounts->add("claude", std::nullopt);
  auto spare = accounts->add("claude", std::nullopt);
  writeFile([&] {
    auto s = accounts->snapshot();
    for (auto& a : s.accounts) a.signedIn = a.id != "main";
    return json::encode(s);
  }());
  auto terminal = liveTerminal("c1", std::nullopt);
  accounts->pin("claude", "c1", gone.id);
  auto started = std::chrono::steady_clock::now();
  accounts->remove("claude", gone.id);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_EQ(accounts->snapshot().pinned.at("claude|c1"), spare.id);
  ASSERT_EQ(terminal->questions(), 1);
  auto request = json::parse(terminal->requests()[0]);
  auto map = json::parse(request["switch"].get<std::string>());
  EXPECT_EQ(map["TARNWICK_SWITCH_REASON"], "That account was removed. Continuing this chat on another account…");
  EXPECT_EQ(map["CLAUDE_CONFIG_DIR"], accounts->folder("claude", spare.id)->string());
  EXPECT_EQ(map.size(), 2u);
}

TEST_F(AccountOperations, CommandLinesAreBuiltFromTheirParts) {
  fs::path odd = home.path() / "it's a login home";
  FakeAgent::install(odd, "claude");
  FakeAgent::install(odd, "codex");
  auto accounts = makeIn(odd);
  std::string claude = "'" + odd.string() + "/.local/bin/claude'";
  std::string codex = "'" + odd.string() + "/.local/bin/codex'";
  // The quote inside a path is closed, escaped and reopened.
  auto quote = [](std::string s) {
    for (size_t at = s.find('\''); at != std::string::npos; at = s.find('\'', at + 4)) s.replace(at, 1, "'\\''");
    return s;
  };
  claude = "'" + quote(odd.string() + "/.local/bin/claude") + "'";
  codex = "'" + quote(odd.string() + "/.local/bin/codex") + "'";
  EXPECT_EQ(accounts->loginCommand("claude", "main"), claude + " auth login");
  EXPECT_EQ(accounts->statusCommand("claude", "main"), claude + " auth status --text");
  EXPECT_EQ(accounts->loginCommand("codex", "main"), codex + " login");
  // A path holding " login" stays as it is in the status line.
  EXPECT_EQ(accounts->statusCommand("codex", "main"), codex + " login status");
  auto added = accounts->add("claude", std::nullopt);
  std::string folder = "'" + quote(accounts->folder("claude", added.id)->string()) + "'";
  EXPECT_EQ(accounts->loginCommand("claude", added.id), "CLAUDE_CONFIG_DIR=" + folder + " " + claude + " auth login");
  EXPECT_FALSE(makeIn(home.path())->loginCommand("claude", "main"));
}

TEST_F(AccountOperations, TheSignInScriptRunsUnderZshAndReportsTheSignIn) {
  recordingLauncher();
  fs::path odd = home.path() / "it's a home";
  FakeAgent::install(odd, "claude");
  auto accounts = makeIn(odd);
  EXPECT_EQ(failure([&] { accounts->openLogin("claude", "ab12cd34"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failure([&] { accounts->openLogin("gemini", "main"); }), ServiceError::Kind::notFound);
  EXPECT_EQ(failure([&] { accounts->openLogin("codex", "main"); }), ServiceError::Kind::notFound);  // no codex
  EXPECT_FALSE(fs::exists(odd / ".tarnwick/accounts"));
  EXPECT_FALSE(fs::exists(home.path() / "launched"));

  accounts->openLogin("claude", "main");
  fs::path script = odd / ".tarnwick/accounts/sign-in-claude-main.command";
  std::string claude = "'" + home.path().string() + "/it'\\''s a home/.local/bin/claude'";
  EXPECT_EQ(files::read(script).value(),
            "#!/bin/zsh\n"
            "clear\n"
            "echo 'Signing in a Claude account for Tarnwick.'\n"
            "echo 'Tip: if the browser opens on the wrong account, sign out there first, then sign in with the one "
            "you want.'\n"
            "echo\n" +
                claude +
                " auth login\n"
                "echo\n"
                "if " +
                claude +
                " auth status --text 2>/dev/null | grep -qE '^(Email:|Logged in)'; then\n"
                "  echo '✓ Signed in. Tarnwick shows it in a few seconds. You can close this window.'\n"
                "else\n"
                "  echo \"✗ The sign-in didn't finish. Run it again from Tarnwick → Accounts.\"\n"
                "fi\n");
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(home.readFile("launched"), "-e\n" + script.string() + "\n");
  EXPECT_TRUE(accounts->watchingSignIn());

  // Run as the developer's terminal would: by its first line's zsh.
  process::Options run;
  run.environment = process::currentEnvironment();
  (*run.environment)["HOME"] = odd.string();
  run.environment->erase("TERM");
  run.timeout = 20;
  run.input = "";
  auto unfinished = process::run(script.string(), {}, run);
  EXPECT_NE(unfinished.output.find("✗ The sign-in didn't finish. Run it again from Tarnwick → Accounts."),
            std::string::npos)
      << unfinished.output;
  FakeAgent::answer(odd, "claude", {"auth", "status", "--text"}, "Email: dev@example.com\nOrganization: x\n");
  auto done = process::run(script.string(), {}, run);
  EXPECT_NE(done.output.find("Signing in a Claude account for Tarnwick."), std::string::npos) << done.output;
  EXPECT_NE(done.output.find("✓ Signed in. Tarnwick shows it in a few seconds. You can close this window."),
            std::string::npos)
      << done.output;
  auto runs = FakeAgent::log(odd);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[2]["args"], json::parse(R"(["auth","login"])"));
  EXPECT_EQ(runs[3]["args"], json::parse(R"(["auth","status","--text"])"));
}

TEST_F(AccountOperations, ALauncherThatCannotStartFailsTheSignInAndMarksNothing) {
  FakeAgent::install(home.path(), "codex");
  auto accounts = makeIn(home.path());
  EXPECT_THROW(accounts->openLogin("codex", "main"), IntegrationError);
  EXPECT_FALSE(accounts->watchingSignIn());
}

class AccountRefresh : public AccountOperations {
 protected:
  void SetUp() override {
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    recordingLauncher();
  }
  std::vector<std::string> examined() {
    std::vector<std::string> out;
    for (const auto& run : FakeAgent::log(home.path())) {
      if (run["args"].size() < 2 || run["args"][1] != "status") continue;
      std::string folder = run["env"].value("CLAUDE_CONFIG_DIR", run["env"].value("CODEX_HOME", "main"));
      out.push_back(run["program"].get<std::string>() + ":" + fs::path(folder).filename().string());
    }
    return out;
  }
  static Accounts::Account find(const Accounts::State& s, const std::string& agent, const std::string& id) {
    for (const auto& a : s.accounts)
      if (a.agent == agent && a.id == id) return a;
    throw std::runtime_error("no account " + id);
  }
};

TEST_F(AccountRefresh, OnlyAccountsThatAreDueAreExamined) {
  auto accounts = makeIn(home.path());
  auto second = accounts->add("claude", std::nullopt);
  writeFile([&] {
    auto s = accounts->snapshot();
    for (auto& a : s.accounts) {
      if (a.agent == "claude" && a.id == "main") a.checkedAt = kNow.addingSeconds(-601);
      if (a.id == second.id) a.checkedAt = kNow.addingSeconds(-600);
    }
    return json::encode(s);
  }());
  FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"},
                    R"({"loggedIn":true,"email":"dev@example.com","subscriptionType":"max"})");
  FakeAgent::answer(home.path(), "codex", {"login", "status"}, "Not logged in\n", 0);
  accounts->refresh(600, kNow);
  EXPECT_EQ(examined(), (std::vector<std::string>{"codex:main", "claude:main"}));
  auto s = accounts->snapshot();
  const auto& claude = find(s, "claude", "main");
  EXPECT_TRUE(claude.signedIn);
  EXPECT_EQ(claude.plan, "max");
  EXPECT_EQ(claude.name, "dev@example.com");
  EXPECT_EQ(claude.checkedAt, kNow);
  const auto& codex = find(s, "codex", "main");
  EXPECT_FALSE(codex.signedIn);
  EXPECT_EQ(codex.checkedAt, kNow);
  EXPECT_FALSE(codex.plan);
  EXPECT_EQ(find(s, "claude", second.id).checkedAt, kNow.addingSeconds(-600));
  auto run = FakeAgent::log(home.path()).back();
  EXPECT_EQ(run["env"]["PATH"], home.path().string() + "/.npm-global/bin:" + home.path().string() +
                                    "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST_F(AccountRefresh, NamesFollowTheEmailAndANewPersonsSignInClearsTheLimit) {
  auto accounts = makeIn(home.path());
  auto second = accounts->add("claude", std::nullopt);
  fs::path folder = *accounts->folder("claude", second.id);
  accounts->settings(false, true);
  accounts->noteLimit("claude", "c1", second.id, std::nullopt, kNow);
  // A default name that reports an e-mail the first time keeps its limit.
  FakeAgent::answer(folder, "claude", {"auth", "status", "--json"}, R"({"loggedIn":true,"email":"dev@example.com"})");
  FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"},
                    R"({"loggedIn":true,"email":"dev@example.com"})");
  accounts->refresh(600, kNow);
  auto s = accounts->snapshot();
  EXPECT_EQ(find(s, "claude", "main").name, "dev@example.com");
  EXPECT_EQ(find(s, "claude", second.id).name, "dev@example.com (same account as another one)");
  EXPECT_TRUE(find(s, "claude", second.id).limitedUntil);
  EXPECT_EQ(s.paused.size(), 1u);
  // The same account signed in as someone else: its old limit and waiting chats are not its own.
  FakeAgent::answer(folder, "claude", {"auth", "status", "--json"}, R"({"loggedIn":true,"email":"other@example.com"})");
  FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"}, R"({"loggedIn":true})");
  accounts->refresh(600, kNow.addingSeconds(601));
  s = accounts->snapshot();
  EXPECT_EQ(find(s, "claude", "main").name, "dev@example.com");
  EXPECT_EQ(find(s, "claude", second.id).name, "other@example.com");
  EXPECT_FALSE(find(s, "claude", second.id).limitedUntil);
  EXPECT_TRUE(s.paused.empty());
}

TEST_F(AccountRefresh, CodexStatusTexts) {
  auto accounts = makeIn(home.path());
  struct Case {
    std::string output;
    int status;
    bool signedIn;
    std::optional<std::string> plan;
  } cases[] = {
      {"Logged in using ChatGPT\n", 0, true, "ChatGPT"},
      {"Logged in using an API key - sk-...\n", 0, true, "API key"},
      {"Not logged in\n", 0, false, std::nullopt},
      {"Logged in using CHATGPT\n", 1, false, "ChatGPT"},
      {"", 0, false, std::nullopt},
  };
  Date t = kNow;
  for (const auto& c : cases) {
    FakeAgent::answer(home.path(), "codex", {"login", "status"}, c.output, c.status);
    t = t.addingSeconds(1000);
    accounts->refresh(600, t);
    auto codex = find(accounts->snapshot(), "codex", "main");
    EXPECT_EQ(codex.signedIn, c.signedIn) << c.output;
    if (c.plan) EXPECT_EQ(codex.plan, c.plan) << c.output;
  }
  // A plan once learned stays until another is reported.
  EXPECT_EQ(find(accounts->snapshot(), "codex", "main").plan, "ChatGPT");
}

TEST_F(AccountRefresh, ASignInMarkForcesExaminationsForTenMinutes) {
  auto accounts = makeIn(home.path());
  accounts->refresh(600, kNow);
  size_t before = examined().size();
  accounts->openLogin("codex", "main");
  EXPECT_TRUE(accounts->watchingSignIn());
  accounts->refresh(600, kNow.addingSeconds(10));
  accounts->refresh(600, kNow.addingSeconds(20));
  EXPECT_EQ(examined().size(), before + 2);
  // The mark is 600 s old: dropped first, and the account was examined 580 s ago.
  accounts->refresh(600, kNow.addingSeconds(600));
  EXPECT_EQ(examined().size(), before + 2);
  EXPECT_FALSE(accounts->watchingSignIn());
  // A status that says signed in ends the mark at once.
  clock->set(kNow.addingSeconds(650));
  accounts->openLogin("codex", "main");
  FakeAgent::answer(home.path(), "codex", {"login", "status"}, "Logged in using ChatGPT\n");
  accounts->refresh(600, kNow.addingSeconds(700));
  EXPECT_FALSE(accounts->watchingSignIn());
}

TEST_F(AccountRefresh, ASecondRefreshWhileOneRunsReturnsAtOnce) {
  auto accounts = makeIn(home.path());
  FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"}, R"({"loggedIn":true})", 0, 1.5);
  std::thread first([&] { accounts->refresh(600, kNow); });
  test::eventually([&] { return !FakeAgent::log(home.path()).empty(); }, std::chrono::seconds(3));
  auto started = std::chrono::steady_clock::now();
  accounts->refresh(600, kNow.addingSeconds(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  first.join();
  // Only the first refresh's examinations happened.
  EXPECT_EQ(examined().size(), 2u);
  for (const auto& a : accounts->snapshot().accounts) EXPECT_EQ(a.checkedAt, kNow) << a.agent;
}

}  // namespace
}  // namespace tarnwick::test
