#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/ProcStatus.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

void writeScript(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  files::atomicWrite(path, body, mode);
}

// True once `pid` has gone (or is only a zombie awaiting its reaper); waits up to two seconds.
bool gone(pid_t pid) {
  return test::eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
      },
      std::chrono::seconds(2));
}

}  // namespace

TEST(Process, ArgumentsArePassedVerbatimWithoutAShell) {
  auto r = process::run("/usr/bin/printf", {"[%s]\n", "a b", "\"q\"", "'s'", "$HOME", "*", "", ";ls", "a\\nb", "`id`"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "[a b]\n[\"q\"]\n['s']\n[$HOME]\n[*]\n[]\n[;ls]\n[a\\nb]\n[`id`]\n");
}

TEST(Process, OutputOnlyLeavesStandardErrorOut) {
  const std::string script = "echo warning >&2; echo '{\"a\":1}'; echo late >&2; exit 3";
  auto both = process::run("/bin/sh", {"-c", script});
  EXPECT_EQ(both.output, "warning\n{\"a\":1}\nlate\n");
  process::Options o;
  o.outputOnly = true;
  auto out = process::run("/bin/sh", {"-c", script}, o);
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(out.output, "{\"a\":1}\n");
  // A child that keeps writing to standard error never blocks on it.
  auto loud = process::run("/bin/sh", {"-c", "head -c 4000000 /dev/zero >&2; echo done"}, o);
  EXPECT_EQ(loud.output, "done\n");
}

TEST(Process, AbsoluteFoldersOfAPath) {
  EXPECT_EQ(process::absoluteFolders("/a:b:./c::/d/e:node_modules/.bin:/"),
            (std::vector<std::string>{"/a", "/d/e", "/"}));
  EXPECT_TRUE(process::absoluteFolders("").empty());
}

TEST(Process, StatusIsTheExitCodeOrTheSignal) {
  struct Case {
    std::string script;
    int status;
    std::string output;
  };
  std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"echo oops >&2; exit 1", 1, "oops\n"},
      {"echo only-error >&2", 0, "only-error\n"},
      {"exit 255", 255, ""},
      {"echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 5", 0, "1\n2\n3\n4\n5"},
      {"kill -TERM $$", SIGTERM, ""},
      {"printf '\\377\\000x'; kill -KILL $$", 9, std::string("\xff\0x", 3)},
  };
  for (const auto& c : cases) {
    auto r = process::run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

TEST(Process, ProgramsThatCannotStartFailWithTheOneMessage) {
  test::TempHome home;
  writeScript(home.path() / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  writeScript(home.path() / "no-interpreter", "echo hi\n", 0755);
  writeScript(home.path() / "bad-interpreter", "#!/nonexistent/shell\necho hi\n", 0755);
  fs::create_directory(home.path() / "a-folder");
  struct Case {
    std::string program, name;
  };
  std::vector<Case> cases = {
      {"/nonexistent/folder/launchctl", "launchctl"},
      {(home.path() / "not-executable").string(), "not-executable"},
      {(home.path() / "no-interpreter").string(), "no-interpreter"},
      {(home.path() / "bad-interpreter").string(), "bad-interpreter"},
      {(home.path() / "a-folder").string(), "a-folder"},
      {"git", "git"},  // never looked up on a search path
  };
  for (const auto& c : cases) {
    try {
      process::run(c.program, {"x"}, {.timeout = 5});
      ADD_FAILURE() << c.program << " ran";
    } catch (const IntegrationError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not run " + c.name + ". Check that it is installed.");
    }
  }
  // A working folder that does not exist also keeps the program from starting.
  EXPECT_THROW(process::run("/bin/true", {}, {.cwd = "/nonexistent/folder"}), IntegrationError);
}

TEST(Process, EnvironmentIsInheritedOrReplacedWhole) {
  setenv("TARNWICK_PROCESS_PROBE", "inherited value", 1);
  auto inherited = process::run("/usr/bin/env", {});
  EXPECT_NE(inherited.output.find("TARNWICK_PROCESS_PROBE=inherited value\n"), std::string::npos);
  EXPECT_EQ(process::currentEnvironment().at("TARNWICK_PROCESS_PROBE"), "inherited value");

  auto empty = process::run("/usr/bin/env", {}, {.environment = std::map<std::string, std::string>{}});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.output, "");

  auto exact =
      process::run("/usr/bin/env", {}, {.environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "x y=z"}}});
  EXPECT_EQ(exact.output, "A=1\nB=x y=z\n");
  unsetenv("TARNWICK_PROCESS_PROBE");
}

