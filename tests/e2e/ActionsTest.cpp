// Saved actions through the real executable: the command line's list with the service stopped and
// running, and runs started, followed and stopped over HTTP, with small sh scripts as actions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/UniqueFd.hpp"
#include "cli/Harness.hpp"
#include "core/Config.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "projects/Actions.hpp"
#include "server/Serve.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FileModes.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "support/SilentServer.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

size_t processesRunning(const std::string& part);

const std::string kGeneral = "Tarnwick could not complete the command. Check your configuration and try again.\n";

class ActionsE2E : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work); }

  // A script in the work folder, executable.
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = work / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string action(const std::string& id, const std::string& executable, const std::string& extra = "",
                     const std::string& arguments = "[]") {
    return R"({"id":")" + id + R"(","name":"Run )" + id + R"(","project":"shop","directory":")" + work.string() +
           R"(","executable":")" + executable + R"(","arguments":)" + arguments + extra + "}";
  }
  Ran save(const std::string& list) {
    RunOptions o;
    o.input = list;
    return runTarnwick({"save-actions"}, o);
  }
  json::Value start(const std::string& actionID, const std::string& requestID, int expect = 201) {
    auto r =
        service.post("/v1/action-runs", R"({"actionID":")" + actionID + R"(","requestID":")" + requestID + R"("})");
    EXPECT_EQ(r.status, expect) << r.body;
    return r.status == expect && expect == 201 ? r.json() : json::Value();
  }
  // Request id number `n` of a table, in a group of its own ("8000").
  static std::string numbered(const char* group, int n) {
    char request[40];
    std::snprintf(request, sizeof request, "00000000-0000-4000-%s-%012d", group, n);
    return request;
  }
  // The run once it has finished.
  json::Value finished(const std::string& id, double seconds = 15) {
    json::Value run;
    bool done = eventually(
        [&] {
          auto r = service.get("/v1/action-runs/" + id);
          if (r.status != 200) return false;
          run = r.json();
          std::string state = run["state"];
          return state != "running" && state != "stopping";
        },
        std::chrono::duration<double>(seconds), std::chrono::milliseconds(50));
    EXPECT_TRUE(done) << run.dump();
    return run;
  }

  TempHome home;
  Service service{home};
  const fs::path work = home.path() / "work";
};

