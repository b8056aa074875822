#include "remote/Terminals.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/Base64.hpp"
#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "remote/TerminalsSession.hpp"
#include "terminal/Pty.hpp"

extern char** environ;

namespace tarnwick::remote {

namespace {

using Steady = std::chrono::steady_clock;

std::chrono::steady_clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

// A wait from outside: NaN and negatives are none, anything past `most` is `most`.
double clampWait(double seconds, double most) {
  if (!(seconds > 0)) return 0;
  return std::min(seconds, most);
}

unsigned short clampSize(int64_t value, int64_t low) {
  return static_cast<unsigned short>(std::clamp<int64_t>(value, low, 65'535));
}

// Variables a terminal never inherits: the service's own, and those that tell a program it runs
// under an agent.
bool dropped(std::string_view name) {
  return name.starts_with("MIRROW_") || name.starts_with("TARNWICK_") || name == "CLAUDECODE" ||
         name.starts_with("CLAUDE_CODE");
}

}  // namespace

void spawnLogged(const Executor& on, asio::awaitable<void> task, const char* what) {
  asio::co_spawn(on, std::move(task), [what](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      logCaught(what);
    }
  });
}

Terminals::Terminals(Executor executor, std::filesystem::path home, std::shared_ptr<Clock> clock,
                     std::optional<std::string> shell, Timing timing)
    : Actor(std::move(executor)),
      home_(std::move(home)),
      clock_(clock ? std::move(clock) : Clock::system()),
      shell_(std::move(shell)),
      timing_(timing) {}

Terminals::~Terminals() = default;

void Terminals::setCallbacks(NeedsInput needsInput, InputDone inputDone) {
  std::lock_guard lock(mu_);
  needsInput_ = std::move(needsInput);
  inputDone_ = std::move(inputDone);
}

std::string Terminals::loginShell() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell)
    return found->pw_shell;
  return "/bin/sh";
}

// --- opening ----------------------------------------------------------------------------------------

TerminalInfo Terminals::open(int64_t cols, int64_t rows, std::optional<std::string> cwd,
                             std::optional<std::string> command, std::optional<std::string> title,
                             std::optional<std::string> runID) {
  // 1. The folder.
  std::string asked = cwd.value_or("~");
  std::string folder;
  if (asked == "~") {
    folder = home_.string();
  } else if (asked.starts_with("~/")) {
    folder = home_.string() + asked.substr(1);
  } else {
    folder = asked;
  }
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw ServiceError::badRequest();

  // 2. Room for one more.
  {
    std::lock_guard lock(mu_);
    size_t running = opening_;
    for (const auto& [id, s] : sessions_) running += s->running ? 1 : 0;
    if (running >= kMostRunning) throw ServiceError::tooMany();
    ++opening_;
  }
  // Counted as opening until it is registered as running, in the same step: never twice.
  struct Opening {
    Terminals* self;
    bool registered = false;
    ~Opening() {
      if (registered) return;
      std::lock_guard lock(self->mu_);
      --self->opening_;
    }
  } opening{this};

  // 3.-4. The shell, its arguments and its environment.
  const std::string shell = shell_.value_or(loginShell());
  std::vector<std::string> argv{shell, "-l", "-i"};
  if (command) {
    argv.emplace_back("-c");
    argv.push_back(*command);
  }
  Pty::Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    if (dropped(name)) continue;
    env[std::string(name)] = std::string(entry.substr(eq + 1));
  }
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  env["HOME"] = home_.string();
  env["SHELL"] = shell;
  env.try_emplace("LANG", "en_US.UTF-8");
  env["MIRROW_TERMINAL"] = "1";

  // 5.-8. The terminal, and the shell as the leader of a new session on it.
  Pty pty;
  if (!pty.open(Pty::Size{clampSize(rows, 4), clampSize(cols, 10)})) throw ServiceError::badRequest();
  auto pid = pty.start(argv, env, folder);
  if (!pid) throw ServiceError::badRequest();
  auto master = std::make_shared<UniqueFd>(::fcntl(pty.master(), F_DUPFD_CLOEXEC, 0));
  UniqueFd readSide(::fcntl(pty.master(), F_DUPFD_CLOEXEC, 0));
  pty.close();  // our copy of the slave side goes: the shell holds the only one
  if (!*master || !readSide) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    Pty::wait(*pid);
    throw ServiceError::badRequest();
  }
  ::fcntl(master->get(), F_SETFL, ::fcntl(master->get(), F_GETFL) | O_NONBLOCK);

  // 9.-10. The record.
  auto session = std::make_shared<Session>();
  session->id = uuid::make();
  session->cwd = files::tilde(files::standardize(folder), home_);
  if (title) {
    session->title = *title;
  } else if (command) {
    session->title = text::prefix(*command, kTitleLength);
  } else {
    session->title = std::filesystem::path(shell).filename().string() + " \u00b7 " + session->cwd;
  }
  session->createdAt = clock_->now();
  session->runID = std::move(runID);
  session->pid = *pid;
  session->lastOutput = Steady::now();
  session->master = std::move(master);
  session->reader = std::make_unique<asio::posix::stream_descriptor>(strand(), readSide.release());

  // 11.-12. Registered, then watched.
  TerminalInfo info;
  {
    std::lock_guard lock(mu_);
    session->seq = ++seq_;
    sessions_[session->id] = session;
    --opening_;
    opening.registered = true;
    info = infoLocked(*session);
  }
  startWatchers(session);
  return info;
}

