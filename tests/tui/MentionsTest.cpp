// The "@" word at the cursor, the files it names and the draft once one is put in.
#include <gtest/gtest.h>

#include "tui/VeskText.hpp"

namespace tarnwick::tui {
namespace {

using veskText::mentionQuery;
using Paths = std::vector<std::string>;

TEST(MentionQuery, FindsTheAtWordAtTheCursor) {
  struct Case {
    std::string draft;
    int cursor;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"fix @src/ma", 11, "src/ma"},
      {"@", 1, ""},
      {"see @ma", 7, "ma"},
      {"see @ma", 99, "ma"},            // past the end counts as the end
      {"see @main.txt now", 8, "mai"},  // the text up to the cursor only
      {"a@ma", 4, std::nullopt},        // "@" in the middle of a word
      {"see @ma", 4, std::nullopt},     // the cursor just before the "@"
      {"a\t@x", 4, std::nullopt},       // a tab ends no word
      {"one\n@two", 8, "two"},          // a line break does
      {"mail @a@b", 9, "a@b"},
      {"", 0, std::nullopt},
      {"see ", 4, std::nullopt},
      {"@👍🏽é", 3, "👍🏽é"},  // characters, not bytes
      {"@👍🏽é", 2, "👍🏽"},
  };
  for (const auto& c : cases) EXPECT_EQ(mentionQuery(c.draft, c.cursor), c.query) << c.draft << " @" << c.cursor;
}

TEST(MentionMatches, PutsNamesBeforePathsAndKeepsEight) {
  const Paths files = {"src/format.txt", "docs/manual.md", "README.md", "main.txt", "src/main.txt", "Makefile"};
  struct Case {
    std::string query;
    Paths hits;
  };
  const std::vector<Case> cases = {
      {"ma", {"docs/manual.md", "main.txt", "src/main.txt", "Makefile", "src/format.txt"}},
      {"src/ma", {"src/main.txt"}},
      {"readme", {"README.md"}},
      {"README", {}},  // the caller lower-cases the query
      {".md", {"docs/manual.md", "README.md"}},
      {"zzz", {}},
      {"", files},
  };
  for (const auto& c : cases) EXPECT_EQ(veskText::mentionMatches(files, c.query), c.hits) << c.query;

  Paths many;
  for (int i = 0; i < 20; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_EQ(veskText::mentionMatches(many, ""), Paths(many.begin(), many.begin() + 8));
  Paths named = {"x/ab1", "ab2", "x/zab", "ab3", "ab4", "ab5", "ab6", "ab7", "ab8", "ab9"};
  EXPECT_EQ(veskText::mentionMatches(named, "ab"), (Paths{"x/ab1", "ab2", "ab3", "ab4", "ab5", "ab6", "ab7", "ab8"}));
  // A path listed twice stays in the first group only.
  EXPECT_EQ(veskText::mentionMatches(Paths{"ma.txt", "x/ma.txt", "ma.txt"}, "ma"),
            (Paths{"ma.txt", "x/ma.txt", "ma.txt"}));
}

TEST(CompleteMention, ReplacesTheQueryAndStepsPastTheSpace) {
  struct Case {
    std::string draft;
    int cursor;
    std::string query, hit, out;
    int at;
  };
  const std::vector<Case> cases = {
      {"see @ma", 7, "ma", "main.txt", "see @main.txt ", 14},
      {"@", 1, "", "a.txt", "@a.txt ", 7},
      {"fix @src/ma then", 11, "src/ma", "src/main.txt", "fix @src/main.txt  then", 18},
      {"@é", 2, "é", "été.md", "@été.md ", 8},
  };
  for (const auto& c : cases) {
    auto [out, at] = veskText::completeMention(c.draft, c.cursor, c.query, c.hit);
    EXPECT_EQ(out, c.out) << c.draft;
    EXPECT_EQ(at, c.at) << c.draft;
  }
}

}  // namespace
}  // namespace tarnwick::tui
