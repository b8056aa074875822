// `install-service` and `uninstall-service` through the real executable (a copy under the test's
// home, where the service may run from), with a stand-in for systemctl on the PATH that records
// every call; the unit they write, started the way the service manager would start it; and the
// executable watch of a service started from such a copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "cli/Harness.hpp"
#include "platform/LaunchAgent.hpp"
#include "platform/OwnerAuth.hpp"
#include "setup/SystemIntegration.hpp"
#include "support/Lines.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using platform::LaunchAgent;

// Logs its arguments as one line; `is-active` answers 0 only when $HOME/systemctl-active exists; a
// verb listed in $HOME/systemctl-fail fails.
constexpr const char* kFakeSystemctl = R"SH(#!/bin/sh
printf '%s\n' "$*" >> "$HOME/systemctl.log"
verb=
for word in "$@"; do
  case "$word" in --*) ;; *) verb=$word; break ;; esac
done
if [ -f "$HOME/systemctl-fail" ] && grep -qx "$verb" "$HOME/systemctl-fail"; then
  echo "Failed to $verb: Access denied" >&2
  exit 1
fi
if [ "$verb" = is-active ]; then
  [ -f "$HOME/systemctl-active" ] && exit 0
  exit 3
fi
exit 0
)SH";

const std::string kUnit(LaunchAgent::kUnitName);

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "bin");
    fs::create_directories(home.path() / "actions");
    files::atomicWrite(home.path() / "bin" / "systemctl", kFakeSystemctl, 0755);
    program = place(home.path() / ".local" / "bin" / "tarnwick");
  }

  // A copy of the built executable at `file`.
  fs::path place(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(TARNWICK_BIN, file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return file;
  }

  test::RunOptions options(const fs::path& executable) const {
    test::RunOptions o;
    o.program = executable.string();
    o.env["HOME"] = home.path().string();
    o.env["PATH"] = (home.path() / "bin").string() + ":/usr/bin:/bin";
    o.env["TARNWICK_POLKIT_ACTIONS"] = (home.path() / "actions").string();
    o.unset = {"TARNWICK_DEV_SERVICE", "XDG_CONFIG_HOME"};
    o.limit = 60;
    return o;
  }
  test::Ran tarnwick(const std::string& command, const fs::path& executable) const {
    return test::runTarnwick({command}, options(executable));
  }
  test::Ran tarnwick(const std::string& command) const { return tarnwick(command, program); }

  std::vector<std::string> calls() const {
    auto log = files::read(home.path() / "systemctl.log");
    if (!log) return {};
    return test::splitLines(*log);
  }
  void clearCalls() const { fs::remove(home.path() / "systemctl.log"); }
  void failing(const std::string& verbs) const { home.writeFile("systemctl-fail", verbs); }
  void active() const { home.writeFile("systemctl-active", ""); }

  fs::path unitFile() const { return LaunchAgent::unitFile(home.path()); }
  std::string log() const { return LaunchAgent::logFile(home.path()).string(); }

  test::TempHome home;
  fs::path program;
};

TEST_F(ServiceInstallTest, InstallWritesTheUnitReloadsAndStartsIt) {
  auto r = tarnwick("install-service");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Tarnwick service is installed and will start when you sign in.\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user is-active --quiet " + kUnit, "--user daemon-reload",
                                               "--user enable --now " + kUnit}));
  auto unit = files::read(unitFile());
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, LaunchAgent::unit(program.string(), log()));
  EXPECT_NE(unit->find("\nExecStart=\"" + program.string() + "\" serve\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nStandardOutput=append:" + log() + "\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nStandardError=append:" + log() + "\n"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(unit->find("\nRestartSec=10\n"), std::string::npos);
  EXPECT_NE(unit->find("\nWantedBy=default.target\n"), std::string::npos);
  EXPECT_NE(unit->find("\nX-Tarnwick-Bundle=dev.mirrow.mac\n"), std::string::npos);
  // The owner's confirmation: this user's own action, in the actions folder it could write.
  auto policy = files::read(home.path() / "actions" / platform::OwnerAuth::policyFile(::getuid()));
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, platform::OwnerAuth::policy(::getuid()));
}

