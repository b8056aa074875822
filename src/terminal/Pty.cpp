#include "terminal/Pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tarnwick {

namespace {

// The signals a new program must start with at their defaults: the owner may catch or ignore them,
// and an ignored signal would survive the exec.
constexpr int kDefaultSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGWINCH, SIGPIPE, SIGQUIT};

}  // namespace

Pty::~Pty() { close(); }

bool Pty::open(Size size) {
  close();
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
    master_ = slave_ = -1;
    return false;
  }
  // ttyname_r: terminals are opened from several threads at once, and ttyname's answer is one
  // buffer for the whole process.
  char name[PATH_MAX];
  if (::ttyname_r(slave_, name, sizeof name) != 0) {
    close();
    return false;
  }
  slavePath_ = name;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return true;
}

std::optional<pid_t> Pty::start(const std::vector<std::string>& argv, const Environment& environment,
                                const std::optional<std::string>& cwd) const {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_addopen(&actions, 0, slavePath_.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (cwd) ::posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  sigset_t defaults, mask;
  ::sigemptyset(&defaults);
  for (int s : kDefaultSignals) ::sigaddset(&defaults, s);
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto& [k, v] : environment) pairs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, pointers.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::nullopt;
  return pid;
}

void Pty::resize(Size size) const {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::nonBlocking() const { ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK); }

void Pty::close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  slavePath_.clear();
}

int Pty::wait(pid_t pid) {
  int waited = 0;
  while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
  }
  return statusOf(waited);
}

int Pty::statusOf(int waited) {
  if (WIFEXITED(waited)) return WEXITSTATUS(waited);
  if (WIFSIGNALED(waited)) return 128 + WTERMSIG(waited);
  return 1;
}

}  // namespace tarnwick
