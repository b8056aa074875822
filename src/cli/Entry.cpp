#include "cli/Entry.hpp"

#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "agents/claude/ClaudeHook.hpp"
#include "base/Files.hpp"
#include "base/Numbers.hpp"
#include "chats/LiveTerminals.hpp"
#include "cli/CLIArguments.hpp"
#include "cli/Commands.hpp"
#include "cli/EarlyCommands.hpp"
#include "cli/Everyday.hpp"
#include "cli/ExitStatus.hpp"
#include "cli/Report.hpp"
#include "cli/ServiceCommands.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"
#include "setup/DazuRazovez.hpp"
#include "terminal/Pty.hpp"
#include "wrapper/AgentLaunch.hpp"

namespace tarnwick::entry {

namespace fs = std::filesystem;

namespace {

// Makes standard input (a pseudo-terminal whose session this process leads) the controlling
// terminal, applies the requested window size and becomes `program`. Returns only when exec failed.
int ptyExec(char** argv) {
  ::ioctl(STDIN_FILENO, TIOCSCTTY, 0);
  if (const char* value = std::getenv(Pty::kSizeVariable)) {
    if (auto size = ptySize(value)) {
      winsize ws{};
      ws.ws_row = size->first;
      ws.ws_col = size->second;
      ::ioctl(STDIN_FILENO, TIOCSWINSZ, &ws);
    }
    ::unsetenv(Pty::kSizeVariable);
  }
  ::execv(argv[2], argv + 2);
  return exitStatus::cannotStart;
}

fs::path ownExecutable(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return fs::path(std::string(buf, static_cast<size_t>(n)));
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(argv0, ec), ec);
  return ec ? fs::path(argv0) : p;
}

std::string currentDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

using Steady = std::chrono::steady_clock;

// All of standard input, waiting for more only until `deadline`: an agent that never closes it must
// not hold the hook up. What has arrived by then is still read, however late the hook got to it.
std::string readInput(Steady::time_point deadline) {
  std::string data;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    int polled = ::poll(&ready, 1, left > 0 ? static_cast<int>(left) : 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Seconds since this process was started, from the kernel's record of its start; 0 when unknown.
// Loading the executable's libraries on a busy machine can take a noticeable share of the deadline.
double secondsSinceStart() {
  std::string stat = files::read("/proc/self/stat").value_or("");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Field 22 (starttime, in clock ticks after boot); fields after the command name start at 3.
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = stat.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return 0;
  auto ticks = numbers::parseInt64(std::string_view(stat).substr(pos, stat.find(' ', pos) - pos));
  timespec now{};
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  double elapsed = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - static_cast<double>(*ticks) / hz;
  return std::clamp(elapsed, 0.0, kHookDeadline);
}

// A hook runs on every agent event; the agent waits for it. Whatever the hook waits for (a service
// that accepted the connection but never answers, an input that never ends), the process ends with
// status 0 once the deadline has passed since it was started. Its own work on this machine, up to
// the event log's entry that the listing of agents is made of, is not cut short: on a busy machine
// loading the executable alone can use up the deadline, and the event would be lost. Past the
// deadline that work ends the process as soon as it is done, or kHookOverrun later if it is stuck
// (a log lock that is never given up). _exit, not exit: the main thread may be running destructors.
// An interval timer rather than a watching thread: starting (and at exit tearing down) a second
// thread costs a noticeable share of a hook's whole run.
enum HookPhase : int { ownWork, waitingOnOthers, overdue };
std::atomic<int> hookPhase{ownWork};
static_assert(std::atomic<int>::is_always_lock_free, "the timer's handler may only use lock-free atomics");
Steady::time_point hookDeadline;

void armTimer(double seconds) {
  itimerval timer{};
  auto whole = static_cast<time_t>(seconds);
  timer.it_value.tv_sec = whole;
  timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(whole)) * 1e6);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The deadline has come: ends the process, or, while the hook does its own work, leaves that to
// hookOwnWorkDone and gives it kHookOverrun more. Runs as the timer's signal handler, so it only
// uses what a handler may: a lock-free atomic, setitimer and _exit.
void hookDeadlineReached(int) {
  int expected = ownWork;
  if (!hookPhase.compare_exchange_strong(expected, overdue)) ::_exit(0);
  armTimer(kHookOverrun);
}

// From here on the hook only waits on others; past the deadline that ends it now (read from the
// clock too, in case the timer has not had its turn yet).
void hookOwnWorkDone() {
  if (hookPhase.exchange(waitingOnOthers) == overdue || Steady::now() >= hookDeadline) ::_exit(0);
}

void armHookWatchdog() {
  double left = std::max(kHookDeadline - secondsSinceStart(), 0.0);
  hookDeadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(left));
  struct sigaction action {};
  action.sa_handler = hookDeadlineReached;
  // Restarted: the deadline must not fail the hook's own reads and writes while they finish.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  armTimer(left);
}

int hook(const std::vector<std::string>& args, const fs::path& home) {
  armHookWatchdog();
  CLIArguments parsed;
  try {
    parsed = CLIArguments::parse(args, currentDirectory());
  } catch (const std::exception&) {
    return exitStatus::success;
  }
  if (!parsed.hookEvent) return exitStatus::success;
  std::optional<ServiceClient> client;
  try {
    client.emplace(Config::load(home));
  } catch (const std::exception&) {
  }
  std::string input = readInput(hookDeadline);
  // A live terminal's chat that went on in a copy is recorded as moved, on the same account.
  auto moved = [&home](const std::string& agent, const std::string& previous, const std::string& id) {
    LiveTerminals::chatMoved(agent, previous, id, home);
  };
  try {
    ClaudeHook::send(*parsed.hookEvent, input, client ? &*client : nullptr, home, hookOwnWorkDone, moved);
  } catch (const std::exception&) {
  }
  return exitStatus::success;
}

// The agent's real program (never this one, linked under the agent's name on PATH), run directly when
// no terminal is involved, else inside a live terminal.
int liveTerminal(const std::string& name, const std::vector<std::string>& arguments, const fs::path& home,
                 const fs::path& self) {
  auto program = AgentLaunch::locate(name, self);
  if (!program) {
    report::err(name + " isn't installed, or isn't on your PATH.");
    return exitStatus::cannotStart;
  }
  std::string agent = fs::path(name).filename().string();
  if (AgentLaunch::passThrough(agent, arguments)) return AgentLaunch::execDirect(*program, arguments);
  return AgentLaunch::run(agent, *program, arguments, self, home);
}

}  // namespace

