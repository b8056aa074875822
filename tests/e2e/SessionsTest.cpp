// The chat list through the real `tarnwick serve` over HTTP, on a home that holds transcripts of
// every agent: which chats it lists, their order and marks, hiding a chat, and `tarnwick sessions`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "cli/Harness.hpp"
#include "support/FakeTerminal.hpp"
#include "support/Service.hpp"
#include "support/Sqlite.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kCart = "5a1f0c2e-0000-4000-8000-000000000001";
const std::string kTeam = "5a1f0c2e-0000-4000-8000-000000000002";
const std::string kTieClaude = "5a1f0c2e-0000-4000-8000-000000000003";
const std::string kOld = "5a1f0c2e-0000-4000-8000-000000000004";
const std::string kNamed = "5a1f0c2e-0000-4000-8000-000000000005";
const std::string kCodexPrompt = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kCodexSilent = "0191a1b2-c3d4-7e5f-8a9b-00000000000b";
const std::string kCodexExec = "0191a1b2-c3d4-7e5f-8a9b-00000000000c";
const std::string kCodexTie = "0191a1b2-c3d4-7e5f-8a9b-00000000000d";
const std::string kCodexLive = "0191a1b2-c3d4-7e5f-8a9b-00000000000e";
const std::string kAgy = "6b2e1d3f-0000-4000-8000-0000000000a1";

class SessionsE2E : public ::testing::Test {
 protected:
  // Writes a file whose modification time is `age` seconds before the start of the test.
  void write(const fs::path& relative, const std::string& bytes, double age) {
    home.writeFile(relative, bytes);
    touchAt(home.path() / relative, start.addingSeconds(-age).floored());
  }
  std::string at(double age) const { return start.addingSeconds(-age).iso(); }

  void claude(const std::string& id, const std::string& prompt, double age, const std::string& cwd = "/w/app") {
    json::Value line = {{"type", "user"},
                        {"cwd", cwd},
                        {"sessionId", id},
                        {"timestamp", at(age)},
                        {"message", {{"role", "user"}, {"content", prompt}}}};
    write(".claude/projects/-w-app/" + id + ".jsonl", json::encode(line) + "\n", age);
  }
  void codex(const std::string& id, const std::string& prompt, double age, bool exec = false) {
    json::Value meta = {
        {"timestamp", at(age)},
        {"type", "session_meta"},
        {"payload", {{"id", id}, {"cwd", "/w/api"}, {"originator", exec ? "codex_exec" : "codex_cli_rs"}}}};
    json::Value said = codexSaid(prompt, age);
    write(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl",
          json::encode(meta) + "\n" + json::encode(said) + "\n", age);
  }
  // A Codex message record: the developer's prompt, or with none a reply.
  json::Value codexSaid(const std::string& prompt, double age) const {
    return {{"timestamp", at(age)},
            {"type", "response_item"},
            {"payload",
             {{"type", "message"},
              {"role", prompt.empty() ? "assistant" : "user"},
              {"content",
               json::Value::array({{{"type", "input_text"}, {"text", prompt.empty() ? "working on it" : prompt}}})}}}};
  }
  void agy(const std::string& id, const std::string& prompt, double age) {
    json::Value line = {{"step_index", 0},
                        {"source", "USER_EXPLICIT"},
                        {"type", "USER_INPUT"},
                        {"status", "DONE"},
                        {"content", "<USER_REQUEST>\n" + prompt + "\n</USER_REQUEST>"},
                        {"created_at", at(age)}};
    write(".gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript.jsonl", json::encode(line) + "\n",
          age);
  }

  // A Codex terminal that recorded no chat, served at `socket` (its pid is this test's, which runs
  // for as long as the test does): its screen is asked whether it shows a chat.
  LiveRecord codexTerminal(const fs::path& socket) {
    LiveRecord record;
    record.pid = static_cast<int32_t>(::getpid());
    record.agent = "codex";
    record.cwd = "/w/api";
    record.startedAt = start;
    record.socket = socket.string();
    home.writeFile(".tarnwick/live/" + std::to_string(record.pid) + ".json", json::encode(record));
    return record;
  }

  json::Value list(const std::string& target = "/v1/sessions") {
    auto r = service.get(target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    return r.json();
  }
  static std::vector<std::string> keys(const json::Value& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["agent"].get<std::string>() + ":" + row["id"].get<std::string>());
    return out;
  }
  static const json::Value* row(const json::Value& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return &r;
    return nullptr;
  }
  int hide(const std::string& body) { return service.post("/v1/sessions/hide", body).status; }

