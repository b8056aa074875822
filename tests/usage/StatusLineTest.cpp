// Claude Code's status-line command: the limits files it records per account and the developer's own
// line it passes on, in-process at a fixed time and through the built executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kStatusLineNow = Date::fromSeconds(1799990000.7);
const std::string kInput =
    R"({"session_id":"abc","model":{"display_name":"Opus"},"workspace":{"current_dir":"/home/dev/app"},)"
    R"("rate_limits":{"five_hour":{"used_percentage":42,"resets_at":1800000000},"seven_day":{"used_percentage":96.5,"resets_at":1800300000}}})";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StatusLineAccount, ConfigurationFolders) {
  TempHome home;
  std::string h = home.path().string();
  std::vector<std::pair<std::optional<std::string>, std::string>> table{
      {h + "/.tarnwick/accounts/claude/ab12cd34", "ab12cd34"},
      {h + "/.tarnwick/accounts/claude/ab12cd34/", "ab12cd34"},
      {h + "/.tarnwick/accounts/claude/x/../ab12cd34/.", "ab12cd34"},
      {h + "/.tarnwick/accounts/claude", "main"},
      {h + "/work/claude/x", "main"},
      {"/a/accounts/claude/x/claude", "main"},
      {"", "main"},
      {std::nullopt, "main"},
  };
  for (const auto& [dir, account] : table) EXPECT_EQ(ClaudeStatusLine::account(dir), account) << dir.value_or("unset");
  // A relative folder is taken against the current one.
  auto cwd = fs::current_path();
  fs::create_directories(home.path() / "accounts/claude/rel");
  fs::current_path(home.path());
  EXPECT_EQ(ClaudeStatusLine::account(std::string("accounts/claude/rel")), "rel");
  fs::current_path(cwd);

  EXPECT_EQ(ClaudeStatusLine::limitsFile(home.path(), "main"), home.path() / ".tarnwick/claude-limits.json");
  EXPECT_EQ(ClaudeStatusLine::limitsFile(home.path(), "ab12cd34"),
            home.path() / ".tarnwick/claude-limits-ab12cd34.json");
  EXPECT_FALSE(ClaudeStatusLine::limitsFile(home.path(), ".."));
}

TEST(StatusLineRecord, WritesOnlyWhatChangedOrAMinuteLater) {
  TempHome home;
  auto file = home.state() / "claude-limits.json";
  ClaudeStatusLine::record(kInput, home.path(), kStatusLineNow, std::nullopt);
  EXPECT_EQ(
      home.readFile(".tarnwick/claude-limits.json"),
      R"({"at":1799990000,"rate_limits":{"five_hour":{"resets_at":1800000000,"used_percentage":42},"seven_day":{"resets_at":1800300000,"used_percentage":96.5}}})");
  EXPECT_EQ(modeOf(home.state()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  // The same limits (50 written as 50.0 reads the same) 59 seconds later: untouched.
  std::string same =
      R"({"rate_limits":{"seven_day":{"used_percentage":96.50,"resets_at":1800300000.0},"five_hour":{"resets_at":1800000000,"used_percentage":42.0}}})";
  ClaudeStatusLine::record(same, home.path(), kStatusLineNow.addingSeconds(59), std::nullopt);
  EXPECT_NE(home.readFile(".tarnwick/claude-limits.json").find(R"("at":1799990000,)"), std::string::npos);
  ClaudeStatusLine::record(same, home.path(), kStatusLineNow.addingSeconds(60), std::nullopt);
  EXPECT_NE(home.readFile(".tarnwick/claude-limits.json").find(R"("at":1799990060,)"), std::string::npos);
  // A changed percentage: at once.
  ClaudeStatusLine::record(R"({"rate_limits":{"five_hour":{"used_percentage":43}}})", home.path(),
                           kStatusLineNow.addingSeconds(61), std::nullopt);
  EXPECT_EQ(home.readFile(".tarnwick/claude-limits.json"),
            R"({"at":1799990061,"rate_limits":{"five_hour":{"used_percentage":43}}})");

  // Inputs that record nothing.
  for (std::string bad : {"", "not json", "[1]", R"({"rate_limits":{}})", R"({"rate_limits":[1]})", R"({"x":1})"}) {
    ClaudeStatusLine::record(bad, home.path(), kStatusLineNow.addingSeconds(600), std::nullopt);
    EXPECT_NE(home.readFile(".tarnwick/claude-limits.json").find("1799990061"), std::string::npos) << bad;
  }

  // Another account's folder gets its own file; an id that is no safe name records nothing anywhere.
  ClaudeStatusLine::record(kInput, home.path(), kStatusLineNow, (home.state() / "accounts/claude/w2").string());
  EXPECT_TRUE(fs::exists(home.state() / "claude-limits-w2.json"));
  auto before = std::distance(fs::directory_iterator(home.state()), fs::directory_iterator());
  ClaudeStatusLine::record(kInput, home.path(), kStatusLineNow, (home.state() / "accounts/claude/a b;c").string());
  ClaudeStatusLine::record(kInput, home.path(), kStatusLineNow, std::string("/x/accounts/claude/a|b"));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.state()), fs::directory_iterator()), before);
}

