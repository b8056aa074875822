// The test kit's real terminal: a program's screen reads as the program left it, before and after it
// ends, whatever it printed first.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "support/Eventually.hpp"
#include "support/Lines.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"

namespace tarnwick::test {
namespace {

TEST(TmuxKit, TheScreenKeepsItsFirstLineWhenTheProgramEnds) {
  TempHome home;
  const std::map<std::string, std::string> env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  struct Case {
    const char* what;
    std::string command;
    std::string first, last;
  } cases[] = {
      {"a few lines", "echo FIRST; echo second; echo status=0", "FIRST", ""},
      {"a full screen, the last line without a line feed",
       "i=1; while [ $i -le 40 ]; do echo L$i; i=$((i+1)); done; printf END", "L12", "END"},
  };
  for (const auto& c : cases) {
    Tmux tmux(c.command, env, home.path().string(), 80, 30);
    // On a loaded machine tmux can draw the last output a while after the pane is marked dead.
    auto settled = [&] {
      if (!tmux.ended()) return false;
      const auto rows = splitLines(tmux.screen());
      return !rows.empty() && rows.front() == c.first && (c.last.empty() || rows.back() == c.last);
    };
    EXPECT_TRUE(eventually(settled, std::chrono::seconds(15))) << c.what;
    const auto rows = splitLines(tmux.screen());
    ASSERT_FALSE(rows.empty()) << c.what;
    EXPECT_EQ(rows.front(), c.first) << c.what << "\n" << tmux.screen();
    if (!c.last.empty()) {
      ASSERT_EQ(rows.size(), 30u) << c.what;
      EXPECT_EQ(rows.back(), c.last) << c.what;
    }
    EXPECT_EQ(tmux.screen().find("Pane is dead"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::test
