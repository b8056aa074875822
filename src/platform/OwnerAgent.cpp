#include "platform/OwnerAgent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

extern char** environ;

namespace tarnwick::platform {

namespace {

constexpr int kNotifyFd = 3;

void endChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_ptr<OwnerAgent> OwnerAgent::start(const std::string& subject, const Options& options) {
  if (!::isatty(0) || options.program.empty() || options.program.front() != '/') return nullptr;
  int notify[2] = {-1, -1};
  if (::pipe2(notify, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end as the descriptor the agent closes once registered; its terminal is ours.
  posix_spawn_file_actions_adddup2(&actions, notify[1], kNotifyFd);
  std::vector<std::string> words{options.program, "--process", subject, "--notify-fd", std::to_string(kNotifyFd)};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(notify[1]);
  if (rc != 0) {
    ::close(notify[0]);
    return nullptr;
  }
  // The pipe ends when the agent closes it (registered) or ends (it could not register).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.registerSeconds);
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{notify[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte = 0;
    ssize_t n = ::read(notify[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
  }
  ::close(notify[0]);
  int status = 0;
  pid_t gone = ::waitpid(pid, &status, WNOHANG);
  if (!ended || gone == pid) {
    if (gone != pid) endChild(pid);
    return nullptr;
  }
  return std::unique_ptr<OwnerAgent>(new OwnerAgent(pid));
}

OwnerAgent::~OwnerAgent() { endChild(pid_); }

}  // namespace tarnwick::platform
