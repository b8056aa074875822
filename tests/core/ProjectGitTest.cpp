// git as the team runs run it, against real repositories in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Text.hpp"
#include "core/ProjectGit.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

TEST(ProjectGit, TheEnvironmentLeadsPathWithTheUsualFoldersAndNeverPrompts) {
  auto environment = ProjectGit::environment();
  ASSERT_TRUE(environment.contains("PATH"));
  EXPECT_TRUE(environment["PATH"].starts_with("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"));
  EXPECT_EQ(environment["GIT_TERMINAL_PROMPT"], "0");
}

TEST(ProjectGit, RunsInTheFolderWithItsEnvironmentAndMergesBothStreams) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  TempHome home;
  const fs::path repo = home.path() / "repo";
  fs::create_directories(repo);
  auto init = ProjectGit::git({"init", "-q", "-b", "main"}, repo.string());
  ASSERT_EQ(init.status, 0) << init.output;

  auto top = ProjectGit::git({"rev-parse", "--show-toplevel"}, repo.string());
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(text::trimWhitespaceAndNewlines(top.output), fs::canonical(repo).string());

  // What git hands its own children is the environment it was given.
  auto env = ProjectGit::git({"-c", "alias.shown=!env", "shown"}, repo.string());
  ASSERT_EQ(env.status, 0) << env.output;
  EXPECT_NE(env.output.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos) << env.output;

  // Standard output and standard error in one text, in the order written.
  auto both = ProjectGit::git({"-c", "alias.both=!echo out; echo err >&2; echo more", "both"}, repo.string());
  ASSERT_EQ(both.status, 0);
  EXPECT_EQ(both.output, "out\nerr\nmore\n");

  // A failing command is no failure of the call: its status and its message come back.
  auto missing = ProjectGit::git({"log", "nothing-here"}, repo.string());
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.output.find("nothing-here"), std::string::npos) << missing.output;

  auto nowhere = ProjectGit::git({"status"}, (home.path() / "gone").string());
  EXPECT_EQ(nowhere.status, 128);
  EXPECT_NE(nowhere.output.find("gone"), std::string::npos) << nowhere.output;
}

TEST(ProjectGit, InvalidUtf8InTheOutputIsRepaired) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  TempHome home;
  auto bad = ProjectGit::git({"-c", "alias.bad=!printf 'a\\377b\\n'", "bad"}, home.path().string());
  ASSERT_EQ(bad.status, 0) << bad.output;
  EXPECT_EQ(bad.output, text::sanitizeUtf8("a\xff"
                                           "b\n"));
  EXPECT_NE(bad.output,
            "a\xff"
            "b\n");
}

}  // namespace
}  // namespace tarnwick::test
