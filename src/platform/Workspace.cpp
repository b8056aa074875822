#include "platform/Workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "base/Process.hpp"

extern char** environ;

namespace tarnwick::platform {

Workspace::Workspace(std::string terminal, std::string applications)
    : terminal_(std::move(terminal)), applications_(std::move(applications)) {}

Workspace Workspace::fromEnvironment() {
  const char* terminal = std::getenv("TARNWICK_TERMINAL");
  const char* applications = std::getenv("TARNWICK_APPLICATIONS");
  return Workspace(terminal && *terminal ? terminal : std::string(kTerminal),
                   applications && *applications ? applications : std::string(kApplications));
}

bool Workspace::hasApp(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(applications_) / (std::string(name) + ".app"), ec);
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
