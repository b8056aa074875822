// The accounts and paused-chat routes through the real `tarnwick serve` over HTTP, with the master
// key and a phone's, fake agents, a terminal program that only records its windows and a live
// terminal's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "accounts/Accounts.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// A zone in which it is now between 01:00 and 09:00, so that 15:30 there is later today; and that
// 15:30 as an instant.
std::pair<std::string, Date> zoneBeforeHalfPastThree(Date now) {
  int64_t seconds = now.floorSeconds();
  int hour = static_cast<int>((seconds / 3600) % 24);
  int offset = 5 - hour;  // hours east of UTC
  if (offset < -12) offset += 24;
  std::string zone =
      offset == 0 ? "Etc/GMT" : "Etc/GMT" + std::string(offset > 0 ? "-" : "+") + std::to_string(std::abs(offset));
  int64_t local = seconds + offset * 3600;
  int64_t localMidnight = local - local % 86400;
  return {zone, Date::fromSeconds(static_cast<double>(localMidnight + 15 * 3600 + 30 * 60 - offset * 3600))};
}

class AccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.writeFile("launcher", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home.path() / "launched").string() + "'\n");
    fs::permissions(home.path() / "launcher", fs::perms::owner_all);
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    // The main installations are signed in, as the service's first status check finds them.
    FakeAgent::answer(home.path(), "claude", {"auth", "status", "--json"}, R"({"loggedIn":true})");
    FakeAgent::answer(home.path(), "codex", {"login", "status"}, "Logged in\n");
    phone = service.seedPhone("Pixel");
  }
  // The service, once its first status check of the accounts has ended.
  void start() {
    service.start();
    bool checked = test::eventually(
        [&] {
          auto state = json::tryParse(file()).value_or(json::Value());
          if (!state.contains("accounts")) return false;
          int mains = 0;
          for (const auto& a : state["accounts"]) mains += a.value("id", "") == "main" && a.contains("checkedAt");
          return mains == 2;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(checked) << file();
  }
  void TearDown() override {
    if (wrapper_ <= 0) return;
    ::kill(wrapper_, SIGKILL);
    ::waitpid(wrapper_, nullptr, 0);
  }

  json::Value ok(const std::string& path, const std::string& body, int status = 200, bool usePhone = false) {
    auto r = usePhone ? service.post(path, body, phone) : service.post(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << ": " << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    return r.status == status ? r.json() : json::Value();
  }
  std::string file() const { return files::read(home.state() / "accounts.json").value_or(""); }
  static const json::Value* item(const json::Value& view, const std::string& agent, const std::string& id) {
    for (const auto& i : view["accounts"])
      if (i["agent"] == agent && i["id"] == id) return &i;
    return nullptr;
  }
  // A live terminal whose socket this test serves. Its wrapper is a child of the test that runs no
  // agent, so a record without an account counts for the chat's own account.
  std::unique_ptr<FakeTerminal> liveTerminal(const std::string& agent, const std::string& chat,
                                             std::optional<std::string> account) {
    fs::path live = home.state() / "live";
    fs::create_directories(live);
    if (wrapper_ <= 0) {
      wrapper_ = ::fork();
      if (wrapper_ == 0) {
        ::pause();
        ::_exit(0);
      }
    }
    std::string pid = std::to_string(wrapper_);
    auto terminal = std::make_unique<FakeTerminal>(live / (pid + ".sock"), R"({"ok":true})");
    json::Value r = {{"pid", wrapper_},   {"agent", agent},
                     {"cwd", "/w"},       {"startedAt", "2026-03-10T13:00:00Z"},
                     {"sessionID", chat}, {"socket", (live / (pid + ".sock")).string()}};
    if (account) r["account"] = *account;
    files::atomicWrite(live / (pid + ".json"), json::encode(r));
    return terminal;
  }

  TempHome home;
  ScopedEnv terminal{"TARNWICK_TERMINAL", (home.path() / "launcher").string()};
  ScopedEnv wait{"TARNWICK_SWITCH_WAIT", "0.5"};
  Service service{home};
  std::string phone;
  pid_t wrapper_ = -1;
};

TEST_F(AccountsE2E, AFreshHomeListsTheTwoMainAccountsToTheMacAndPhones) {
  start();
  const std::string expected =
      R"({"accounts":[)"
      R"({"active":true,"agent":"codex","chatsNow":0,"id":"main","main":true,"name":"Codex account","signedIn":true},)"
      R"({"active":true,"agent":"claude","chatsNow":0,"id":"main","main":true,"name":"Claude account","signedIn":true}],)"
      R"("autoContinue":true,"autoSwitch":false,"paused":[]})";
  auto mac = service.get("/v1/accounts");
  EXPECT_EQ(mac.status, 200);
  EXPECT_EQ(mac.body, expected);
  auto fromPhone = service.get("/v1/accounts?any=thing", phone);
  EXPECT_EQ(fromPhone.status, 200);
  EXPECT_EQ(fromPhone.body, expected);
  EXPECT_EQ(service.client().get("/v1/accounts", std::nullopt).status, 401);
  EXPECT_EQ(service.get("/v1/accounts/add").status, 404);
  EXPECT_EQ(service.post("/v1/accounts", "{}").status, 404);
}

TEST_F(AccountsE2E, AddingSigningInChoosingAndRenaming) {
  start();
  auto view = ok("/v1/accounts/add", R"({"agent":"claude"})", 201, true);
  ASSERT_EQ(view["accounts"].size(), 3u);
  auto added = view["accounts"][2];
  std::string id = added["id"];
  EXPECT_EQ(added["name"], "Claude account 2");
  EXPECT_EQ(added["signedIn"], false);
  EXPECT_EQ(added["active"], false);
  fs::path script = home.state() / "accounts" / ("sign-in-claude-" + id + ".command");
  EXPECT_EQ(home.readFile("launched"), "-e\n" + script.string() + "\n");
  EXPECT_NE(files::read(script).value().find("CLAUDE_CONFIG_DIR="), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home.state() / "accounts/claude" / id));

  view = ok("/v1/accounts/use", R"({"agent":"claude","id":")" + id + R"("})", 200, true);
  EXPECT_EQ((*item(view, "claude", id))["active"], true);
  EXPECT_EQ((*item(view, "claude", "main"))["active"], false);
  view = ok("/v1/accounts/rename", R"({"agent":"claude","id":")" + id + R"(","name":"  Work \n"})");
  EXPECT_EQ((*item(view, "claude", id))["name"], "Work");
  view = ok("/v1/accounts/signin", R"({"agent":"codex","id":"main"})");
  EXPECT_NE(home.readFile("launched").find("sign-in-codex-main.command"), std::string::npos);

  // With no terminal program the account is still added; signing in then fails.
  fs::remove(home.path() / "launcher");
  view = ok("/v1/accounts/add", R"({"agent":"codex","name":"Spare"})", 201);
  EXPECT_EQ(view["accounts"].size(), 4u);
  EXPECT_EQ(view["accounts"][3]["name"], "Spare");
  auto failed = service.post("/v1/accounts/signin", R"({"agent":"codex","id":"main"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"internal_error"})");
}

TEST_F(AccountsE2E, BadInputChangesNothing) {
  start();
  auto added = ok("/v1/accounts/add", R"({"agent":"codex"})", 201)["accounts"][2];
  std::string codexID = added["id"];
  std::string before = file();
  std::string sixtyOne(61, 'x');
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/v1/accounts/add", "", 400},
      {"/v1/accounts/add", "not json", 400},
      {"/v1/accounts/add", "[]", 400},
      {"/v1/accounts/add", R"({"name":"x"})", 400},
      {"/v1/accounts/add", R"({"agent":7})", 400},
      {"/v1/accounts/add", R"({"agent":"cursor"})", 400},
      {"/v1/accounts/use", R"({"agent":"claude"})", 400},
      {"/v1/accounts/use", R"({"agent":"claude","id":"ffffffff"})", 404},
      {"/v1/accounts/use", R"({"agent":"claude","id":")" + codexID + R"("})", 404},
      {"/v1/accounts/signin", R"({"agent":"claude","id":"ffffffff"})", 404},
      {"/v1/accounts/signin", R"({"agent":"cursor","id":"main"})", 404},
      {"/v1/accounts/rename", R"({"agent":"claude","id":"main","name":")" + sixtyOne + R"("})", 400},
      {"/v1/accounts/rename", R"({"agent":"claude","id":"main","name":" \n "})", 400},
      {"/v1/accounts/rename", R"({"agent":"claude","id":"ffffffff","name":"x"})", 404},
      {"/v1/accounts/remove", R"({"agent":"claude","id":"main"})", 400},
      {"/v1/accounts/remove", R"({"agent":"claude","id":"ffffffff"})", 404},
      {"/v1/accounts/settings", R"({"autoSwitch":"yes"})", 400},
      {"/v1/accounts/move", R"({"agent":"claude","chat":"c1","account":")" + codexID + R"("})", 404},
      {"/v1/accounts/move", R"({"agent":"claude","chat":"c1"})", 400},
      {"/v1/paused/continue", R"({"agent":"claude","id":"c1"})", 404},
      {"/v1/paused/cancel", R"({"agent":"claude"})", 400},
  };
  for (const auto& c : cases) {
    auto r = service.post(c.path, c.body, phone);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    std::string code = c.status == 400 ? "bad_request" : "not_found";
    EXPECT_EQ(r.body, R"({"error":")" + code + R"("})") << c.path;
  }
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(fs::exists(home.state() / "accounts/cursor"));
}

