// The developer's own command-line agents through the real `tarnwick serve` and the ordinary chat
// routes: which definitions are offered, what a turn runs and what reply it leaves, a busy chat, a
// stop, a program that leaves a child behind or never reads its prompt, launch failures, and the
// chat logs as the list and the feed read them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "support/Eventually.hpp"
#include "support/ProcStatus.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

const std::string kSetUp = "Check the command in ~/.tarnwick/custom-agents.json.";

json::Value agent(const std::string& id, const std::string& name, std::vector<std::string> command) {
  return {{"id", id}, {"name", name}, {"command", command}};
}

class CustomAgentsE2E : public ::testing::Test {
 protected:
  CustomAgentsE2E() { fs::create_directories(project); }

  void define(const json::Value& definitions) {
    home.writeFile(".tarnwick/custom-agents.json", json::encode(definitions));
  }

  Reply start(const std::string& custom, const std::string& text) {
    json::Value body = {{"agent", "script"}, {"folder", project.string()}, {"text", text}, {"custom", custom}};
    return service.post("/v1/sessions", json::encode(body));
  }
  // Starts a chat that must start; its id.
  std::string started(const std::string& custom, const std::string& text) {
    auto r = start(custom, text);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["sessionID"].get<std::string>() : std::string();
  }
  Reply send(const std::string& id, const std::string& text) {
    json::Value body = {{"text", text}};
    return service.post("/v1/sessions/script/" + id + "/prompt", json::encode(body));
  }
  Reply stop(const std::string& id) { return service.post("/v1/sessions/script/" + id + "/stop", "{}"); }
  json::Value feed(const std::string& id, const std::string& query = "") {
    auto r = service.get("/v1/sessions/script/" + id + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // The feed once the turn has ended (at most `seconds` later); fails the test when it has not.
  json::Value idle(const std::string& id, double seconds = 10) {
    json::Value page;
    bool ended = test::eventually(
        [&] {
          page = feed(id);
          return page["sending"] == false;
        },
        std::chrono::milliseconds(static_cast<int>(seconds * 1000)), std::chrono::milliseconds(50));
    if (!ended) ADD_FAILURE() << "the turn of " << id << " is still running";
    return page;
  }
  static std::vector<std::string> said(const json::Value& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"])
      out.push_back(e["kind"].get<std::string>() + ": " + e["text"].get<std::string>());
    return out;
  }
  std::string lastSaid(const std::string& id, double seconds = 10) {
    auto page = idle(id, seconds);
    const auto& entries = page["entries"];
    return entries.empty() ? std::string() : entries.back()["text"].get<std::string>();
  }
  // Whether the file exists within ten seconds.
  static bool appears(const fs::path& file) {
    return test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(10), std::chrono::milliseconds(20));
  }
  fs::path logOf(const std::string& id) const { return home.state() / "custom-chats" / (id + ".jsonl"); }
  static json::Value rowOf(const json::Value& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return r;
    return nullptr;
  }

  TempHome home;
  fs::path project = home.path() / "project";
  Service service{home};
};

TEST_F(CustomAgentsE2E, OnlyUsableDefinitionsAreOffered) {
  struct Case {
    const char* what;
    json::Value file;
    std::vector<std::string> offered;
  };
  const std::string longID(33, 'a');
  std::vector<Case> cases = {
      {"good ones in file order, a duplicate id kept",
       json::Value::array({agent("zed", "Zed", {"zed"}), agent("a_1-b", "A", {"/bin/a"}), agent("zed", "Z2", {"z"}),
                           agent(std::string(32, 'x'), "Long", {"x"})}),
       {"zed", "a_1-b", "zed", std::string(32, 'x')}},
      {"bad ids, an empty name or command are dropped alone",
       json::Value::array({agent("Upper", "U", {"u"}), agent("-dash", "D", {"d"}), agent("_under", "U", {"u"}),
                           agent(longID, "L", {"l"}), agent("noname", "", {"n"}), agent("nocmd", "N", {}),
                           agent("ok", "OK", {"ok"})}),
       {"ok"}},
      {"one element without a command empties the list",
       json::Value::array({agent("ok", "OK", {"ok"}), {{"id", "broken"}, {"name", "B"}}}),
       {}},
      {"a command of the wrong type empties the list",
       json::Value::array({agent("ok", "OK", {"ok"}), {{"id", "b"}, {"name", "B"}, {"command", "b"}}}),
       {}},
      {"not an array", {{"id", "ok"}, {"name", "OK"}, {"command", {"ok"}}}, {}},
  };
  service.start();
  auto offered = [&] {
    auto r = service.get("/v1/sessions/options");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value body = r.json();
    std::vector<std::string> ids;
    for (const auto& d : body["custom"]) ids.push_back(d["id"].get<std::string>());
    return ids;
  };
  EXPECT_TRUE(offered().empty()) << "no file";
  for (const auto& c : cases) {
    define(c.file);
    EXPECT_EQ(offered(), c.offered) << c.what;
  }
  home.writeFile(".tarnwick/custom-agents.json", "[{\"id\":");
  EXPECT_TRUE(offered().empty()) << "a file cut short";
}

TEST_F(CustomAgentsE2E, ATurnRunsTheProgramAndItsOutputBecomesTheReply) {
  struct Case {
    const char* what;
    std::vector<std::string> command;
    std::string prompt;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"an absolute path gets the prompt and a line feed on its input",
       {"/bin/cat"},
       "\n  hello there \n\n",
       "hello there"},
      {"a bare name runs through env, the placeholder twice in one argument, input from the null device",
       {"sh", "-c", "cat; printf '%s' \"$1\"; printf ' %s' \"$PATH\"", "sh", "a{prompt}b{prompt}c"},
       "x y",
       "ax ybx yc " + (home.path() / ".npm-global/bin").string() + ":" + (home.path() / ".local/bin").string() +
           ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"colours and a CRLF are cleaned away", {"printf", "\\033[1;32mword\\033[0m\\r\\n"}, "go", "word"},
      {"lone carriage returns become line feeds", {"printf", "one\\rtwo"}, "go", "one\ntwo"},
      {"silence with status 3", {"sh", "-c", "exit 3"}, "go", "Case stopped (exit 3)."},
      {"silence with status 0", {"true"}, "go", "Done."},
      {"output past the kept tail",
       {"sh", "-c", "head -c 36000 /dev/zero | tr '\\0' a; head -c 64000 /dev/zero | tr '\\0' b"},
       "go",
       std::string(64000, 'b')},
  };
  json::Value definitions = json::Value::array();
  for (size_t i = 0; i < cases.size(); ++i)
    definitions.push_back(agent("case" + std::to_string(i), "Case", cases[i].command));
  define(definitions);
  service.start();

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string id = started("case" + std::to_string(i), c.prompt);
    ASSERT_FALSE(id.empty()) << c.what;
    EXPECT_TRUE(uuid::isValid(id) && id == text::asciiLower(id)) << id;
    auto page = idle(id);
    ASSERT_EQ(page["entries"].size(), 2u) << c.what << ": " << page.dump();
    EXPECT_EQ(page["entries"][0]["kind"], "you");
    EXPECT_EQ(page["entries"][0]["text"], text::trimWhitespaceAndNewlines(c.prompt)) << c.what;
    EXPECT_EQ(page["entries"][1]["kind"], "said");
    EXPECT_EQ(page["entries"][1]["text"], c.reply) << c.what;
    EXPECT_EQ(page["session"]["app"], "Case");
  }

  // The logs are private, in a private folder.
  struct stat st {};
  ASSERT_EQ(::stat((home.state() / "custom-chats").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(home.state() / "custom-chats")) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
}