TEST(Process, WorkingFolderAndInput) {
  test::TempHome home;
  auto here = process::run("/bin/pwd", {}, {.cwd = home.path().string()});
  EXPECT_EQ(here.output, home.path().string() + "\n");

  // Large input and output at once: the input must be fed while the output is read.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto echoed = process::run("/bin/cat", {}, {.timeout = 60, .input = input});
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.output, input);

  // A child that never reads its input neither blocks the call nor kills us with SIGPIPE.
  auto ignored = process::run("/bin/true", {}, {.input = std::string(4 << 20, 'x')});
  EXPECT_EQ(ignored.status, 0);

  auto none = process::run("/bin/cat", {}, {.input = std::string()});
  EXPECT_EQ(none.output, "");
}

TEST(Process, LargeOutputIsReadWhole) {
  auto r = process::run("/usr/bin/head", {"-c", "3000000", "/dev/zero"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(3000000, '\0'));
}

TEST(Process, TimeLimitKillsTheChildWithStatusNine) {
  struct Case {
    double limit;
    std::string script;
    std::string output;
  };
  std::vector<Case> cases = {
      {0, "sleep 30", ""},
      {0.3, "echo started; sleep 30", "started\n"},
      {-1, "sleep 30", ""},
      // Both streams closed: the output ends at once, the limit still holds.
      {0.3, "exec >&- 2>&-; sleep 30", ""},
      // A background descendant shares the pipe and the group.
      {0.3, "sleep 30 & echo waiting; wait", "waiting\n"},
  };
  for (const auto& c : cases) {
    auto start = Steady::now();
    auto r = process::run("/bin/sh", {"-c", c.script}, {.timeout = c.limit});
    EXPECT_EQ(r.status, 9) << c.script;
    EXPECT_TRUE(r.timedOut) << c.script;
    if (c.limit > 0) {
      EXPECT_EQ(r.output, c.output) << c.script;
    }
    EXPECT_LT(secondsSince(start), 5.0) << c.script;
  }

  auto quick = process::run("/bin/sh", {"-c", "echo fine"}, {.timeout = 30});
  EXPECT_EQ(quick.status, 0);
  EXPECT_FALSE(quick.timedOut);
  // A program that ends itself with the same signal is no time-out.
  auto killed = process::run("/bin/sh", {"-c", "kill -9 $$"}, {.timeout = 30});
  EXPECT_EQ(killed.status, 9);
  EXPECT_FALSE(killed.timedOut);
  EXPECT_EQ(quick.output, "fine\n");
}

TEST(Process, TimeLimitEndsDescendantsThatHoldThePipe) {
  test::TempHome home;
  const fs::path pidFile = home.path() / "grandchild.pid";
  // The child exits at once; its background grandchild keeps the output open.
  auto start = Steady::now();
  auto r =
      process::run("/bin/sh", {"-c", "sleep 30 & echo $! > \"$1\"; echo parent done; exit 3", "sh", pidFile.string()},
                   {.timeout = 0.5});
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(r.status, 3);  // the child's own exit, not the kill
  EXPECT_EQ(r.output, "parent done\n");
  auto pidText = files::read(pidFile);
  ASSERT_TRUE(pidText.has_value());
  EXPECT_TRUE(gone(static_cast<pid_t>(std::stol(*pidText))));
}

TEST(Process, OutputLimitStopsTheGroupAndKeepsItsFirstBytes) {
  test::TempHome home;
  const fs::path pidFile = home.path() / "background.pid";
  auto start = Steady::now();
  auto r = process::run("/bin/sh", {"-c", "sleep 600 & echo $! > \"$1\"; yes", "sh", pidFile.string()},
                        {.outputLimit = 1000});
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.capped);
  EXPECT_FALSE(r.timedOut);
  auto pidText = files::read(pidFile);
  ASSERT_TRUE(pidText.has_value());
  EXPECT_TRUE(gone(static_cast<pid_t>(std::stol(*pidText))));

  // Exactly the limit is the whole output, not a cut one; one byte more is.
  auto exact = process::run("/usr/bin/head", {"-c", "1000", "/dev/zero"}, {.outputLimit = 1000});
  EXPECT_EQ(exact.status, 0);
  EXPECT_EQ(exact.output.size(), 1000u);
  EXPECT_FALSE(exact.capped);
  auto over = process::run("/usr/bin/head", {"-c", "1001", "/dev/zero"}, {.outputLimit = 1000});
  EXPECT_EQ(over.output.size(), 1000u);
  EXPECT_TRUE(over.capped);
}

