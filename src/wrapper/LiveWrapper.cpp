// The live-terminal wrapper: starting the agent on its pseudo-terminal, the relay between it and the
// developer's terminal, its record file, signals, window changes and the end of the agent.
#include "wrapper/LiveWrapper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "accounts/Accounts.hpp"
#include "base/Date.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenReading.hpp"

extern char** environ;

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

constexpr size_t kOutputChunk = 65536;
constexpr size_t kInputChunk = 4096;
constexpr auto kRetryOutput = std::chrono::milliseconds(200);
// A full master is looked at again after this long even without a wake-up.
constexpr auto kWritableLook = std::chrono::milliseconds(100);
// The keyboard's thread looks this often whether the queue has room again.
constexpr int kKeysRoomMs = 50;
// The longest the output of a flood holds the wrapper before others get their turn.
constexpr auto kOutputTurn = std::chrono::milliseconds(2);
constexpr auto kHangUpGrace = std::chrono::milliseconds(400);
// After the agent has gone, its last output can reach the master a moment later; the drain waits
// this long for more, and never longer than kDrainLimit in all.
constexpr int kDrainQuietMs = 20;
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Mouse reporting of every kind, focus reporting and bracketed paste off, cursor shown: whatever the
// agent switched on must not outlive it in the developer's terminal.
constexpr std::string_view kTerminalReset =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1004l\x1b[?2004l\x1b[?25h";

// The window size when standard input has none.
constexpr Pty::Size kDefaultSize{40, 120};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string currentFolder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

}  // namespace

void LiveWrapper::writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  int stalls = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      stalls = 0;
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || ++stalls > 50) return;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
}

int AgentLaunch::run(const std::string& agent, const fs::path& executable, const std::vector<std::string>& arguments,
                     const fs::path& helper, const fs::path& home) {
  // Lives until the process ends; the process never tears it down.
  auto* wrapper = new LiveWrapper(agent, executable, arguments, helper, home);
  return wrapper->run();
}