TEST(StatusLineSaved, WindowsAndFullUntil) {
  TempHome home;
  home.writeFile(
      ".tarnwick/claude-limits.json",
      R"({"at":1799990000.5,"rate_limits":{"a":{"used_percentage":96,"resets_at":1800000000},)"
      R"("b":{"used_percentage":99,"resets_at":1800400000},"c":{"used_percentage":94.9,"resets_at":1800900000},)"
      R"("d":{"used_percentage":100},"e":{"used_percentage":"x"},"f":3}})");
  auto s = ClaudeStatusLine::saved(home.path(), "main");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->windows.size(), 4u);
  EXPECT_FALSE(s->windows.at("d").resets);
  EXPECT_EQ(ClaudeStatusLine::fullUntil(home.path(), "main", kStatusLineNow), Date::fromSeconds(1800400000));
  EXPECT_EQ(ClaudeStatusLine::fullUntil(home.path(), "main", Date::fromSeconds(1800400000)), std::nullopt)
      << "a reset that has come is no answer; the window without a reset never is";
  EXPECT_EQ(ClaudeStatusLine::fullUntil(home.path(), "w9", kStatusLineNow), std::nullopt);
}

TEST(StatusLineIsOurs, Entries) {
  std::vector<std::pair<std::string, bool>> table{
      {R"({"type":"command","command":"'/opt/my tools/tarnwick' statusline claude"})", true},
      {R"({"command":"/usr/local/bin/tarnwick statusline claude"})", true},
      {R"({"command":"tarnwick statusline claude"})", false},
      {R"({"command":"/usr/local/bin/tarnwick statusline claude --x"})", false},
      {R"({"command":"/usr/local/bin/tarnwickstatusline claude"})", false},
      {R"({"type":"command"})", false},
      {R"({"command":1})", false},
      {R"("/usr/local/bin/tarnwick statusline claude")", false},
  };
  for (const auto& [entry, ours] : table) {
    auto v = json::parse(entry);
    EXPECT_EQ(ClaudeStatusLine::isOurs(&v), ours) << entry;
  }
  EXPECT_FALSE(ClaudeStatusLine::isOurs(nullptr));
}

// --- the built executable ---------------------------------------------------------------------------

struct Run {
  int status = -1;
  std::string output;  // standard output and error together: error must stay empty
};

Run statusLine(const TempHome& home, const std::string& input, std::map<std::string, std::string> extra = {}) {
  auto env = process::currentEnvironment();
  env["HOME"] = home.path().string();
  env.erase("CLAUDE_CONFIG_DIR");
  for (auto& [k, v] : extra) env[k] = v;
  auto r = process::run(TARNWICK_BIN, {"statusline", "claude"}, {.environment = env, .timeout = 30, .input = input});
  return {r.status, r.output};
}

void saveCommand(const TempHome& home, const std::string& command) {
  json::Value entry = {{"statusLine", {{"type", "command"}, {"command", command}}}};
  home.writeFile(".tarnwick/claude-statusline.json", json::encodeIndented(entry) + "\n");
}