TEST_F(ActionsE2E, TheCommandLineKeepsTheListWithOrWithoutTheService) {
  // Stopped: nothing saved yet prints an empty list.
  auto empty = runTarnwick({"actions"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  auto saved = save("[" + action("b", "/bin/true", R"(,"environment":{"TOKEN":"s3cret"},"zz":1)") + "]");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved actions. They are available on your paired phone.\n");
  EXPECT_EQ(modeOf(home.state() / "actions.json"), 0600u);
  auto listed = runTarnwick({"actions"});
  EXPECT_EQ(listed.out, home.readFile(".tarnwick/actions.json") + "\n");
  EXPECT_EQ(listed.out.find("zz"), std::string::npos);
  EXPECT_NE(listed.out.find("s3cret"), std::string::npos);

  service.start();
  auto r = service.get("/v1/actions");
  ASSERT_EQ(r.status, 200) << r.body;
  // No environment leaves the Mac through the listing.
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.json()["actions"].size(), 1u);
  EXPECT_EQ(r.json()["runs"], json::Value::array());

  // Running: the next GET sees what the command wrote.
  EXPECT_EQ(save("[" + action("c", "/bin/true") + "," + action("d", "/bin/true") + "]").status, 0);
  r = service.get("/v1/actions");
  ASSERT_EQ(r.json()["actions"].size(), 2u);
  EXPECT_EQ(r.json()["actions"][0]["id"], "c");

  // Exactly 262,144 bytes pass; one more is the general failure and the file stays as it was.
  std::string list = "[" + action("e", "/bin/true") + "]";
  std::string before = home.readFile(".tarnwick/actions.json");
  auto over = save(list + std::string(262'145 - list.size(), ' '));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, kGeneral);
  EXPECT_EQ(home.readFile(".tarnwick/actions.json"), before);
  auto exact = save(list + std::string(262'144 - list.size(), ' '));
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(service.get("/v1/actions").json()["actions"][0]["id"], "e");
  // A refused list: status 1, nothing written.
  auto bad = save("[" + action("f g", "/bin/true") + "]");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(service.get("/v1/actions").json()["actions"][0]["id"], "e");

  // A stored file that does not decode is the reader's failure: 500 for the phone.
  home.writeFile(".tarnwick/actions.json", "[{}]");
  EXPECT_EQ(service.get("/v1/actions").status, 500);
  home.writeFile(".tarnwick/actions.json", std::string(262'145, ' '));
  EXPECT_EQ(service.get("/v1/actions").status, 400);
}

TEST_F(ActionsE2E, RunsShowTheirOutputAndEndAsTheirProgramsDo) {
  std::string mixed = script("mixed.sh", "echo one; echo two >&2; echo three; read x || echo eof");
  std::string code3 = script("three.sh", "exit 3");
  std::string code255 = script("max.sh", "exit 255");
  std::string segv = script("segv.sh", "kill -SEGV $$");
  std::string selfKill = script("selfkill.sh", "kill -KILL $$");
  std::string big = script("big.sh", "head -c 300000 /dev/zero | tr '\\0' 'x'");
  std::string invalid = script("invalid.sh", "printf 'a\\377b\\342\\202'");
  std::string background = script("background.sh", "sleep 100 & echo $! > " + (work / "bg.pid").string() + "; exit 0");
  ASSERT_EQ(
      save("[" + action("mixed", mixed) + "," + action("env", "/usr/bin/env", R"(,"environment":{"EXTRA":"yes"})") +
           "," + action("argv", "/bin/cat", "", R"(["/proc/self/cmdline"])") + "," + action("three", code3) + "," +
           action("max", code255) + "," + action("segv", segv) + "," + action("selfkill", selfKill) + "," +
           action("big", big) + "," + action("background", background) + "," + action("invalid", invalid) + "]")
          .status,
      0);
  service.start();

  struct Case {
    std::string id;
    std::string state;
    int exitCode;
  };
  const Case cases[] = {{"mixed", "succeeded", 0},  {"three", "failed", 3},      {"max", "failed", 255},
                        {"segv", "failed", 139},    {"selfkill", "failed", 137}, {"env", "succeeded", 0},
                        {"argv", "succeeded", 0},   {"big", "succeeded", 0},     {"background", "succeeded", 0},
                        {"invalid", "succeeded", 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json::Value run = start(c.id, numbered("8000", ++n));
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(run["state"], "running");
    EXPECT_EQ(run["output"], "");
    json::Value done = finished(run["id"]);
    EXPECT_EQ(done["state"], c.state);
    EXPECT_EQ(done["exitCode"], c.exitCode);
    EXPECT_TRUE(done.contains("endedAt"));
    if (c.id == "mixed") {
      EXPECT_EQ(done["output"], "one\ntwo\nthree\neof\n");
    }
    if (c.id == "env") {
      std::string out = done["output"];
      // Exactly the five variables and the action's own: nothing of the service's environment.
      EXPECT_EQ(out, "EXTRA=yes\nHOME=" + home.path().string() +
                         "\nLANG=en_US.UTF-8\nNO_COLOR=1\nPATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/"
                         "sbin:/sbin:" +
                         home.path().string() + "/.local/bin\nTERM=dumb\n");
    }
    // Argument zero is the full path; a NUL in the output comes through.
    if (c.id == "argv") {
      EXPECT_EQ(done["output"], std::string("/bin/cat\0/proc/self/cmdline\0", 28));
    }
    // Bytes that are no UTF-8 read as U+FFFD, a cut character at the end too.
    if (c.id == "invalid") {
      EXPECT_EQ(done["output"], "a\uFFFDb\uFFFD");
    }
    if (c.id == "big") {
      EXPECT_EQ(done["output"], std::string(262'144, 'x'));
      EXPECT_EQ(done["truncated"], true);
    } else {
      EXPECT_EQ(done["truncated"], false);
    }
  }
  // The background child was killed when its program's exit was reaped.
  pid_t sleeper = std::stoi(home.readFile("work/bg.pid"));
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        return text.find(") Z") != std::string::npos;
      },
      std::chrono::seconds(5)));
  // The listing carries no output; one run carries all of it.
  auto listing = service.get("/v1/actions").json();
  EXPECT_EQ(listing["runs"].size(), 10u);
  for (const auto& run : listing["runs"]) EXPECT_EQ(run["output"], "");
}

// The output past the limit is its last 262,144 bytes in their order, while the run goes on and
// once it ended, wherever the kept bytes begin and end.
TEST_F(ActionsE2E, TheLastOutputIsKeptInItsOrder) {
  std::string numbers;
  for (int i = 1; i <= 60000; ++i) numbers += std::to_string(i) + "\n";
  const std::string lastNumbers = numbers.substr(numbers.size() - 262'144);
  std::string accents;
  for (int i = 0; i < 131'071; ++i) accents += "\u00e9";
  fs::path go = work / "go";
  struct Case {
    std::string id;
    std::string body;
    std::string output;
    bool truncated;
    // Read while it runs, then let it end.
    bool waits = false;
  };
  const Case cases[] = {
      {"numbers", "seq 1 60000", lastNumbers, true},
      // 300,001 bytes: the kept ones begin inside a character, which reads as one U+FFFD.
      {"cut", "yes \u00e9 | tr -d '\\n' | head -c 300000; printf z", "\uFFFD" + accents + "z", true},
      {"exact", "seq 1 60000 | tail -c 262144", lastNumbers, false},
      {"running", "seq 1 60000; while [ ! -e " + go.string() + " ]; do sleep 0.05; done", lastNumbers, true, true},
  };
  std::string list;
  for (const auto& c : cases) list += (list.empty() ? "" : ",") + action(c.id, script(c.id + ".sh", c.body));
  ASSERT_EQ(save("[" + list + "]").status, 0);
  service.start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json::Value run = start(c.id, numbered("9000", ++n));
    ASSERT_TRUE(run.is_object());
    if (c.waits) {
      json::Value now;
      EXPECT_TRUE(eventually(
          [&] {
            now = service.get("/v1/action-runs/" + std::string(run["id"])).json();
            return now["output"] == c.output;
          },
          std::chrono::seconds(10)));
      EXPECT_EQ(now["state"], "running");
      EXPECT_EQ(now["truncated"], c.truncated);
      home.writeFile("work/go", "");
    }
    json::Value done = finished(run["id"]);
    EXPECT_EQ(done["state"], "succeeded");
    EXPECT_TRUE(done["output"] == c.output) << std::string(done["output"]).substr(0, 80);
    EXPECT_EQ(done["truncated"], c.truncated);
  }
}

TEST_F(ActionsE2E, StopsRequestIDsAndRestarts) {
  std::string sleeper = script("sleeper.sh", "echo started; sleep 100");
  std::string stubborn = script("stubborn.sh", "trap '' TERM; echo ready; sleep 100; sleep 100");
  std::string quick = script("quick.sh", "echo done");
  // A file the system will not run (no interpreter line), one that may not be run, and a missing folder.
  std::string garbage = (work / "garbage").string();
  std::ofstream(garbage) << "\x7f\x01not a program\n";
  ::chmod(garbage.c_str(), 0755);
  std::string plain = script("plain.sh", "echo never");
  ::chmod(plain.c_str(), 0644);
  ASSERT_EQ(
      save(
          "[" + action("garbage", garbage) + "," + action("plain", plain) + "," +
          R"({"id":"nowhere","name":"N","project":"","directory":"/nonexistent/folder","executable":"/bin/true","arguments":[]},)" +
          action("sleeper", sleeper) + "," + action("stubborn", stubborn) + "," + action("quick", quick) + "," +
          action("bad-env", quick, R"(,"environment":{"A=B":"1"})") + "]")
          .status,
      0);
  service.start();

  // Request ids: the same one gives the same run; another action's is refused; case matters.
  const std::string req = "aaaaaaaa-0000-4000-8000-00000000000a";
  json::Value q = start("quick", req);
  json::Value again = start("quick", req);
  EXPECT_EQ(again["id"], q["id"]);
  start("sleeper", req, 400);
  // Finished first: a start of a running action would return its run whatever the request id.
  finished(q["id"]);
  json::Value upper = start("quick", "AAAAAAAA-0000-4000-8000-00000000000A");
  EXPECT_NE(upper["id"], q["id"]);
  start("quick", "not-a-uuid", 400);
  start("nobody", "aaaaaaaa-0000-4000-8000-000000000009", 404);
  start("bad-env", "aaaaaaaa-0000-4000-8000-000000000010", 400);
  finished(upper["id"]);
  start("plain", "aaaaaaaa-0000-4000-8000-000000000011", 400);
  start("nowhere", "aaaaaaaa-0000-4000-8000-000000000012", 400);
  // The system's refusal is an internal error, and nothing of the start is kept.
  start("garbage", "aaaaaaaa-0000-4000-8000-000000000013", 500);
  EXPECT_EQ(service.get("/v1/actions").json()["runs"].size(), 2u);

  // A stop: SIGTERM to the group, "stopped" with 143.
  json::Value s = start("sleeper", "bbbbbbbb-0000-4000-8000-000000000001");
  // A running action returns its run for a new request id.
  json::Value same = start("sleeper", "bbbbbbbb-0000-4000-8000-000000000002");
  EXPECT_EQ(same["id"], s["id"]);
  auto stopping = service.post("/v1/action-runs/" + std::string(s["id"]) + "/stop", "");
  ASSERT_EQ(stopping.status, 200) << stopping.body;
  EXPECT_EQ(stopping.json()["state"], "stopping");
  json::Value stopped = finished(s["id"]);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["exitCode"], 143);
  // A stop of a finished run returns it unchanged.
  auto late = service.post("/v1/action-runs/" + std::string(s["id"]) + "/stop", "");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.json()["state"], "stopped");

  // One that ignores SIGTERM is killed about 2 s later.
  json::Value t = start("stubborn", "cccccccc-0000-4000-8000-000000000001");
  EXPECT_TRUE(eventually(
      [&] {
        auto r = service.get("/v1/action-runs/" + std::string(t["id"]));
        return r.status == 200 && r.json()["output"] == "ready\n";
      },
      std::chrono::seconds(5)));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(service.post("/v1/action-runs/" + std::string(t["id"]) + "/stop", "").status, 200);
  json::Value killed = finished(t["id"]);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(killed["state"], "stopped");
  EXPECT_EQ(killed["exitCode"], 137);
  EXPECT_GE(took, 1.9);

  // Paths: a run id that is no UUID matches nothing; an unknown one is not found.
  EXPECT_EQ(service.get("/v1/action-runs/xyz").status, 404);
  EXPECT_EQ(service.post("/v1/action-runs/xyz/stop", "").status, 404);
  EXPECT_EQ(service.get("/v1/action-runs/dddddddd-0000-4000-8000-000000000001").status, 404);

  // A restart: the running run becomes "interrupted", with an end and no code.
  json::Value r = start("sleeper", "eeeeeeee-0000-4000-8000-000000000001");
  service.stop();
  // Nothing of a run outlives the service.
  EXPECT_TRUE(eventually([&] { return processesRunning(sleeper) == 0; }, std::chrono::seconds(5)));
  service.start();
  auto after = service.get("/v1/action-runs/" + std::string(r["id"]));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json()["state"], "interrupted");
  EXPECT_TRUE(after.json().contains("endedAt"));
  EXPECT_FALSE(after.json().contains("exitCode"));
  // Request ids survive the restart.
  EXPECT_EQ(start("quick", req)["id"], q["id"]);
  EXPECT_EQ(modeOf(home.state() / "action-runs.json"), 0600u);
}

TEST_F(ActionsE2E, AFinishedRunIsANotificationAndSchedulesAreChecked) {
  std::string failing = script("failing.sh", "echo broken; exit 2");
  ASSERT_EQ(save("[" + action("fail", failing) + "]").status, 0);
  service.start();
  json::Value run = start("fail", "ffffffff-0000-4000-8000-000000000001");
  finished(run["id"]);
  json::Value item;
  EXPECT_TRUE(eventually(
      [&] {
        auto items = service.get("/v1/items?limit=50").json()["items"];
        for (const auto& i : items)
          if (i.contains("actionRunID") && i["actionRunID"] == run["id"]) item = i;
        return item.is_object();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(item["title"], "Run fail failed");
  EXPECT_EQ(item["detail"], "shop \u00b7 failed\n\nbroken\n");
  EXPECT_EQ(item["kind"], "notify");
  EXPECT_EQ(item["from"]["name"], "Tarnwick Actions");
  EXPECT_EQ(item["from"]["project"], "shop");

  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"id":"fail","schedule":{"every":"daily","hour":7}})", 200},
      {R"({"id":"fail"})", 200},
      {R"({"id":"fail","schedule":{"every":"daily","hour":2.5}})", 400},
      {R"({"id":"fail","schedule":{"every":"daily","hour":1e300}})", 400},
      {R"({"id":"fail","schedule":{"every":"daily","hour":24}})", 400},
      {R"({"id":"fail","schedule":{"every":"Hourly"}})", 400},
      {R"({"id":"fail","schedule":{"every":"hourly","minute":60}})", 400},
      {R"({"id":"nobody","schedule":{"every":"hourly"}})", 404},
      {R"({"schedule":{"every":"hourly"}})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(service.post("/v1/actions/schedule", c.body).status, c.status);
  }
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// Processes whose command line holds `part`, and the service's children left as zombies.
size_t processesRunning(const std::string& part) {
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    if (line.find(") Z") != std::string::npos) continue;
    if (text.find(part) != std::string::npos) ++found;
  }
  return found;
}

size_t zombiesOf(pid_t parent) {
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent && state == 'Z') ++found;
  }
  return found;
}

std::string requestNumber(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "12345678-0000-4000-8000-%012d", n);
  return text;
}

TEST_F(ActionsE2E, LimitsOfRunsAndRequestIDs) {
  std::string list = "[";
  for (int i = 1; i <= 5; ++i) {
    list += action("long" + std::to_string(i), script("long" + std::to_string(i) + ".sh", "sleep 100")) + ",";
  }
  list += action("quick", "/bin/true") + "]";
  ASSERT_EQ(save(list).status, 0);
  service.start();
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) ids.push_back(start("long" + std::to_string(i), requestNumber(i))["id"]);
  // Four with a process: a fifth action is too many, a start of one of the four returns its run.
  start("long5", requestNumber(5), 429);
  EXPECT_EQ(start("long1", requestNumber(6))["id"], ids[0]);
  // New request ids are recorded for a running action only while fewer than 500 are.
  for (int i = 7; i < 600; ++i) {
    auto r = service.post("/v1/action-runs", R"({"actionID":"long2","requestID":")" + requestNumber(i) + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  for (const auto& id : ids) service.post("/v1/action-runs/" + id + "/stop", "");
  for (const auto& id : ids) EXPECT_EQ(finished(id)["state"], "stopped");
  // 599 recorded? Only up to 500: the first still names long2's run, a late one starts anew.
  EXPECT_EQ(start("long2", requestNumber(7))["id"], ids[1]);
  json::Value fresh = start("long2", requestNumber(599));
  EXPECT_NE(fresh["id"], ids[1]);
  service.post("/v1/action-runs/" + std::string(fresh["id"]) + "/stop", "");
  finished(fresh["id"]);

  // 51 runs: the start that makes the 51st drops the oldest that has no process.
  json::Value held = start("long3", requestNumber(1000));
  std::vector<std::string> quick;
  for (int i = 0; i < 50; ++i) {
    quick.push_back(start("quick", requestNumber(2000 + i))["id"]);
    finished(quick.back());
  }
  auto runs = service.get("/v1/actions").json()["runs"];
  EXPECT_EQ(runs.size(), 50u);
  bool heldKept = false;
  for (const auto& run : runs) heldKept = heldKept || run["id"] == held["id"];
  EXPECT_TRUE(heldKept);
  EXPECT_EQ(runs[0]["id"], quick.back());
  service.post("/v1/action-runs/" + std::string(held["id"]) + "/stop", "");
  finished(held["id"]);
  EXPECT_EQ(zombiesOf(service.pid()), 0u);
}

TEST_F(ActionsE2E, AnOutsiderHoldingThePipeAndAnUnwritableRunFile) {
  std::string detached = script("detached.sh",
                                // The fifo tells the script that the child has left its group.
                                "rm -f ready; mkfifo ready; setsid sh -c 'echo > ready; sleep 1; echo late' & "
                                "read x < ready; echo early; exit 4");
  std::string marker = script("unwritable-marker.sh", "sleep 100");
  ASSERT_EQ(save("[" + action("detached", detached) + "," + action("marker", marker) + "]").status, 0);
  service.start();
  // A child in a session of its own keeps the output open: the run ends once it closes it.
  json::Value run = start("detached", requestNumber(1));
  json::Value done = finished(run["id"]);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["exitCode"], 4);
  EXPECT_EQ(done["output"], "early\nlate\n");

  // A stop signals the run's group only: the child in a session of its own is left to finish, and
  // the run ends once it closes the output.
  std::string stopped = script("stopped.sh",
                               "rm -f ready2; mkfifo ready2; setsid sh -c 'echo > ready2; sleep 1; echo outside' & "
                               "read x < ready2; echo inside; sleep 100");
  ASSERT_EQ(
      save("[" + action("detached", detached) + "," + action("marker", marker) + "," + action("stopped", stopped) + "]")
          .status,
      0);
  json::Value held = start("stopped", requestNumber(3));
  EXPECT_TRUE(eventually(
      [&] {
        // A request that timed out under load has no body to read: it only waits longer.
        auto r = service.get("/v1/action-runs/" + std::string(held["id"]));
        return r.status == 200 && r.json()["output"] == "inside\n";
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(service.post("/v1/action-runs/" + std::string(held["id"]) + "/stop", "").status, 200);
  json::Value ended = finished(held["id"]);
  EXPECT_EQ(ended["state"], "stopped");
  EXPECT_EQ(ended["exitCode"], 143);
  EXPECT_EQ(ended["output"], "inside\noutside\n");

  // The run file cannot be replaced (a folder that is not empty took its place): the start fails,
  // nothing is kept and no process is left.
  fs::remove(home.state() / "action-runs.json");
  fs::create_directories(home.state() / "action-runs.json" / "inside");
  auto refused = service.post("/v1/action-runs", R"({"actionID":"marker","requestID":")" + requestNumber(2) + R"("})");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(eventually([&] { return processesRunning(marker) == 0; }, std::chrono::seconds(5)));
  auto runs = service.get("/v1/actions").json()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["id"], run["id"]);
  EXPECT_EQ(zombiesOf(service.pid()), 0u);
}

TEST_F(ActionsE2E, ARunFileThatDoesNotDecodeIsKeptAsideAndTheRunsStartEmpty) {
  std::string quick = script("aside-quick.sh", "echo done");
  ASSERT_EQ(save("[" + action("quick", quick) + "]").status, 0);
  const std::string broken = R"([{"id":1,"state":"running"}])";
  home.writeFile(".tarnwick/action-runs.json", broken);
  service.start();

  // Every route works on an empty list instead of failing until the file is removed by hand.
  auto listed = service.get("/v1/actions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["runs"], json::Value::array());
  EXPECT_EQ(service.get("/v1/action-runs/dddddddd-0000-4000-8000-000000000001").status, 404);
  EXPECT_EQ(service.post("/v1/action-runs/dddddddd-0000-4000-8000-000000000001/stop", "").status, 404);
  EXPECT_EQ(home.readFile(".tarnwick/action-runs.json"), broken) << "nothing is written before a change";

  // The first write keeps the old file aside, once, and writes the new list in its place.
  json::Value run = start("quick", "aaaaaaaa-0000-4000-8000-0000000000a1");
  EXPECT_EQ(finished(run["id"])["state"], "succeeded");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.state()))
    if (e.path().filename().string().starts_with("action-runs.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(home.readFile(fs::relative(aside[0], home.path())), broken);
  EXPECT_EQ(modeOf(home.state() / "action-runs.json"), 0600u);
  auto stored = json::parse(home.readFile(".tarnwick/action-runs.json"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], run["id"]);

  service.stop();
  const std::string line = "Tarnwick could not read " + (home.state() / "action-runs.json").string() +
                           "; it was kept as " + aside[0].string() + ".\n";
  const std::string err = service.err();
  size_t said = 0;
  for (size_t at = err.find("could not read"); at != std::string::npos; at = err.find("could not read", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << err;
  EXPECT_NE(err.find(line), std::string::npos) << err;

  // The next service reads the new file as it is.
  service.start();
  auto again = service.get("/v1/action-runs/" + std::string(run["id"]));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["output"], "done\n");
}

TEST_F(ActionsE2E, EveryWriterOfTheListHoldsTheLock) {
  ASSERT_EQ(save("[" + action("a", "/bin/true") + "]").status, 0);
  service.start();
  // Another writer holds the lock: the service's change waits for it rather than overwrite its list.
  UniqueFd lock(::open((home.state() / "actions.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  auto waiting = service.client().request("POST", "/v1/actions/schedule", R"({"id":"a","schedule":{"every":"hourly"}})",
                                          service.masterKey(), 1);
  EXPECT_EQ(waiting.status, 0);
  RunOptions o;
  o.input = "[" + action("a", "/bin/true") + "," + action("b", "/bin/true") + "]";
  o.limit = 1;
  EXPECT_NE(runTarnwick({"save-actions"}, o).status, 0);
  ::flock(lock.get(), LOCK_UN);
  // Released: the waiting change lands on the list as it then is.
  EXPECT_TRUE(eventually(
      [&] {
        auto list = service.get("/v1/actions").json()["actions"];
        return list.size() == 1 && list[0].contains("schedule");
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(save("[" + action("a", "/bin/true") + "," + action("b", "/bin/true") + "]").status, 0);
  EXPECT_EQ(service.get("/v1/actions").json()["actions"].size(), 2u);
}

TEST(ActionsPushE2E, AFinishedRunIsPushedAndAnInterruptedOneIsNot) {
  SilentServer relay;
  const std::string origin = "https://127.0.0.1:" + std::to_string(relay.port());
  ScopedEnv relayOrigin("TARNWICK_PUSH_RELAY_ORIGIN", origin);
  TempHome home;
  fs::create_directories(home.path() / "work");
  Service service(home);
  RunOptions o;
  o.input =
      R"([{"id":"ok","name":"Deploy","project":"shop","directory":")" + (home.path() / "work").string() +
      R"(","executable":"/bin/echo","arguments":["shipped"]},)"
      R"({"id":"long","name":"Watch","project":"shop","directory":"/","executable":"/bin/sleep","arguments":["100"]}])";
  ASSERT_EQ(runTarnwick({"save-actions"}, o).status, 0);
  service.start();
  json::Value registration = {{"url", origin},
                              {"deviceID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                              {"sendToken", std::string(64, '7')},
                              {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 86400},
                              {"encryptionKeyID", "9b2b2c3d-1111-4222-8333-944455556666"},
                              {"encryptionKey", base64::encode(std::string(32, '\x33'))}};
  json::Value device = {
      {"apnsToken", std::string(64, 'c')}, {"name", "Relay phone"}, {"sandbox", false}, {"relay", registration}};
  ASSERT_EQ(service.post("/v1/devices", json::encode(device)).status, 200);

  auto started = service.post("/v1/action-runs", R"({"actionID":"ok","requestID":")" + requestNumber(1) + R"("})");
  ASSERT_EQ(started.status, 201) << started.body;
  ASSERT_TRUE(relay.acceptOne(std::chrono::milliseconds(10'000))) << "the notification never left for the relay";
  auto items = service.get("/v1/items?limit=50").json()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "Deploy completed");
  EXPECT_EQ(items[0]["detail"], "shop \u00b7 completed\n\nshipped\n");
  EXPECT_EQ(items[0]["actionRunID"], started.json()["id"]);
  EXPECT_EQ(items[0]["status"], "info");

  // A run the restart interrupts is announced to nobody.
  auto held = service.post("/v1/action-runs", R"({"actionID":"long","requestID":")" + requestNumber(2) + R"("})");
  ASSERT_EQ(held.status, 201);
  service.stop();
  service.start();
  auto run = service.get("/v1/action-runs/" + std::string(held.json()["id"]));
  EXPECT_EQ(run.json()["state"], "interrupted");
  EXPECT_EQ(service.get("/v1/items?limit=50").json()["items"].size(), 1u);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// The service composed in-process on a manual clock: the pump's passes start due actions.
class ActionsPump : public ::testing::Test {
 protected:
  void compose(Date at) {
    clock = std::make_shared<ManualClock>(at);
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    Composition::Options options;
    options.port = 0;
    options.threads = 4;
    options.push = false;
    options.clock = clock;
    service = std::make_unique<Composition>(home.path(), Config::load(home.path()), options);
    service->start();
  }
  std::vector<ActionRun> runs() { return await(service->executor(), service->actions()->list()); }
  void TearDown() override { service.reset(); }

  ScopedEnv zone{"TZ", "UTC"};
  TempHome home;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Composition> service;
};

TEST_F(ActionsPump, OneRunPerSlotAndNoneForASlotTooOld) {
  const std::string list = R"([{"id":"daily","name":"Daily","project":"","directory":"/","executable":"/bin/true",)"
                           R"("arguments":[],"schedule":{"every":"daily","hour":9}},)"
                           R"({"id":"minutely","name":"Hourly","project":"","directory":"/","executable":"/bin/true",)"
                           R"("arguments":[],"schedule":{"every":"hourly","minute":1}}])";
  Actions::writeDefinitions(home.path(), list);
  // Up at 09:02:00 after a downtime: the daily slot is 120 s old and is not made up; the hourly one
  // at 09:01 is 60 s old and starts, which shows the pass has run.
  compose(*Date::parseIso("2025-01-06T09:02:00Z"));
  ASSERT_TRUE(eventually([&] { return !runs().empty(); }, std::chrono::seconds(10)));
  auto first = runs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].actionID, "minutely");
  service.reset();

  // Up at 09:01:30 the next day: the daily slot is 90 s old and starts once over several passes.
  compose(*Date::parseIso("2025-01-07T09:01:30Z"));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& run : runs())
          if (run.actionID == "daily") return true;
        return false;
      },
      std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) {
    clock->advance(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  size_t daily = 0;
  for (const auto& run : runs()) daily += run.actionID == "daily";
  EXPECT_EQ(daily, 1u);
}

}  // namespace
}  // namespace tarnwick::test
