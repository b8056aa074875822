#include "platform/Workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"

extern char** environ;

namespace tarnwick::platform {

Workspace::Workspace(std::string terminal) : terminal_(std::move(terminal)) {}

Workspace Workspace::fromEnvironment() {
  const char* terminal = std::getenv("TARNWICK_TERMINAL");
  if (terminal && *terminal) return Workspace(terminal);
  return Workspace();
}

bool Workspace::handlesScheme(std::string_view scheme) const {
  if (scheme.empty()) return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  try {
    process::Options options;
    options.timeout = 10;
    options.input = "";
    auto r =
        process::run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/" + std::string(scheme)}, options);
    return r.status == 0 && !text::trimWhitespaceAndNewlines(r.output).empty();
  } catch (const std::exception&) {
    return false;  // no desktop tools: nothing is registered
  }
}

int Workspace::open(const std::string& url, double limit) const {
  process::Options options;
  options.timeout = limit;
  options.input = "";
  return process::run("/usr/bin/xdg-open", {url}, options).status;
}

bool Workspace::openInTerminal(const std::string& script, double limit) const {
  std::string name = terminal_.substr(terminal_.rfind('/') + 1);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // No pipes to the service: the window may stay open long after this call.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string dashE = "-e";
  std::vector<char*> argv{const_cast<char*>(terminal_.c_str()), dashE.data(), const_cast<char*>(script.c_str()),
                          nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, terminal_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw IntegrationError("Could not run " + name + ". Check that it is installed.");

  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit > 0 ? limit : 0);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return true;  // collected elsewhere: nothing says it failed
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still open: someone must collect its exit whenever the window closes.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tarnwick::platform
