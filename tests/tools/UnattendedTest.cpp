// The extra arguments of unattended chats, with real git repositories, and how a fan-out shows a
// chat that could not start.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "core/ServiceError.hpp"
#include "support/TempHome.hpp"
#include "tools/Fanout.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kApprove = "mcp_servers.tarnwick.default_tools_approval_mode=\"approve\"";

void git(const fs::path& in, std::vector<std::string> args) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  args.insert(args.begin(), {"-C", in.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto r = process::run("/usr/bin/git", args);
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(Unattended, CodexGetsItsOverridesAndTheMainCheckoutsGitFolderOnlyInALinkedWorktree) {
  TempHome home;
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
