#pragma once
// A real terminal for tests: a private tmux server (its own -L socket name) with one window, driven
// the way a person would: typed keys, the screen's text, a resized window, a closed pane. The server
// is killed at the end. tmux is a peer program: a test that needs it fails when it is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/Process.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {

class Tmux {
 public:
  static constexpr const char* kProgram = "/usr/bin/tmux";

  // Starts the server with one window of `cols` × `rows` running `command` (through /bin/sh) in
  // `cwd`, with `env` as the window's whole environment. The pane stays after its program ends.
  Tmux(const std::string& command, const std::map<std::string, std::string>& env, const std::string& cwd,
       int cols = 120, int rows = 40) {
    static std::atomic<int> serial{0};
    name_ = "tarnwick-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (!std::filesystem::exists(kProgram)) {
      ADD_FAILURE() << "tmux is missing (" << kProgram << "); scripts/setup installs it";
      return;
    }
    // The server starts with the environment of the client that starts it; the window gets `env`
    // through the server's global environment and the pane command runs under env -i.
    std::vector<std::string> args = {"-L", name_, "-f", "/dev/null",          "new-session", "-d",
                                     "-s", "w",   "-x", std::to_string(cols), "-y",          std::to_string(rows),
                                     "-c", cwd};
    std::string line = "exec /usr/bin/env -i";
    for (const auto& [k, v] : env) line += " " + quote(k + "=" + v);
    // tmux 3.3 closes a dead pane's terminal without reading what is left in it: a program that prints
    // and ends at once can leave a blank screen on a loaded machine. The shell holds the terminal a
    // moment after the program (keeping its status); a command that execs is unaffected.
    line += " /bin/sh -c " + quote(command + "\ns=$?; /bin/sleep 0.5; exit $s");
    args.push_back(line);
    // In the same command queue, so even a program that ends at once leaves its pane to look at. The
    // dead pane keeps the screen as the program left it: tmux's own "Pane is dead" line would be
    // written below the last row and scroll the first one into the history.
    for (const char* a :
         {";", "set-option", "-g", "remain-on-exit", "on", ";", "set-option", "-gw", "remain-on-exit-format", ""})
      args.push_back(a);
    auto r = tmux(args);
    if (r.status != 0) ADD_FAILURE() << "tmux new-session failed: " << r.output;
    started_ = r.status == 0;
  }
  ~Tmux() {
    if (started_) tmux({"kill-server"});
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // send-keys: key names ("Enter", "C-c") or, with literal, text as typed.
  void keys(const std::vector<std::string>& keys, bool literal = false) {
    std::vector<std::string> args = {"send-keys", "-t", target()};
    if (literal) args.push_back("-l");
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  void type(const std::string& text) { keys({text}, true); }
  // Bytes typed as they are (send-keys -H), for sequences no key name gives.
  void bytes(const std::string& raw) {
    std::vector<std::string> args = {"send-keys", "-t", target(), "-H"};
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : raw) args.push_back(std::string{kHex[c >> 4], kHex[c & 15]});
    tmux(args);
  }
  // Pastes `text` the way a terminal does when the program asked for bracketed paste.
  void paste(const std::string& text) {
    tmux({"set-buffer", "-b", "test", "--", text});
    tmux({"paste-buffer", "-p", "-d", "-b", "test", "-t", target()});
  }
  // A format of the pane's state, such as "#{alternate_on} #{cursor_flag} #{mouse_sgr_flag}".
  std::string display(const std::string& format) {
    auto out = tmux({"display-message", "-p", "-t", target(), format}).output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The pane's program id.
  int panePid() { return std::atoi(display("#{pane_pid}").c_str()); }
  // Ends the session (and so the pane's terminal) as closing the window would.
  void killSession() { tmux({"kill-session", "-t", target()}); }
  // The visible screen as text, one line per row.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", target()}).output; }
  // Everything the pane showed, its history included (a line may scroll there when the window settles
  // its size), with the colours and attributes of the text as escape sequences when `escapes`.
  std::string everything(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-S", "-", "-t", target()};
    if (escapes) args.push_back("-e");
    return tmux(args).output;
  }
  void resize(int cols, int rows) {
    tmux({"resize-window", "-t", target(), "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }
  void killPane() { tmux({"kill-pane", "-t", target()}); }
  // Whether the window's program has ended (its pane stays) and its screen has settled: tmux marks the
  // pane dead when the program exits, which can come before it has read the last of its output.
  bool ended() {
    if (tmux({"display-message", "-p", "-t", target(), "#{pane_dead}"}).output != "1\n") return false;
    const std::string before = screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return screen() == before;
  }

  // Each look at the screen runs tmux: every 20 ms is often enough.
  bool waitForScreen(const std::string& text, double seconds = 10) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::duration<double>(seconds),
                      std::chrono::milliseconds(20));
  }

  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  static std::string target() { return "w"; }
  process::Result tmux(std::vector<std::string> args) {
    std::vector<std::string> all = {"-L", name_};
    if (args[0] == "-L") all.clear();
    all.insert(all.end(), args.begin(), args.end());
    process::Options o;
    o.timeout = 10;
    // A test run from inside tmux must not talk to the developer's own server.
    auto env = process::currentEnvironment();
    env.erase("TMUX");
    o.environment = env;
    return process::run(kProgram, all, o);
  }

  std::string name_;
  bool started_ = false;
};

}  // namespace tarnwick::test
