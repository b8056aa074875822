// A chat's project files and the script that opens a chat: the ranking of paths against what the
// developer typed, the folder walk that stands in when git cannot list, the resume commands and the
// quoting of the folder in the script.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/AgentKind.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "support/TempHome.hpp"
#include "transcripts/ProjectFiles.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

struct RankCase {
  const char* name;
  Paths paths;
  std::string query;
  size_t limit;
  Paths expected;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

const Paths kReadmes = {"docs/README.md", "readme.md/notes.txt", "lib/old-readme.md", "src/readme.md.bak", "README.md"};

const RankCase kRanks[] = {
    {"NameEqualsThenStartsThenHoldsThenPathHolds",
     kReadmes,
     "readme.md",
     60,
     {"README.md", "docs/README.md", "src/readme.md.bak", "lib/old-readme.md", "readme.md/notes.txt"}},
    {"QueryIsTrimmedAndAnyCase",
     kReadmes,
     "  ReadMe.MD\t",
     60,
     {"README.md", "docs/README.md", "src/readme.md.bak", "lib/old-readme.md", "readme.md/notes.txt"}},
    {"SpacesOnlyIsTheEmptyQueryShortestFirst",
     {"src/app/main.swift", "a.txt", "lib/b.c", "zz.md"},
     "   ",
     60,
     {"a.txt", "zz.md", "lib/b.c", "src/app/main.swift"}},
    {"EmptyQueryKeepsEveryPathUpToTheLimit", {"ccc", "a", "bb", "dddd"}, "", 3, {"a", "bb", "ccc"}},
    {"NoMatchIsEmpty", kReadmes, "nothing-like-it", 60, {}},
    {"LimitCutsTheRanked", kReadmes, "readme", 2, {"README.md", "docs/README.md"}},
    // Equal scores and lengths keep their input order, whichever order that is.
    {"TiesKeepInputOrder", {"b/x.md", "a/x.md", "c/x.md", "x.md"}, "x.md", 60, {"x.md", "b/x.md", "a/x.md", "c/x.md"}},
    {"TiesKeepInputOrderWithoutAQuery", {"zz", "aa", "mm"}, "", 60, {"zz", "aa", "mm"}},
    // Lengths are characters: "é" is one, though two bytes; so the later path is shorter.
    {"LengthCountsCharactersNotBytes", {"ab/x.md", "\xC3\xA9/x.md"}, "x.md", 60, {"\xC3\xA9/x.md", "ab/x.md"}},
    {"NonAsciiNamesMatchInAnyCase",
     {"docs/\xC3\x84RGER.md", "\xC3\xA4rger-notes.md"},
     "\xC3\xA4rger",
     60,
     {"docs/\xC3\x84RGER.md", "\xC3\xA4rger-notes.md"}},
    // A folder that git lists with a trailing slash (a repository inside) is named by its last part.
    {"TrailingSlashNamesTheFolder", {"vendor/lib/", "lib.c"}, "lib", 60, {"vendor/lib/", "lib.c"}},
    {"TheNameIsTheLastComponentOnly", {"readme/a.txt", "b/readme"}, "readme", 60, {"b/readme", "readme/a.txt"}},
};

class RankFiles : public testing::TestWithParam<RankCase> {};

TEST_P(RankFiles, Ranks) {
  const RankCase& c = GetParam();
  EXPECT_EQ(projectFiles::rankFiles(c.paths, c.query, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RankFiles, testing::ValuesIn(kRanks),
                         [](const testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

TEST(ResumeCommand, EachAgentsProgramAndNoneForDeveloperDefinedAgents) {
  const std::string id = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
  EXPECT_EQ(AgentKind::of(Agent::claude).resumeCommand(id), "claude --resume " + id);
  EXPECT_EQ(AgentKind::of(Agent::codex).resumeCommand(id), "codex resume " + id);
  EXPECT_EQ(AgentKind::of(Agent::cursor).resumeCommand(id), "agent --resume " + id);
  EXPECT_EQ(AgentKind::of(Agent::gemini).resumeCommand(id), "agy --conversation " + id);
  EXPECT_EQ(AgentKind::of(Agent::script).resumeCommand(id), std::nullopt);
}

TEST(OpenScript, ALoginShellChangesToTheQuotedFolderBeforeResuming) {
  EXPECT_EQ(projectFiles::openScript("/tmp/it's", "claude --resume x"),
            "#!/bin/zsh -il\ncd '/tmp/it'\\''s' && claude --resume x\n");
  EXPECT_EQ(projectFiles::openScript("/w/a b/$(c)", "codex resume y"),
            "#!/bin/zsh -il\ncd '/w/a b/$(c)' && codex resume y\n");
  EXPECT_EQ(projectFiles::openScript("/''", "z"), "#!/bin/zsh -il\ncd '/'\\'''\\''' && z\n");
}

class ProjectWalk : public testing::Test {
 protected:
  void file(const std::string& relative) { home.writeFile(relative, "x"); }
  static Paths sorted(Paths p) {
    std::sort(p.begin(), p.end());
    return p;
  }
  test::TempHome home;
};

TEST_F(ProjectWalk, SkipsHiddenEntriesAndBuildAndDependencyFoldersAndEntersTheRest) {
  for (const char* f : {"p/a.txt", "p/src/app/main.c", "p/node_modules/x/index.js", "p/Pods/A/a.m", "p/build/out.o",
                        "p/.build/debug.o", "p/DerivedData/d.o", "p/Library/Caches/c", "p/.hidden",
                        "p/.config/settings.json", "p/src/.env", "p/sub/build/deep.o", "p/sub/Builder.swift"})
    file(f);
  fs::create_directories(home.path() / "p/empty");
  // A linked folder is listed as itself and never entered.
  fs::create_directory_symlink(home.path() / "p/src", home.path() / "p/linked");
  EXPECT_EQ(sorted(projectFiles::walkProject(home.path() / "p")),
            (Paths{"a.txt", "linked", "src/app/main.c", "sub/Builder.swift"}));
  EXPECT_EQ(projectFiles::walkProject(home.path() / "nowhere"), Paths{});
}

TEST_F(ProjectWalk, StopsAfterTwentyThousandEntries) {
  fs::create_directories(home.path() / "big/.git-like");
  for (int i = 0; i < 20'050; ++i) {
    // Written directly: the helper's checks per file would make this slow for no gain.
    std::FILE* f = std::fopen((home.path() / "big" / ("f" + std::to_string(i))).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  for (int i = 0; i < 10; ++i) file("big/.dot" + std::to_string(i));
  auto listed = projectFiles::walkProject(home.path() / "big");
  EXPECT_EQ(listed.size(), 20'000u);
  EXPECT_EQ(projectFiles::walkProject(home.path() / "big", 7).size(), 7u);
}

TEST_F(ProjectWalk, GitThatDoesNotAnswerInTimeGivesWayToTheWalk) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is missing; scripts/setup installs it";
  file("repo/kept.c");
  file("repo/skipped.log");
  home.writeFile("repo/.gitignore", "*.log\n");
  process::Options quiet;
  quiet.cwd = (home.path() / "repo").string();
  ASSERT_EQ(process::run("/usr/bin/git", {"init", "-q"}, quiet).status, 0);
  // git in time: ignored files stay out, untracked ones are in.
  EXPECT_EQ(sorted(projectFiles::projectFileList(home.path() / "repo")), (Paths{".gitignore", "kept.c"}));
  // git given no time: the walk lists what git would have left out, and never the hidden entries.
  EXPECT_EQ(sorted(projectFiles::projectFileList(home.path() / "repo", 0)), (Paths{"kept.c", "skipped.log"}));
  // Not a repository: the walk.
  file("plain/one.txt");
  EXPECT_EQ(projectFiles::projectFileList(home.path() / "plain"), Paths{"one.txt"});
}

}  // namespace
}  // namespace tarnwick
