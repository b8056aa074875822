#include "base/Process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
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

// A child run to completion: its pid, the read end of its one output pipe (standard output and
// error), the thread feeding its input, and the time limit it runs under.
struct Running {
  pid_t pid = -1;
  UniqueFd output;
  std::thread writer;
  std::optional<SteadyClock::time_point> deadline;
  bool killed = false;
  std::optional<size_t> outputLimit;
  std::optional<size_t> lineLimit;
  char lineEnd = '\n';
  size_t lines = 0;                // line ends counted so far
  std::optional<size_t> lastLine;  // where the lineLimit-th line end stands
  bool capped = false;

  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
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

// Signals back to their defaults and unblocked, descriptors beyond the three standard ones closed,
// then posix_spawn; `ownGroup` puts the child at the head of a new process group, `ownSession` of a
// new session. The error number,
// or 0.
int startWith(SpawnSettings& settings, const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::map<std::string, std::string>>& environmentMap, bool ownGroup, pid_t& pid,
              bool ownSession = false) {
  // Descriptors another part of the process left inheritable (sockets, logs) stay with us.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &all);
  if (ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (ownGroup) {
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
  if (environmentMap) {
    for (const auto& [key, value] : *environmentMap) envText.push_back(key + "=" + value);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }
  return ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environment);
}

// Starts `program` with posix_spawn (no shell) and one pipe for standard output and error; throws
// IntegrationError with `launchFailure` when it cannot be started.
void spawn(Running& child, const std::string& program, const std::vector<std::string>& args, const Options& options,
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
  if (options.outputOnly)
    posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&settings.actions, outputWrite.get(), 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&settings.actions, options.cwd->c_str());
  // With a limit the child leads its own group, so the limit ends every descendant that could hold
  // the output open.
  pid_t pid = -1;
  const bool ownGroup = options.timeout.has_value() || options.outputLimit.has_value() || options.lineLimit.has_value();
  int rc = startWith(settings, program, args, options.environment, ownGroup, pid);
  // Our copies of the child's ends go at once, so the output ends when the child's side does.
  outputWrite.reset();
  inputRead.reset();
  if (rc != 0) throw IntegrationError(launchFailure);

  child.pid = pid;
  child.output = std::move(outputRead);
  child.outputLimit = options.outputLimit;
  child.lineLimit = options.lineLimit;
  child.lineEnd = options.lineEnd;
  if (options.timeout) child.deadline = deadlineAfter(SteadyClock::now(), *options.timeout);
  if (options.input) child.writer = std::thread(feedInput, std::move(inputWrite), *options.input);
}

// Reads the output until it ends. Past the deadline the child's group is killed and what is still in
// the pipe is read for at most drainAfterKill. The pipe is closed on return.
std::string pump(Running& child) {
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
    const size_t from = output.size();
    output.append(buffer, static_cast<size_t>(n));
    if (child.lineLimit && !child.lastLine) {
      for (size_t i = from; i < output.size(); ++i)
        if (output[i] == child.lineEnd && ++child.lines >= *child.lineLimit) {
          child.lastLine = i;
          break;
        }
    }
    // As with the byte limit: capped once something past the last line kept has come.
    if (child.lastLine && output.size() > *child.lastLine + 1 &&
        (!child.outputLimit || *child.lastLine + 1 <= *child.outputLimit)) {
      output.resize(*child.lastLine + 1);
      child.capped = true;
      child.killGroup();
      break;
    }
    // Capped only once a byte past the limit has come: an output of exactly the limit is whole.
    if (child.outputLimit && output.size() > *child.outputLimit) {
      // Enough: the rest is never read, and the program is not left writing into a closed pipe.
      output.resize(*child.outputLimit);
      child.capped = true;
      child.killGroup();
      break;
    }
  }
  child.output.reset();
  return output;
}

