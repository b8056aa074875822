// The texts gathered from a prompt's windows: trimmed, at least three characters, each once, the
// walk bounded in depth and count, six shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Accessibility.hpp"

using tarnwick::platform::WindowWords;

TEST(WindowWords, KeepsTrimmedTextsOfThreeCharactersOrMoreOnce) {
  const std::string explanation = "Tarnwick wants to make changes to system";  // 40 characters
  struct Case {
    std::vector<std::string> offered;
    std::string shown;
  } cases[] = {
      {{"Allow", "OK", explanation}, "Allow\n" + explanation},
      {{"Allow", "Allow", " Allow\n"}, "Allow"},
      {{"  Cancel \n", "\t\n", ""}, "Cancel"},
      {{"ab", "abc", "日本語", "日本"}, "abc\n日本語"},
      // Characters, not bytes or code points: two accented letters or two flags are two.
      {{"e\u0301e\u0301", "🇫🇷🇩🇪", "e\u0301e\u0301e\u0301"}, "e\u0301e\u0301e\u0301"},
      {{"one", "two", "three", "four", "five", "six", "seven"}, "one\ntwo\nthree\nfour\nfive\nsix"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    WindowWords words;
    for (const auto& text : c.offered) words.offer(text);
    EXPECT_EQ(words.text(), c.shown) << c.offered.size() << " offered";
  }
}

TEST(WindowWords, TheWalkStopsBelowDepthSevenAndPastElevenTexts) {
  WindowWords words;
  EXPECT_TRUE(words.reads(0));
  EXPECT_TRUE(words.reads(7));
  EXPECT_FALSE(words.reads(8));
  for (int i = 0; i < 11; ++i) words.offer("text " + std::to_string(i));
  EXPECT_TRUE(words.reads(1)) << "eleven texts: still reading";
  words.offer("text 11");
  EXPECT_FALSE(words.reads(1)) << "more than eleven: done";
  EXPECT_EQ(words.kept().size(), 12u);
  EXPECT_EQ(words.text(), "text 0\ntext 1\ntext 2\ntext 3\ntext 4\ntext 5");
}