TEST_F(ServiceInstallTest, InstallingTwiceStopsTheRunningServiceFirstAndRewritesTheUnit) {
  ASSERT_EQ(tarnwick("install-service").status, 0);
  active();
  home.writeFile(".config/systemd/user/" + kUnit, "[Service]\nExecStart=/bin/false\n");
  clearCalls();
  auto r = tarnwick("install-service");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user is-active --quiet " + kUnit, "--user stop " + kUnit,
                                               "--user daemon-reload", "--user enable --now " + kUnit}));
  EXPECT_EQ(files::read(unitFile()), LaunchAgent::unit(program.string(), log()));
}

TEST_F(ServiceInstallTest, UninstallDisablesDeletesAndReloads) {
  ASSERT_EQ(tarnwick("install-service").status, 0);
  clearCalls();
  auto r = tarnwick("uninstall-service");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Tarnwick service is uninstalled.\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now " + kUnit, "--user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(ServiceInstallTest, UninstallingWithNothingInstalledSucceeds) {
  failing("disable\n");
  auto r = tarnwick("uninstall-service");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Tarnwick service is uninstalled.\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable --now " + kUnit, "--user is-active --quiet " + kUnit,
                                               "--user daemon-reload"}));
}

TEST_F(ServiceInstallTest, FailingServiceManagerCallsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string fail;
    bool running;
    std::string command;
    std::string_view text;
  };
  std::vector<Case> cases = {
      {"stop", "stop\n", true, "install-service", SystemIntegration::kCouldNotStopExisting},
      {"enable", "enable\n", false, "install-service", SystemIntegration::kCouldNotLoad},
      {"daemon-reload", "daemon-reload\n", false, "install-service", SystemIntegration::kCouldNotLoad},
      {"disable", "disable\n", true, "uninstall-service", SystemIntegration::kCouldNotStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / "systemctl-active");
    ASSERT_EQ(tarnwick("install-service").status, 0);
    failing(c.fail);
    if (c.running) active();
    auto r = tarnwick(c.command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(c.text) + "\n");
    // The unit stays in place: written anew by an install, kept by a refused uninstall.
    EXPECT_TRUE(fs::exists(unitFile()));
    fs::remove(home.path() / "systemctl-fail");
  }
}

TEST_F(ServiceInstallTest, NoServiceManagerClientIsTheLaunchFailure) {
  SystemIntegration::Options o;
  o.systemctl = (home.path() / "nowhere" / "systemctl").string();
  o.actionsFolder = home.path() / "actions";
  SystemIntegration integration(o);
  try {
    integration.uninstall(home.path());
    ADD_FAILURE() << "no failure";
  } catch (const IntegrationError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not run systemctl. Check that it is installed.");
  }
  // Inside the service the removal never throws.
  integration.removeService(program.string(), home.path());
}

