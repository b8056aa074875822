// Opening a script in a terminal window: the terminal program gets "-e" and the script, runs in a
// session of its own, and is waited for only briefly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "platform/Workspace.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceTerminal, TheTerminalRunsInItsOwnSessionAndIsWaitedForBriefly) {
  TempHome home;
  fs::path log = home.path() / "launched";
  // Notes its arguments and its pid and session, then stays open like a terminal window.
  home.writeFile("terminal", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() +
                                 "'\necho $$ $(cut -d' ' -f6 /proc/$$/stat) >> '" + log.string() + "'\nsleep 3\n");
  fs::permissions(home.path() / "terminal", fs::perms::owner_all);
  platform::Workspace workspace((home.path() / "terminal").string());
  auto started = std::chrono::steady_clock::now();
  workspace.openInTerminal("/tmp/a script.command", 0.5);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  // The window's program writes its notes in its own time.
  std::string said;
  test::eventually(
      [&] {
        said = files::read(log).value_or("");
        return std::count(said.begin(), said.end(), '\n') >= 3;
      },
      std::chrono::seconds(5));
  ASSERT_EQ(said.substr(0, said.find('\n', 3) + 1), "-e\n/tmp/a script.command\n") << said;
  std::istringstream rest(said.substr(said.find('\n', 3) + 1));
  long pid = 0, session = 0;
  rest >> pid >> session;
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));

  platform::Workspace missing((home.path() / "no-terminal").string());
  EXPECT_THROW(missing.openInTerminal("/tmp/x.command"), IntegrationError);
}

TEST(WorkspaceTerminal, ATerminalThatFailsWithinTheWaitDidNotOpen) {
  TempHome home;
  struct Case {
    const char* what;
    const char* body;
    bool opened;
  } cases[] = {
      {"hands the window over and returns 0", "exit 0", true},
      {"fails at once", "exit 3", false},
      {"dies of a signal", "kill -9 $$", false},
      {"stays open past the wait", "sleep 2; exit 3", true},
  };
  for (const auto& c : cases) {
    home.writeFile("terminal", std::string("#!/bin/sh\n") + c.body + "\n");
    fs::permissions(home.path() / "terminal", fs::perms::owner_all);
    platform::Workspace workspace((home.path() / "terminal").string());
    EXPECT_EQ(workspace.openInTerminal("/tmp/x.command", 0.5), c.opened) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::test