TEST_F(CustomAgentsE2E, AChatIsBusyWhileItsTurnRunsAndAStopInterruptsTheWholeGroup) {
  define(
      json::Value::array({agent("patient", "Patient",
                                {"sh", "-c", "trap 'echo caught; exit 4' INT; : > ready; while :; do sleep 0.1; done"}),
                          agent("echo", "Echo", {"/bin/cat"})}));
  service.start();
  std::string id = started("patient", "wait for me");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(appears(project / "ready"));
  auto page = feed(id);
  EXPECT_EQ(page["sending"], true);
  EXPECT_EQ(page["session"]["working"], true);
  auto row = rowOf(service.get("/v1/sessions").json(), id);
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["working"], true);
  EXPECT_EQ(row["title"], "wait for me");
  EXPECT_EQ(row["agent"], "script");

  EXPECT_EQ(send(id, "more").status, 409);
  EXPECT_EQ(stop(id).status, 200);
  EXPECT_EQ(lastSaid(id), "caught");
  EXPECT_EQ(said(feed(id)), (std::vector<std::string>{"you: wait for me", "said: caught"}))
      << "the refused message is not logged";

  // Idle: a stop does nothing, and the next message runs a new turn.
  EXPECT_EQ(stop(id).status, 200);
  fs::remove(project / "ready");
  EXPECT_EQ(send(id, "again").status, 202);
  ASSERT_TRUE(appears(project / "ready"));
  EXPECT_EQ(stop(id).status, 200);
  EXPECT_EQ(lastSaid(id), "caught");
  EXPECT_EQ(said(feed(id)).size(), 4u);
}

