// The terminal and run routes of the real `tarnwick serve` over HTTP, with a paired phone's key and
// the master key: refusals and bad input as a table, then a shell opened, typed into, read, resized
// and closed, and command runs asked about, approved, declined, expired, run under Ultra permission
// and answered through their prompts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "remote/Terminals.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

struct TerminalRoutes : ::testing::Test {
  void SetUp() override {
    home.writeFile(".zshrc", "");
    home.writeFile("afile", "x");
    std::filesystem::create_directories(home.path() / "proj");
    phone = service.seedPhone("Ana");
    service.start();
  }
  Reply call(const std::string& method, const std::string& target, const std::optional<std::string>& body, bool asPhone,
             double timeout = 10) {
    return service.client().request(method, target, body, asPhone ? phone : service.masterKey(), timeout);
  }
  std::string open(const std::string& body = "") {
    auto r = call("POST", "/v1/terminals", body, true);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["id"].get<std::string>();
  }
  void type(const std::string& id, const std::string& text) {
    json::Value in = json::Value::object();
    in["text"] = text;
    auto r = call("POST", "/v1/terminals/" + id + "/input", json::encode(in), true);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The terminal's output as plain text until `needle` shows.
  std::string until(const std::string& id, const std::string& needle, double limit = 10) {
    std::string seen;
    int64_t next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
      auto r = call("GET", "/v1/terminals/" + id + "/output?wait=1&after=" + std::to_string(next), std::nullopt, true);
      if (r.status != 200) break;
      auto out = r.json();
      seen += base64::decode(out["data"].get<std::string>()).value_or("");
      next = out["next"].get<int64_t>();
      if (remote::Terminals::plain(seen).find(needle) != std::string::npos) break;
    }
    return remote::Terminals::plain(seen);
  }
  json::Value items() {
    auto r = call("GET", "/v1/items?limit=50", std::nullopt, true);
    return r.json()["items"];
  }
  json::Value item(const std::string& id) { return call("GET", "/v1/items/" + id, std::nullopt, true).json(); }
  // The newest item whose title is `title`, waited for.
  json::Value itemTitled(const std::string& title) {
    json::Value found;
    eventually(
        [&] {
          for (const auto& it : items())
            if (it["title"] == title) {
              found = it;
              return true;
            }
          return false;
        },
        10s, 100ms);
    return found;
  }
  json::Value run(const std::string& body) {
    auto r = call("POST", "/v1/runs", body, false);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }
  json::Value follow(const std::string& id, int wait = 30) {
    return call("GET", "/v1/runs/" + id + "?wait=" + std::to_string(wait), std::nullopt, false, wait + 10).json();
  }

  TempHome home;
  Service service{home};
  std::string phone;
};

TEST_F(TerminalRoutes, RefusalsAndBadInput) {
  const std::string id = open();
  struct Row {
    std::string method, target;
    std::optional<std::string> body;
    bool asPhone;
    int status;
    std::string error;
  };
  const std::string t = "/v1/terminals/" + id;
  const std::vector<Row> rows{
      // A shell as the developer is the phone's alone.
      {"POST", "/v1/terminals", "", false, 401, "unauthorized"},
      {"POST", t + "/input", R"({"text":"id\n"})", false, 401, "unauthorized"},
      {"POST", "/v1/runs", R"({"command":"ls"})", true, 401, "unauthorized"},
      {"POST", "/v1/terminals", "not json", true, 400, "bad_request"},
      {"POST", "/v1/terminals", R"({"cwd":"~/missing"})", true, 400, "bad_request"},
      {"POST", "/v1/terminals", R"({"cwd":")" + (home.path() / "afile").string() + R"("})", true, 400, "bad_request"},
      {"POST", "/v1/terminals", R"({"cols":"80"})", true, 400, "bad_request"},
      {"GET", t + "/output?after=-1", std::nullopt, true, 400, "bad_request"},
      {"GET", t + "/output?after=abc", std::nullopt, true, 400, "bad_request"},
      {"GET", t + "/output?wait=abc", std::nullopt, true, 400, "bad_request"},
      {"GET", t + "/output?after=9223372036854775808", std::nullopt, true, 400, "bad_request"},
      {"GET", "/v1/terminals/%2F/output", std::nullopt, true, 404, "not_found"},
      {"GET", "/v1/terminals/" + std::string(300, 'a') + "/output", std::nullopt, true, 404, "not_found"},
      {"POST", t + "/input", R"({"data":"!!!"})", true, 400, "bad_request"},
      {"POST", t + "/input", R"({})", true, 400, "bad_request"},
      {"POST", t + "/input", R"({"text":")" + std::string(65'537, 'a') + R"("})", true, 400, "bad_request"},
      {"POST", "/v1/terminals/unknown/input", R"({"text":"x"})", true, 404, "not_found"},
      {"POST", t + "/resize", R"({"cols":"80","rows":24})", true, 400, "bad_request"},
      {"POST", t + "/resize", R"({"cols":80})", true, 400, "bad_request"},
      {"POST", "/v1/terminals/unknown/resize", R"({"cols":80,"rows":24})", true, 404, "not_found"},
      {"DELETE", "/v1/terminals/unknown", std::nullopt, true, 404, "not_found"},
      {"GET", "/v1/runs/unknown", std::nullopt, false, 404, "not_found"},
      {"GET", "/v1/runs/unknown?wait=abc", std::nullopt, false, 404, "not_found"},
      {"POST", "/v1/runs", R"({"command":"  \n "})", false, 400, "bad_request"},
      {"POST", "/v1/runs", R"({"command":"ls","timeoutSec":0})", false, 400, "bad_request"},
      {"POST", "/v1/runs", R"({"command":"ls","timeoutSec":-5})", false, 400, "bad_request"},
      {"POST", "/v1/runs", R"({"why":"no command"})", false, 400, "bad_request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target.substr(0, 80));
    auto r = call(row.method, row.target, row.body, row.asPhone);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.body, R"({"error":")" + row.error + R"("})");
  }
  // Only the terminal opened above exists: no refused request opened one.
  EXPECT_EQ(call("GET", "/v1/terminals", std::nullopt, false).json().size(), 1u);
}

