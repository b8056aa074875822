// The terminal client as a developer meets it: `tarnwick tui` (or a bare `tarnwick`) in a real
// pseudo-terminal and in tmux, taking the terminal, giving it back however it ends, and keeping the
// open tabs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/BarePty.hpp"
#include "support/Eventually.hpp"
#include "support/ProcStatus.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "terminal/VirtualScreen.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnterBytes = "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h";
constexpr std::string_view kLeaveBytes = "\x1b[?2004l\x1b[?1000l\x1b[?1006l\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l";
constexpr std::string_view kFrameEnd = "\x1b[0m\x1b[?2026l";
const std::string kDefaults = ".config/dev.mirrow.vesk/defaults.json";

class TuiTest : public ::testing::Test {
 protected:
  TuiTest() {
    project = home.path() / "project";
    fs::create_directories(project);
  }
  std::map<std::string, std::string> environment(const std::string& term = "xterm-256color") const {
    std::map<std::string, std::string> env = {
        {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    if (!term.empty()) env["TERM"] = term;
    return env;
  }
  std::vector<std::string> savedTabs() const {
    auto v = json::tryParse(home.readFile(kDefaults));
    std::vector<std::string> out;
    if (!v || !v->contains("tabs")) return {"(no tabs)"};
    for (const auto& t : (*v)["tabs"]) out.push_back(t.is_string() ? t.get<std::string>() : "(not text)");
    return out;
  }
  static bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  test::TempHome home;
  fs::path project;
};

TEST_F(TuiTest, TakesTheTerminalAndGivesItBackOnEachEndingSignal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    home.writeFile(kDefaults, R"({"other":true,"tabs":["codex|b2","claude|a1","team|r9"]})");
    test::BarePty pty({"tui"}, environment(), 30, 100, true, project.string());
    // The first bytes are the entry sequence, then frames.
    ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; })) << sig;
    ASSERT_EQ(pty.shown().substr(0, kEnterBytes.size()), kEnterBytes) << sig;
    termios raw = pty.attributes();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    pty.signal(sig);
    ASSERT_EQ(pty.status(), 0) << sig;
    EXPECT_TRUE(endsWith(pty.shown(), kLeaveBytes)) << sig;
    termios after = pty.attributes();
    EXPECT_EQ(after.c_lflag, pty.initialAttributes().c_lflag) << sig;
    EXPECT_EQ(after.c_iflag, pty.initialAttributes().c_iflag) << sig;
    EXPECT_EQ(savedTabs(), (std::vector<std::string>{"codex|b2", "claude|a1", "team|r9"})) << sig;
    auto stored = json::parse(home.readFile(kDefaults));
    EXPECT_EQ(stored["other"], true);
    // Nothing but the client's own sequences: a terminal shows no stray text.
    VirtualScreen screen(30, 100);
    screen.feed(pty.shown());
    for (const auto& line : screen.lines()) EXPECT_EQ(line, "") << sig;
    EXPECT_TRUE(screen.scrollback().empty());
  }
}

TEST_F(TuiTest, ClosingTheTerminalEndsIt) {
  test::BarePty pty({"tui"}, environment(), 24, 80, true, project.string());
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; }));
  auto closed = std::chrono::steady_clock::now();
  pty.closeMaster();
  ASSERT_EQ(pty.status(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  // A second as a developer sees it; the rest is room for a loaded machine.
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(savedTabs(), std::vector<std::string>{});
}

TEST_F(TuiTest, KeysAndTheQuitKeyEndIt) {
  test::BarePty pty({"tui", "gemini"}, environment(), 24, 80, true, project.string());
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; }));
  // A paste of many lines, a split escape sequence and random bytes change nothing ...
  std::string paste = "\x1b[200~";
  for (int i = 0; i < 5000; ++i) paste += "line " + std::to_string(i) + "\r";
  pty.write(paste + "\x1b[201~");
  pty.write("\x1b[<0;123456789012345678901234567890;5M");
  pty.write("\x1b[");
  pty.write("A");
  // ... and Ctrl-Q quits.
  pty.write("\x11");
  ASSERT_EQ(pty.status(), 0);
  EXPECT_TRUE(endsWith(pty.shown(), kLeaveBytes));
}