void Terminals::startWatchers(const std::shared_ptr<Session>& session) {
  std::weak_ptr<Terminals> weak = weak_from_this();
  spawnLogged(strand(), reading(weak, session), "terminal reader");
  spawnLogged(strand(), watchingExit(weak, session), "terminal exit watch");
}

asio::awaitable<void> Terminals::reading(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session) {
  for (;;) {
    if (!session->reader || !session->reader->is_open()) co_return;
    std::error_code ec;
    co_await session->reader->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto self = weak.lock();
    if (!self) break;
    if (!self->take(session)) break;
  }
  if (session->reader) {
    std::error_code ignored;
    session->reader->close(ignored);
  }
}

bool Terminals::take(const std::shared_ptr<Session>& session) {
  if (!session->reader || !session->reader->is_open()) return false;
  // The pseudo-terminal hands out at most a few KiB a read: a busy terminal is read on in the same
  // turn, up to 64 KiB, so that it costs one wake-up of the strand and of its waiters per 64 KiB
  // rather than per read. A read may wait a moment for the kernel to pass on what the program wrote,
  // so the turn also ends after half a millisecond: the other terminals on the strand wait no longer.
  scratch_.resize(kReadSize);
  size_t got = 0;
  bool open = true;
  const auto turnEnds = Steady::now() + std::chrono::microseconds(500);
  while (got < scratch_.size() && (got == 0 || Steady::now() < turnEnds)) {
    ssize_t n = ::read(session->reader->native_handle(), scratch_.data() + got, scratch_.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    open = n < 0 && (errno == EAGAIN || errno == EINTR);
    break;
  }
  if (got == 0) return open;
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    session->ring.append(std::string_view(scratch_.data(), got));
    session->lastOutput = Steady::now();
    for (auto& [key, w] : session->listeners) wake.push_back(w);
  }
  for (auto& w : wake) {
    w->pending = true;
    w->timer.cancel();
  }
  // One pending prompt check per run's terminal, moved on by every read.
  if (session->runID) {
    session->checkAt = Steady::now() + timing_.checkDelay;
    if (!session->checking) {
      session->checking = true;
      spawnLogged(strand(), checkingLater(weak_from_this(), session), "prompt check");
    }
  }
  return true;
}

