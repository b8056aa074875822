// The executable's front door, run for real: mode order, messages and exit statuses, pty-exec under
// a pseudo-terminal, and the hook watchdog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "cli/CLIArguments.hpp"
#include "cli/Harness.hpp"

namespace tarnwick {
namespace {

using test::runTarnwick;

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

TEST(EntryTest, ArgumentListsEndWithTheirMessageAndStatus) {
  test::TempHome home;
  const std::string u = CLIArguments::usage() + "\n";
  const Expect cases[] = {
      {{"help"}, 0, u, ""},
      {{"--help"}, 0, u, ""},
      {{"-h"}, 0, u, ""},
      {{"help", "x"}, 1, "", "This command does not accept arguments.\n" + u},
      {{"--help", "x"}, 1, "", u},
      {{"Serve"}, 1, "", u},
      {{"ask", "t", "--from", "--name"}, 1, "", "Unknown, repeated, or incomplete option: --from\n"},
      {{"ask", "t", "--timeout", "5M"}, 1, "", "Provide a positive timeout such as 30m, 2h, or 60s.\n"},
      // Not a pty-exec call without a program, not the wrapper without an agent, no team command
      // without a run id: each goes on to the parser.
      {{"pty-exec"}, 1, "", u},
      {{"live"}, 1, "", u},
      {{"vesk", "stop"}, 1, "", u},
      // Hook calls never report and always end with 0.
      {{"hook", "codex"}, 0, "", ""},
      {{"hook", "claude"}, 0, "", ""},
      {{"hook", "claude", "stop", "extra"}, 0, "", ""},
      // An agent word whose program is not on PATH.
      {{"claude"}, 127, "", "claude isn't installed, or isn't on your PATH.\n"},
      {{"agy", "-p", "x"}, 127, "", "agy isn't installed, or isn't on your PATH.\n"},
      {{"live", "/opt/tools/claude", "--resume"},
       127,
       "",
       "/opt/tools/claude isn't installed, or isn't on your PATH.\n"},
      {{"pty-exec", "/nonexistent/program", "a"}, 127, "", ""},
  };
  // A search path without any agent's program, whatever this machine has installed.
  test::RunOptions o;
  o.env["PATH"] = (home.path() / "no-agents").string();
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto r = runTarnwick(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(EntryTest, AClosedStandardOutputDoesNotKillTheProcess) {
  test::TempHome home;
  test::RunOptions o;
  o.closedOutput = true;
  EXPECT_EQ(runTarnwick({"help"}, o).status, 0);
  EXPECT_EQ(runTarnwick({"hook", "claude", "stop"}, o).status, 0);
}

// Runs `tarnwick pty-exec /bin/sh -c script` as a session leader whose standard input, output and
// error are a fresh pseudo-terminal that is not yet its controlling terminal; returns what the
// terminal showed.
std::string underPty(const std::optional<std::string>& size, const std::string& script, int* status) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  std::string slaveName = ::ptsname(master);
  winsize initial{};
  initial.ws_row = 11;
  initial.ws_col = 33;
  ::ioctl(master, TIOCSWINSZ, &initial);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::close(master);
    if (size)
      ::setenv("MIRROW_PTY_SIZE", size->c_str(), 1);
    else
      ::unsetenv("MIRROW_PTY_SIZE");
    ::execl(TARNWICK_BIN, "tarnwick", "pty-exec", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  std::string shown;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the terminal has gone
    shown.append(buf, n);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  ::close(master);
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  return shown;
}

TEST(EntryTest, PtyExecTakesTheTerminalAppliesTheSizeAndDropsTheVariable) {
  const std::string script =
      "stty size; echo \"argv0=$0\"; env | grep -c MIRROW_PTY_SIZE; "
      "if (exec </dev/tty) 2>/dev/null; then echo ctty; else echo no-ctty; fi";
  struct Case {
    std::optional<std::string> size;
    std::string shownSize;
  } cases[] = {
      {"40x120", "40 120"}, {"24xx80", "24 80"},   {"x24x80x", "24 80"}, {"0x80", "11 33"}, {"24x", "11 33"},
      {"24x80x1", "11 33"}, {"70000x80", "11 33"}, {"abc", "11 33"},     {"", "11 33"},     {std::nullopt, "11 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.value_or("(unset)"));
    int status = -1;
    std::string shown = underPty(c.size, script, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown, c.shownSize + "\nargv0=/bin/sh\n0\nctty\n");
  }
}

TEST(EntryTest, HookCallEndsWithZeroAtItsDeadlineWhateverItWaitsFor) {
  test::TempHome home;
  // A service that takes the connection and never answers.
  test::FakeService silent([](const test::Seen&) { return std::nullopt; });
  test::writeConfig(home, silent.port());
  test::RunOptions o;
  o.holdInput = true;  // and an input that never ends
  o.input = R"({"session_id":"s","hook_event_name":"Stop"})";
  o.limit = 10;
  for (const char* event : {"stop", "notification"}) {
    SCOPED_TRACE(event);
    auto r = runTarnwick({"hook", "claude", event}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.seconds, 2.4);
    EXPECT_LT(r.seconds, 2.7);
  }
}

TEST(EntryTest, HookWithoutConfigurationOrServiceEndsAtOnce) {
  test::TempHome home;
  home.writeFile(".tarnwick/config.json", "{not json");
  test::RunOptions o;
  o.input = "{}";
  auto r = runTarnwick({"hook", "claude", "start"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_LT(r.seconds, 2.0);
}

TEST(EntryTest, McpModeAnswersOnStandardOutput) {
  test::TempHome home;
  test::ClosedPort noService;
  test::writeConfig(home, noService.port());
  test::RunOptions o;
  o.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
            "\n";
  auto r = runTarnwick({"mcp"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"("id":1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("protocolVersion"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarnwick
