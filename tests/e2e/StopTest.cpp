// Stopping a turn right after it began, through the real `tarnwick serve` with the pinned real Codex
// (scripts/setup installs it), offline in a temporary home: Codex cannot reach its model, so it
// starts and sits. Its npm wrapper passes on only the first signal and Codex may let an interrupt in
// its first moments go by, so only a stop that reaches the whole run and escalates leaves nothing
// running by the time it answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

const fs::path kRealCodex = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin" / "codex";

// How soon after the start this test sends its stop: the time is all its own (a look through the
// process table), which the sanitizer slows several times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSentWithin = 1.5;
#else
constexpr double kSentWithin = 0.5;
#endif

double secondsSince(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One entry of the process table, as far as it can be read.
struct Proc {
  pid_t pid = 0, parent = 0, group = 0;
  std::string state;    // R, S, Z...
  std::string command;  // the command line, arguments joined by spaces
  std::string home;     // HOME in its environment ("" when unreadable)
};

std::vector<Proc> processTable() {
  std::vector<Proc> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readWhole(it->path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    Proc p;
    p.pid = std::stoi(name);
    // After ") ": state, parent, group.
    std::istringstream fields(stat.substr(close + 2));
    fields >> p.state >> p.parent >> p.group;
    std::string command = readWhole(it->path() / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    p.command = command;
    const std::string environment = readWhole(it->path() / "environ");
    for (size_t at = 0; at < environment.size();) {
      size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      std::string_view entry(environment.data() + at, end - at);
      if (entry.starts_with("HOME=")) p.home = std::string(entry.substr(5));
      at = end + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

class RealCodexStop : public ::testing::Test {
 protected:
  RealCodexStop() {
    fs::create_directories(work);
    fs::create_directories(home.path() / ".local" / "bin");
  }
  ~RealCodexStop() override {
    // A failed check may leave Codex retrying for ever: end what this test's service started.
    for (const auto& p : runProcesses({})) ::kill(p.pid, SIGKILL);
    service.stop();
  }

  // The processes of the service's runs: those in `groups`, and every process naming codex that
  // descends from the service or runs with this test's home.
  std::vector<Proc> runProcesses(const std::set<pid_t>& groups) const {
    auto table = processTable();
    std::map<pid_t, pid_t> parentOf;
    for (const auto& p : table) parentOf[p.pid] = p.parent;
    auto descends = [&](pid_t pid) {
      for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = parentOf.count(pid) ? parentOf[pid] : 0;
        if (pid == service.pid()) return true;
      }
      return false;
    };
    std::vector<Proc> out;
    for (const auto& p : table) {
      if (p.pid == service.pid() || p.pid == ::getpid()) continue;
      // A killed process waits as a zombie until its parent (often init, once the wrapper is gone)
      // reaps it: it runs nothing, and the service does not wait for that.
      if (p.state == "Z" || p.state == "X") continue;
      bool ours = descends(p.pid) || p.home == home.path().string();
      if (groups.contains(p.group) || (ours && p.command.find("codex") != std::string::npos)) out.push_back(p);
    }
    return out;
  }
  static std::string shown(const std::vector<Proc>& procs) {
    std::string out;
    for (const auto& p : procs)
      out += std::to_string(p.pid) + " (group " + std::to_string(p.group) + ", parent " + std::to_string(p.parent) +
             ", state " + p.state + "): " + p.command + "\n";
    return out;
  }
  // The process groups of the runs going on, looked for up to `seconds`.
  std::set<pid_t> runGroups(double seconds) const {
    std::set<pid_t> groups;
    test::eventually(
        [&] {
          // A run in the group this test and the service share would be a fault the name rule finds.
          for (const auto& p : runProcesses({}))
            if (p.group != ::getpgrp()) groups.insert(p.group);
          return !groups.empty();
        },
        std::chrono::milliseconds(static_cast<int>(seconds * 1000)), std::chrono::milliseconds(5));
    return groups;
  }
  // Stops the chat's turn; how long after `began` the stop was sent.
  Reply stopAfter(const std::string& id, Steady::time_point began, double& sentAfter) const {
    sentAfter = secondsSince(began);
    return service.client().request("POST", "/v1/sessions/codex/" + id + "/stop", "{}", service.masterKey(), 30);
  }

  TempHome home;
  fs::path work = home.path() / "work";
  // Offline: a proxy nobody listens on; the service and so its runs inherit these.
  ScopedEnv https{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv http{"HTTP_PROXY", "http://127.0.0.1:9"};
  Service service{home};
};

TEST_F(RealCodexStop, AStopRightAfterTheStartLeavesNoCodexRunning) {
  ASSERT_TRUE(fs::exists(kRealCodex)) << kRealCodex << " is missing; scripts/setup installs it";
  fs::create_symlink(fs::canonical(kRealCodex), home.path() / ".local" / "bin" / "codex");
  service.start();

  // A new chat: the start answers once Codex has named its thread.
  json::Value body = {
      {"agent", "codex"}, {"folder", work.string()}, {"text", "say hello"}, {"requestID", uuid::make()}};
  auto r = service.client().request("POST", "/v1/sessions", json::encode(body), service.masterKey(), 90);
  Steady::time_point began = Steady::now();
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.json()["sessionID"];
  std::set<pid_t> groups = runGroups(0.2);
  EXPECT_FALSE(groups.empty()) << "no Codex runs for the new chat";
  double sentAfter = 0;
  auto stopped = stopAfter(id, began, sentAfter);
  EXPECT_LT(sentAfter, kSentWithin);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  auto left = runProcesses(groups);
  EXPECT_TRUE(left.empty()) << "left after the stop answered:\n" << shown(left);

  // A message to the chat: a new run of Codex, stopped while it is still starting.
  bool sent = false;
  test::eventually(
      [&] {
        json::Value message = {{"text", "and again"}};
        r = service.post("/v1/sessions/codex/" + id + "/prompt", json::encode(message));
        began = Steady::now();
        sent = r.status == 202;
        return r.status != 409;  // the stopped run may still be leaving the table
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(sent) << r.status << " " << r.body;
  for (pid_t group : runGroups(0.2)) groups.insert(group);
  stopped = stopAfter(id, began, sentAfter);
  EXPECT_LT(sentAfter, kSentWithin);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  left = runProcesses(groups);
  EXPECT_TRUE(left.empty()) << "left after the second stop answered:\n" << shown(left);
}

}  // namespace
}  // namespace tarnwick::test