TEST_F(TerminalRoutes, AShellOpenedTypedIntoReadResizedAndClosed) {
  auto opened = call("POST", "/v1/terminals", "", true);
  ASSERT_EQ(opened.status, 201);
  auto info = opened.json();
  const std::string id = info["id"].get<std::string>();
  EXPECT_EQ(info["cwd"], "~");
  EXPECT_EQ(info["title"], std::filesystem::path(remote::Terminals::loginShell()).filename().string() + " \u00b7 ~");
  EXPECT_EQ(info["running"], true);
  type(id, "stty size; echo A-$((2*3))\n");
  EXPECT_NE(until(id, "A-6").find("30 60\n"), std::string::npos);

  // Invalid base64 with a text types the text; valid base64 wins over a text.
  auto bad = call("POST", "/v1/terminals/" + id + "/input", R"x({"data":"!!!","text":"echo T-$((4*4))\n"})x", true);
  EXPECT_EQ(bad.body, R"({"ok":true})");
  EXPECT_NE(until(id, "T-16").find("T-16"), std::string::npos);
  json::Value both = json::Value::object();
  both["data"] = base64::encode("echo D-$((5*5))\n");
  both["text"] = "echo ignored\n";
  call("POST", "/v1/terminals/" + id + "/input", json::encode(both), true);
  std::string seen = until(id, "D-25");
  EXPECT_NE(seen.find("D-25"), std::string::npos);
  EXPECT_EQ(seen.find("ignored"), std::string::npos);

  EXPECT_EQ(call("POST", "/v1/terminals/" + id + "/resize", R"({"cols":500,"rows":300})", true).body, R"({"ok":true})");
  type(id, "stty size; echo R-$((7*7))\n");
  EXPECT_NE(until(id, "R-49").find("300 500\n"), std::string::npos);

  // A fraction of "after" is dropped.
  auto window = call("GET", "/v1/terminals/" + id + "/output?after=12.9&wait=0", std::nullopt, true).json();
  EXPECT_EQ(window["start"], 12);
  EXPECT_EQ(window["more"], false);

  const std::string second = open(R"({"cols":100,"cwd":"~/proj"})");
  auto listed = call("GET", "/v1/terminals", std::nullopt, false).json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[0]["cwd"], "~/proj");
  type(second, "stty size; pwd; echo S-$((8*8))\n");
  seen = until(second, "S-64");
  EXPECT_NE(seen.find("30 100\n"), std::string::npos);
  EXPECT_NE(seen.find((home.path() / "proj").string() + "\n"), std::string::npos);

  // A close ends the wait under way, and the terminal is gone.
  auto pending = std::async(std::launch::async, [&] {
    return call("GET", "/v1/terminals/" + id + "/output?wait=20&after=100000000", std::nullopt, true, 30);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call("DELETE", "/v1/terminals/" + id, std::nullopt, true).body, R"({"ok":true})");
  auto ended = pending.get();
  EXPECT_EQ(ended.status, 500);
  EXPECT_EQ(ended.body, R"({"error":"internal_error"})");
  EXPECT_LT(ended.seconds, 5);
  EXPECT_EQ(call("GET", "/v1/terminals/" + id + "/output?wait=0", std::nullopt, true).status, 404);
}

