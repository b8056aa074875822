#include "base/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/Errors.hpp"
#include "base/Files.hpp"

extern char** environ;

namespace tarnwick::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After the limit has killed the child's group, output still in the pipe is read for at most this
// long; a descendant that left the group cannot keep the call waiting beyond it.
constexpr auto drainAfterKill = std::chrono::milliseconds(1000);

std::string lastComponent(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int remainingMs(SteadyClock::time_point until) {
  auto left = until - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// The limit as a deadline; a negative or NaN limit counts as 0, a huge one is capped so the
// arithmetic cannot overflow.
SteadyClock::time_point deadlineAfter(SteadyClock::time_point start, double seconds) {
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e9) seconds = 1e9;
  return start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Runs on its own thread so a child that fills the output pipe before reading its input cannot
// deadlock with us.
void feedInput(int fd, std::string input) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the child closed its input (EPIPE): what it did not read is dropped
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  // Swallow a SIGPIPE raised on this thread so it cannot reach the process once unblocked.
  timespec zero{};
  while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
  }
}

struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits for the child until `deadline`; false when the deadline passed first.
bool waitUntil(pid_t pid, SteadyClock::time_point deadline, int& status) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  bool exited = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      exited = true;
      break;
    }
    int ms = remainingMs(deadline);
    if (ms == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return exited;
}

}  // namespace

std::vector<std::string> searchPath() {
  std::string home = files::homeFolder().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", home + "/.local/bin", home + "/.npm-global/bin"};
}

std::string searchPathText() {
  std::string out;
  for (const auto& folder : searchPath()) {
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

std::optional<std::string> find(const std::string& name, const std::vector<std::string>& folders) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

Result run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  const std::string launchFailure = "Could not run " + lastComponent(program) + ". Check that it is installed.";

  int output[2] = {-1, -1};
  int input[2] = {-1, -1};
  if (::pipe2(output, O_CLOEXEC) != 0) throw IntegrationError(launchFailure);
  if (options.input && ::pipe2(input, O_CLOEXEC) != 0) {
    closeFd(output[0]);
    closeFd(output[1]);
    throw IntegrationError(launchFailure);
  }

  Spawn spawn;
  if (options.input) posix_spawn_file_actions_adddup2(&spawn.actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, output[1], 2);
  // Descriptors another part of the process left inheritable (sockets, logs) stay with us.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  if (options.timeout) {
    // Its own process group, so the limit ends every descendant that could hold the output open.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
  }
  posix_spawnattr_setflags(&spawn.attributes, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    for (const auto& [key, value] : *options.environment) envText.push_back(key + "=" + value);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environment);
  closeFd(output[1]);
  closeFd(input[0]);
  if (rc != 0) {
    closeFd(output[0]);
    closeFd(input[1]);
    throw IntegrationError(launchFailure);
  }
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout) deadline = deadlineAfter(started, *options.timeout);

  std::thread writer;
  if (options.input) {
    writer = std::thread(feedInput, input[1], *options.input);
    input[1] = -1;
  }

  bool killed = false;
  auto killGroup = [&] {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
  };

  Result result;
  SteadyClock::time_point drainEnd{};
  char buffer[65536];
  for (;;) {
    int ms = -1;
    if (deadline && !killed) {
      ms = remainingMs(*deadline);
      if (ms == 0) {
        killGroup();
        drainEnd = SteadyClock::now() + drainAfterKill;
      }
    }
    if (killed) {
      ms = remainingMs(drainEnd);
      if (ms == 0) break;
    }
    pollfd p{output[0], POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  closeFd(output[0]);

  int status = 0;
  if (deadline && !killed) {
    // The output may end before the child does (it closed both streams); the limit still holds.
    if (!waitUntil(pid, *deadline, status)) {
      killGroup();
      status = waitFor(pid);
    }
  } else {
    status = waitFor(pid);
  }
  if (writer.joinable()) writer.join();

  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = WTERMSIG(status);
  } else {
    result.status = -1;
  }
  return result;
}

}  // namespace tarnwick::process