TEST(Process, LineLimitKeepsTheFirstLinesAndStopsTheGroup) {
  struct Case {
    const char* name;
    std::string script;
    size_t lines;
    char end;
    std::string output;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"a flood stops after its first lines", "yes line", 3, '\n', "line\nline\nline\n", true},
      {"exactly the limit is whole", "printf 'a\\nb\\n'", 2, '\n', "a\nb\n", false},
      {"a line end in the last byte read is kept, what follows cuts", "printf 'a\\nb\\nc'", 2, '\n', "a\nb\n", true},
      {"fewer lines are whole", "printf 'a\\nb'", 5, '\n', "a\nb", false},
      {"NUL-separated names", "printf 'x y\\0z\\n\\0w\\0'", 2, '\0', std::string("x y\0z\n\0", 7), true},
  };
  for (const auto& c : cases) {
    auto start = Steady::now();
    auto r = process::run("/bin/sh", {"-c", c.script}, {.lineLimit = c.lines, .lineEnd = c.end});
    EXPECT_LT(secondsSince(start), 5.0) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.capped, c.capped) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
  }
  // A line longer than the byte limit is cut by the byte limit.
  auto r = process::run("/usr/bin/head", {"-c", "5000", "/dev/zero"}, {.outputLimit = 100, .lineLimit = 2});
  EXPECT_EQ(r.output.size(), 100u);
  EXPECT_TRUE(r.capped);
}

TEST(Process, CallsOnSeveralThreadsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<process::Result> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          process::run("/bin/sh", {"-c", "for n in 1 2 3; do echo $0-$n; done", std::to_string(i)}, {.timeout = 30});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string s = std::to_string(i);
    EXPECT_EQ(results[i].output, s + "-1\n" + s + "-2\n" + s + "-3\n");
  }
}

TEST(Process, SearchPathAndFind) {
  test::TempHome home;
  const std::string h = home.path().string();
  std::vector<std::string> expected = {"/opt/homebrew/bin", "/usr/local/bin",      "/usr/bin", "/bin",
                                       h + "/.local/bin",   h + "/.npm-global/bin"};
  EXPECT_EQ(process::searchPath(), expected);
  EXPECT_EQ(process::searchPathText(),
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + h + "/.local/bin:" + h + "/.npm-global/bin");

  writeScript(home.path() / ".local/bin/fake-agent", "#!/bin/sh\n");
  writeScript(home.path() / ".npm-global/bin/fake-agent", "#!/bin/sh\n");
  writeScript(home.path() / ".local/bin/plain-file", "#!/bin/sh\n", 0644);
  writeScript(home.path() / ".npm-global/bin/plain-file", "#!/bin/sh\n");
  fs::create_directories(home.path() / ".local/bin/folder-agent");

  EXPECT_EQ(process::find("fake-agent"), h + "/.local/bin/fake-agent");  // the earlier folder wins
  EXPECT_EQ(process::find("plain-file"), h + "/.npm-global/bin/plain-file");
  EXPECT_EQ(process::find("folder-agent"), std::nullopt);
  EXPECT_EQ(process::find("no-such-program"), std::nullopt);
  EXPECT_EQ(process::find(""), std::nullopt);
  EXPECT_EQ(process::find("../.local/bin/fake-agent", {h + "/.npm-global"}), std::nullopt);
  EXPECT_TRUE(process::find("sh").has_value());
}