asio::awaitable<void> Terminals::checkingLater(std::weak_ptr<Terminals> weak, std::weak_ptr<Session> weakSession) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Steady::time_point at;
    {
      auto session = weakSession.lock();
      if (!session) co_return;
      at = session->checkAt;
    }
    timer.expires_at(at);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto session = weakSession.lock();
    if (!session) co_return;
    if (Steady::now() < session->checkAt) continue;
    session->checking = false;
    if (auto self = weak.lock()) self->checkWaiting(session);
    co_return;
  }
}

asio::awaitable<void> Terminals::watchingExit(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session) {
  auto executor = co_await asio::this_coro::executor;
  int waited = 0;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, session->pid, 0));
  auto self = weak.lock();
  if (!self) co_return;
  // Reaped under the lock: whoever signals the group looks at `reaped` under it, so no signal ever
  // goes to a group whose leader is gone.
  auto reap = [&self, &session, &waited](int flags) {
    std::lock_guard lock(self->mu_);
    pid_t r;
    while ((r = ::waitpid(session->pid, &waited, flags)) < 0 && errno == EINTR) {
    }
    if (r != 0) session->reaped = true;
    return session->reaped;
  };
  self.reset();
  if (pidfd >= 0) {
    asio::posix::stream_descriptor process(executor, pidfd);
    std::error_code ec;
    co_await process.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    self = weak.lock();
    if (!self) co_return;
    reap(0);
  } else {
    // No process descriptors here: look every 50 ms.
    asio::steady_timer look(executor);
    for (;;) {
      self = weak.lock();
      if (!self || reap(WNOHANG)) break;
      self.reset();
      look.expires_after(std::chrono::milliseconds(50));
      std::error_code ec;
      co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!self) co_return;
  }
  const int code = Pty::statusOf(waited);
  const auto delay = self->timing_.exitDelay;
  self.reset();
  asio::steady_timer later(executor, delay);
  std::error_code ec;
  co_await later.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (auto again = weak.lock()) again->recordExit(session, code);
}

void Terminals::recordExit(const std::shared_ptr<Session>& session, int code) {
  // What the terminal still holds comes first.
  for (int i = 0; i < 64 && take(session);) ++i;
  std::vector<std::shared_ptr<Waiter>> wake;
  std::optional<std::string> runID;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session->id);
    if (it == sessions_.end() || it->second != session) return;
    session->running = false;
    session->exitCode = code;
    session->master.reset();
    for (auto& [key, w] : session->listeners) wake.push_back(w);
    runID = session->runID;
  }
  for (auto& w : wake) {
    w->pending = true;
    w->timer.cancel();
  }
  if (session->reader) {
    std::error_code ignored;
    session->reader->close(ignored);
  }
  if (runID) {
    finishRun(*runID, session, code);
    InputDone done;
    {
      std::lock_guard lock(mu_);
      done = inputDone_;
    }
    if (done) done(*runID);
  }
  // Exited terminals are kept for the phone to read, the newest 32 of them.
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> exited;
  for (auto& [id, s] : sessions_)
    if (!s->running) exited.push_back(s);
  if (exited.size() <= kMostExited) return;
  std::sort(exited.begin(), exited.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
  for (size_t i = 0; i + kMostExited < exited.size(); ++i) sessions_.erase(exited[i]->id);
}

// --- reading, typing, sizes -------------------------------------------------------------------------

std::shared_ptr<Terminals::Session> Terminals::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw ServiceError::notFound();
  return it->second;
}

TerminalInfo Terminals::infoLocked(const Session& s) const {
  TerminalInfo info;
  info.id = s.id;
  info.title = s.title;
  info.cwd = s.cwd;
  info.createdAt = s.createdAt;
  info.running = s.running;
  info.exitCode = s.exitCode;
  info.runID = s.runID;
  return info;
}

std::vector<TerminalInfo> Terminals::list() const {
  std::vector<std::shared_ptr<Session>> all;
  std::vector<TerminalInfo> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) all.push_back(s);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->seq > b->seq; });
  for (const auto& s : all) out.push_back(infoLocked(*s));
  return out;
}

