#include <gtest/gtest.h>

#include "tui/Grid.hpp"
#include "tui/Key.hpp"
#include "tui/Records.hpp"
#include "tui/State.hpp"
#include "tui/VeskTUI.hpp"

namespace tarnwick::tui {
namespace {

TEST(TuiRecords, ChatNames) {
  auto named = [](std::string agent) {
    Chat c;
    c.agent = std::move(agent);
    return c.name();
  };
  EXPECT_EQ(named("claude"), "Claude");
  EXPECT_EQ(named("codex"), "Codex");
  EXPECT_EQ(named("cursor"), "Cursor");
  EXPECT_EQ(named("gemini"), "Gemini");
  EXPECT_EQ(named("script"), "Script");
  EXPECT_EQ(named(""), "");
  EXPECT_EQ(named("my agent"), "My Agent");
}

TEST(TuiRecords, ScreenPromptsCompareQuestionAndLabels) {
  ScreenPrompt a{"Proceed?", "ctx", {{1, "Yes"}, {2, "No"}}};
  ScreenPrompt b{"Proceed?", "other", {{5, "Yes"}, {7, "No"}}};
  EXPECT_EQ(a, b);
  b.options[1].label = "Never";
  EXPECT_NE(a, b);
  ScreenPrompt c{"Go?", "ctx", a.options};
  EXPECT_NE(a, c);
}

TEST(TuiRecords, CellsAndKeysCompareWhole) {
  Cell none{"a", std::nullopt, std::nullopt, false};
  Cell black{"a", RGB{0, 0, 0}, std::nullopt, false};
  EXPECT_NE(none, black);
  EXPECT_EQ(black, (Cell{"a", RGB{0, 0, 0}, std::nullopt, false}));
  EXPECT_NE(black, (Cell{"a", RGB{0, 0, 0}, std::nullopt, true}));
  EXPECT_EQ(Cell{}, (Cell{" ", std::nullopt, colour::screen, false}));
  EXPECT_EQ(Key(keys::Click{1, 2}), Key(keys::Click{1, 2}));
  EXPECT_NE(Key(keys::Click{1, 2}), Key(keys::Click{2, 1}));
  EXPECT_NE(Key(keys::Enter{}), Key(keys::Newline{}));
  EXPECT_EQ(std::variant_size_v<Key>, 22u);
}

TEST(TuiRecords, AFreshStateIsOnlineAndNotLoaded) {
  State s;
  EXPECT_TRUE(s.online);
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.presence, "automatic");
  EXPECT_FALSE(s.polling);
  EXPECT_FALSE(s.fetching);
  EXPECT_FALSE(s.lastExtras);
}

TEST(TuiStart, AnExactAgentWordPicksTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string agent;
    std::optional<std::string> task;
  };
  const Case cases[] = {
      {{}, "claude", std::nullopt},
      {{"gemini"}, "gemini", std::nullopt},
      {{"Claude", "fix", "it"}, "claude", "Claude fix it"},
      {{"codex", "fix", "the build"}, "codex", "fix the build"},
      {{"cursor", " ", "", "\n"}, "cursor", std::nullopt},
      {{"write", "tests"}, "claude", "write tests"},
      {{"  padded  "}, "claude", "padded"},
      {{"script", "x"}, "claude", "script x"},
  };
  for (const auto& c : cases) {
    auto s = startArguments(c.args);
    EXPECT_EQ(s.agent, c.agent);
    EXPECT_EQ(s.task, c.task);
  }
}

}  // namespace
}  // namespace tarnwick::tui