TEST_F(TerminalRoutes, RunsAreAskedAboutAndFollowed) {
  // The texts of the question.
  auto asked = run(R"({"command":" make \n","why":"to rebuild"})");
  EXPECT_EQ(asked["state"], "waiting");
  auto question = item(asked["itemID"].get<std::string>());
  EXPECT_EQ(question["title"], "Script wants to run this as you");
  EXPECT_EQ(question["detail"], "to rebuild\n\nCommand: make\n\nFolder: ~");
  EXPECT_EQ(question["options"], json::parse(R"(["Run on my Mac","Decline"])"));
  EXPECT_EQ(asked["run"]["command"], "make");
  auto nameless = run(R"({"command":"ls","from":{"agent":"codex","name":"","project":"shop"}})");
  EXPECT_EQ(item(nameless["itemID"].get<std::string>())["title"], "An agent wants to run this as you");

  // Characters, not bytes: 4,000 emoji pass, 4,001 do not.
  std::string emoji;
  for (int i = 0; i < 4000; ++i) emoji += "\xf0\x9f\x98\x80";
  EXPECT_EQ(call("POST", "/v1/runs", R"({"command":")" + emoji + R"("})", false).status, 201);
  EXPECT_EQ(call("POST", "/v1/runs", R"({"command":")" + emoji + "\xf0\x9f\x98\x80" + R"("})", false).status, 400);

  // Approved from the phone: it runs, and the follower gets its output.
  auto approved = run(R"x({"command":"echo from-$((6*7))"})x");
  const std::string runID = approved["run"]["id"].get<std::string>();
  auto answer = call("POST", "/v1/items/" + approved["itemID"].get<std::string>() + "/answer",
                     R"({"answer":"Run on my Mac"})", true);
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto finished = follow(runID);
  EXPECT_EQ(finished["state"], "finished");
  EXPECT_EQ(finished["exitCode"], 0);
  EXPECT_EQ(finished["output"], "from-42\n");
  EXPECT_TRUE(finished.contains("terminalID"));

  // Any other answer declines it, the letter case counts.
  auto declined = run(R"({"command":"echo no"})");
  call("POST", "/v1/items/" + declined["itemID"].get<std::string>() + "/answer", R"({"answer":"run on my mac"})", true);
  EXPECT_EQ(follow(declined["run"]["id"].get<std::string>(), 0)["state"], "declined");

  // Unanswered: expired once its item is.
  auto unanswered = run(R"({"command":"echo late","timeoutSec":1})");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(follow(unanswered["run"]["id"].get<std::string>(), 0)["state"], "expired");
}

// The inbox keeps 500 items and, when all of them wait, lets the oldest go: a run whose question was
// pushed out that way can be answered by nobody, and its follower hears at once that it expired.
TEST_F(TerminalRoutes, ARunWhoseQuestionIsGoneIsExpired) {
  auto asked = run(R"({"command":"echo never"})");
  const std::string runID = asked["run"]["id"].get<std::string>();
  const std::string itemID = asked["itemID"].get<std::string>();
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(call("POST", "/v1/ask",
                   R"({"from":{"agent":"codex","name":"Codex","project":"p"},"title":"Question )" + std::to_string(i) +
                       R"(?"})",
                   false)
                  .status,
              201);
  ASSERT_EQ(call("GET", "/v1/items/" + itemID, std::nullopt, true).status, 404);
  const auto t0 = std::chrono::steady_clock::now();
  auto gone = follow(runID, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(gone["state"], "expired");
  EXPECT_FALSE(gone.contains("terminalID"));
  EXPECT_EQ(follow(runID, 0)["state"], "expired");
}

TEST_F(TerminalRoutes, UltraPermissionRunsAtOnceUnlessTheCommandMustBeAsked) {
  auto on = call("POST", "/v1/preferences", R"({"ultra":true})", true);
  ASSERT_EQ(on.status, 200) << on.body;
  auto ran = run(R"x({"command":"echo ultra-$((9*9))"})x");
  EXPECT_EQ(ran["state"], "running");
  EXPECT_FALSE(ran.contains("itemID"));
  auto notice = itemTitled("Script ran this as you");
  EXPECT_EQ(notice["status"], "info");
  EXPECT_EQ(notice["detail"],
            "Command: echo ultra-$((9*9))\n\nFolder: ~\n\nRan by itself because Ultra permission is on.");
  EXPECT_EQ(follow(ran["run"]["id"].get<std::string>())["output"], "ultra-81\n");
  EXPECT_EQ(run(R"({"command":"sudo ls"})")["state"], "waiting");
}