  Date start = Clock::system()->now().floored();
  TempHome home;
  Service service{home};
};

TEST_F(SessionsE2E, TheListFiltersOrdersAndMarksEveryAgentsChats) {
  claude(kCart, "fix the cart", 100);
  claude(kTeam, "You are the head of an Tarnwick Vesk: a small team", 50);
  claude(kOld, "last month's work", 31 * 86400);
  codex(kCodexPrompt, "add the endpoint", 200);
  codex(kCodexSilent, "", 10);
  codex(kCodexExec, "run the nightly checks", 20, true);
  agy(kAgy, "tidy the styles", 400);
  // Equal times keep the walk's order: Claude, then Codex, then Antigravity.
  codex(kCodexTie, "same second, codex", 400);
  claude(kTieClaude, "same second, claude", 400);
  // The Claude desktop app shows one chat under its own title.
  write("Library/Application Support/Claude/claude-code-sessions/local_1.json",
        R"({"cliSessionId":")" + kCart + R"(","title":"Cart fixes"})", 5);
  service.start();

  auto rows = list();
  EXPECT_EQ(keys(rows), (std::vector<std::string>{"claude:" + kCart, "codex:" + kCodexPrompt, "claude:" + kTieClaude,
                                                  "codex:" + kCodexTie, "gemini:" + kAgy}));
  const json::Value* cart = row(rows, kCart);
  ASSERT_TRUE(cart);
  EXPECT_EQ((*cart)["title"], "Cart fixes");
  EXPECT_EQ((*cart)["app"], "claude-app");
  EXPECT_EQ((*cart)["project"], "app");
  EXPECT_EQ((*cart)["path"], "/w/app");
  EXPECT_EQ((*cart)["working"], true) << "a prompt typed 100 seconds ago is still being answered";
  EXPECT_EQ(Date::parseInternet((*cart)["updatedAt"].get<std::string>()), start.addingSeconds(-100));
  const json::Value* api = row(rows, kCodexPrompt);
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)["title"], "add the endpoint");
  EXPECT_FALSE(api->contains("app"));
  EXPECT_FALSE(api->contains("live"));
  EXPECT_EQ((*row(rows, kAgy))["title"], "tidy the styles");

  // The phone's window is fixed: query values change nothing.
  EXPECT_EQ(list("/v1/sessions?within=99999999&limit=1"), rows);
}

TEST_F(SessionsE2E, ChangedTranscriptsShowInTheNextListOnceTheCachesExpired) {
  claude(kCart, "fix the cart", 100);
  codex(kCodexPrompt, "add the endpoint", 200);
  service.start();
  ASSERT_EQ(keys(list()), (std::vector<std::string>{"claude:" + kCart, "codex:" + kCodexPrompt}));
  // The list is cached for 2 seconds and the walk for 3; the list after that sees every change.
  auto pastTheCaches = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3100)); };

  // An appended prompt, and a chat in a project folder that did not exist.
  const fs::path rollout = ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + kCodexPrompt + ".jsonl";
  write(rollout, home.readFile(rollout) + json::encode(codexSaid("and its tests", 1)) + "\n", 1);
  const fs::path added = ".claude/projects/-w-new/" + kNamed + ".jsonl";
  json::Value line = {{"type", "user"},
                      {"cwd", "/w/new"},
                      {"sessionId", kNamed},
                      {"timestamp", at(50)},
                      {"message", {{"role", "user"}, {"content", "start the new project"}}}};
  write(added, json::encode(line) + "\n", 50);
  pastTheCaches();
  EXPECT_EQ(keys(list()), (std::vector<std::string>{"codex:" + kCodexPrompt, "claude:" + kNamed, "claude:" + kCart}));

  // A removed transcript, and one re-timed out of the 30-day window.
  fs::remove(home.path() / ".claude/projects/-w-app" / (kCart + ".jsonl"));
  touchAt(home.path() / added, start.addingSeconds(-31 * 86400));
  pastTheCaches();
  EXPECT_EQ(keys(list()), (std::vector<std::string>{"codex:" + kCodexPrompt}));
}

