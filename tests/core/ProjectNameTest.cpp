#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "core/ProjectName.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

enum class Git { none, file, folder, linkToFolder };

void makeFolder(const fs::path& folder, Git git) {
  fs::create_directories(folder);
  switch (git) {
    case Git::none:
      break;
    case Git::file:
      files::atomicWrite(folder / ".git", "gitdir: /elsewhere/.git/worktrees/x\n", 0644);
      break;
    case Git::folder:
      fs::create_directories(folder / ".git");
      break;
    case Git::linkToFolder:
      fs::create_directories(folder / "real-git");
      fs::create_directory_symlink(folder / "real-git", folder / ".git");
      break;
  }
}

}  // namespace

TEST(ProjectName, WorktreesAreNamedAfterTheirRepository) {
  test::TempHome home;
  const std::string h = home.path().string();
  struct Case {
    std::string folder;  // relative to the home folder
    Git git;
    std::string asked;  // the path handed to ProjectName::of, relative to the home folder
    std::string name;
  };
  std::vector<Case> cases = {
      {"app/.worktrees/fix-1", Git::file, "app/.worktrees/fix-1", "app"},
      {"app/.worktrees/fix-2", Git::folder, "app/.worktrees/fix-2", "fix-2"},
      {"app/.worktrees/fix-3", Git::none, "app/.worktrees/fix-3", "fix-3"},
      {"app/.claude/worktrees/t1", Git::file, "app/.claude/worktrees/t1", "app"},
      {"app/.codex/worktrees/t1", Git::file, "app/.codex/worktrees/t1", "app"},
      {"app/.claude/worktrees/t2", Git::folder, "app/.claude/worktrees/t2", "t2"},
      {"app/.cursor/worktrees/t1", Git::file, "app/.cursor/worktrees/t1", "t1"},
      {"app/worktrees/t1", Git::file, "app/worktrees/t1", "t1"},
      {"app/.worktrees/fix-4", Git::file, "app/.worktrees/fix-4/", "app"},  // trailing slash
      {"app/.worktrees/fix-5", Git::file, "app/.worktrees/other/../fix-5/.", "app"},
      {"app/.worktrees/fix-6", Git::file, "app//.worktrees///fix-6", "app"},
      {"app/.worktrees/fix-7", Git::linkToFolder, "app/.worktrees/fix-7", "app"},  // the entry itself is a link
      {"plain", Git::file, "plain", "plain"},
      {"a/b/c", Git::file, "a/b/c", "c"},
  };
  for (const auto& c : cases) {
    makeFolder(home.path() / c.folder, c.git);
    EXPECT_EQ(ProjectName::of(h + "/" + c.asked), c.name) << c.asked;
  }
}

TEST(ProjectName, ShortAndOddPaths) {
  struct Case {
    std::string path, name;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"/", "/"},
      {"/a", "a"},
      {"/a/b", "b"},
      {"/a/b/", "b"},
      {"/app/.worktrees", ".worktrees"},
      {"/.worktrees/x", "x"},           // too few components to have a repository
      {"/.claude/worktrees/t1", "t1"},  // the repository would be the root
      {"/a/..", "/"},
      {"/nowhere/at/.worktrees/all", "all"},  // nothing on disk
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectName::of(c.path), c.name) << c.path;
}
