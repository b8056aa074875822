// The extra arguments of unattended chats, with real git repositories, and how a fan-out shows a
// chat that could not start.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "core/ServiceError.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tools/Fanout.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kApprove = "mcp_servers.tarnwick.default_tools_approval_mode=\"approve\"";
const std::string kRegistered = "[mcp_servers.tarnwick]\ncommand = \"tarnwick\"\nargs = [\"mcp\"]\n";

void git(const fs::path& in, std::vector<std::string> args) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  args.insert(args.begin(), {"-C", in.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto r = process::run("/usr/bin/git", args);
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(Unattended, CodexGetsItsOverridesAndTheMainCheckoutsGitFolderOnlyInALinkedWorktree) {
  TempHome home;
  ScopedEnv noCodexHome("CODEX_HOME");
  home.writeFile(".codex/config.toml", kRegistered);
  const fs::path repo = home.path() / "repo";
  const fs::path tree = home.path() / "tree";
  const fs::path plain = home.path() / "plain";
  const fs::path quoted = home.path() / "say \"hi\"";
  fs::create_directories(repo);
  fs::create_directories(plain);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  git(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  git(repo, {"worktree", "add", "-q", "-b", "quoted", quoted.string()});
  const std::string roots = "sandbox_workspace_write.writable_roots=[\"" + (repo / ".git").string() + "\"]";

  struct Case {
    const char* name;
    Agent agent;
    std::optional<std::string> folder;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"claude", Agent::claude, tree.string(), {}},
      {"cursor", Agent::cursor, tree.string(), {}},
      {"codex without a folder", Agent::codex, std::nullopt, {"-c", kApprove}},
      {"codex in the main checkout", Agent::codex, repo.string(), {"-c", kApprove}},
      {"codex outside any repository", Agent::codex, plain.string(), {"-c", kApprove}},
      {"codex in a folder that is not there", Agent::codex, (home.path() / "gone").string(), {"-c", kApprove}},
      {"codex in a linked worktree", Agent::codex, tree.string(), {"-c", kApprove, "-c", roots}},
      // The common git folder is the main checkout's, which holds no quote; the quote is the tree's.
      {"codex in a worktree whose name has a quote", Agent::codex, quoted.string(), {"-c", kApprove, "-c", roots}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vesk::unattended(c.agent, c.folder), c.expected);
  }
}

// The common git folder goes into a TOML basic string: a backslash or a control character in its path
// is escaped, else Codex refuses its configuration and never starts.
TEST(Unattended, TheGitFolderIsWrittenAsATomlString) {
  TempHome home;
  ScopedEnv noCodexHome("CODEX_HOME");
  home.writeFile(".codex/config.toml", kRegistered);
  struct Case {
    const char* name;
    std::string folder;  // the main checkout's folder name
    std::string written;
  };
  const Case cases[] = {
      {"a backslash", "back\\slash", "back\\\\slash"},
      {"a tab", "with\ttab", "with\\ttab"},
      {"a control character", "bell\x01here", "bell\\u0001here"},
      {"a delete", "del\x7fhere", "del\\u007Fhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = home.path() / c.folder;
    const fs::path tree = home.path() / (std::string("tree-") + c.name[2]);
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
    git(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
    const std::string roots =
        "sandbox_workspace_write.writable_roots=[\"" + (home.path() / c.written / ".git").string() + "\"]";
    EXPECT_EQ(vesk::unattended(Agent::codex, tree.string()), (std::vector<std::string>{"-c", kApprove, "-c", roots}));
  }
}

// The approval override names the server "tarnwick": Codex refuses to start when its configuration
// does not define that server, so the override goes only with a registration.
TEST(Unattended, TheApprovalGoesOnlyWithTheServerRegistered) {
  TempHome home;
  ScopedEnv noCodexHome("CODEX_HOME");
  const fs::path repo = home.path() / "repo";
  const fs::path tree = home.path() / "tree";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  git(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  const std::string roots = "sandbox_workspace_write.writable_roots=[\"" + (repo / ".git").string() + "\"]";
  const fs::path own = home.path() / "own-codex";
  struct Case {
    const char* name;
    std::optional<std::string> homeConfig;
    std::optional<std::string> ownConfig;  // with CODEX_HOME pointing at it
    bool approved;
  };
  const Case cases[] = {
      {"no configuration", std::nullopt, std::nullopt, false},
      {"another server", "[mcp_servers.other]\ncommand = \"x\"\n", std::nullopt, false},
      {"not TOML", "[mcp_servers.tarnwick\n", std::nullopt, false},
      {"registered", kRegistered, std::nullopt, true},
      {"dotted keys", "mcp_servers.tarnwick.command = \"tarnwick\"\n", std::nullopt, true},
      {"CODEX_HOME wins over the home folder", kRegistered, "model = \"o3\"\n", false},
      {"registered in CODEX_HOME", std::nullopt, kRegistered, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / ".codex");
    fs::remove_all(own);
    if (c.homeConfig) home.writeFile(".codex/config.toml", *c.homeConfig);
    std::optional<ScopedEnv> codexHome;
    if (c.ownConfig) {
      home.writeFile("own-codex/config.toml", *c.ownConfig);
      codexHome.emplace("CODEX_HOME", own.string());
    }
    std::vector<std::string> expected;
    if (c.approved) expected = {"-c", kApprove};
    expected.insert(expected.end(), {"-c", roots});
    EXPECT_EQ(vesk::unattended(Agent::codex, tree.string()), expected);
    EXPECT_EQ(vesk::unattended(Agent::claude, tree.string()), std::vector<std::string>{});
  }
}

// The pinned Codex itself reads the overrides: it loads its configuration with them for a worktree
// whose main checkout's path holds nothing special, a backslash or a control character, and without
// the registration it is given no approval to refuse.
TEST(Unattended, ThePinnedCodexTakesTheOverrides) {
  const fs::path codex = fs::path(TARNWICK_TEST_DATA) / "support" / "agents" / "node_modules" / ".bin" / "codex";
  ASSERT_TRUE(fs::exists(codex)) << "the pinned Codex is needed (scripts/setup installs it)";
  TempHome home;
  ScopedEnv noCodexHome("CODEX_HOME");
  auto run = [&](std::vector<std::string> args) {
    auto env = process::currentEnvironment();
    env["HOME"] = home.path().string();
    env["CODEX_HOME"] = (home.path() / ".codex").string();
    args.insert(args.end(), {"mcp", "list"});
    return process::run(fs::canonical(codex).string(), args, {.environment = env, .timeout = 60, .input = ""});
  };
  fs::create_directories(home.path() / ".codex");
  int n = 0;
  for (const std::string folder : {"plain", "back\\slash", "bell\x01here"}) {
    SCOPED_TRACE(folder);
    const fs::path repo = home.path() / folder;
    const fs::path tree = home.path() / ("tree" + std::to_string(++n));
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
    git(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});

    fs::remove(home.path() / ".codex" / "config.toml");
    auto bare = vesk::unattended(Agent::codex, tree.string());
    ASSERT_EQ(bare.size(), 2u) << "only the writable root without the registration";
    auto r = run(bare);
    EXPECT_EQ(r.status, 0) << r.output;

    home.writeFile(".codex/config.toml", kRegistered);
    auto both = vesk::unattended(Agent::codex, tree.string());
    ASSERT_EQ(both.size(), 4u);
    r = run(both);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("tarnwick"), std::string::npos) << r.output;
  }
  // What the checks above guard against: Codex refuses an approval for a server it does not know, and
  // a path written raw with a backslash.
  fs::remove(home.path() / ".codex" / "config.toml");
  EXPECT_NE(run({"-c", kApprove}).status, 0);
  home.writeFile(".codex/config.toml", kRegistered);
  EXPECT_NE(run({"-c", "sandbox_workspace_write.writable_roots=[\"/a\\q/.git\"]"}).status, 0);
}

TEST(FanoutFailure, ReadsAsTheFailureValue) {
  struct Case {
    std::exception_ptr failure;
    std::string text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ServiceError::startFailed("Not signed in.")), "startFailed(\"Not signed in.\")"},
      {std::make_exception_ptr(ServiceError::startFailed("a \"b\" c\\d\ne\rf\tg")),
       "startFailed(\"a \\\"b\\\" c\\\\d\\ne\\rf\\tg\")"},
      {std::make_exception_ptr(ServiceError::notFound()), "notFound"},
      {std::make_exception_ptr(ServiceError::badRequest()), "badRequest"},
      {std::make_exception_ptr(ServiceError::permissionPrompt()), "permissionPrompt"},
      {std::make_exception_ptr(std::runtime_error("the pool stopped")), "the pool stopped"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fanout::describe(c.failure), c.text);
}

}  // namespace
}  // namespace tarnwick::test
