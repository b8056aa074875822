// The prompt watcher: over a window list of the test's own (sizes, owners, order, pruning,
// reopening, alerts off, a failing store), and on a virtual display with a real program copied under
// a prompt helper's name.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>

#include "base/Actor.hpp"
#include "core/FileSeal.hpp"
#include "platform/Keychain.hpp"
#include "platform/WindowList.hpp"
#include "remote/MacPrompts.hpp"
#include "remote/Preferences.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/RecordedNotices.hpp"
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

  explicit Watcher(MacPrompts::Windows windows = {}) {
    FileSeal::setKeyProvider(
        FileSeal::keychainProvider(platform::Keychain::fileStore(home.path() / ".local" / "share" / "tarnwick")));
    preferences = std::make_shared<remote::Preferences>(home.path());
    if (!windows) windows = [o = open] { return *o; };
    prompts = std::make_unique<MacPrompts>(
        io.get_executor(), blocking.get_executor(), preferences, Clock::system(),
        [n = notices](CreateRequest r) { return record(n, std::move(r)); }, std::move(windows));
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
  VirtualDisplay display(VirtualDisplay::Options{.width = 800, .height = 600});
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

}  // namespace
}  // namespace tarnwick::test
