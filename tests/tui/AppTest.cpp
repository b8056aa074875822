#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/Config.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;

// The App on a pseudo-terminal of its own: the test is the terminal.
class TuiApp : public ::testing::Test {
 protected:
  TuiApp() {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    ::openpty(&master, &slave, nullptr, nullptr, &ws);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~TuiApp() override {
    if (master >= 0) ::close(master);
    ::close(slave);
  }
  std::unique_ptr<App> make() {
    return std::make_unique<App>(ServiceClient(Config::load(home.path())), home.path(), Clock::system(), slave, slave);
  }
  std::string shown() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  int master = -1, slave = -1;
};

TEST_F(TuiApp, RestoresTheTabsAndKnowsTheActiveOne) {
  home.writeFile(".config/dev.mirrow.vesk/defaults.json", R"({"tabs":["claude|a","team|r"]})");
  auto app = make();
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"claude|a", "team|r"}));
  EXPECT_EQ(app->active, 0);
  EXPECT_EQ(app->currentKey(), "claude|a");
  app->active = 1;
  EXPECT_EQ(app->currentKey(), "team|r");
  app->active = 2;
  EXPECT_FALSE(app->currentKey());
  app->active = -1;
  EXPECT_FALSE(app->currentKey());
  EXPECT_EQ(app->width, 100);
  EXPECT_EQ(app->height, 32);
  EXPECT_EQ(app->startAgent, "claude");
}

TEST_F(TuiApp, AProjectIsNeitherHomeNorRoot) {
  auto app = make();
  app->here = home.path().string();
  EXPECT_FALSE(app->inProject());
  app->here = home.path().string() + "/";
  EXPECT_FALSE(app->inProject());
  app->here = "/";
  EXPECT_FALSE(app->inProject());
  app->here = (home.path() / "proj").string();
  EXPECT_TRUE(app->inProject());
}

TEST_F(TuiApp, ReadsTheSizeAndRedrawsWholeAfterAChange) {
  auto app = make();
  app->readSize();
  EXPECT_EQ(app->width, 40);
  EXPECT_EQ(app->height, 10);
  app->render();
  std::string first = shown();
  EXPECT_NE(first.find("\x1b[10;1H"), std::string::npos);
  app->render();
  EXPECT_EQ(shown(), "\x1b[?2026h\x1b[0m\x1b[?2026l");
  // The same size again keeps the frame; a terminal that reports no columns keeps the size.
  app->readSize();
  EXPECT_FALSE(app->lastFrame.empty());
  winsize ws{};
  ws.ws_row = 10;
  ::ioctl(master, TIOCSWINSZ, &ws);
  app->readSize();
  EXPECT_EQ(app->width, 40);
  ws.ws_col = 65535;
  ws.ws_row = 65535;
  ::ioctl(master, TIOCSWINSZ, &ws);
  app->readSize();
  EXPECT_TRUE(app->lastFrame.empty());
  EXPECT_EQ(app->width, Grid::kMaxWidth);
  EXPECT_EQ(app->height, Grid::kMaxHeight);
  // Drawn without the terminal: nobody here reads half a megabyte of frame.
  app->renderOnly = true;
  app->render();
  EXPECT_EQ(app->grid.width(), 1000);
  EXPECT_EQ(app->grid.height(), 500);
}

TEST_F(TuiApp, RenderOnlyWritesNothing) {
  auto app = make();
  app->renderOnly = true;
  app->render();
  EXPECT_EQ(shown(), "");
}

TEST_F(TuiApp, ReadsAllThatIsThereAndKeepsWhatIsCut) {
  auto app = make();
  const std::string click = "\x1b[<0;3;4M";
  ASSERT_EQ(::write(master, click.data(), click.size()), static_cast<ssize_t>(click.size()));
  auto keys = app->readKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], Key(keys::Click{2, 3}));
  ASSERT_EQ(::write(master, "\x1b[", 2), 2);
  EXPECT_TRUE(app->readKeys().empty());
  ASSERT_EQ(::write(master, "B", 1), 1);
  keys = app->readKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], Key(keys::Down{}));
  EXPECT_FALSE(app->terminalGone);
}

TEST_F(TuiApp, ATerminalThatIsGoneIsNoticed) {
  auto app = make();
  ::close(master);
  master = -1;
  auto keys = app->readKeys();
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(app->terminalGone);
  app->terminalGone = false;
  app->lastFrame = {"x"};
  app->write("frame");
  EXPECT_TRUE(app->terminalGone);
  EXPECT_TRUE(app->lastFrame.empty());
}

TEST_F(TuiApp, TheQuitKeysSetQuit) {
  auto app = make();
  // In the composer "q" is a letter of the draft; in the sidebar it quits too.
  app->focus = Focus::composer;
  app->handle({keys::Char{"q"}, keys::Ctrl{'a'}});
  EXPECT_FALSE(app->quit);
  app->focus = Focus::sidebar;
  app->handle({keys::Char{"q"}});
  EXPECT_TRUE(app->quit);
  app->quit = false;
  app->handle({keys::Ctrl{'q'}});
  EXPECT_TRUE(app->quit);
  app->quit = false;
  app->handle({keys::Ctrl{'c'}});
  EXPECT_TRUE(app->quit);
}

}  // namespace
}  // namespace tarnwick::tui