// --- a started child ------------------------------------------------------------------------------

namespace {

// Everything the child writes to its pipe, then its status, read the way a service reader does.
asio::awaitable<std::pair<std::string, int>> drain(std::shared_ptr<process::Child> child) {
  std::string out;
  std::array<char, 4096> buffer{};
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (child->output().is_open()) {
    size_t n = co_await child->output().async_read_some(asio::buffer(buffer), token);
    out.append(buffer.data(), n);
    if (ec) break;
  }
  child->closeOutput();
  int status = co_await child->exited();
  co_return std::make_pair(out, status);
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Whether `pid` has left the process table (a zombie has not).
bool reaped(pid_t pid) {
  return test::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, std::chrono::seconds(3));
}

}  // namespace

TEST(ProcessChild, PipeChoiceInputFolderAndEnvironment) {
  test::TempHome home;
  files::atomicWrite(home.path() / "input.txt", "from the file\n", 0600);
  const std::string script = "cat; pwd; echo \"env=$ONLY\"; echo to-error >&2; exit 4";
  using Pipe = process::Child::Pipe;
  struct Case {
    Pipe pipe;
    std::optional<std::string> input;
    std::string output;
  };
  const std::string normal = "from the file\n" + home.path().string() + "\nenv=one\n";
  std::vector<Case> cases = {
      {Pipe::combined, (home.path() / "input.txt").string(), normal + "to-error\n"},
      {Pipe::output, (home.path() / "input.txt").string(), normal},
      {Pipe::error, (home.path() / "input.txt").string(), "to-error\n"},
      {Pipe::none, (home.path() / "input.txt").string(), ""},
      // No input file: the null device, so `cat` ends at once instead of waiting on our input.
      {Pipe::combined, std::nullopt, home.path().string() + "\nenv=one\nto-error\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto child =
        process::Child::start(io.get_executor(), {.program = "/bin/sh",
                                                  .args = {"-c", script},
                                                  .environment = std::map<std::string, std::string>{{"ONLY", "one"}},
                                                  .cwd = home.path().string(),
                                                  .input = c.input,
                                                  .pipe = c.pipe});
    auto [out, status] = test::await(io, drain(child));
    EXPECT_EQ(out, c.output) << static_cast<int>(c.pipe);
    EXPECT_EQ(status, 4);
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->status(), 4);
  }
}

TEST(ProcessChild, SignalsReachOnlyTheLivingChild) {
  asio::io_context io;
  auto child = process::Child::start(io.get_executor(), {.program = "/bin/sleep", .args = {"30"}});
  EXPECT_TRUE(child->running());
  EXPECT_EQ(child->status(), std::nullopt);
  EXPECT_TRUE(child->signal(SIGTERM));
  auto [out, status] = test::await(io, drain(child));
  EXPECT_EQ(status, SIGTERM);
  EXPECT_TRUE(reaped(child->pid()));
  // Reaped: the pid may belong to someone else by now, so nothing is sent.
  EXPECT_FALSE(child->signal(SIGTERM));
}

TEST(ProcessChild, AnEndNobodyAwaitsIsStillReaped) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  pid_t pid = -1;
  {
    auto child = process::Child::start(io.get_executor(), {.program = "/bin/true", .pipe = process::Child::Pipe::none});
    pid = child->pid();
  }  // the handle is gone before the child ends
  EXPECT_TRUE(reaped(pid));
  work.reset();
  runner.join();
}