TEST_F(AccountsE2E, SettingsChangeOnlyTheSwitchesNamed) {
  start();
  auto view = ok("/v1/accounts/settings", "{}");
  EXPECT_EQ(view["autoSwitch"], false);
  EXPECT_EQ(view["autoContinue"], true);
  view = ok("/v1/accounts/settings", R"({"autoContinue":false,"autoSwitch":null})");
  EXPECT_EQ(view["autoSwitch"], false);
  EXPECT_EQ(view["autoContinue"], false);
  view = ok("/v1/accounts/settings", R"({"autoSwitch":true})", 200, true);
  EXPECT_EQ(view["autoSwitch"], true);
  EXPECT_EQ(view["autoContinue"], false);
  EXPECT_EQ(service.get("/v1/accounts").body, service.get("/v1/accounts").body);
}

TEST_F(AccountsE2E, MovingAChatPinsItOrMovesItsLiveTerminal) {
  start();
  std::string id = ok("/v1/accounts/add", R"({"agent":"claude"})", 201)["accounts"][2]["id"];
  auto view = ok("/v1/accounts/move", R"({"agent":"claude","chat":"c1","account":")" + id + R"("})");
  EXPECT_TRUE(view["paused"].empty());
  EXPECT_EQ(json::parse(file())["pinned"]["claude|c1"], id);

  auto terminal = liveTerminal("claude", "c2", std::nullopt);
  view = ok("/v1/accounts/move", R"({"agent":"claude","chat":"c2","account":")" + id + R"("})", 200, true);
  ASSERT_EQ(view["paused"].size(), 1u);
  EXPECT_EQ(view["paused"][0]["reason"], "switched");
  EXPECT_EQ(view["paused"][0]["account"], id);
  auto pause = json::parse(file())["paused"][0];
  EXPECT_EQ(pause["why"], "Moving this chat as you asked. Same chat, nothing is lost.");
  EXPECT_EQ(pause["from"], "main");
  EXPECT_EQ(pause["announced"], true);
  // The live chat now counts for its new account.
  EXPECT_EQ((*item(view, "claude", id))["chatsNow"], 1);

  view = ok("/v1/paused/cancel", R"({"agent":"claude","id":"c2"})");
  EXPECT_TRUE(view["paused"].empty());
  auto again = service.post("/v1/paused/cancel", R"({"agent":"claude","id":"c2"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, service.get("/v1/accounts").body);
}

TEST(AccountsE2EZone, CarryingOnWhileEveryAccountIsOutSaysUntilWhen) {
  TempHome home;
  auto [zone, halfPastThree] = zoneBeforeHalfPastThree(Clock::system()->now());
  ScopedEnv tz("TZ", zone);
  Date now = Clock::system()->now().floored();
  {
    Accounts seed(home.path());
    seed.settings(false, true);
    seed.noteLimit("claude", "c1", "main", halfPastThree, now);
    // A limit that ends in a second; its chat still waits the minute after it, so the service's own
    // passes leave it alone.
    seed.noteLimit("codex", "x1", "main", now.addingSeconds(1), now);
  }
  Service service(home);
  service.start();
  auto r = service.post("/v1/paused/continue", R"({"agent":"claude","id":"c1"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"error":"start_failed","message":"Every Claude account is out of usage until 15:30. Tarnwick )"
                    R"(carries on with this chat by itself then."})");
  auto view = service.get("/v1/accounts").json();
  ASSERT_EQ(view["paused"].size(), 2u);
  EXPECT_EQ(view["paused"][0]["until"], halfPastThree.iso());
  // A limit that has passed: the chat is due at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  r = service.post("/v1/paused/continue", R"({"agent":"codex","id":"x1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto stored = json::parse(files::read(home.state() / "accounts.json").value());
  Date due = *Date::parseIso(stored["paused"][1]["until"].get<std::string>());
  EXPECT_GE(due, now);
}