LiveWrapper::LiveWrapper(std::string agent, fs::path executable, std::vector<std::string> arguments, fs::path helper,
                         fs::path home)
    : agent_(std::move(agent)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      helper_(std::move(helper)),
      home_(std::move(home)),
      strand_(asio::make_strand(io_)),
      curtain_(std::make_shared<SwitchCurtain>(curtainIo_.get_executor(), SwitchCurtain::Options{})) {}

LiveWrapper::~LiveWrapper() {
  // The master is the pty's to close, not its watcher's.
  if (masterStream_) masterStream_->release();
}

std::optional<LiveWrapper::Size> LiveWrapper::inputSize() {
  winsize ws{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return Size{ws.ws_row, ws.ws_col};
}

int LiveWrapper::run() {
  prepared_ = AgentLaunch::prepare(agent_, arguments_);
  size_ = inputSize().value_or(kDefaultSize);

  if (!pty_.open(size_)) return AgentLaunch::execDirect(executable_, arguments_);

  for (char** e = environ; e && *e; ++e) {
    std::string_view pair(*e);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    environment_.insert_or_assign(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  const fs::path live = home_ / ".tarnwick" / "live";
  const std::string pid = std::to_string(::getpid());
  recordPath_ = live / (pid + ".json");
  socketPath_ = live / (pid + ".sock");
  environment_["MIRROW_LIVE"] = "1";
  environment_["MIRROW_LIVE_RECORD"] = recordPath_.string();

  // The account the chat runs on; a fresh chat stays pinned to it.
  try {
    Accounts accounts(home_);
    std::string chosen = accounts.account(agent_, prepared_.chat);
    Environment extra;
    if (chosen != "main") extra = accounts.environment(agent_, chosen);
    for (auto& [k, v] : extra) environment_.insert_or_assign(k, v);
    account_ = chosen;
    if (prepared_.chat) accounts.pin(agent_, *prepared_.chat, account_);
  } catch (const std::exception&) {
    // The agent still runs, on the account its own configuration names.
  }

  auto started = spawn(prepared_.arguments, environment_);
  if (!started) {
    pty_.close();
    return AgentLaunch::execDirect(executable_, arguments_);
  }
  agentPid_ = *started;
  startedAt_ = Clock::system()->now();

  // Caught from here on, before the terminal goes raw: a hang-up during the rest of the start still
  // ends the agent and puts the terminal back.
  signals_ = std::make_unique<asio::signal_set>(strand_, SIGTERM, SIGHUP, SIGINT);
  signals_->add(SIGWINCH);

  if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    raw_ = true;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }

  screen_ = std::make_unique<VirtualScreen>(size_.rows, size_.cols);

  bool usable = openControlSocket();
  if (usable) writeRecord(account_);

  pty_.nonBlocking();
  masterStream_ = std::make_unique<asio::posix::stream_descriptor>(strand_, pty_.master());
  int writeSide = ::fcntl(pty_.master(), F_DUPFD_CLOEXEC, 3);
  if (writeSide >= 0) inputStream_ = std::make_unique<asio::posix::stream_descriptor>(strand_, writeSide);

  std::thread([this] {
    auto idle = asio::make_work_guard(curtainIo_);
    curtainIo_.run();
  }).detach();
  asio::co_spawn(strand_, forward(), asio::detached);
  asio::co_spawn(strand_, signals(), asio::detached);
  readKeyboard();
  asio::co_spawn(strand_, watch(agentPid_), asio::detached);
  if (usable) asio::co_spawn(strand_, accept(), asio::detached);

  auto work = asio::make_work_guard(io_);
  io_.run();
  // Never reached: the process ends from a handler.
  for (;;) ::pause();
}

std::optional<pid_t> LiveWrapper::spawn(const std::vector<std::string>& arguments, const Environment& environment) {
  std::vector<std::string> argv;
  if (!helper_.empty()) {
    argv.push_back(helper_.string());
    argv.push_back("pty-exec");
  }
  argv.push_back(executable_.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  Size size = inputSize().value_or(size_);
  Environment env = environment;
  env[Pty::kSizeVariable] = std::to_string(size.rows) + "x" + std::to_string(size.cols);
  return pty_.start(argv, env);
}

void LiveWrapper::writeRecord(const std::string& account) {
  LiveRecord record;
  record.pid = static_cast<int32_t>(::getpid());
  record.agent = agent_;
  record.cwd = currentFolder();
  record.startedAt = startedAt_;
  record.sessionID = LiveRecords::followedID(recordPath_);
  if (!record.sessionID) record.sessionID = prepared_.chat;
  record.socket = socketPath_.string();
  record.account = account;
  try {
    files::atomicWrite(recordPath_, json::encode(record));
  } catch (const std::exception&) {
    // The terminal works without a record; the service just cannot see it.
  }
}

void LiveWrapper::cleanUp() {
  ::unlink(socketPath_.c_str());
  ::unlink(recordPath_.c_str());
}

void LiveWrapper::restoreTerminal() {
  if (!raw_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  writeAll(STDOUT_FILENO, kTerminalReset);
}

void LiveWrapper::exitWith(int status) {
  curtain_->drop();
  restoreTerminal();
  cleanUp();
  // The other thread may be inside the io_context; nothing is torn down, the process just ends.
  ::_exit(status);
}

asio::awaitable<void> LiveWrapper::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(strand_, duration);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer.async_wait(token);
}

asio::awaitable<void> LiveWrapper::forward() {
  std::vector<char> buffer(kOutputChunk);
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    // Only readiness is awaited; the reads are this handler's own, so no output ever waits inside
    // the event loop where the drain at the agent's exit could not find it.
    co_await masterStream_->async_wait(asio::posix::descriptor_base::wait_read, token);
    auto turn = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t n = ::read(pty_.master(), buffer.data(), buffer.size());
      if (n > 0) {
        std::string_view chunk(buffer.data(), static_cast<size_t>(n));
        // What the developer sees goes first; the model of the screen after it.
        if (!curtain_->take(chunk)) writeAll(STDOUT_FILENO, chunk);
        screen_->feed(chunk);
        ++screenVersion_;
        // A flood is read to its end here (readiness is reported once per arrival), letting the
        // keyboard and the control socket in now and then.
        if (std::chrono::steady_clock::now() - turn > kOutputTurn) {
          co_await asio::post(strand_, asio::use_awaitable);
          turn = std::chrono::steady_clock::now();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // No agent holds the other side for now (between an agent and the next one); try again.
      co_await pause(kRetryOutput);
      break;
    }
  }
}

void LiveWrapper::readKeyboard() {
  // Standard input stays in blocking mode: its file description is shared with the shell (and
  // usually with standard output), so it is read on a thread of its own and never through the event
  // loop, which would make it non-blocking for everyone.
  std::thread([this] {
    std::vector<char> buffer(kInputChunk);
    for (;;) {
      // An agent that has long stopped reading: the terminal holds the keys meanwhile.
      if (keysWaiting_.load() > kKeysHeld) {
        ::poll(nullptr, 0, kKeysRoomMs);
        continue;
      }
      ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        if (errno == EAGAIN) {
          pollfd p{STDIN_FILENO, POLLIN, 0};
          ::poll(&p, 1, 200);
        }
        continue;
      }
      if (n <= 0) {
        asio::co_spawn(strand_, inputEnded(), asio::detached);
        return;
      }
      asio::post(strand_, [this, keys = std::string(buffer.data(), static_cast<size_t>(n))] { typed(keys); });
    }
  }).detach();
}

void LiveWrapper::typed(std::string_view bytes) {
  input_.keys(bytes);
  keysWaiting_ = input_.keysWaiting();
  noteAnswered(bytes);
  startWriting();
}

bool LiveWrapper::type(AgentInput::Unit unit) {
  if (!input_.add(std::move(unit))) return false;
  startWriting();
  return true;
}

void LiveWrapper::startWriting() {
  if (writing_ || input_.empty()) return;
  writing_ = true;
  asio::co_spawn(strand_, writeInput(), asio::detached);
}

asio::awaitable<void> LiveWrapper::writeInput() {
  for (;;) {
    std::string_view bytes = input_.next();
    if (bytes.empty()) break;
    ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n > 0) {
      std::chrono::milliseconds due = input_.wrote(static_cast<size_t>(n));
      keysWaiting_ = input_.keysWaiting();
      if (due.count() > 0) co_await pause(due);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      co_await writable();
      continue;
    }
    // No agent holds the other side for now (between an agent and the next one): nothing is lost,
    // the queue waits for the next.
    co_await pause(kRetryOutput);
  }
  writing_ = false;
}

asio::awaitable<void> LiveWrapper::writable() {
  if (!inputStream_) {
    co_await pause(kWritableLook);
    co_return;
  }
  asio::steady_timer look(strand_, kWritableLook);
  look.async_wait([this](std::error_code ec) {
    std::error_code ignored;
    if (!ec) inputStream_->cancel(ignored);
  });
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await inputStream_->async_wait(asio::posix::descriptor_base::wait_write, token);
  look.cancel();
}

void LiveWrapper::noteAnswered(std::string_view bytes) {
  if (!ScreenReading::answersQuestion(bytes)) return;
  if (auto p = ScreenReading::prompt(screen_->lines())) answered_ = std::move(p);
}

asio::awaitable<void> LiveWrapper::inputEnded() {
  // Without raw mode standard input is no terminal of the developer's: its end only stops reading.
  if (!raw_) co_return;
  // The terminal has gone: end the agent and leave; there are no modes to put back.
  ending_ = true;
  ::kill(agentPid_, SIGHUP);
  co_await pause(kHangUpGrace);
  if (::kill(agentPid_, 0) == 0) ::kill(agentPid_, SIGTERM);
  cleanUp();
  ::_exit(129);
}

void LiveWrapper::windowChanged() {
  auto size = inputSize();
  if (!size) return;
  pty_.resize(*size);
  ::kill(agentPid_, SIGWINCH);
  screen_->resize(size->rows, size->cols);
  ++screenVersion_;
}

asio::awaitable<void> LiveWrapper::signals() {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    int number = co_await signals_->async_wait(token);
    if (ec) continue;
    if (number == SIGWINCH) {
      windowChanged();
    } else if (number == SIGINT) {
      // Someone else's interrupt for the agent; the wrapper carries on.
      ::kill(agentPid_, SIGINT);
    } else {
      // The window closed (or the wrapper was told to end): the agent sees a hang-up either way.
      ::kill(agentPid_, SIGHUP);
      exitWith(128 + number);
    }
  }
}

asio::awaitable<void> LiveWrapper::watch(pid_t pid) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  int fd = pidfdOpen(pid);
  if (fd >= 0) {
    asio::posix::stream_descriptor exited(strand_, fd);
    co_await exited.async_wait(asio::posix::descriptor_base::wait_read, token);
  } else {
    // Without process descriptors: look every 50 ms.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      co_await pause(std::chrono::milliseconds(50));
    }
  }
  int status = Pty::wait(pid);
  if (ending_) co_return;
  if (pendingSwitch_ && restartAfter(status)) co_return;
  curtain_->drop();

  // What the agent wrote last, still in the terminal's buffer; the screen no longer matters.
  std::vector<char> buffer(kOutputChunk);
  auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::read(pty_.master(), buffer.data(), buffer.size());
    if (n > 0) {
      writeAll(STDOUT_FILENO, std::string_view(buffer.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, kDrainQuietMs) > 0) continue;
    }
    break;
  }
  exitWith(status);
}

}  // namespace tarnwick