std::string encodeOutput(TerminalOutput out) {
  const std::string bytes = std::exchange(out.data, std::string());
  // Keys are sorted, so the empty data comes first: {"data":"", then the rest.
  const std::string tail = json::encode(out);
  constexpr std::string_view head = R"({"data":")";
  std::string encoded;
  encoded.reserve(tail.size() + bytes.size() + bytes.size() / 32);
  encoded += head;
  // Base64 needs no escape but the house's "\/" for "/".
  std::string_view data(bytes);
  for (size_t slash; (slash = data.find('/')) != std::string_view::npos; data.remove_prefix(slash + 1)) {
    encoded.append(data.substr(0, slash));
    encoded += "\\/";
  }
  encoded.append(data);
  encoded.append(tail, head.size());
  return encoded;
}

bool Terminals::exists(const std::string& id) const {
  std::lock_guard lock(mu_);
  return sessions_.count(id) > 0;
}

asio::awaitable<TerminalOutput> Terminals::output(std::string id, int64_t after, double wait, int64_t maxBytes) {
  if (after < 0) throw ServiceError::badRequest();
  auto session = find(id);
  auto body = outputHere(shared_from_this(), std::move(session), after, wait, maxBytes);
  return onStrand(std::move(body));
}

asio::awaitable<TerminalOutput> Terminals::outputHere(std::shared_ptr<Terminals> self, std::shared_ptr<Session> session,
                                                      int64_t after, double wait, int64_t maxBytes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  const auto deadline = Steady::now() + secondsOf(clampWait(wait, kLongestOutputWait) * self->timing_.second.count());
  waiter->timer.expires_at(deadline);
  uint64_t key = 0;
  {
    std::lock_guard lock(self->mu_);
    auto it = self->sessions_.find(session->id);
    if (it == self->sessions_.end() || it->second != session) throw ServiceError::notFound();
    key = ++session->nextListener;
    session->listeners[key] = waiter;
  }
  struct Leave {
    Terminals* self;
    Session* session;
    uint64_t key;
    ~Leave() {
      std::lock_guard lock(self->mu_);
      session->listeners.erase(key);
    }
  } leave{self.get(), session.get(), key};

  for (;;) {
    if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
    if (waiter->finished) throw TerminalClosed();
    {
      std::lock_guard lock(self->mu_);
      auto it = self->sessions_.find(session->id);
      if (it == self->sessions_.end() || it->second != session) throw ServiceError::notFound();
      const int64_t end = static_cast<int64_t>(session->ring.end());
      const int64_t start = std::max<int64_t>(after, static_cast<int64_t>(session->ring.start()));
      if (start < end || !session->running || Steady::now() >= deadline) {
        const int64_t count = std::clamp<int64_t>(end - start, 0, std::max<int64_t>(maxBytes, 1));
        const int64_t stop = start + count;
        TerminalOutput out;
        if (start < end) {
          auto slice = session->ring.read(static_cast<uint64_t>(start), static_cast<size_t>(count));
          out.data = base64::encode(slice.bytes);
        }
        out.next = std::min(stop, end);
        out.running = session->running;
        out.exitCode = session->exitCode;
        out.start = start;
        out.more = stop < end;
        co_return out;
      }
    }
    if (!waiter->pending) {
      std::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    waiter->pending = false;
  }
}

asio::awaitable<void> Terminals::input(std::string id, std::string bytes, bool secret) {
  if (bytes.size() > kMostInput) throw ServiceError::badRequest();
  std::shared_ptr<Session> session;
  std::optional<std::string> runID;
  InputDone done;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second->running || !it->second->master) throw ServiceError::notFound();
    session = it->second;
    // A secret is typed only where the terminal does not show it: otherwise it would stand in the
    // output, and in what a run hands back to its agent.
    if (secret) {
      termios modes{};
      if (::tcgetattr(session->master->get(), &modes) != 0 || (modes.c_lflag & ECHO)) throw ServiceError::busy();
    }
    if (session->asked) {
      session->asked.reset();
      runID = session->runID;
      done = inputDone_;
    }
  }
  if (runID && done) done(*runID);
  auto body = writing(shared_from_this(), std::move(session), std::move(bytes));
  co_await onStrand(std::move(body));
}