// A paste past the cap, random bytes and absurd mouse reports: the client stays up and small.
TEST_F(TuiTest, HugeAndBrokenInputIsTakenInBoundedMemory) {
  test::BarePty pty({"tui"}, environment(), 24, 80, true, project.string());
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; }));
  std::string paste = "\x1b[200~";
  while (paste.size() < (5u << 20)) paste += "pasted text without an end in sight\r";
  pty.write(paste + "\x1b[201~");
  std::string noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245 + 12345;
    char b = static_cast<char>(seed >> 16);
    noise += b == 0x11 || b == 0x03 || b == 'q' ? 'x' : b;  // never the quit keys
  }
  pty.write(noise);
  for (int i = 0; i < 100; ++i) pty.write("\x1b[<0;" + std::string(30, '9') + ";" + std::string(30, '9') + "M");
  // Every byte was read (the writes above returned); a turn later the client still runs.
  pty.write("\x1b[200~x\x1b[201~");
  pty.drain();
  std::ifstream status("/proc/" + std::to_string(pty.pid()) + "/status");
  long peakKiB = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
  EXPECT_GT(peakKiB, 0);
  // The 4 MiB paste with its copies, and the rest: far below what 5 MiB taken carelessly would cost.
  if (test::kMemoryFiguresHold) {
    EXPECT_LT(peakKiB, 64 * 1024);
  }
  // The noise may have left an overlay open, where ^Q does nothing and ^C closes it; outside one ^C quits.
  pty.write("\x03\x11");
  ASSERT_EQ(pty.status(), 0);
  EXPECT_TRUE(endsWith(pty.shown(), kLeaveBytes));
}

TEST_F(TuiTest, TheSizeOfTheTerminalIsFollowed) {
  test::BarePty pty({"tui"}, environment(), 10, 20, true, project.string());
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find("\x1b[10;1H") != std::string::npos; }));
  EXPECT_EQ(pty.shown().find("\x1b[11;1H"), std::string::npos);
  pty.resize(12, 30);
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find("\x1b[12;1H") != std::string::npos; }));
  // A terminal that reports no columns keeps the size; a huge one is drawn at most 1000 × 500.
  pty.resize(40, 0);
  pty.resize(65535, 65535);
  ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find("\x1b[500;1H") != std::string::npos; }));
  EXPECT_EQ(pty.shown().find("\x1b[501;1H"), std::string::npos);
  pty.signal(SIGTERM);
  EXPECT_EQ(pty.status(), 0);
}