TEST(StatusLineCommand, PassesTheDevelopersLineOnUnchanged) {
  TempHome home;
  // Nothing saved: nothing printed, the limits recorded.
  auto r = statusLine(home, kInput);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(fs::exists(home.state() / "claude-limits.json"));
  EXPECT_EQ(modeOf(home.state()), 0700u);

  struct Case {
    std::string command;
    std::string input;
    std::string expected;
  };
  std::string big(1 << 20, 'i');
  std::vector<Case> table{
      // Two lines, no line feed added or removed; the error output is dropped.
      {"printf 'one\\ntwo'; echo oops >&2", kInput, "one\ntwo"},
      {"cat; printf end", kInput, kInput + "end"},
      // Never reads its input, which is bigger than a pipe holds.
      {"echo ignored", big, "ignored\n"},
      // Prints 1 MiB before it reads 1 MiB: no deadlock.
      {"head -c 1048576 /dev/zero | tr '\\0' o; wc -c | tr -d ' '", big, std::string(1 << 20, 'o') + "1048576\n"},
      {"exit 3", kInput, ""},
      {"", kInput, ""},
  };
  for (const auto& c : table) {
    saveCommand(home, c.command);
    auto out = statusLine(home, c.input);
    EXPECT_EQ(out.status, 0) << c.command;
    EXPECT_TRUE(out.output == c.expected) << c.command << ": " << out.output.substr(0, 200);
  }

  // Bad input still shows the developer's line, with nothing on standard error.
  saveCommand(home, "cat");
  for (std::string bad : {std::string("not json"), std::string(R"({"rate_limits":{}})"), std::string(1 << 20, 'x')}) {
    auto out = statusLine(home, bad);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(out.output == bad);
  }
}

TEST(StatusLineCommand, NeverRunsItsOwnEntryAgain) {
  TempHome home;
  // Our own entry, as the hookup writes it (quoted, a blank in the path), naming a program that
  // would leave a mark if it ran.
  std::string marker = (home.path() / "ran").string();
  home.writeFile("my tools/tarnwick", "#!/bin/sh\ntouch '" + marker + "'\necho again\n");
  fs::permissions(home.path() / "my tools/tarnwick", fs::perms::owner_all);
  saveCommand(home, "'" + (home.path() / "my tools/tarnwick").string() + "' statusline claude");
  EXPECT_EQ(statusLine(home, kInput).output, "");
  EXPECT_FALSE(fs::exists(marker));
  // The account comes from the environment Claude Code runs it with.
  saveCommand(home, "echo ok");
  EXPECT_EQ(
      statusLine(home, kInput, {{"CLAUDE_CONFIG_DIR", (home.state() / "accounts/claude/ab12cd34/").string()}}).output,
      "ok\n");
  EXPECT_TRUE(fs::exists(home.state() / "claude-limits-ab12cd34.json"));
}

TEST(StatusLineCommand, ConcurrentWritersLeaveAWholeFileForReaders) {
  TempHome home;
  auto file = home.state() / "claude-limits.json";
  ClaudeStatusLine::record(kInput, home.path(), kStatusLineNow, std::nullopt);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      auto v = json::tryParse(bytes);
      if (!v || !v->is_object() || !v->contains("rate_limits")) ++broken;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i) {
    writers.emplace_back([&, i] {
      std::string input = R"({"rate_limits":{"five_hour":{"used_percentage":)" + std::to_string(i) + "}}}";
      EXPECT_EQ(statusLine(home, input).status, 0);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(home.state())) leftovers += e.path().extension() == ".tmp";
  EXPECT_EQ(leftovers, 0);
}

// The status line runs on every refresh of Claude Code: it must not load the keychain, display or HTTP
// libraries the service uses.
TEST(StatusLineCommand, MapsNoKeychainDisplayOrHttpLibrary) {
  TempHome home;
  std::string fifo = (home.path() / "hold").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The saved command waits on the pipe, so the status-line process is alive while its maps are read.
  saveCommand(home, "cat '" + fifo + "' >/dev/null; echo done");
  std::thread run([&] { EXPECT_EQ(statusLine(home, kInput).output, "done\n"); });
  pid_t pid = -1;
  for (int i = 0; i < 500 && pid < 0; ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream cmd(e.path() / "cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), {});
      std::ifstream env(e.path() / "environ");
      std::string environ((std::istreambuf_iterator<char>(env)), {});
      if (line.ends_with(std::string("\0statusline\0claude\0", 19)) &&
          environ.find("HOME=" + home.path().string() + std::string(1, '\0')) != std::string::npos) {
        pid = std::stoi(e.path().filename().string());
        break;
      }
    }
    if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string maps;
  if (pid > 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    maps.assign(std::istreambuf_iterator<char>(in), {});
  }
  { std::ofstream(fifo) << "go"; }
  run.join();
  ASSERT_GT(pid, 0) << "the status-line process was not found";
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libsecret", "libX11", "libXss", "libxcb", "libcurl", "libglib", "libturbojpeg", "libyuv",
                              "libheif", "libgstreamer", "libgstwebrtc", "libgstsdp", "libnice", "libgobject"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
}

}  // namespace
}  // namespace tarnwick::test