TEST(ProcessChild, ProgramsThatCannotStartLeaveNothingOpen) {
  test::TempHome home;
  writeScript(home.path() / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  asio::io_context io;
  size_t before = openDescriptors();
  struct Case {
    std::string program;
    std::optional<std::string> input;
    int error;  // what the caller can describe
  };
  std::vector<Case> cases = {
      {"/nonexistent/agent", std::nullopt, ENOENT},
      {"/bin/true", (home.path() / "missing-input").string(), ENOENT},
      {(home.path() / "not-executable").string(), std::nullopt, EACCES},
  };
  for (const auto& c : cases) {
    try {
      process::Child::start(io.get_executor(), {.program = c.program, .input = c.input});
      ADD_FAILURE() << c.program << " started";
    } catch (const process::Child::StartFailure& e) {
      EXPECT_NE(std::string(e.what()).find("Check that it is installed."), std::string::npos);
      EXPECT_EQ(e.error, c.error) << c.program;
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

namespace {

// Writes `bytes` to the child's input and closes it; the error of the write.
asio::awaitable<std::error_code> feed(std::shared_ptr<process::Child> child, std::string bytes) {
  std::error_code ec;
  co_await asio::async_write(child->input(), asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  child->closeInput();
  co_return ec;
}

}  // namespace

TEST(ProcessChild, AnInputPipeIsWrittenWithoutBlockingAndEndsInAnError) {
  // As in the service: a reader that went away is an error of the write, not a signal.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  {
    asio::io_context io;
    auto child = process::Child::start(io.get_executor(), {.program = "/bin/cat", .inputPipe = true});
    auto ec = test::await(io, feed(child, "hello\n"));
    EXPECT_FALSE(ec);
    auto [out, status] = test::await(io, drain(child));
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(status, 0);
  }
  {
    asio::io_context io;
    auto child = process::Child::start(io.get_executor(), {.program = "/bin/true", .inputPipe = true});
    auto [out, status] = test::await(io, drain(child));
    EXPECT_EQ(status, 0);
    auto ec = test::await(io, feed(child, std::string(4 << 20, 'x')));
    EXPECT_EQ(ec, asio::error::broken_pipe);
  }
  ::signal(SIGPIPE, previous);
}

TEST(ProcessChild, AGroupSignalReachesWhatTheChildStarted) {
  struct Case {
    bool ownGroup;
    bool sent;
  };
  for (const auto& c : {Case{true, true}, Case{false, false}}) {
    asio::io_context io;
    auto child = process::Child::start(
        io.get_executor(), {.program = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .ownGroup = c.ownGroup});
    std::string line;
    std::array<char, 64> buffer{};
    while (line.find('\n') == std::string::npos) {
      std::error_code ec;
      size_t n = child->output().read_some(asio::buffer(buffer), ec);
      ASSERT_FALSE(ec);
      line.append(buffer.data(), n);
    }
    const pid_t background = std::stoi(line);
    EXPECT_EQ(child->signalGroup(SIGTERM), c.sent);
    if (!c.sent) {
      ::kill(background, SIGTERM);
      child->signal(SIGTERM);
    }
    auto [out, status] = test::await(io, drain(child));
    EXPECT_EQ(status, SIGTERM);
    EXPECT_TRUE(gone(background)) << "the background sleep heard it too";
    EXPECT_FALSE(child->signalGroup(SIGTERM)) << "reaped: nothing more is sent";
  }
}

namespace {

// What `seq first last` prints.
std::string seqText(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += std::to_string(i) + "\n";
  return text;
}

}  // namespace

TEST(ProcessChild, EndWithinTable) {
  struct Case {
    const char* name;
    std::string script;
    double limit, grace;
    bool ownGroup;
    bool inTime;
    int status;
    size_t outputBytes;  // what the pipe gave
    double longest;      // seconds the call may take at most
    size_t keep = std::numeric_limits<size_t>::max();
    std::string output = {};  // when not empty: the output, byte for byte
  };
  const std::string counted = seqText(1, 3'000'000);
  // A child that ignores SIGTERM in its loop; one that leaves something holding the pipe; one that
  // writes far more than a pipe holds before it ends; writers slow and fast, before the end and after.
  std::vector<Case> cases = {
      {"ends in time", "echo hi", 10, 5, false, true, 0, 3, 5},
      {"exit code", "printf abc; exit 3", 10, 5, false, true, 3, 3, 5},
      {"large output", "head -c 3000000 /dev/zero", 20, 5, false, true, 0, 3'000'000, 15},
      {"large output, first bytes kept", "head -c 3000000 /dev/zero", 20, 5, false, true, 0, 1000, 15, 1000},
      {"large output, nothing kept", "head -c 3000000 /dev/zero", 20, 5, false, true, 0, 0, 15, 0},
      {"huge output, exactly its first bytes kept", "seq 1 3000000", 60, 5, false, true, 0, 64'000, 30, 64'000,
       counted.substr(0, 64'000)},
      {"all of a huge output kept, in order", "seq 1 3000000", 60, 5, false, true, 0, counted.size(), 30,
       std::numeric_limits<size_t>::max(), counted},
      {"small writes with pauses between", "for i in $(seq 1 200); do echo $i; [ $((i % 50)) = 0 ] && sleep 0.05; done",
       20, 5, false, true, 0, seqText(1, 200).size(), 15, std::numeric_limits<size_t>::max(), seqText(1, 200)},
      {"nothing for a while, then output", "sleep 0.3; printf late", 20, 5, false, true, 0, 4, 15,
       std::numeric_limits<size_t>::max(), "late"},
      {"terminated", "exec sleep 30", 0.2, 5, false, false, SIGTERM, 0, 4},
      {"killed", "trap '' TERM; echo started; while :; do sleep 0.05; done", 0.5, 0.3, true, false, SIGKILL, 8, 5},
      {"pipe held after the end", "(sleep 3 &); printf x", 10, 5, true, true, 0, 1, 2.5},
      {"what it left writes and closes the pipe after the end", "(sleep 0.1; printf late) & printf x", 10, 5, true,
       true, 0, 5, 2.5, std::numeric_limits<size_t>::max(), "xlate"},
      {"what it left floods the pipe after the end", "yes & printf x", 10, 5, true, true, 0, 10, 2.5, 10},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto child = process::Child::start(
        io.get_executor(),
        {.program = "/bin/sh", .args = {"-c", c.script}, .pipe = process::Child::Pipe::output, .ownGroup = c.ownGroup});
    const pid_t group = child->pid();
    const auto started = std::chrono::steady_clock::now();
    auto ending = test::await(io, child->endWithin(c.limit, c.grace, 0.3, c.keep));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(ending.inTime, c.inTime) << c.name;
    EXPECT_EQ(ending.status, c.status) << c.name;
    EXPECT_EQ(ending.output.size(), c.outputBytes) << c.name;
    if (!c.output.empty()) EXPECT_TRUE(ending.output == c.output) << c.name;
    EXPECT_LT(took, c.longest) << c.name;
    EXPECT_FALSE(child->running()) << c.name;
    if (c.ownGroup) ::kill(-group, SIGKILL);  // what the child left behind
  }
}

namespace {

// The first line the child writes: the pid of what it started in the background.
pid_t backgroundPid(process::Child& child) {
  std::string line;
  std::array<char, 64> buffer{};
  while (line.find('\n') == std::string::npos) {
    std::error_code ec;
    size_t n = child.output().read_some(asio::buffer(buffer), ec);
    if (ec) return -1;
    line.append(buffer.data(), n);
  }
  return std::stoi(line);
}

}  // namespace

TEST(ProcessChild, AStopEscalatesAndAnswersOnceTheWholeGroupHasGone) {
  struct Case {
    const char* name;
    std::string script;  // prints the pid of something it runs once that is ready
    bool ownGroup;
    int status;
    double shortest, longest;  // seconds the stop takes
  };
  const double grace = 0.4, kill = 0.4;
  // A signal ignored in the shell stays ignored in what it starts (sh starts a background command
  // with interrupts ignored anyway); a background shell that sets its own traps says so by printing
  // its pid.
  std::vector<Case> cases = {
      {"the interrupt is enough", "echo $$; exec sleep 30", true, SIGINT, 0, grace},
      {"terminated", "trap '' INT; sleep 30 & echo $!; wait", true, SIGTERM, grace, grace + kill},
      {"killed with its child", "trap '' INT TERM; sleep 30 & echo $!; while :; do sleep 0.05; done", true, SIGKILL,
       grace + kill, grace + kill + 1},
      {"its child outlives it", "trap 'exit 3' INT; sh -c 'trap \"\" INT TERM; echo $$; exec sleep 30' & wait", true, 3,
       grace + kill, grace + kill + 1},
      {"no group of its own", "trap '' INT; sleep 30 & echo $!; wait", false, SIGTERM, grace, grace + kill},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto child = process::Child::start(
        io.get_executor(),
        {.program = "/bin/sh", .args = {"-c", c.script}, .pipe = process::Child::Pipe::output, .ownGroup = c.ownGroup});
    const pid_t background = backgroundPid(*child);
    ASSERT_GT(background, 0) << c.name;
    const auto started = Steady::now();
    bool ended = test::await(io, child->stop(SIGINT, {.grace = grace, .kill = kill, .settle = 1}));
    const double took = secondsSince(started);
    EXPECT_TRUE(ended) << c.name;
    EXPECT_FALSE(child->running()) << c.name;
    EXPECT_EQ(child->status(), c.status) << c.name;
    EXPECT_GE(took, c.shortest) << c.name;
    EXPECT_LT(took, c.longest + 1.5) << c.name;  // room for a loaded machine
    if (c.ownGroup) {
      // Nothing of the group runs when the stop answers (an orphan killed may still wait for init).
      EXPECT_FALSE(test::stillRuns(background)) << c.name;
      EXPECT_EQ(test::runningInGroup(child->pid()), std::vector<pid_t>{}) << c.name;
    } else {
      // Outside the group nothing but the child is signalled: its background sleep heard nothing.
      EXPECT_TRUE(test::stillRuns(background)) << c.name;
      ::kill(background, SIGKILL);
    }
  }
}

TEST(ProcessChild, TheWaitStatusTellsAnExitCodeFromASignal) {
  struct Case {
    const char* script;
    int code;
    int signal;
    int shellCode;
  };
  const Case cases[] = {
      {"exit 3", 3, 0, 3},
      {"exit 255", 255, 0, 255},
      {"kill -SEGV $$", -1, SIGSEGV, 139},
      {"kill -KILL $$", -1, SIGKILL, 137},
      {"exit 0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    asio::io_context io;
    auto child = process::Child::start(io.get_executor(), {.program = "/bin/sh", .args = {"-c", c.script}});
    EXPECT_EQ(child->exit(), std::nullopt);
    auto [out, status] = test::await(io, drain(child));
    auto ended = child->exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, c.code);
    EXPECT_EQ(ended->signal, c.signal);
    EXPECT_EQ(ended->shellCode(), c.shellCode);
    // The merged form stays as it was: the code, or the signal's number.
    EXPECT_EQ(status, c.signal != 0 ? c.signal : c.code);
  }
}

TEST(ProcessChild, TheGroupIsKilledAtTheExitBeforeTheReap) {
  asio::io_context io;
  process::Child::Spec spec{.program = "/bin/sh", .args = {"-c", "sleep 100 & echo $!; exit 3"}};
  spec.ownGroup = true;
  spec.killGroupAtExit = true;
  auto child = process::Child::start(io.get_executor(), spec);
  auto [out, status] = test::await(io, drain(child));
  EXPECT_EQ(status, 3);
  // The background sleep held the pipe; the kill at the exit ended it, so the output ended too.
  pid_t sleeper = static_cast<pid_t>(std::stol(out));
  EXPECT_TRUE(reaped(sleeper) || gone(sleeper)) << sleeper;
  // Reaped: the group's id may be someone else's now, so nothing goes to it.
  EXPECT_FALSE(child->signalGroup(SIGKILL));
}

TEST(ProcessChild, WithoutTheExitKillTheGroupOutlivesTheChild) {
  asio::io_context io;
  process::Child::Spec spec{.program = "/bin/sh", .args = {"-c", "sleep 100 >/dev/null 2>&1 & echo $!; exit 0"}};
  spec.ownGroup = true;
  auto child = process::Child::start(io.get_executor(), spec);
  auto [out, status] = test::await(io, drain(child));
  EXPECT_EQ(status, 0);
  pid_t sleeper = static_cast<pid_t>(std::stol(out));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(sleeper)));
  ::kill(sleeper, SIGKILL);
}