TEST_F(TuiTest, TheEndOfItsParentEndsIt) {
  // Adopt orphans, so the client can be waited for once its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path fifo = home.path() / "in", out = home.path() / "out", pidFile = home.path() / "pid";
  std::string script = "mkfifo " + process::shellWord(fifo.string()) + "; sleep 60 > " +
                       process::shellWord(fifo.string()) + " & " + process::shellWord(TARNWICK_BIN) + " tui < " +
                       process::shellWord(fifo.string()) + " > " + process::shellWord(out.string()) +
                       " 2>&1 & echo $! > " + process::shellWord(pidFile.string()) + "; wait";
  pid_t shell = ::fork();
  if (shell == 0) {
    ::setpgid(0, 0);
    // Nothing of the group holds the test's own output open.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  // However the test ends, the group (the sleep that holds the fifo open) goes too.
  struct Group {
    pid_t id;
    ~Group() {
      ::kill(-id, SIGKILL);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } group{shell};
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        auto size = fs::file_size(out, ec);
        return !ec && size >= kEnterBytes.size() && fs::exists(pidFile);
      },
      std::chrono::seconds(10)));
  pid_t client = std::stoi(home.readFile("pid"));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  int status = -1;
  ASSERT_TRUE(
      test::eventually([&] { return ::waitpid(client, &status, WNOHANG) == client; }, std::chrono::seconds(10)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string shown = home.readFile("out");
  EXPECT_EQ(shown.substr(0, kEnterBytes.size()), kEnterBytes);
  EXPECT_TRUE(endsWith(shown, kLeaveBytes));
}

TEST_F(TuiTest, PipedOrFromAFileTheBareCommandGlancesAndTuiStillOpens) {
  process::Options o;
  o.environment = environment();
  o.cwd = project.string();
  o.timeout = 30;
  o.input = "";
  // The bare command without a terminal: the glance (which finds no service here).
  auto bare = process::run(TARNWICK_BIN, {}, o);
  EXPECT_EQ(bare.output.find(kEnterBytes), std::string::npos);
  EXPECT_NE(bare.output.find("Tarnwick isn't running"), std::string::npos) << bare.output;
  // "tui" always opens the client; its input ends at once, so it ends too.
  auto tui = process::run(TARNWICK_BIN, {"tui", "codex", "fix", "it"}, o);
  EXPECT_EQ(tui.status, 0) << tui.output;
  EXPECT_EQ(tui.output.substr(0, kEnterBytes.size()), kEnterBytes);
  EXPECT_TRUE(endsWith(tui.output, kLeaveBytes));
}

TEST_F(TuiTest, TheBareCommandInATerminalOpensItUnlessTheTerminalIsDumb) {
  {
    test::BarePty pty({}, environment(), 24, 80, true, project.string());
    ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; }));
    EXPECT_EQ(pty.shown().substr(0, kEnterBytes.size()), kEnterBytes);
    pty.signal(SIGTERM);
    EXPECT_EQ(pty.status(), 0);
  }
  {
    // No TERM at all still counts as a terminal that can.
    test::BarePty pty({}, environment(""), 24, 80, true, project.string());
    ASSERT_TRUE(pty.readUntil([&] { return pty.shown().find(kFrameEnd) != std::string::npos; }));
    pty.signal(SIGTERM);
    EXPECT_EQ(pty.status(), 0);
  }
  test::BarePty dumb({}, environment("dumb"), 24, 80, true, project.string());
  auto status = dumb.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(dumb.shown().find(kEnterBytes), std::string::npos);
  EXPECT_NE(dumb.shown().find("Tarnwick isn't running"), std::string::npos) << dumb.shown();
}

TEST_F(TuiTest, AConfigurationThatCannotBeReadLeavesTheTerminalAlone) {
  home.writeFile(".tarnwick/config.json", "{ not json");
  test::BarePty pty({"tui"}, environment(), 24, 80, true, project.string());
  EXPECT_EQ(pty.status(), 1);
  EXPECT_EQ(pty.shown().find('\x1b'), std::string::npos) << pty.shown();
}

// --- snapshot mode -------------------------------------------------------------------------------

// A PNG's size from its header; none when the file is no PNG.
std::optional<std::pair<int, int>> pngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto at = [&](size_t i) {
    return (int(uint8_t(bytes[i])) << 24) | (int(uint8_t(bytes[i + 1])) << 16) | (int(uint8_t(bytes[i + 2])) << 8) |
           int(uint8_t(bytes[i + 3]));
  };
  return std::make_pair(at(16), at(20));
}

TEST_F(TuiTest, SnapshotPaintsAPictureAndLeavesTheTerminalAlone) {
  auto env = environment();
  env["VESK_SNAPSHOT"] = (home.path() / "shot.png").string();
  env["VESK_KEYS"] = "help,nothing,esc";
  env["VESK_TYPE"] = "hi|there";
  test::BarePty pty({"tui"}, env, 24, 80, true, project.string());
  ASSERT_EQ(pty.status(30), 0);
  EXPECT_EQ(pty.shown(), "");
  auto size = pngSize(home.readFile("shot.png"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(1350, 760));
  EXPECT_EQ(pty.attributes().c_lflag, pty.initialAttributes().c_lflag);
}

TEST_F(TuiTest, SnapshotSizesAndPathsThatDoNotWork) {
  struct Case {
    std::string size;
    int w, h;
  };
  const std::vector<Case> cases = {{"120x", 1080, 2280},  {"-5x10", 1350, 760}, {"0x0", 1350, 760},
                                   {"99999x1", 4500, 19}, {"x", 1350, 760},     {"60x16", 540, 304}};
  std::vector<process::Result> results(cases.size() + 1);
  std::vector<std::thread> runs;
  for (size_t i = 0; i <= cases.size(); ++i) {
    runs.emplace_back([&, i] {
      process::Options o;
      o.environment = environment();
      o.cwd = project.string();
      o.timeout = 60;
      o.input = "";
      if (i < cases.size()) {
        (*o.environment)["VESK_SIZE"] = cases[i].size;
        (*o.environment)["VESK_SNAPSHOT"] = (home.path() / ("shot" + std::to_string(i) + ".png")).string();
      } else {
        (*o.environment)["VESK_SNAPSHOT"] = (home.path() / "no-folder" / "shot.png").string();
      }
      results[i] = process::run(TARNWICK_BIN, {"tui"}, o);
    });
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].status, 0) << cases[i].size << results[i].output;
    EXPECT_EQ(results[i].output, "") << cases[i].size;
    auto size = pngSize(home.readFile("shot" + std::to_string(i) + ".png"));
    ASSERT_TRUE(size) << cases[i].size;
    EXPECT_EQ(*size, std::make_pair(cases[i].w, cases[i].h)) << cases[i].size;
  }
  EXPECT_EQ(results.back().status, 0);
  EXPECT_EQ(results.back().output, "");
  EXPECT_FALSE(fs::exists(home.path() / "no-folder"));
}

