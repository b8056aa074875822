// The prompt watcher: over a window list of the test's own (sizes, owners, order, pruning,
// reopening, alerts off, a failing store), and on a virtual display with a real program copied under
// a prompt helper's name.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/Actor.hpp"
#include "base/Process.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "platform/WindowList.hpp"
#include "remote/MacPrompts.hpp"
#include "remote/Preferences.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/RecordedNotices.hpp"
#include "support/SessionBus.hpp"
#include "support/TempHome.hpp"
#include "support/VirtualDisplay.hpp"

namespace tarnwick::test {
namespace {

using platform::ListedWindow;
using remote::MacPrompts;

struct Watcher {
  TempHome home;
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::shared_ptr<remote::Preferences> preferences;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  std::shared_ptr<std::vector<ListedWindow>> open = std::make_shared<std::vector<ListedWindow>>();
  std::unique_ptr<MacPrompts> prompts;

  explicit Watcher(MacPrompts::Windows windows = {}, MacPrompts::Words words = {}) {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    preferences = std::make_shared<remote::Preferences>(home.path());
    if (!windows) windows = [o = open] { return *o; };
    prompts = std::make_unique<MacPrompts>(
        io.get_executor(), blocking.get_executor(), preferences, Clock::system(),
        [n = notices](CreateRequest r) { return record(n, std::move(r)); }, std::move(windows), std::move(words));
  }
  ~Watcher() { blocking.join(); }
  void tick() { await(io, prompts->tick()); }
  void alerts(bool on) {
    preferences->update([on](remote::Preferences::Values& v) { v.permissionAlerts = on; });
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& n : notices->made) out.push_back(n.title);
    return out;
  }
};

ListedWindow window(uint32_t id, std::string owner, int width = 400, int height = 200) {
  return ListedWindow{id, std::move(owner), 4242, width, height};
}

TEST(MacPrompts, Passes) {
  Watcher w;
  const std::string password = "Your Mac is asking for your password";
  const std::string permission = "Your Mac is asking for permission";
  struct Step {
    const char* name;
    std::vector<ListedWindow> open;
    bool alerts;
    bool failing;
    std::vector<std::string> titles;  // all made so far
  };
  const std::vector<Step> steps = {
      {"nothing open", {}, true, false, {}},
      {"too small, or not a prompt",
       {window(1, "gcr-prompter", 120, 300), window(2, "gcr-prompter", 300, 60), window(3, "xterm")},
       true,
       false,
       {}},
      {"121 by 61 is a prompt", {window(4, "gcr-prompter", 121, 61)}, true, false, {password}},
      {"still open: once", {window(4, "gcr-prompter", 121, 61)}, true, false, {password}},
      {"two at once, in the list's order",
       {window(4, "gcr-prompter", 121, 61), window(6, "xdg-desktop-portal-gnome"), window(5, "pinentry-qt")},
       true,
       false,
       {password, permission, password}},
      {"alerts off: nothing, nothing forgotten",
       {window(7, "lxpolkit")},
       false,
       false,
       {password, permission, password}},
      {"alerts on again: the new one only",
       {window(4, "gcr-prompter", 121, 61), window(7, "lxpolkit")},
       true,
       false,
       {password, permission, password, password}},
      {"closed: forgotten", {}, true, false, {password, permission, password, password}},
      {"the same window reopened",
       {window(4, "gcr-prompter", 121, 61)},
       true,
       false,
       {password, permission, password, password, password}},
      {"a failing store", {window(8, "ssh-askpass")}, true, true, {password, permission, password, password, password}},
      {"a failed one is not tried again",
       {window(8, "ssh-askpass")},
       true,
       false,
       {password, permission, password, password, password}},
  };
  for (const auto& s : steps) {
    w.alerts(s.alerts);
    w.notices->failing = s.failing;
    *w.open = s.open;
    w.tick();
    EXPECT_EQ(w.titles(), s.titles) << s.name;
  }
  const auto& first = w.notices->made.front();
  EXPECT_EQ(first.detail,
            "A macOS prompt is open on your Mac.\n\nAgents may be waiting on it. Open your Mac's "
            "screen in Tarnwick to answer it.");
  EXPECT_EQ(first.from.agent, Agent::script);
  EXPECT_EQ(first.from.name, "Your Mac");
  EXPECT_EQ(first.from.project, "");
  EXPECT_FALSE(first.options);
}

TEST(MacPrompts, OnAVirtualDisplayAProgramCopiedAsAPromptHelper) {
  // -noreset: a client starting while the server resets after another's leaving would be refused.
  VirtualDisplay display(VirtualDisplay::Options{.width = 800, .height = 600, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start (scripts/setup installs xvfb)";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xterm")) << "xterm is missing (scripts/setup installs it)";
  TempHome bin;
  const auto copy = bin.path() / "gcr-prompter";
  std::filesystem::copy_file("/usr/bin/xterm", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  Child helper(copy, {"gcr-prompter", "-display", display.name(), "-geometry", "60x10"});
  Child other("/usr/bin/xterm", {"xterm", "-display", display.name(), "-geometry", "60x10"});

  auto list = std::make_shared<platform::WindowList>(display.name());
  ASSERT_TRUE(eventually([&] { return list->windows().size() >= 2; }, std::chrono::seconds(20)))
      << "the two windows did not show";
  bool sawHelper = false;
  for (const auto& w : list->windows()) {
    if (w.owner == "gcr-prompter") sawHelper = true;
    EXPECT_GT(w.width, 120);
  }
  EXPECT_TRUE(sawHelper) << "the owner is the program's file name";

  Watcher w([list] { return list->windows(); });
  w.tick();
  w.tick();
  ASSERT_EQ(w.titles(), std::vector<std::string>{"Your Mac is asking for your password"});
}

// The state letter of a process (R, S, Z, ...), 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// What `tarnwick prompt-words <pid>` prints and its status, in the given environment.
process::Result promptWords(const std::string& pid, std::map<std::string, std::string> environment) {
  process::Options options;
  options.environment = std::move(environment);
  options.timeout = 20;
  options.outputOnly = true;
  return process::run(TARNWICK_BIN, {"prompt-words", pid}, options);
}

// A real GTK password dialog (zenity, copied under a prompt helper's name) on a virtual display,
// with an accessibility bus of the test's own: the notice carries the dialog's own words, read by
// the real executable as the service reads them; the typed password is never among them.
TEST(MacPrompts, APromptsWordsComeFromTheAccessibilityBus) {
  for (const char* tool : {"/usr/bin/zenity", "/usr/libexec/at-spi-bus-launcher"})
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing (scripts/setup installs zenity, at-spi2-core)";
  // Without -noreset the server resets whenever its last client leaves (the launcher sets its
  // property and goes), and a client connecting meanwhile is refused.
  VirtualDisplay display(VirtualDisplay::Options{.width = 800, .height = 600, .arguments = {"-noreset"}});
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start (scripts/setup installs xvfb)";
  SessionBus bus(/*activation=*/false);
  ASSERT_TRUE(bus.ready()) << bus.problem();
  ::setenv("DISPLAY", display.name().c_str(), 1);
  // The launcher and the dialog keep their sockets and caches in a home of the test's own.
  TempHome bin;
  const auto runtime = bin.path() / "run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::vector<std::string> ownHome = {"env", "HOME=" + bin.path().string(),
                                            "XDG_RUNTIME_DIR=" + runtime.string()};
  auto withOwnHome = [&](std::vector<std::string> command) {
    auto argv = ownHome;
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  Child launcher("/usr/bin/env", withOwnHome({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}));
  // Asked to end, the launcher ends its accessibility bus too (killed, it would leave it running).
  auto endLauncher = [&] {
    if (launcher.pid() <= 0) return;
    ::kill(launcher.pid(), SIGTERM);
    // Ended but not reaped: the Child reaps it when it stops.
    eventually([&] { return processState(launcher.pid()) != 'S' && processState(launcher.pid()) != 'R'; },
               std::chrono::seconds(5));
    launcher.stop();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } endsLauncher{endLauncher};
  ASSERT_TRUE(SessionBus::owned("org.a11y.Bus")) << "the accessibility bus did not start";

  const auto copy = bin.path() / "pinentry-gtk-2";
  std::filesystem::copy_file("/usr/bin/zenity", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  Child dialog("/usr/bin/env", withOwnHome({copy.string(), "--password", "--title=Unlock the login keyring"}));
  auto list = std::make_shared<platform::WindowList>(display.name());
  ASSERT_TRUE(eventually([&] { return !MacPrompts::prompts(list->windows()).empty(); }, std::chrono::seconds(40)))
      << "the dialog did not show (its process: " << processState(dialog.pid())
      << ", windows: " << list->windows().size() << ")";

  const std::string expected = "Unlock the login keyring\nType your password\nPassword:\nCancel";
  auto environment = process::currentEnvironment();
  // The dialog registers with the accessibility bus a moment after its window maps.
  process::Result read;
  ASSERT_TRUE(eventually(
      [&] {
        read = promptWords(std::to_string(dialog.pid()), environment);
        return read.status == 0 && read.output == expected + "\n";
      },
      std::chrono::seconds(20)))
      << read.status << " «" << read.output << "»";

  std::atomic<int> reads{0};
  Watcher w([list] { return list->windows(); },
            [&](int32_t pid) {
              ++reads;
              auto r = promptWords(std::to_string(pid), process::currentEnvironment());
              return r.status == 0 ? r.output.substr(0, r.output.find_last_not_of('\n') + 1) : std::string();
            });
  w.tick();
  w.tick();
  ASSERT_EQ(w.notices->made.size(), 1u);
  EXPECT_EQ(w.notices->made[0].detail,
            expected + "\n\nAgents may be waiting on it. Open your Mac's screen in Tarnwick to answer it.");
  EXPECT_EQ(reads.load(), 1) << "a prompt already announced is not read again";

  // Without any bus the reader answers nothing, and says so by its output, not by dying; without an
  // accessibility bus on the session bus, likewise. A word that is no process id is refused.
  auto bare = environment;
  bare.erase("DBUS_SESSION_BUS_ADDRESS");
  bare.erase("DISPLAY");
  bare["XDG_RUNTIME_DIR"] = bin.path().string();
  auto none = promptWords(std::to_string(dialog.pid()), bare);
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(none.output, "");
  endLauncher();
  none = promptWords(std::to_string(dialog.pid()), environment);
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(none.output, "");
  for (const char* bad : {"abc", "0", "-5", "99999999999"}) EXPECT_EQ(promptWords(bad, environment).status, 1) << bad;
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tarnwick::test
