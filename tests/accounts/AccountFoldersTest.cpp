// Account folders: adding an account, the links into the default installation, the account's own
// .claude.json, trusted projects spreading between accounts, and which ids get a folder at all.
#include <sys/stat.h>

#include "AccountsHarness.hpp"
#include "agents/AgentKind.hpp"
#include "base/Text.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

using AccountFolders = AccountsHarness;

struct stat statOf(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
  return info;
}

TEST_F(AccountFolders, OnlyAgentsWithAccountsAndPlainIdsHaveFolders) {
  auto accounts = make();
  EXPECT_EQ(accounts->folder("claude", "ab12cd34"), home.state() / "accounts" / "claude" / "ab12cd34");
  EXPECT_EQ(accounts->folder("codex", "ab12cd34"), home.state() / "accounts" / "codex" / "ab12cd34");
  for (auto [agent, id] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "main"}, {"gemini", "ab12cd34"}, {"claude", ".."}, {"claude", "../x"}, {"codex", ""}})
    EXPECT_FALSE(accounts->folder(agent, id)) << agent << " " << id;
  EXPECT_THROW(accounts->add("gemini", std::nullopt), ServiceError);
  EXPECT_FALSE(fs::exists(home.state() / "accounts"));
  EXPECT_EQ(accounts->snapshot().accounts.size(), 2u);
}

TEST_F(AccountFolders, AddedAccountsAreNumberedAfterTheirAgentsAccounts) {
  auto accounts = make();
  auto first = accounts->add("claude", std::nullopt);
  auto second = accounts->add("claude", std::nullopt);
  auto named = accounts->add("codex", std::string("Work"));
  auto blank = accounts->add("codex", std::string(""));
  EXPECT_EQ(first.name, "Claude account 2");
  EXPECT_EQ(second.name, "Claude account 3");
  EXPECT_EQ(named.name, "Work");
  EXPECT_EQ(blank.name, "");
  EXPECT_TRUE(text::isValidUtf8(first.id));
  EXPECT_EQ(first.id.size(), 8u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.id, second.id);
  EXPECT_FALSE(first.signedIn);
  auto s = make()->snapshot();
  ASSERT_EQ(s.accounts.size(), 6u);
  EXPECT_EQ(s.accounts[2], first);
  EXPECT_EQ(s.accounts[5], blank);
  EXPECT_TRUE(s.active.empty());
  EXPECT_EQ(statOf(*accounts->folder("claude", first.id)).st_mode & 0777, 0700u);
}

TEST_F(AccountFolders, AClaudeFolderLinksTheSharedItemsAndKeepsWhatIsThere) {
  home.writeFile(".claude/settings.json", "{}");
  home.writeFile(".claude/CLAUDE.md", "notes");
  fs::create_directories(home.path() / ".claude/projects");
  home.writeFile(".claude.json", R"({"mcpServers":{"x":{"command":"y"}},"projects":{"/w":{}}})");
  auto accounts = make();
  fs::path dir = home.state() / "accounts/claude/ab12cd34";
  fs::create_directories(dir);
  home.writeFile(".tarnwick/accounts/claude/ab12cd34/settings.json", "mine");
  fs::create_symlink(home.path() / "nowhere", dir / "CLAUDE.md");
  accounts->prepare("claude", dir);

  EXPECT_EQ(fs::read_symlink(dir / "projects"), home.path() / ".claude/projects");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(home.readFile(".tarnwick/accounts/claude/ab12cd34/settings.json"), "mine");
  EXPECT_EQ(fs::read_symlink(dir / "CLAUDE.md"), home.path() / "nowhere");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "commands")));
  auto own = json::parse(files::read(dir / ".claude.json").value());
  EXPECT_EQ(own, json::parse(R"({"hasCompletedOnboarding":true,"mcpServers":{"x":{"command":"y"}}})"));
  EXPECT_EQ(statOf(dir / ".claude.json").st_mode & 0777, 0600u);
  // An existing .claude.json stays as it is.
  files::atomicWrite(dir / ".claude.json", "{}");
  accounts->prepare("claude", dir);
  EXPECT_EQ(files::read(dir / ".claude.json").value(), "{}");
}

TEST_F(AccountFolders, ACodexFolderLinksTheSessionsEvenBeforeCodexRan) {
  auto accounts = make();
  auto added = accounts->add("codex", std::nullopt);
  fs::path dir = *accounts->folder("codex", added.id);
  EXPECT_TRUE(fs::is_directory(home.path() / ".codex/sessions"));
  EXPECT_EQ(fs::read_symlink(dir / "sessions"), home.path() / ".codex/sessions");
  EXPECT_FALSE(fs::exists(dir / ".claude.json"));
  EXPECT_EQ(accounts->environment("codex", added.id),
            (std::map<std::string, std::string>{{"CODEX_HOME", dir.string()}}));
  EXPECT_EQ(dir.string().back(), added.id.back());
}

TEST_F(AccountFolders, TrustSpreadsOnceAndOnlyEverGrows) {
  auto accounts = make();
  fs::path mine = home.state() / "accounts/claude/aaaaaaaa", other = home.state() / "accounts/claude/bbbbbbbb";
  fs::create_directories(mine);
  fs::create_directories(other);
  home.writeFile(".claude.json", R"({"projects":{"/w/main":{"hasTrustDialogAccepted":true},"/w/no":{}}})");
  files::atomicWrite(other / ".claude.json", R"({"projects":{"/w/other":{"hasTrustDialogAccepted":true}}})");
  files::atomicWrite(
      mine / ".claude.json",
      R"({"theme":"dark","projects":{"/w/other":{"allowedTools":["x"]},"/w/mine":{"hasTrustDialogAccepted":true}}})");

  auto env = accounts->environment("claude", "aaaaaaaa");
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", mine.string()}}));
  auto after = json::parse(files::read(mine / ".claude.json").value());
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["projects"]["/w/main"], json::parse(R"({"hasTrustDialogAccepted":true})"));
  EXPECT_EQ(after["projects"]["/w/other"], json::parse(R"({"allowedTools":["x"],"hasTrustDialogAccepted":true})"));
  EXPECT_EQ(after["projects"]["/w/mine"], json::parse(R"({"hasTrustDialogAccepted":true})"));
  EXPECT_FALSE(after["projects"].contains("/w/no"));
  EXPECT_EQ(statOf(mine / ".claude.json").st_mode & 0777, 0600u);

  // Nothing new to trust: nothing is written.
  struct stat before = statOf(mine / ".claude.json");
  AgentKind::of(Agent::claude).refreshAccountFolder(home.path(), mine);
  struct stat again = statOf(mine / ".claude.json");
  EXPECT_EQ(before.st_ino, again.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, again.st_mtim.tv_nsec);

  // An account without its own .claude.json gets none.
  fs::path bare = home.state() / "accounts/claude/cccccccc";
  fs::create_directories(bare);
  AgentKind::of(Agent::claude).refreshAccountFolder(home.path(), bare);
  EXPECT_FALSE(fs::exists(bare / ".claude.json"));
}

TEST_F(AccountFolders, TheMainAccountsEnvironmentIsEmptyAndTouchesNothing) {
  auto accounts = make();
  EXPECT_TRUE(accounts->environment("claude", "main").empty());
  EXPECT_TRUE(accounts->environment("codex", "main").empty());
  EXPECT_TRUE(accounts->environment("gemini", "ab12cd34").empty());
  EXPECT_FALSE(fs::exists(home.state()));
}

}  // namespace
}  // namespace tarnwick::test