TEST_F(AccountsE2E, RemovingAnAccountMovesItsLiveChatAndKeepsTheHistory) {
  home.writeFile(".claude/projects/-w-app/c1.jsonl", "{}\n");
  start();
  std::string gone = ok("/v1/accounts/add", R"({"agent":"claude"})", 201)["accounts"][2]["id"];
  ASSERT_TRUE(fs::is_symlink(home.state() / "accounts/claude" / gone / "projects"));
  auto terminal = liveTerminal("claude", "c1", gone);
  auto r = service.post("/v1/accounts/remove", R"({"agent":"claude","id":")" + gone + R"("})", phone);
  EXPECT_EQ(r.status, 200) << r.body;
  // The terminal accepted: the removal let it restart before signing the account out.
  EXPECT_GE(r.seconds, 0.5);
  ASSERT_EQ(terminal->questions(), 1);
  auto map = json::parse(json::parse(terminal->requests()[0])["switch"].get<std::string>());
  EXPECT_EQ(map, json::parse(R"({"TARNWICK_SWITCH_REASON":"That account was removed. Continuing this chat on another )"
                             R"(account…"})"));
  EXPECT_EQ(json::parse(file())["pinned"]["claude|c1"], "main");
  EXPECT_EQ(r.json()["accounts"].size(), 2u);
  EXPECT_FALSE(fs::exists(home.state() / "accounts/claude" / gone));
  EXPECT_EQ(home.readFile(".claude/projects/-w-app/c1.jsonl"), "{}\n");
  auto runs = FakeAgent::work(home.path());
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()["args"], json::parse(R"(["auth","logout"])"));
}

// Separate processes pin chats through their own stores while the service flips a switch over
// HTTP: every pin is in the file afterwards.
TEST_F(AccountsE2E, PinsFromOtherProcessesOutliveTheServicesSaves) {
  start();
  constexpr int kProcesses = 4, kPins = 30;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Accounts mine(home.path());
      for (int i = 0; i < kPins; ++i) mine.pin("claude", std::to_string(p) + "-" + std::to_string(i), "main");
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 20; ++i)
    ok("/v1/accounts/settings", i % 2 ? R"({"autoSwitch":true})" : R"({"autoSwitch":false})");
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ok("/v1/accounts/settings", R"({"autoContinue":false})");
  auto stored = json::parse(file());
  EXPECT_EQ(stored["pinned"].size(), static_cast<size_t>(kProcesses * kPins));
  EXPECT_EQ(stored["autoSwitch"], true);
  EXPECT_EQ(stored["autoContinue"], false);
}

}  // namespace
}  // namespace tarnwick::test
