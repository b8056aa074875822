#pragma once
// The live-terminal wrapper as a developer runs it: `tarnwick <agent> …` typed into a shell in a real
// terminal (a private tmux server), with a temporary HOME whose ~/.local/bin holds the fake agents and
// comes first on PATH. The shell notes the terminal's modes before and after and the exit status.
// Also: a control-socket client that is no code of ours (socat), and the wrapper run on a bare
// pseudo-terminal for what tmux cannot do (a terminal without a size, the end of input).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/BarePty.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {

namespace fs = std::filesystem;

class LiveRun {
 public:
  LiveRun() {
    project_ = home_.path() / "project";
    fs::create_directories(project_);
    FakeAgent::installAll(home_.path());
  }

  const TempHome& home() const { return home_; }
  const fs::path& project() const { return project_; }
  fs::path live() const { return home_.state() / "live"; }

  // The environment of the terminal's shell.
  std::map<std::string, std::string> environment(const std::string& scenario = "") const {
    std::map<std::string, std::string> env = {{"HOME", home_.path().string()},
                                              {"PATH", FakeAgent::path(home_.path())},
                                              {"TERM", "xterm-256color"},
                                              {"LANG", "C.UTF-8"}};
    if (!scenario.empty()) env["FAKE_AGENT_SCENARIO"] = scenario;
    return env;
  }

  // Types `tarnwick <args>` into a shell in a fresh terminal of cols × rows.
  void start(const std::vector<std::string>& args, const std::string& scenario = "",
             std::map<std::string, std::string> extra = {}, int cols = 120, int rows = 40) {
    std::string line = Tmux::quote(TARNWICK_BIN);
    for (const auto& a : args) line += " " + Tmux::quote(a);
    startScript(line, scenario, std::move(extra), cols, rows);
  }
  // The same with any shell line in place of the call. The shell stays afterwards, so the terminal
  // keeps showing what the call left (a pane whose program ended scrolls its notice in).
  void startScript(const std::string& call, const std::string& scenario = "",
                   std::map<std::string, std::string> extra = {}, int cols = 120, int rows = 40) {
    const std::string h = Tmux::quote(home_.path().string());
    // The terminal's modes, and the status flags of its open file (blocking or not) that the shell
    // shares with every program it runs.
    const std::string modes = "{ stty -g; grep flags /proc/self/fdinfo/0; } > ";
    std::string script = modes + h + "/stty-before; " + call + "; echo $? > " + h + "/status.tmp; " + modes + h +
                         "/stty-after; mv " + h + "/status.tmp " + h + "/status; exec sleep 600";
    auto env = environment(scenario);
    for (auto& [k, v] : extra) env[k] = v;
    tmux_ = std::make_unique<Tmux>(script, env, project_.string(), cols, rows);
  }
  Tmux& tmux() { return *tmux_; }

  // The fake agent's first run, once it has started.
  json::Value agent(size_t n = 0) {
    bool started = test::eventually([&] { return FakeAgent::log(home_.path()).size() > n; }, std::chrono::seconds(10));
    if (!started) {
      ADD_FAILURE() << "the agent did not start; the terminal shows:\n" << (tmux_ ? tmux_->screen() : "");
      return json::Value::object();
    }
    return FakeAgent::log(home_.path())[n];
  }
  // The fake agent's first run once it plays its part: its signal handlers are set from here on.
  json::Value ready() {
    json::Value first = agent();
    int pid = first.value("pid", 0);
    if (!test::eventually([&] { return !FakeAgent::events(home_.path(), "start", pid).empty(); },
                          std::chrono::seconds(10)))
      ADD_FAILURE() << "the agent did not get ready";
    return first;
  }
  int agentPid() { return agent().value("pid", 0); }
  // The wrapper is the agent's parent.
  int wrapperPid() { return agent().value("ppid", 0); }
  fs::path record() { return live() / (std::to_string(wrapperPid()) + ".json"); }
  fs::path socket() { return live() / (std::to_string(wrapperPid()) + ".sock"); }
  // The record, once written.
  json::Value recordJson() {
    fs::path file = record();
    test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(10));
    return json::tryParse(files::read(file).value_or("")).value_or(json::Value());
  }
  // The wrapper's exit status, once the shell has noted it.
  std::optional<int> status(double seconds = 10) {
    fs::path file = home_.path() / "status";
    if (!test::eventually([&] { return fs::exists(file); }, std::chrono::duration<double>(seconds)))
      return std::nullopt;
    return std::stoi(files::read(file).value_or("-1"));
  }
  std::string sttyBefore() const { return files::read(home_.path() / "stty-before").value_or("?"); }
  std::string sttyAfter() const { return files::read(home_.path() / "stty-after").value_or("!"); }
  // The signals the agent received, in order ("HUP", "INT", ...).
  std::vector<std::string> signals() {
    std::vector<std::string> out;
    for (const auto& e : FakeAgent::events(home_.path(), "signal")) out.push_back(e.value("signal", ""));
    return out;
  }
  bool agentSignalled(const std::string& name, double seconds = 5) {
    return test::eventually(
        [&] {
          auto s = signals();
          return std::find(s.begin(), s.end(), name) != s.end();
        },
        std::chrono::duration<double>(seconds));
  }
  std::string typed() { return FakeAgent::typed(home_.path()); }
  bool agentGot(const std::string& bytes, double seconds = 5) {
    return test::eventually([&] { return typed().find(bytes) != std::string::npos; },
                            std::chrono::duration<double>(seconds));
  }

 private:
  TempHome home_;
  fs::path project_;
  std::unique_ptr<Tmux> tmux_;
};

// One exchange on a control socket through socat: the request written, the writing side shut down
// (unless `shutDown` is off), the answer read to its end.
struct Asked {
  std::string answer;
  double seconds = 0;
};
inline Asked ask(const fs::path& socket, const std::string& request, bool shutDown = true,
                 const std::vector<std::string>& as = {}) {
  const std::string socat = "/usr/bin/socat";
  if (!fs::exists(socat)) {
    ADD_FAILURE() << "socat is missing (" << socat << "); scripts/setup installs it";
    return {};
  }
  std::vector<std::string> args = as;
  std::string program = socat;
  if (!as.empty()) {
    program = as[0];
    args.erase(args.begin());
    args.push_back(socat);
  }
  // Its own complaints (a request the wrapper stopped reading) are no part of the answer.
  for (const std::string& a : {std::string("-lf"), std::string("/dev/null"), std::string("-t"), std::string("20"),
                               std::string("-"), "UNIX-CONNECT:" + socket.string() + (shutDown ? "" : ",shut-none")})
    args.push_back(a);
  process::Options o;
  o.input = request;
  o.timeout = 30;
  auto start = std::chrono::steady_clock::now();
  auto r = process::run(program, args, o);
  Asked out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.answer = r.output;
  return out;
}
inline json::Value askJson(const fs::path& socket, const json::Value& request) {
  auto a = ask(socket, json::encode(request) + "\n");
  return json::tryParse(a.answer).value_or(json::Value("not JSON: " + a.answer));
}

}  // namespace tarnwick::test
