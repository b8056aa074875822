// The accounts file: loading (fresh, strict records, the "main" accounts), saving, an undecodable file
// kept aside, and several objects and processes changing one file without losing each other's work.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "AccountsHarness.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(const Accounts::State& s) {
  std::vector<std::string> out;
  for (const auto& a : s.accounts) out.push_back(a.agent + ":" + a.id + ":" + a.name);
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info.st_mode & 0777;
}

using AccountsStore = AccountsHarness;

TEST_F(AccountsStore, AFreshInstallationHasTheTwoMainAccountsAndWritesNothing) {
  auto accounts = make();
  auto s = accounts->snapshot();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"codex:main:Codex account", "claude:main:Claude account"}));
  EXPECT_FALSE(s.autoSwitch);
  EXPECT_TRUE(s.autoContinue);
  EXPECT_TRUE(s.active.empty());
  EXPECT_TRUE(s.pinned.empty());
  EXPECT_TRUE(s.paused.empty());
  accounts->view(kNow);
  accounts->account("claude", std::string("c1"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(home.state()));
}

// Every file that does not decode starts the same store, both switches on; one that decodes keeps
// what it says.
TEST_F(AccountsStore, OnlyStrictFilesDecode) {
  const std::string account =
      R"({"id":"main","agent":"codex","name":"Work","plan":"ChatGPT","signedIn":true,"limitedUntil":null})";
  struct Case {
    std::string bytes;
    bool decodes;
  } cases[] = {
      {R"({"accounts":[)" + account +
           R"(],"active":{},"pinned":{},"paused":[],"autoSwitch":false,"autoContinue":false})",
       true},
      {R"({"accounts":[],"active":{},"pinned":{},"paused":[],"autoSwitch":false})", false},
      {R"({"accounts":[{"id":"main","agent":"codex","name":"x"}],"active":{},"pinned":{},"paused":[],"autoSwitch":false,"autoContinue":false})",
       false},
      {R"({"accounts":[{"id":"main","agent":"codex","name":"x","signedIn":true,"checkedAt":"2026-03-10T14:00:00.5Z"}],"active":{},"pinned":{},"paused":[],"autoSwitch":false,"autoContinue":false})",
       false},
      {R"({"accounts":[],"active":{},"pinned":{},"paused":[{"agent":"claude","chat":"c","account":"main","until":"2026-03-10T14:00:00Z","since":"2026-03-10T14:00:00Z","reason":"limit","announced":false}],"autoSwitch":false,"autoContinue":false})",
       false},
      {R"({"accounts":[],"active":{},"pinned":{},"paused":[],"autoSwitch":"no","autoContinue":false})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    writeFile(c.bytes);
    auto s = make()->snapshot();
    if (c.decodes) {
      EXPECT_FALSE(s.autoSwitch) << c.bytes;
      EXPECT_FALSE(s.autoContinue) << c.bytes;
      // Claude's main account goes in front; Codex's keeps its stored name, plan and flags.
      EXPECT_EQ(ids(s), (std::vector<std::string>{"claude:main:Claude account", "codex:main:Work"}));
      EXPECT_EQ(s.accounts[1].plan, "ChatGPT");
      EXPECT_TRUE(s.accounts[1].signedIn);
      EXPECT_FALSE(s.accounts[1].limitedUntil);
    } else {
      EXPECT_TRUE(s.autoSwitch) << c.bytes;
      EXPECT_TRUE(s.autoContinue) << c.bytes;
      EXPECT_EQ(ids(s), (std::vector<std::string>{"codex:main:Codex account", "claude:main:Claude account"}))
          << c.bytes;
    }
  }
}

TEST_F(AccountsStore, ASaveMakesTheFolderOwnerOnlyAndLeavesAbsentFieldsOut) {
  auto accounts = make();
  accounts->settings(true, std::nullopt);
  EXPECT_EQ(modeOf(home.state()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  std::string bytes = files::read(file()).value();
  EXPECT_EQ(bytes.find("null"), std::string::npos) << bytes;
  EXPECT_EQ(bytes, R"({"accounts":[{"agent":"codex","id":"main","name":"Codex account","signedIn":false},)"
                   R"({"agent":"claude","id":"main","name":"Claude account","signedIn":false}],)"
                   R"("active":{},"autoContinue":true,"autoSwitch":true,"paused":[],"pinned":{}})");
  EXPECT_EQ(make()->snapshot(), accounts->snapshot());
}

TEST_F(AccountsStore, AnUndecodableFileIsKeptAsideOnceBeforeTheFirstSave) {
  writeFile(R"({"accounts":"garbled"})");
  auto accounts = make();
  // Reading changes nothing on disk.
  accounts->view(kNow);
  EXPECT_EQ(files::read(file()).value(), R"({"accounts":"garbled"})");
  accounts->pin("claude", "c1", "main");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.state()))
    if (e.path().filename().string().starts_with("accounts.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string(), "accounts.json.bad-20260310T140000Z");
  EXPECT_EQ(files::read(aside[0]).value(), R"({"accounts":"garbled"})");
  EXPECT_EQ(onDisk()["pinned"]["claude|c1"], "main");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("accounts.json.bad-20260310T140000Z"), std::string::npos);

  // A second bad file in the same second never replaces the first copy.
  writeFile("{");
  accounts->pin("claude", "c2", "main");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home.state())) names.insert(e.path().filename().string());
  EXPECT_TRUE(names.count("accounts.json.bad-20260310T140000Z"));
  EXPECT_TRUE(names.count("accounts.json.bad-20260310T140000Z-2"));
  EXPECT_EQ(files::read(home.state() / "accounts.json.bad-20260310T140000Z-2").value(), "{");
  // The state read before the bad file stays; the new pin joins it.
  EXPECT_EQ(onDisk()["pinned"]["claude|c1"], "main");
  EXPECT_EQ(onDisk()["pinned"]["claude|c2"], "main");
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(AccountsStore, AnotherObjectsChangeIsSeenAndKept) {
  auto service = make();
  service->settings(false, std::nullopt);
  auto wrapper = make();
  wrapper->pin("claude", "c1", "main");
  // The service's next save keeps the wrapper's pin, and its reads show it.
  service->settings(true, std::nullopt);
  EXPECT_EQ(service->snapshot().pinned.at("claude|c1"), "main");
  EXPECT_EQ(onDisk()["pinned"]["claude|c1"], "main");
  EXPECT_EQ(onDisk()["autoSwitch"], true);
  // A save that changes nothing leaves the file alone.
  struct stat before {
  }, after{};
  ::stat(file().c_str(), &before);
  service->resolve("claude", "nothing-paused");
  ::stat(file().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Separate processes pin chats while this one flips a switch: every pin and the last switch survive.
TEST_F(AccountsStore, PinnersInOtherProcessesLoseNothing) {
  make()->settings(true, true);
  constexpr int kProcesses = 4, kPins = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Accounts mine(home.path());
      for (int i = 0; i < kPins; ++i) mine.pin("claude", std::to_string(p) + "-" + std::to_string(i), "main");
      ::_exit(0);
    }
    children.push_back(pid);
  }
  auto service = make();
  for (int i = 0; i < 60; ++i) service->settings(std::nullopt, i % 2 == 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto pinned = onDisk()["pinned"];
  EXPECT_EQ(pinned.size(), static_cast<size_t>(kProcesses * kPins));
  EXPECT_EQ(onDisk()["autoContinue"], false);
  EXPECT_EQ(modeOf(home.state() / "accounts.json.lock"), 0600u);
}

TEST_F(AccountsStore, TheLockFileIsNeverFollowedThroughALink) {
  fs::create_directories(home.state());
  home.writeFile("elsewhere", "keep");
  fs::create_symlink(home.path() / "elsewhere", home.state() / "accounts.json.lock");
  make()->pin("claude", "c1", "main");
  EXPECT_EQ(home.readFile("elsewhere"), "keep");
  EXPECT_EQ(onDisk()["pinned"]["claude|c1"], "main");
}

}  // namespace
}  // namespace tarnwick::test