TEST_F(CustomAgentsE2E, AStopEndsWhatIgnoresItBeforeItAnswers) {
  // A program that ignores the interrupt and the termination, with a child that does too.
  define(json::Value::array(
      {agent("stubborn", "Stubborn",
             {"sh", "-c", "trap '' INT TERM; sleep 1000 & echo $! > child; : > ready; while :; do sleep 0.1; done"})}));
  service.start();
  std::string id = started("stubborn", "go");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(appears(project / "ready"));
  const int child = std::stoi(home.readFile("project/child"));
  auto began = Steady::now();
  EXPECT_EQ(stop(id).status, 200);
  // Killed after the grace and the termination; nothing of the turn is left once the stop answers.
  EXPECT_GE(Steady::now() - began, std::chrono::milliseconds(3900));
  EXPECT_FALSE(stillRuns(child));
  EXPECT_EQ(lastSaid(id), "Stubborn stopped (exit 9).");
}

TEST_F(CustomAgentsE2E, AChildLeftHoldingTheOutputDoesNotKeepTheChatBusy) {
  define(json::Value::array({agent("spawner", "Spawner", {"sh", "-c", "sleep 1000 & echo $!"})}));
  service.start();
  auto began = Steady::now();
  std::string id = started("spawner", "go");
  ASSERT_FALSE(id.empty());
  std::string pid = lastSaid(id, 5);
  EXPECT_LT(Steady::now() - began, std::chrono::seconds(3));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  EXPECT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << "the child is still there, only no longer waited for";
}

TEST_F(CustomAgentsE2E, APromptTheProgramNeverReadsHoldsNothingUp) {
  define(json::Value::array({agent("deaf", "Deaf", {"sleep", "1000"})}));
  service.start();
  // 25,000 characters of four bytes each: more than any pipe holds.
  std::string prompt;
  for (int i = 0; i < 25000; ++i) prompt += "\xF0\x9F\x98\x80";
  std::string id = started("deaf", prompt);
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 5; ++i) {
    auto health = service.client().request("GET", "/v1/health", std::nullopt, service.masterKey(), 2);
    EXPECT_EQ(health.status, 200);
  }
  EXPECT_EQ(feed(id)["sending"], true);
  EXPECT_EQ(feed(id)["entries"][0]["text"], prompt);
  EXPECT_EQ(stop(id).status, 200);
  EXPECT_EQ(lastSaid(id), "Deaf stopped (exit 2).");
}

TEST_F(CustomAgentsE2E, RefusedStartsAndSends) {
  home.writeFile("tools/plain", "#!/bin/sh\necho hi\n");
  const std::string plain = (home.path() / "tools/plain").string();
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  define(json::Value::array({agent("plain", "Plain", {plain}), agent("args", "Args", {"echo", "{prompt}"}),
                             agent("cat", "Cat", {"/bin/cat"})}));
  service.start();

  struct Case {
    const char* what;
    std::string custom;
    std::string text;
    int status;
    std::string message;              // of a 422
    std::vector<std::string> logged;  // the chat's feed, when a chat was made
  };
  std::vector<Case> cases = {
      {"no such agent",
       "nobody",
       "hi",
       422,
       "That agent isn't set up on your Mac (~/.tarnwick/custom-agents.json).",
       {}},
      {"a program that cannot be run",
       "plain",
       "hi",
       422,
       "Plain couldn't start. " + kSetUp,
       {"you: hi", "said: Plain couldn't start: Permission denied"}},
      {"blank prompt", "cat", " \n\t\n ", 400, "", {}},
      {"too long a prompt", "cat", std::string(32001, 'x'), 400, "", {}},
      {"a NUL bound for the arguments", "args", std::string("a\0b", 3), 400, "", {}},
  };
  for (const auto& c : cases) {
    auto before = service.get("/v1/sessions").json();
    auto r = start(c.custom, c.text);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.json()["error"], "start_failed") << c.what;
      EXPECT_EQ(r.json()["message"], c.message) << c.what;
    }
    // A chat that got its meta line stays listed.
    auto after = service.get("/v1/sessions").json();
    std::string made;
    for (const auto& row : after)
      if (rowOf(before, row["id"].get<std::string>()).is_null()) made = row["id"].get<std::string>();
    if (c.custom == "nobody") {
      EXPECT_TRUE(made.empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(made.empty()) << c.what;
    EXPECT_EQ(said(idle(made)), c.logged) << c.what;
    EXPECT_EQ(rowOf(after, made)["title"], c.logged.empty() ? "Chat" : "hi") << c.what;
  }

  std::string id = started("cat", "first");
  lastSaid(id);
  EXPECT_EQ(send(id, std::string("a\0b", 3)).status, 202) << "on standard input a NUL is just a byte";
  lastSaid(id);
  EXPECT_EQ(send("not-a-uuid-at-all", "hi").status, 404);
  EXPECT_EQ(send(uuid::make(), "hi").status, 404);
  // Its agent taken out of the file: the chat is still read, never sent to.
  define(json::Value::array({agent("args", "Args", {"echo", "{prompt}"})}));
  EXPECT_EQ(send(id, "hi").status, 404);
  EXPECT_EQ(feed(id)["entries"].size(), 4u);
}