// --- in tmux, as a person sees it ---------------------------------------------------------------

// The client in a shell that stays after it, as in a developer's terminal (tmux reads a dead pane's
// cursor as hidden): its process id is in a file, its status on the screen.
std::string shellAround(const fs::path& pidFile) {
  return "sh -c " +
         test::Tmux::quote("echo $$ > " + process::shellWord(pidFile.string()) + "; exec " +
                           process::shellWord(TARNWICK_BIN) + " tui") +
         "; echo \"status=$?\"; sleep 60";
}

TEST_F(TuiTest, InTmuxTheModesAreOnWhileItRunsAndOffAfter) {
  const fs::path pidFile = home.path() / "pid";
  test::Tmux tmux(shellAround(pidFile), environment(), project.string(), 100, 30);
  const std::string modes = "#{alternate_on} #{cursor_flag} #{mouse_sgr_flag}";
  ASSERT_TRUE(test::eventually([&] { return tmux.display(modes) == "1 0 1"; }, std::chrono::seconds(10)))
      << tmux.display(modes);
  // A click, a paste and the arrow and page keys pass without ending it.
  tmux.bytes("\x1b[<0;10;5M");
  tmux.paste("one\ntwo\nthree");
  tmux.keys({"Up", "PPage"});
  EXPECT_EQ(tmux.display(modes), "1 0 1");
  ::kill(std::stoi(home.readFile("pid")), SIGTERM);
  ASSERT_TRUE(tmux.waitForScreen("status=")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("status=0"), std::string::npos) << tmux.screen();
  EXPECT_EQ(tmux.display(modes), "0 1 0");
}

TEST_F(TuiTest, InTmuxClosingTheSessionEndsIt) {
  test::Tmux tmux("exec " + process::shellWord(TARNWICK_BIN) + " tui", environment(), project.string(), 100, 30);
  ASSERT_TRUE(test::eventually([&] { return tmux.display("#{alternate_on}") == "1"; }, std::chrono::seconds(10)));
  pid_t client = tmux.panePid();
  ASSERT_GT(client, 0);
  tmux.killSession();
  // An earlier test made this process a subreaper: a client outliving the tmux server is our zombie then.
  EXPECT_TRUE(test::eventually(
      [&] {
        ::waitpid(client, nullptr, WNOHANG);
        return ::kill(client, 0) != 0;
      },
      std::chrono::seconds(5)));
}

TEST_F(TuiTest, InTmuxCtrlQQuits) {
  test::Tmux tmux(shellAround(home.path() / "pid"), environment(), project.string(), 100, 30);
  ASSERT_TRUE(test::eventually([&] { return tmux.display("#{alternate_on}") == "1"; }, std::chrono::seconds(10)));
  tmux.keys({"C-q"});
  ASSERT_TRUE(tmux.waitForScreen("status=")) << tmux.screen();
  EXPECT_NE(tmux.screen().find("status=0"), std::string::npos) << tmux.screen();
  EXPECT_EQ(tmux.display("#{alternate_on} #{cursor_flag} #{mouse_sgr_flag}"), "0 1 0");
}

}  // namespace
}  // namespace tarnwick