TEST_F(SessionsE2E, HidingTakesEffectOnTheNextListAndIsChecked) {
  claude(kCart, "fix the cart", 100);
  codex(kCodexPrompt, "add the endpoint", 200);
  service.start();
  ASSERT_EQ(keys(list()).size(), 2u);

  EXPECT_EQ(hide(R"({"agent":"claude","id":")" + kCart + "\"}"), 200);
  EXPECT_EQ(keys(list()), std::vector<std::string>{"codex:" + kCodexPrompt}) << "the cached list was not emptied";
  EXPECT_EQ(hide(R"({"agent":"claude","id":")" + kCart + R"(","hidden":false})"), 200);
  EXPECT_EQ(keys(list()).size(), 2u);

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"agent":"codex","id":")" + std::string(200, 'x') + "\"}", 200},
      {R"({"agent":"codex","id":")" + std::string(201, 'x') + "\"}", 400},
      // Characters are what a reader sees: 200 accented letters made of two code points each pass.
      {R"({"agent":"codex","id":")" +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "e\xCC\x81";
             return s;
           }() +
           "\"}",
       200},
      {R"({"agent":"codex","id":""})", 400},
      {R"({"agent":"bard","id":"x"})", 400},
      {R"({"agent":"Claude","id":"x"})", 400},
      {R"({"id":"x"})", 400},
      {R"({"agent":"codex","id":"x","hidden":"no"})", 400},
      {"not json", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(hide(c.body), c.status) << c.body;

  // Only the accepted hides reached the file, which a restart reads back.
  service.stop();
  service.start();
  auto hidden = json::parse(files::read(home.state() / "hidden-chats.json").value_or("[]"));
  EXPECT_EQ(hidden.size(), 2u) << json::encode(hidden);
  EXPECT_EQ(keys(list()).size(), 2u);
}