TEST_F(ServiceInstallTest, OnlyAnExecutableInAnInstallFolderMayRunTheService) {
  auto built = place(home.path() / "build" / "tarnwick");
  for (const char* value : {"", "true", "01"}) {
    SCOPED_TRACE(value);
    auto o = options(built);
    if (*value) {
      o.env["TARNWICK_DEV_SERVICE"] = value;
      o.unset = {"XDG_CONFIG_HOME"};
    }
    auto r = test::runTarnwick({"install-service"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(SystemIntegration::kOnlyApplications) + "\n");
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_TRUE(calls().empty());
  }
  auto o = options(built);
  o.env["TARNWICK_DEV_SERVICE"] = "1";
  o.unset = {"XDG_CONFIG_HOME"};
  auto r = test::runTarnwick({"install-service"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files::read(unitFile()), LaunchAgent::unit(built.string(), log()));
}

TEST_F(ServiceInstallTest, APathTheServiceManagerCannotStartIsRefusedBeforeWriting) {
  for (const char* folder : {"it's here", "back\\slash", "tab\there", "quote\"d"}) {
    SCOPED_TRACE(folder);
    auto odd = place(home.path() / ".local" / folder / "tarnwick");
    auto r = tarnwick("install-service", odd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(SystemIntegration::kUnstartablePath) + "\n");
    EXPECT_FALSE(fs::exists(unitFile()));
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(ServiceInstallTest, ThePolicyIsStagedWhenPolkitsFolderCannotBeWritten) {
  auto o = options(program);
  const fs::path missing = home.path() / "no-such-folder";
  o.env["TARNWICK_POLKIT_ACTIONS"] = missing.string();
  auto r = test::runTarnwick({"install-service"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string name = platform::OwnerAuth::policyFile(::getuid());
  const fs::path staged = home.state() / name;
  EXPECT_EQ(files::read(staged), platform::OwnerAuth::policy(::getuid()));
  EXPECT_EQ(r.out,
            "The Tarnwick service is installed and will start when you sign in.\n"
            "To confirm requests as the owner of this computer, polkit needs Tarnwick's policy. Put it in "
            "place with:\nsudo install -m 644 '" +
                staged.string() + "' '" + (missing / name).string() + "'\n");
  EXPECT_FALSE(fs::exists(missing));
}

// The unit's command, read back from the file and split as the service manager splits it, starts a
// service that answers; the service manager's own check accepts the unit.
TEST_F(ServiceInstallTest, TheUnitsCommandStartsTheServiceFromAnAwkwardPath) {
  auto awkward = place(home.path() / ".local" / "Tarn wick 100% $HOME \xc3\xa9t\xc3\xa9" / "tarnwick");
  auto r = tarnwick("install-service", awkward);
  ASSERT_EQ(r.status, 0) << r.err;
  auto unit = files::read(unitFile());
  ASSERT_TRUE(unit);
  std::string line;
  for (const auto& l : test::splitLines(*unit))
    if (l.starts_with("ExecStart=")) line = l.substr(10);
  auto words = LaunchAgent::splitCommand(line);
  ASSERT_TRUE(words) << line;
  ASSERT_EQ(*words, (std::vector<std::string>{awkward.string(), "serve"}));
  EXPECT_EQ(LaunchAgent::program(*unit), awkward.string());

  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  // It needs no running manager: the test's home and a runtime folder of its own.
  std::string command = "HOME=" + process::shellWord(home.path().string()) +
                        " XDG_RUNTIME_DIR=" + process::shellWord((home.path() / "run").string()) +
                        " systemd-analyze --user verify " + process::shellWord(unitFile().string()) + " 2>&1";
  auto checked = process::run("/bin/sh", {"-c", command}, process::Options{});
  EXPECT_EQ(checked.status, 0) << checked.output;

  test::Service service(home);
  service.useCommand(*words);
  service.start();
  EXPECT_EQ(service.get("/v1/health").status, 200);
  service.stop();
}

// The executable watch of a service started from the installed copy, checking every `pause` seconds.
void startWatched(test::Service& service, const fs::path& program, const fs::path& home, const char* pause) {
  service.useCommand({program.string(), "serve"});
  service.setEnv("TARNWICK_APP_WATCH_SECONDS", pause);
  service.setEnv("PATH", (home / "bin").string() + ":/usr/bin:/bin");
  service.start();
}

TEST_F(ServiceInstallTest, ADeletedProgramRemovesItsUnitAndEndsTheService) {
  ASSERT_EQ(tarnwick("install-service").status, 0);
  clearCalls();
  test::Service service(home);
  startWatched(service, program, home.path(), "0.2");
  fs::remove(program);
  EXPECT_EQ(service.waitExit(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user disable " + kUnit, "--user daemon-reload",
                                               "--user --no-block stop " + kUnit}));
}

TEST_F(ServiceInstallTest, AnotherProgramsUnitStaysWhenTheServiceEnds) {
  const std::string other = LaunchAgent::unit("/opt/other/tarnwick", log());
  home.writeFile(".config/systemd/user/" + kUnit, other);
  test::Service service(home);
  startWatched(service, program, home.path(), "0.2");
  fs::remove(program);
  EXPECT_EQ(service.waitExit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(files::read(unitFile()), other);
  EXPECT_TRUE(calls().empty());
}

// A rebuild or reinstall unlinks the program for a moment: one check that misses it removes nothing.
TEST_F(ServiceInstallTest, AProgramRenamedAwayAndBackBetweenChecksRemovesNothing) {
  ASSERT_EQ(tarnwick("install-service").status, 0);
  clearCalls();
  test::Service service(home);
  startWatched(service, program, home.path(), "0.5");
  const fs::path aside = program.string() + ".old";
  for (int round = 0; round < 3; ++round) {
    fs::rename(program, aside);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::rename(aside, program);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_EQ(service.waitExit(std::chrono::milliseconds(500)), std::nullopt);
  EXPECT_EQ(service.get("/v1/health").status, 200);
  EXPECT_TRUE(fs::exists(unitFile()));
  EXPECT_TRUE(calls().empty());
  service.stop();
}

}  // namespace
}  // namespace tarnwick