TEST_F(TerminalRoutes, APromptOfARunIsAnsweredFromThePhone) {
  auto asked = run(R"({"command":"read -s -p 'Password: ' x; echo; echo len:${#x}; read -p 'Password: ' y"})");
  const std::string runID = asked["run"]["id"].get<std::string>();
  call("POST", "/v1/items/" + asked["itemID"].get<std::string>() + "/answer", R"({"answer":"Run on my Mac"})", true);
  auto secret = itemTitled("Your command needs your password");
  ASSERT_TRUE(secret.is_object());
  EXPECT_EQ(secret["detail"],
            "Password:\n\nCommand: read -s -p 'Password: ' x; echo; echo len:${#x}; read -p "
            "'Password: ' y");
  EXPECT_EQ(secret["options"], json::parse(R"(["Open the terminal"])"));
  EXPECT_EQ(secret["input"]["secret"], true);
  auto typed =
      call("POST", "/v1/items/" + secret["id"].get<std::string>() + "/answer", R"({"answer":"hunter2"})", true);
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(typed.json()["answer"], "Sent");

  // The second prompt echoes what is typed: a secret answer is refused and nothing is typed.
  json::Value second;
  eventually(
      [&] {
        for (const auto& it : items())
          if (it["title"] == "Your command needs your password" && it["status"] == "waiting") {
            second = it;
            return true;
          }
        return false;
      },
      10s, 100ms);
  ASSERT_TRUE(second.is_object());
  auto refused =
      call("POST", "/v1/items/" + second["id"].get<std::string>() + "/answer", R"({"answer":"hunter2"})", true);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"busy"})");
  auto terminal = follow(runID, 0)["terminalID"].get<std::string>();
  EXPECT_EQ(call("DELETE", "/v1/terminals/" + terminal, std::nullopt, true).status, 200);
  auto closed = follow(runID, 5);
  EXPECT_EQ(closed["state"], "finished");
  EXPECT_EQ(closed["exitCode"], 129);
  EXPECT_NE(closed["output"].get<std::string>().find("len:7"), std::string::npos);
  EXPECT_EQ(closed["output"].get<std::string>().find("hunter2"), std::string::npos);
  // The open input request went with the terminal.
  EXPECT_TRUE(eventually([&] { return item(second["id"].get<std::string>())["status"] == "answered"; }, 5s));
}

// An agent's run_as_developer through the real `tarnwick mcp`, approved from the phone: the agent
// gets the output.
TEST_F(TerminalRoutes, AnAgentsRunIsApprovedFromThePhoneAndItsOutputReturned) {
  auto agent = std::async(std::launch::async, [&] {
    process::Options o;
    o.timeout = 60;
    return process::run(
        "/usr/bin/python3",
        {TARNWICK_TEST_DATA "/remote/mcp_run_client.py", TARNWICK_BIN, home.path().string(), "echo mcp-$((2*21))"}, o);
  });
  auto question = itemTitled("Claude wants to run this as you");
  ASSERT_TRUE(question.is_object()) << json::encode(items());
  EXPECT_EQ(question["detail"], "to check\n\nCommand: echo mcp-$((2*21))\n\nFolder: ~");
  auto answer =
      call("POST", "/v1/items/" + question["id"].get<std::string>() + "/answer", R"({"answer":"Run on my Mac"})", true);
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto ran = agent.get();
  EXPECT_EQ(ran.status, 0) << ran.output;
  auto reply = json::tryParse(ran.output);
  ASSERT_TRUE(reply) << ran.output;
  EXPECT_EQ((*reply)["result"]["content"][0]["text"], "The developer ran it on their Mac. Exit code 0.\nmcp-42");
}

// Under Ultra permission the command runs before its notice is stored: a notice that cannot be
// stored (a full disk) is logged, and the agent still hears that its command runs.
TEST_F(TerminalRoutes, AFailedUltraNoticeStillAnswersTheRunningCommand) {
  ASSERT_EQ(call("POST", "/v1/preferences", R"({"ultra":true})", true).status, 200);
  service.stop();
  service.limitFileSize(64);
  service.start();
  auto r = call("POST", "/v1/runs", R"x({"command":"echo full-$((5*5))"})x", false);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["state"], "running");
  EXPECT_EQ(follow(r.json()["run"]["id"].get<std::string>())["output"], "full-25\n");
  // The notice itself was lost with the disk (and so is its log line, past the same limit).
  for (const auto& it : items()) EXPECT_NE(it["title"], "Script ran this as you");
}

}  // namespace
}  // namespace tarnwick::test