TEST_F(SessionsE2E, TheHiddenChatsFileIsTheOwnersAlone) {
  claude(kCart, "fix the cart", 100);
  // A file an earlier version left readable by others is replaced by one that is not.
  home.writeFile(".tarnwick/hidden-chats.json", "[]");
  ASSERT_EQ(::chmod((home.state() / "hidden-chats.json").c_str(), 0644), 0);
  service.start();
  EXPECT_EQ(hide(R"({"agent":"claude","id":")" + kCart + "\"}"), 200);
  struct stat st {};
  ASSERT_EQ(::lstat((home.state() / "hidden-chats.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SessionsE2E, ALiveTerminalMarksItsChat) {
  claude(kNamed, "fix the cart", 100, home.path().string());
  codex(kCodexLive, "rename the parser module", 200);
  const int32_t me = static_cast<int32_t>(::getpid());
  // A Codex terminal that recorded no chat: its screen is asked whether it shows this one.
  fs::path socket = home.state() / "live" / (std::to_string(me) + ".sock");
  FakeTerminal terminal(socket, R"({"shows":true})");
  LiveRecord asked = codexTerminal(socket);
  // A Claude terminal that recorded its chat: no question needed (its pid is this test's parent,
  // which runs for as long as the test does).
  const int32_t parent = static_cast<int32_t>(::getppid());
  LiveRecord claudeTerminal = asked;
  claudeTerminal.pid = parent;
  claudeTerminal.agent = "claude";
  claudeTerminal.cwd = home.path().string();
  claudeTerminal.sessionID = kNamed;
  claudeTerminal.socket = (home.state() / "live" / (std::to_string(parent) + ".sock")).string();
  home.writeFile(".tarnwick/live/" + std::to_string(parent) + ".json", json::encode(claudeTerminal));
  service.start();

  auto rows = list();
  ASSERT_EQ(rows.size(), 2u) << json::encode(rows);
  EXPECT_EQ((*row(rows, kNamed))["live"], true);
  EXPECT_EQ((*row(rows, kCodexLive))["live"], true);
  ASSERT_GE(terminal.questions(), 1);
  EXPECT_NE(terminal.requests().front().find("renametheparsermodule"), std::string::npos)
      << terminal.requests().front();

  // A terminal that shows something else marks nothing.
  terminal.answer(R"({"shows":false})");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // past the list and screen caches
  rows = list();
  EXPECT_FALSE(row(rows, kCodexLive)->contains("live")) << json::encode(rows);
  EXPECT_EQ((*row(rows, kNamed))["live"], true);
}

// A terminal that is slow to say whether it shows a chat holds up the list that asked, but not the
// chat service: another chat's page answers meanwhile, and the list still gets the terminal's answer.
TEST_F(SessionsE2E, AStuckTerminalHoldsNoOtherChatRoute) {
  claude(kNamed, "fix the cart", 100, home.path().string());
  codex(kCodexLive, "rename the parser module", 200);
  fs::path socket = home.state() / "live" / (std::to_string(::getpid()) + ".sock");
  FakeTerminal terminal(socket, R"({"shows":true})");
  terminal.answer(R"({"shows":true})", 4);
  codexTerminal(socket);
  service.start();

  std::atomic<bool> listed{false};
  json::Value rows;
  std::thread lister([&] {
    rows = list();
    listed = true;
  });
  while (terminal.questions() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto page = service.get("/v1/sessions/claude/" + kNamed);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(listed) << "the page waited for the terminal";
  lister.join();
  ASSERT_EQ(rows.size(), 2u) << json::encode(rows);
  EXPECT_EQ((*row(rows, kCodexLive))["live"], true);
}

// Every file the list reads may be damaged, locked or lying; the list still answers and changes
// nothing outside the service's own folder.
TEST_F(SessionsE2E, DamagedLockedAndLyingInputsStillGiveTheList) {
  claude(kCart, "fix the cart", 100);
  claude(kNamed, "fix the cart (2)", 150);
  codex(kCodexPrompt, "add the endpoint", 200);
  codex(kCodexLive, "rename the parser module", 250);
  fs::create_directories(home.path() / ".codex");
  sqlite(home.path() / ".codex/state_5.sqlite",
         {"PRAGMA journal_mode=WAL;", "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, name TEXT);",
          "INSERT INTO threads (id, title, name) VALUES ('" + kCodexPrompt + "', 'Endpoint work', NULL);"});
  home.writeFile(".tarnwick/hidden-chats.json", "[\"claude|");
  home.writeFile(".tarnwick/background-chats.json", "{\"not\": \"a list\"}");
  // A cycle of moves: each chat names the other as its continuation.
  home.writeFile(".tarnwick/moved-chats.json",
                 json::encode(json::Value{{"claude|" + kCart, kNamed}, {"claude|" + kNamed, kCart}}));
  home.writeFile(".tarnwick/chat-stops/broken.json", "\x01\x02 not json");
  home.writeFile(".tarnwick/live/garbage.json", "{\"pid\":");
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  ::waitpid(dead, &status, 0);
  LiveRecord gone;
  gone.pid = dead;
  gone.agent = "codex";
  gone.cwd = "/w/api";
  gone.startedAt = start;
  gone.socket = (home.state() / "live" / (std::to_string(dead) + ".sock")).string();
  home.writeFile(".tarnwick/live/" + std::to_string(dead) + ".json", json::encode(gone));
  // A terminal that answers 300 KB of text that is no JSON.
  const int32_t me = static_cast<int32_t>(::getpid());
  fs::path socket = home.state() / "live" / (std::to_string(me) + ".sock");
  FakeTerminal terminal(socket, std::string(300 * 1024, 'x'));
  LiveRecord noisy = gone;
  noisy.pid = me;
  noisy.socket = socket.string();
  home.writeFile(".tarnwick/live/" + std::to_string(me) + ".json", json::encode(noisy));

  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      auto relative = fs::relative(e.path(), home.path()).string();
      if (relative.starts_with(".tarnwick") || relative.starts_with("serve.") || !e.is_regular_file()) continue;
      files[relative] = std::to_string(std::hash<std::string>{}(files::read(e.path()).value_or(""))) + "@" +
                        std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    }
    return files;
  };
  LockHolder lock(home.path() / ".codex/state_5.sqlite");
  ASSERT_TRUE(lock.locked());
  auto before = snapshot();
  service.start();

  auto rows = list();
  // Each Claude chat names the other as its continuation, so neither is the end of its family.
  EXPECT_EQ(keys(rows), (std::vector<std::string>{"codex:" + kCodexPrompt, "codex:" + kCodexLive}))
      << json::encode(rows);
  // The locked database gives no title; the chat is still listed under its first prompt.
  EXPECT_EQ((*row(rows, kCodexPrompt))["title"], "add the endpoint");
  for (const auto& r : rows) EXPECT_FALSE(r.contains("live")) << json::encode(r);
  EXPECT_GE(terminal.questions(), 1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SessionsE2E, TheSessionsCommandPrintsTheServicesList) {
  claude(kCart, "fix the cart", 100);
  agy(kAgy, "tidy the styles", 400);
  service.start();
  auto body = service.get("/v1/sessions").body;
  for (const auto& args : {std::vector<std::string>{"sessions"}, std::vector<std::string>{"sessions", "--json"}}) {
    auto ran = runTarnwick(args, {.env = {{"HOME", home.path().string()}}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, body + "\n");
  }
  auto wrong = runTarnwick({"sessions", "--all"}, {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("Usage: tarnwick sessions [--json]"), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace tarnwick::test