std::optional<std::pair<unsigned short, unsigned short>> ptySize(std::string_view value) {
  std::vector<unsigned short> numbers;
  size_t start = 0;
  for (;;) {
    size_t x = value.find('x', start);
    std::string_view part = value.substr(start, x == std::string_view::npos ? std::string_view::npos : x - start);
    if (!part.empty()) {
      auto n = numbers::parseUInt32(part);
      if (n && *n <= 65535) numbers.push_back(static_cast<unsigned short>(*n));
    }
    if (x == std::string_view::npos) break;
    start = x + 1;
  }
  if (numbers.size() != 2 || numbers[0] == 0 || numbers[1] == 0) return std::nullopt;
  return std::pair{numbers[0], numbers[1]};
}

fs::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

bool isAgentShortcut(std::string_view word) {
  return std::find(DazuRazovez::agents.begin(), DazuRazovez::agents.end(), word) != DazuRazovez::agents.end();
}

int main(int argc, char** argv) {
  // 1. pty-exec comes first and touches nothing else: the program it becomes inherits this
  // process's signal dispositions, so nothing may be ignored yet.
  if (argc >= 3 && std::string_view(argv[1]) == "pty-exec") return ptyExec(argv);

  // A reader that went away (a closed pipe) must never kill a command, a hook or the service.
  ::signal(SIGPIPE, SIG_IGN);
  // The service's own child reading a desktop prompt's words: no home, no configuration.
  if (argc == 3 && std::string_view(argv[1]) == serviceCommands::kPromptWordsCommand)
    return serviceCommands::printPromptWords(argv[2]);

  std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path home = homeFolder();

  // 3. The live-terminal wrapper of an agent.
  if (!args.empty() && (isAgentShortcut(args[0]) || (args[0] == "live" && args.size() >= 2))) {
    bool live = args[0] == "live";
    std::string name = live ? args[1] : args[0];
    std::vector<std::string> rest(args.begin() + (live ? 2 : 1), args.end());
    return liveTerminal(name, rest, home, ownExecutable(argv[0]));
  }

  // 4. The everyday commands, and no argument at all.
  if (args.empty() || everyday::isCommand(args[0])) return everyday::run(args, home);

  // 5. Commands handled before argument parsing.
  if (auto status = earlyCommands::run(args, home)) return *status;

  // 6. Any other hook call.
  if (args[0] == "hook") return hook(args, home);

  // 7. Parsed commands.
  CLIArguments parsed;
  try {
    parsed = CLIArguments::parse(args, currentDirectory());
  } catch (...) {
    return report::failed(std::current_exception());
  }
  if (parsed.command == CLIArguments::Command::help) {
    report::out(CLIArguments::usage());
    return exitStatus::success;
  }
  return commands::run(parsed, home);
}

}  // namespace tarnwick::entry