TEST_F(CustomAgentsE2E, TheFeedCountsByteOffsetsAndTheListReadsOnlyUsableLogs) {
  const std::string id = "1c0ffee0-0000-4000-8000-000000000001";
  auto line = [](json::Value v) { return json::encode(v) + "\n"; };
  const std::string meta = line({{"type", "meta"},
                                 {"agent", "gone"},
                                 {"name", "Gone"},
                                 {"cwd", project.string()},
                                 {"t", "2026-12-01T10:00:00Z"}});
  const std::string you = line({{"type", "you"}, {"text", std::string(130, 'q')}, {"t", "2026-12-01T10:00:01Z"}});
  const std::string reply = line({{"type", "said"}, {"text", "answer"}, {"t", "2026-12-01T10:00:02Z"}});
  const std::string noText = line({{"type", "said"}, {"t", "2026-12-01T10:00:03Z"}});
  home.writeFile(".tarnwick/custom-chats/" + id + ".jsonl", meta + "\n" + you + reply + "{\"half\n" + noText);
  // Without a folder in its meta line a log is nobody's chat.
  const std::string homeless = "1c0ffee0-0000-4000-8000-000000000002";
  home.writeFile(".tarnwick/custom-chats/" + homeless + ".jsonl",
                 line({{"type", "meta"}, {"agent", "gone"}, {"t", "2026-12-01T10:00:00Z"}}) + you);
  service.start();

  const int64_t youAt = static_cast<int64_t>(meta.size()) + 1;  // the blank line counts
  const int64_t replyAt = youAt + static_cast<int64_t>(you.size());
  auto page = feed(id);
  ASSERT_EQ(page["entries"].size(), 2u) << page.dump();
  EXPECT_EQ(page["entries"][0]["n"], youAt);
  EXPECT_EQ(page["entries"][1]["n"], replyAt);
  EXPECT_EQ(page["entries"][1]["t"], "2026-12-01T10:00:02Z");
  EXPECT_EQ(page["sending"], false);
  EXPECT_FALSE(page.contains("nextCursor"));
  auto later = feed(id, "?after=" + std::to_string(youAt));
  ASSERT_EQ(later["entries"].size(), 1u);
  EXPECT_EQ(later["entries"][0]["text"], "answer");
  EXPECT_EQ(feed(text::upper(id))["entries"].size(), 2u) << "either letter case names the chat";

  auto rows = service.get("/v1/sessions").json();
  auto row = rowOf(rows, id);
  ASSERT_FALSE(row.is_null()) << rows.dump();
  EXPECT_EQ(row["title"], std::string(120, 'q'));
  EXPECT_EQ(row["app"], "Gone");
  EXPECT_EQ(row["project"], "project");
  EXPECT_EQ(row["path"], "~/project");
  EXPECT_EQ(row["startedByMirrow"], true);
  EXPECT_TRUE(rowOf(rows, homeless).is_null());

  EXPECT_EQ(service.get("/v1/sessions/script/" + homeless).status, 404);
  EXPECT_EQ(service.get("/v1/sessions/script/not-a-uuid").status, 404);
  EXPECT_EQ(service.get("/v1/sessions/script/" + uuid::make()).status, 404);
  EXPECT_EQ(send(homeless, "hi").status, 404);
}

TEST_F(CustomAgentsE2E, ALogThatCannotBeOpenedForWritingIsLeftIntact) {
  define(json::Value::array({agent("cat", "Cat", {"/bin/cat"})}));
  service.start();
  std::string id = started("cat", "first");
  ASSERT_EQ(lastSaid(id), "first");
  // The log moves elsewhere and a link takes its place: it is read through, never written through,
  // and never replaced.
  const fs::path log = logOf(id);
  const fs::path kept = home.path() / "kept.jsonl";
  fs::rename(log, kept);
  fs::create_symlink(kept, log);
  const std::string before = home.readFile("kept.jsonl");

  EXPECT_EQ(send(id, "second").status, 202);
  EXPECT_EQ(lastSaid(id), "first") << "neither the prompt nor the reply could be written";
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_EQ(home.readFile("kept.jsonl"), before);
}

}  // namespace
}  // namespace tarnwick::test