// Waits for the child's end (killing its group when the deadline passes first) and answers its exit
// code, or the signal that ended it.
int reap(Running& child) {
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

std::vector<std::string> absoluteFolders(std::string_view pathText) {
  std::vector<std::string> folders;
  while (!pathText.empty()) {
    const size_t colon = pathText.find(':');
    std::string_view part = pathText.substr(0, colon);
    pathText = colon == std::string_view::npos ? std::string_view() : pathText.substr(colon + 1);
    if (!part.empty() && part.front() == '/') folders.emplace_back(part);
  }
  return folders;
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

std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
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
  Running child;
  spawn(child, program, args, options, launchFailure);
  Result result;
  result.output = pump(child);
  result.status = reap(child);
  result.timedOut = child.killed && !child.capped;
  result.capped = child.capped;
  return result;
}

// --- a child watched from coroutines ---------------------------------------------------------------

namespace {

int statusOf(int waited) {
  if (WIFEXITED(waited)) return WEXITSTATUS(waited);
  if (WIFSIGNALED(waited)) return WTERMSIG(waited);
  return -1;
}

constexpr int kChildPipeBytes = 1 << 20;
// Large reads, so what a child printed fast is read in few calls, yet small enough to stay in the
// processor's cache.
constexpr size_t kDrainReadBytes = 128 * 1024;

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

// The end of one child: noticed on its own strand, reaped once under the lock that signals take too.
struct Child::Watch {
  Watch(asio::any_io_executor executor, pid_t p, int fd, bool killGroup)
      : strand(asio::make_strand(executor)), pid(p), pidfd(fd), killGroupAtExit(killGroup) {}
  asio::strand<asio::any_io_executor> strand;
  const pid_t pid;
  const UniqueFd pidfd;
  const bool killGroupAtExit;
  std::mutex lock;  // a signal and the reap never overlap
  std::atomic<bool> reaped{false};
  std::atomic<int> status{-1};
  std::atomic<int> code{-1};
  std::atomic<int> signal{0};
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // on the strand

  // Reaps when the child has ended; with `block` waits for that. True once reaped.
  bool reap(bool block) {
    std::lock_guard held(lock);
    if (reaped) return true;
    if (killGroupAtExit) {
      // Ended but not reaped, the child still holds its pid and so the group's id: the group is
      // killed now, when it can name nobody else's.
      siginfo_t info{};
      int r;
      while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
             errno == EINTR) {
      }
      if (r == 0 && info.si_pid == 0) return false;
      if (r == 0) ::kill(-pid, SIGKILL);
    }
    int waited = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &waited, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    // Someone else reaped it (r < 0): its status is lost, the child is gone all the same.
    status = r == pid ? statusOf(waited) : -1;
    if (r == pid && WIFEXITED(waited)) code = WEXITSTATUS(waited);
    if (r == pid && WIFSIGNALED(waited)) signal = WTERMSIG(waited);
    reaped = true;
    return true;
  }

  static asio::awaitable<void> watch(std::shared_ptr<Watch> w) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    int copy = w->pidfd ? ::fcntl(w->pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy >= 0) {
      asio::posix::stream_descriptor ended(w->strand, copy);
      co_await ended.async_wait(asio::posix::descriptor_base::wait_read, token);
      // Readable means ended; anything else (the service shutting down) leaves the child unreaped.
      if (ec) co_return;
      w->reap(true);
    } else {
      // Without process descriptors: look every 20 ms.
      asio::steady_timer pause(w->strand);
      for (;;) {
        bool done = w->reap(false);
        if (done) break;
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(token);
        if (ec == asio::error::operation_aborted) co_return;
      }
    }
    for (auto& waiter : w->waiters) waiter->cancel();
    w->waiters.clear();
  }

  static asio::awaitable<int> ended(std::shared_ptr<Watch> w) {
    while (!w->reaped) {
      auto waiter = std::make_shared<asio::steady_timer>(w->strand, asio::steady_timer::time_point::max());
      w->waiters.push_back(waiter);
      std::error_code ec;
      co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return w->status.load();
  }

  // Whether the child ends within `wait` (at once when it has); on the strand.
  static asio::awaitable<bool> endedWithin(std::shared_ptr<Watch> w, std::chrono::steady_clock::duration wait) {
    if (w->reaped) co_return true;
    auto waiter = std::make_shared<asio::steady_timer>(w->strand, wait);
    w->waiters.push_back(waiter);
    std::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(w->waiters, waiter);
    co_return w->reaped.load();
  }
};

std::shared_ptr<Child> Child::start(asio::any_io_executor executor, const Spec& spec) {
  const std::string launchFailure = "Could not run " + lastComponent(spec.program) + ". Check that it is installed.";
  UniqueFd input, inputWrite;
  if (spec.inputPipe) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw StartFailure(launchFailure, errno);
    input.reset(ends[0]);
    inputWrite.reset(ends[1]);
    // Our end is written asynchronously, so a child that never reads can hold nothing up.
    ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
  } else {
    input.reset(::open(spec.input ? spec.input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) throw StartFailure(launchFailure, errno);
  }
  UniqueFd readEnd, writeEnd;
  if (spec.pipe != Pipe::none) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw StartFailure(launchFailure, errno);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    // Room for a fast writer's bursts, so a reader gets them in few large reads (best effort: the
    // system's limit may refuse it).
    ::fcntl(readEnd.get(), F_SETPIPE_SZ, kChildPipeBytes);
  }

  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(&settings.actions, input.get(), 0);
  bool outputToPipe = spec.pipe == Pipe::combined || spec.pipe == Pipe::output;
  bool errorToPipe = spec.pipe == Pipe::combined || spec.pipe == Pipe::error;
  if (outputToPipe) {
    posix_spawn_file_actions_adddup2(&settings.actions, writeEnd.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&settings.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (errorToPipe) {
    posix_spawn_file_actions_adddup2(&settings.actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&settings.actions, spec.cwd->c_str());

  pid_t pid = -1;
  int rc = startWith(settings, spec.program, spec.args, spec.environment, spec.ownGroup, pid, spec.ownSession);
  // Our copy of the write end goes at once, so the output ends when the child's side does.
  writeEnd.reset();
  input.reset();
  if (rc != 0) throw StartFailure(launchFailure, rc);
  // Nobody else reaps our children, so the pid still names this child here even if it ended already.
  int pidfd = openPidfd(pid);
  auto child = std::shared_ptr<Child>(new Child(std::move(executor), pid, pidfd, readEnd.release(),
                                                spec.inputPipe ? inputWrite.release() : -1,
                                                spec.ownGroup && spec.killGroupAtExit));
  child->ownGroup_ = spec.ownGroup;
  return child;
}

Child::Child(asio::any_io_executor executor, pid_t pid, int pidfd, int output, int input, bool killGroupAtExit)
    : pid_(pid),
      output_(executor),
      input_(executor),
      watch_(std::make_shared<Watch>(executor, pid, pidfd, killGroupAtExit)) {
  if (output >= 0) output_.assign(output);
  if (input >= 0) input_.assign(input);
  asio::co_spawn(watch_->strand, Watch::watch(watch_), asio::detached);
}

// The watch goes on without the handle: the child is still reaped when it ends.
Child::~Child() {
  closeOutput();
  closeInput();
}

void Child::closeOutput() {
  std::error_code ignored;
  if (output_.is_open()) output_.close(ignored);
}

void Child::closeInput() {
  std::error_code ignored;
  if (input_.is_open()) input_.close(ignored);
}

bool Child::running() const { return !watch_->reaped; }

bool Child::signal(int number) {
  std::lock_guard held(watch_->lock);
  if (watch_->reaped) return false;
  if (watch_->pidfd) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, watch_->pidfd.get(), number, nullptr, 0) == 0;
#endif
  }
  // Not reaped while the lock is held, so the pid is still this child's.
  return ::kill(pid_, number) == 0;
}

bool Child::signalGroup(int number) {
  std::lock_guard held(watch_->lock);
  if (watch_->reaped || !ownGroup_) return false;
  return ::kill(-pid_, number) == 0;
}

asio::awaitable<int> Child::exited() {
  auto w = watch_;
  int status = co_await asio::co_spawn(w->strand, Watch::ended(w), asio::use_awaitable);
  co_return status;
}

std::optional<int> Child::status() const {
  if (!watch_->reaped) return std::nullopt;
  return watch_->status.load();
}

std::optional<Child::Exit> Child::exit() const {
  if (!watch_->reaped) return std::nullopt;
  return Exit{watch_->code.load(), watch_->signal.load()};
}

namespace {

// The pipe's bytes as endWithin reads them, on its strand.
struct Drained {
  explicit Drained(const asio::any_io_executor& ex) : finished(ex, asio::steady_timer::time_point::max()) {}
  std::string bytes;
  bool done = false;
  // Where the bytes past `keep` go: opened once some come (most outputs never reach `keep`), and
  // given up for good when it cannot be opened or splice is refused.
  UniqueFd sink;
  bool noSink = false;
  asio::steady_timer finished;  // cancelled when reading stops
};

// Moves what the pipe holds now into `drained` (the first `keep` bytes; the rest is dropped),
// reading without waiting until the pipe is empty: a fast writer then costs one wake-up per
// pipeful, not one hand-off through the pool per read. `turn` says how much came. False once the
// output has ended or the pipe has been closed.
bool drainReady(asio::posix::stream_descriptor& pipe, Drained& drained, size_t keep, char* buffer, size_t& turn) {
  // Past this much in one turn the writer outruns us: the strand's other work (the linger
  // deadline among it) goes first.
  constexpr size_t kTurnBytes = 8 << 20;
  turn = 0;
  while (turn < kTurnBytes) {
    // The linger deadline closes the pipe on this strand between turns: a closed (and perhaps
    // already reused) descriptor is never read.
    if (!pipe.is_open()) return false;
    const int fd = pipe.native_handle();
    ssize_t n;
    if (drained.bytes.size() >= keep && !drained.sink && !drained.noSink) {
      drained.sink = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      drained.noSink = !drained.sink;
    }
    if (drained.bytes.size() < keep || !drained.sink) {
      n = ::read(fd, buffer, kDrainReadBytes);
      if (n > 0) drained.bytes.append(buffer, std::min<size_t>(n, keep - std::min(keep, drained.bytes.size())));
    } else {
      // What is dropped goes to the null device inside the kernel, never copied out.
      n = ::splice(fd, nullptr, drained.sink.get(), nullptr, kChildPipeBytes, SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        drained.sink.reset();  // no splice here: read and drop instead
        drained.noSink = true;
        continue;
      }
    }
    if (n > 0) {
      turn += static_cast<size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EAGAIN) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

asio::awaitable<void> drainPipe(asio::posix::stream_descriptor& pipe, std::shared_ptr<Drained> drained, size_t keep) {
  // A writer slower than this (bytes per microsecond: 64 MB/s) would wake us for nearly every
  // write it makes; a millisecond lets its output gather, and it needs 16 ms or more to fill the
  // pipe, so it never waits for us. A faster one is read as soon as the pipe has something: a
  // pause then only stops it at a full pipe.
  constexpr double kSlowWriter = 64;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDrainReadBytes);
  asio::steady_timer pause(pipe.get_executor());
  std::error_code ec;
  pipe.non_blocking(true, ec);
  size_t turn = 0;
  auto last = SteadyClock::now();
  while (!ec && drainReady(pipe, *drained, keep, buffer.get(), turn)) {
    const auto now = SteadyClock::now();
    const double micros = std::chrono::duration<double, std::micro>(now - last).count();
    last = now;
    if (turn > 0 && turn < kSlowWriter * micros) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      ec.clear();
      continue;
    }
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  drained->done = true;
  drained->finished.cancel();
}

// Whether a process of group `group` is something other than a zombie, read from /proc (a few
// milliseconds, so only looked at once the group has been killed). True when it cannot be read.
bool livingInGroup(pid_t group) {
  DIR* folder = ::opendir("/proc");
  if (!folder) return true;
  bool living = false;
  char path[64];
  char stat[512];
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    ssize_t n = ::read(fd.get(), stat, sizeof stat - 1);
    if (n <= 0) continue;
    stat[n] = '\0';
    // After the name's closing parenthesis: state, parent, group.
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    long parent = 0, itsGroup = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &itsGroup) != 3) continue;
    if (itsGroup == group && state != 'Z' && state != 'X') {
      living = true;
      break;
    }
  }
  ::closedir(folder);
  return living;
}

