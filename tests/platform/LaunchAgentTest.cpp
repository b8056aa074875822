// The sign-in service's unit: its text, accepted by the service manager's own check for awkward
// program paths, and the reading of its command back.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "platform/LaunchAgent.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::LaunchAgent;

TEST(LaunchAgent, PlacesUnderTheHomeFolder) {
  EXPECT_EQ(LaunchAgent::unitFile("/home/d"), fs::path("/home/d/.config/systemd/user/dev.mirrow.daemon.service"));
  EXPECT_EQ(LaunchAgent::logFile("/home/d"), fs::path("/home/d/.tarnwick/daemon.log"));
}

TEST(LaunchAgent, TheUnitText) {
  EXPECT_EQ(LaunchAgent::unit("/opt/Tarn 100%/tarnwick", "/home/d/.tarnwick/daemon.log"),
            "[Unit]\nDescription=Tarnwick\nX-Tarnwick-Bundle=dev.mirrow.mac\n\n[Service]\n"
            "ExecStart=\"/opt/Tarn 100%%/tarnwick\" serve\nRestart=always\nRestartSec=10\n"
            "StandardOutput=append:/home/d/.tarnwick/daemon.log\nStandardError=append:/home/d/.tarnwick/daemon.log\n"
            "\n[Install]\nWantedBy=default.target\n");
}

TEST(LaunchAgent, StartablePaths) {
  EXPECT_TRUE(LaunchAgent::startable("/home/d/.local/bin/Tarn wick 100% $HOME \xc3\xa9t\xc3\xa9/tarnwick"));
  for (const char* path : {"/a\"b", "/it's", "/a\\b", "/a\tb", "/a\nb", "/a\x7f"})
    EXPECT_FALSE(LaunchAgent::startable(path)) << path;
}

TEST(LaunchAgent, SplitsACommandAsTheServiceManagerDoes) {
  struct Row {
    std::string value;
    std::optional<std::vector<std::string>> words;
  };
  std::vector<Row> rows = {
      {"\"/a b/t\" serve", std::vector<std::string>{"/a b/t", "serve"}},
      {"/usr/bin/t serve", std::vector<std::string>{"/usr/bin/t", "serve"}},
      {"  '/a b/t'   serve  ", std::vector<std::string>{"/a b/t", "serve"}},
      {"\"/100%%/$x\" serve", std::vector<std::string>{"/100%/$x", "serve"}},
      {"\"/$$/t\" a$$b", std::vector<std::string>{"/$$/t", "a$b"}},
      {"\"/a b/t serve", std::nullopt},
      {"\"/a\"b serve", std::nullopt},
      {"/a/%h/t serve", std::nullopt},
      {"/a\\x20b serve", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const auto& row : rows) EXPECT_EQ(LaunchAgent::splitCommand(row.value), row.words) << row.value;
}

TEST(LaunchAgent, TheProgramOfAUnit) {
  EXPECT_EQ(LaunchAgent::program(LaunchAgent::unit("/x y/tarnwick", "/l")), "/x y/tarnwick");
  EXPECT_EQ(LaunchAgent::program("[Service]\nExecStart=/usr/bin/other run\n"), "/usr/bin/other");
  EXPECT_EQ(LaunchAgent::program("[Service]\nType=simple\n"), std::nullopt);
  EXPECT_EQ(LaunchAgent::program("[Service]\nExecStart=\"/x\n"), std::nullopt);
  EXPECT_EQ(LaunchAgent::program("[Service]\nExecStart=/a serve\nExecStart=/b serve\n"), std::nullopt);
}

// systemd-analyze checks a user unit without a running manager: the test's home and a runtime
// folder of its own. It fails when the program the unit names is not there.
TEST(LaunchAgent, TheServiceManagersCheckAcceptsTheUnitForAwkwardPaths) {
  test::TempHome home;
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  for (const char* folder :
       {"with space", "100% sure", "$HOME and ${PATH}", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"}) {
    SCOPED_TRACE(folder);
    const fs::path program = home.path() / folder / "tarnwick";
    fs::create_directories(program.parent_path());
    files::atomicWrite(program, "#!/bin/sh\nexit 0\n", 0755);
    const fs::path unit = LaunchAgent::unitFile(home.path());
    fs::create_directories(unit.parent_path());
    files::atomicWrite(unit, LaunchAgent::unit(program.string(), LaunchAgent::logFile(home.path()).string()), 0644);
    std::string command = "HOME=" + process::shellWord(home.path().string()) +
                          " XDG_RUNTIME_DIR=" + process::shellWord((home.path() / "run").string()) +
                          " systemd-analyze --user verify " + process::shellWord(unit.string()) + " 2>&1";
    auto checked = process::run("/bin/sh", {"-c", command});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
    // Removed again: the check then names the very path it looked for.
    fs::remove(program);
    auto missing = process::run("/bin/sh", {"-c", command});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.output.find("Command " + program.string() + " is not executable"), std::string::npos)
        << missing.output;
  }
}

}  // namespace
}  // namespace tarnwick
