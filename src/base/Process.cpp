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
#include "base/UniqueFd.hpp"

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
void feedInput(UniqueFd fd, std::string input) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the child closed its input (EPIPE): what it did not read is dropped
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  fd.reset();
  // Swallow a SIGPIPE raised on this thread so it cannot reach the process once unblocked.
  timespec zero{};
  while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
  }
}

struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// A started child: its pid, the read end of its one output pipe (standard output and error), the
// thread feeding its input, and the time limit it runs under.
struct Child {
  pid_t pid = -1;
  UniqueFd output;
  std::thread writer;
  std::optional<SteadyClock::time_point> deadline;
  bool killed = false;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Only when reading failed before the reap: the feeder owns its bytes and its descriptor, and
    // must not hold the failure up on a child that never reads.
    if (writer.joinable()) writer.detach();
  }

  // SIGKILL to the child's whole group (it leads one whenever there is a limit), once.
  void killGroup() {
    if (!killed) ::kill(-pid, SIGKILL);
    killed = true;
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
  UniqueFd pidfd;
#ifdef SYS_pidfd_open
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

// Starts `program` with posix_spawn (no shell) and one pipe for standard output and error; throws
// IntegrationError with `launchFailure` when it cannot be started.
void spawn(Child& child, const std::string& program, const std::vector<std::string>& args, const Options& options,
           const std::string& launchFailure) {
  int outputPipe[2] = {-1, -1};
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) throw IntegrationError(launchFailure);
  UniqueFd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
  UniqueFd inputRead, inputWrite;
  if (options.input) {
    int inputPipe[2] = {-1, -1};
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) throw IntegrationError(launchFailure);
    inputRead.reset(inputPipe[0]);
    inputWrite.reset(inputPipe[1]);
  }

  SpawnSettings settings;
  if (options.input) posix_spawn_file_actions_adddup2(&settings.actions, inputRead.get(), 0);
  posix_spawn_file_actions_adddup2(&settings.actions, outputWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&settings.actions, outputWrite.get(), 2);
  // Descriptors another part of the process left inheritable (sockets, logs) stay with us.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&settings.actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &all);
  if (options.timeout) {
    // Its own process group, so the limit ends every descendant that could hold the output open.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&settings.attributes, 0);
  }
  posix_spawnattr_setflags(&settings.attributes, flags);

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
  int rc = ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environment);
  // Our copies of the child's ends go at once, so the output ends when the child's side does.
  outputWrite.reset();
  inputRead.reset();
  if (rc != 0) throw IntegrationError(launchFailure);

  child.pid = pid;
  child.output = std::move(outputRead);
  if (options.timeout) child.deadline = deadlineAfter(SteadyClock::now(), *options.timeout);
  if (options.input) child.writer = std::thread(feedInput, std::move(inputWrite), *options.input);
}

// Reads the output until it ends. Past the deadline the child's group is killed and what is still in
// the pipe is read for at most drainAfterKill. The pipe is closed on return.
std::string pump(Child& child) {
  std::string output;
  SteadyClock::time_point drainEnd{};
  char buffer[65536];
  for (;;) {
    int ms = -1;
    if (child.deadline && !child.killed) {
      ms = remainingMs(*child.deadline);
      if (ms == 0) {
        child.killGroup();
        drainEnd = SteadyClock::now() + drainAfterKill;
      }
    }
    if (child.killed) {
      ms = remainingMs(drainEnd);
      if (ms == 0) break;
    }
    pollfd p{child.output.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(child.output.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  child.output.reset();
  return output;
}

// Waits for the child's end (killing its group when the deadline passes first) and answers its exit
// code, or the signal that ended it.
int reap(Child& child) {
  int status = 0;
  if (child.deadline && !child.killed) {
    // The output may end before the child does (it closed both streams); the limit still holds.
    if (!waitUntil(child.pid, *child.deadline, status)) {
      child.killGroup();
      status = waitFor(child.pid);
    }
  } else {
    status = waitFor(child.pid);
  }
  if (child.writer.joinable()) child.writer.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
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
  Child child;
  spawn(child, program, args, options, launchFailure);
  Result result;
  result.output = pump(child);
  result.status = reap(child);
  return result;
}

}  // namespace tarnwick::process
