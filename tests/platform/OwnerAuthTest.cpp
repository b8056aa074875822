// The polkit confirmation, against small stand-ins for pkcheck: only a clean yes is yes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/OwnerAuth.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using platform::OwnerAuth;

class OwnerAuthTest : public ::testing::Test {
 protected:
  // A fake pkcheck that logs its arguments one per line, then runs `tail` (a shell snippet).
  std::string fake(const std::string& name, const std::string& tail) {
    std::string path = (home.path() / name).string();
    home.writeFile(name,
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + log() + "\"\n" + tail + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string log() const { return (home.path() / "argv.log").string(); }
  OwnerAuth auth(std::string program, double timeout = 10) {
    OwnerAuth::Options o;
    o.program = std::move(program);
    o.timeoutSeconds = timeout;
    return OwnerAuth(o);
  }
  test::TempHome home;
};

TEST_F(OwnerAuthTest, OnlyAnAuthorisedAnswerIsYes) {
  struct Case {
    const char* name;
    std::string tail;
    bool yes;
  };
  Case cases[] = {
      {"authorised", "exit 0", true},  {"not authorised", "exit 1", false},
      {"dismissed", "exit 3", false},  {"error (no agent)", "echo 'No authentication agent found.' >&2; exit 4", false},
      {"killed", "kill -9 $$", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth(fake("pkcheck", c.tail)).confirm("pair a new phone"), c.yes) << c.name;
}

TEST_F(OwnerAuthTest, AsksForTheActionWithTheReasonAndThisProcess) {
  ASSERT_TRUE(auth(fake("pkcheck", "exit 0")).confirm("run this as you for Codex: rm -rf \"$HOME\"; echo hi"));
  std::string args = home.readFile("argv.log");
  std::string pid = std::to_string(::getpid());
  // This user's own action, whose owner polkit lets pass the reason.
  EXPECT_NE(args.find("--action-id\ndev.tarnwick.confirm.u" + std::to_string(::getuid()) + "\n"), std::string::npos)
      << args;
  EXPECT_NE(args.find("--allow-user-interaction\n"), std::string::npos) << args;
  // The reason is one argument, passed through untouched.
  EXPECT_NE(args.find("--detail\nreason\nrun this as you for Codex: rm -rf \"$HOME\"; echo hi\n"), std::string::npos)
      << args;
  // pid,start-time,uid so that a recycled pid cannot stand in for this process.
  EXPECT_NE(args.find("--process\n" + pid + ","), std::string::npos) << args;
  EXPECT_EQ(args.find("--enable-internal-agent"), std::string::npos);
}

TEST(OwnerAuthPolicy, APerUserActionOwnedByThatUserAskingEveryTime) {
  std::string policy = OwnerAuth::policy(1234);
  EXPECT_EQ(OwnerAuth::actionID(1234), "dev.tarnwick.confirm.u1234");
  EXPECT_EQ(OwnerAuth::policyFile(1234), "dev.tarnwick.confirm.u1234.policy");
  EXPECT_NE(policy.find("<action id=\"dev.tarnwick.confirm.u1234\">"), std::string::npos) << policy;
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.owner\">unix-user:1234</annotate>"),
            std::string::npos)
      << policy;
  for (const char* key : {"allow_any", "allow_inactive", "allow_active"})
    EXPECT_NE(policy.find(std::string("<") + key + ">auth_self</" + key + ">"), std::string::npos) << key;
  EXPECT_EQ(policy.find("auth_self_keep"), std::string::npos);
  EXPECT_NE(policy.find("<message>Tarnwick wants to $(reason)</message>"), std::string::npos);
}

TEST_F(OwnerAuthTest, NoProgramOrARelativeOneIsNo) {
  EXPECT_FALSE(auth((home.path() / "missing-pkcheck").string()).confirm("x"));
  fake("pkcheck", "exit 0");
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  EXPECT_FALSE(auth("pkcheck").confirm("x"));
  EXPECT_FALSE(auth("./pkcheck").confirm("x"));
}

TEST_F(OwnerAuthTest, AnOwnerWhoNeverAnswersIsNoAfterTheLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(auth(fake("pkcheck", "sleep 30; exit 0"), 0.3).confirm("x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(OwnerAuthTest, ConfirmsOffTheServiceThreads) {
  asio::io_context io;
  BlockingPool blocking(1);
  EXPECT_TRUE(test::await(io, auth(fake("pkcheck", "exit 0")).confirmAsync(blocking.executor(), "x")));
  EXPECT_FALSE(test::await(io, auth(fake("pkcheck", "exit 1")).confirmAsync(blocking.executor(), "x")));
}

}  // namespace
}  // namespace tarnwick