asio::awaitable<void> Terminals::writing(std::shared_ptr<Terminals> self, std::shared_ptr<Session> session,
                                         std::string bytes) {
  auto turn = co_await session->typing.lock();
  std::shared_ptr<UniqueFd> master;
  {
    std::lock_guard lock(self->mu_);
    master = session->master;
  }
  if (!master) throw ServiceError::notFound();
  asio::steady_timer retry(co_await asio::this_coro::executor);
  size_t done = 0;
  auto progress = Steady::now();
  while (done < bytes.size()) {
    ssize_t n = ::write(master->get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      progress = Steady::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw ServiceError::notFound();
    // A terminal whose program takes nothing: what was written stays written.
    if (Steady::now() - progress >= self->timing_.writeGiveUp) throw ServiceError::busy();
    retry.expires_after(self->timing_.writeRetry);
    co_await retry.async_wait(asio::use_awaitable);
  }
}

void Terminals::resize(const std::string& id, int64_t cols, int64_t rows) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->running || !it->second->master) throw ServiceError::notFound();
  winsize ws{};
  ws.ws_row = clampSize(rows, 4);
  ws.ws_col = clampSize(cols, 10);
  ::ioctl(it->second->master->get(), TIOCSWINSZ, &ws);
}

// --- closing ----------------------------------------------------------------------------------------

void Terminals::hangUp(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(mu_);
    // A reaped leader's group may be gone and its number taken by another.
    if (session->reaped) return;
    ::kill(-session->pid, SIGHUP);
    ::kill(session->pid, SIGHUP);
  }
  spawnLogged(strand(), killingLater(weak_from_this(), session, timing_.killAfter), "terminal kill");
}

asio::awaitable<void> Terminals::killingLater(std::weak_ptr<Terminals> weak, std::shared_ptr<Session> session,
                                              std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto self = weak.lock();
  if (ec || !self) co_return;
  std::lock_guard lock(self->mu_);
  if (session->reaped) co_return;
  ::kill(-session->pid, SIGKILL);
  ::kill(session->pid, SIGKILL);
}

void Terminals::close(const std::string& id) {
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<Waiter>> finish;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) throw ServiceError::notFound();
    session = it->second;
    sessions_.erase(it);
    for (auto& [key, w] : session->listeners) finish.push_back(w);
    running = session->running;
    session->master.reset();
  }
  asio::post(strand(), [finish, session] {
    for (auto& w : finish) {
      w->finished = true;
      w->timer.cancel();
    }
    if (session->reader) {
      std::error_code ignored;
      session->reader->close(ignored);
    }
  });
  if (running) hangUp(session);
  // A run whose terminal goes ends here, with what it printed so far.
  if (running && session->runID) {
    finishRun(*session->runID, session, kClosed);
    InputDone done;
    {
      std::lock_guard lock(mu_);
      done = inputDone_;
    }
    if (done) done(*session->runID);
  }
}

asio::awaitable<void> Terminals::closeAll(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    try {
      close(s->id);
    } catch (const ServiceError&) {  // expected: closed meanwhile
    }
  }
  // The service is ending: a process that ignores the hang-up gets no five seconds.
  asio::steady_timer look(co_await asio::this_coro::executor);
  const auto until = Steady::now() + grace;
  for (;;) {
    bool left = false;
    {
      std::lock_guard lock(mu_);
      for (auto& s : all) left = left || !s->reaped;
      if (!left || Steady::now() >= until) {
        for (auto& s : all) {
          if (s->reaped) continue;
          ::kill(-s->pid, SIGKILL);
          ::kill(s->pid, SIGKILL);
        }
        break;
      }
    }
    look.expires_after(std::chrono::milliseconds(20));
    std::error_code ec;
    co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::optional<int> Terminals::pidOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->pid;
}

size_t Terminals::keptTerminals() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace tarnwick::remote