std::chrono::steady_clock::duration secondsFrom(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 1e9)));
}

}  // namespace

asio::awaitable<Child::Ending> Child::endWithin(double limit, double grace, double linger, size_t keep) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  Ending ending = co_await asio::co_spawn(strand, endHere(limit, grace, linger, keep), asio::use_awaitable);
  co_return ending;
}

asio::awaitable<Child::Ending> Child::endHere(double limit, double grace, double linger, size_t keep) {
  auto ex = co_await asio::this_coro::executor;
  auto drained = std::make_shared<Drained>(ex);
  if (output_.is_open()) {
    asio::co_spawn(ex, drainPipe(output_, drained, keep), asio::detached);
  } else {
    drained->done = true;
  }
  Ending ending;
  std::vector<Step> steps{{0, limit}, {SIGTERM, grace}, {SIGKILL, 0}};
  size_t endedAt = co_await escalate(std::move(steps), false);
  ending.inTime = endedAt == 0;
  ending.status = co_await exited();
  std::error_code ec;
  if (!drained->done) {
    drained->finished.expires_after(secondsFrom(linger));
    co_await drained->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!drained->done) {
    closeOutput();
    drained->finished.expires_at(asio::steady_timer::time_point::max());
    while (!drained->done) {
      co_await drained->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  ending.output = std::move(drained->bytes);
  co_return ending;
}

asio::awaitable<bool> Child::stop(int first, Escalation escalation) {
  std::vector<Step> steps{{first, escalation.grace}, {SIGTERM, escalation.kill}, {SIGKILL, escalation.settle}};
  const size_t count = steps.size();
  size_t endedAt = co_await escalate(std::move(steps), ownGroup_);
  co_return endedAt < count;
}

asio::awaitable<size_t> Child::escalate(std::vector<Step> steps, bool wholeGroup) {
  bool killed = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].signal != 0) send(steps[i].signal, wholeGroup);
    killed = killed || steps[i].signal == SIGKILL;
    bool ended = co_await endedWithin(steps[i].wait, wholeGroup, killed);
    if (ended) co_return i;
  }
  co_return steps.size();
}

void Child::send(int number, bool wholeGroup) {
  if (ownGroup_) {
    bool sent = signalGroup(number);
    // Once the child is reaped its pid is free, but a group keeps its id while anything is in it:
    // so the group is signalled only right after a look has found something there.
    if (!sent && wholeGroup && !running() && groupHolds(false)) ::kill(-pid_, number);
  }
  if (!ownGroup_ || number == SIGKILL) signal(number);
}

bool Child::groupHolds(bool living) const {
  if (!ownGroup_) return false;
  // EPERM: something is there that we may not signal; it still counts.
  if (::kill(-pid_, 0) != 0 && errno != EPERM) return false;
  return !living || livingInGroup(pid_);
}

asio::awaitable<bool> Child::endedWithin(double wait, bool wholeGroup, bool killed) {
  auto w = watch_;
  if (!wholeGroup) {
    bool ended = co_await asio::co_spawn(w->strand, Watch::endedWithin(w, secondsFrom(wait)), asio::use_awaitable);
    co_return ended;
  }
  // The group's end has no descriptor to wait on: look every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + secondsFrom(wait);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (!running() && !groupHolds(killed)) co_return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace tarnwick::process
