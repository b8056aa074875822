#include <gtest/gtest.h>

#include <random>

#include "base/Text.hpp"
#include "tui/Art.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {
namespace {

using veskText::age;
using veskText::clean;
using veskText::clip;
using veskText::markdownLite;
using veskText::wrap;
using Lines = std::vector<std::string>;

const std::string kSkinTone = "\U0001F44D\U0001F3FD";  // thumbs up, medium skin tone: one character
const std::string kAccented = "e\u0301";               // e and a combining acute: one character

TEST(VeskTextClip, CutsToTheWidthWithAnEllipsis) {
  EXPECT_EQ(clip("hello", 5), "hello");
  EXPECT_EQ(clip("hello", 4), "hel\u2026");
  EXPECT_EQ(clip("hello", 1), "\u2026");
  EXPECT_EQ(clip("hello", 0), "");
  EXPECT_EQ(clip("hello", -3), "");
  EXPECT_EQ(clip("", 0), "");
  EXPECT_EQ(clip("", 7), "");
  EXPECT_EQ(clip(kSkinTone + kAccented + "ab", 4), kSkinTone + kAccented + "ab");
  EXPECT_EQ(clip(kSkinTone + kAccented + "ab", 3), kSkinTone + kAccented + "\u2026");
  EXPECT_EQ(clip("a\r\nb", 3), "a\r\nb");  // CR LF is one character
}

TEST(VeskTextWrap, FollowsTheWordRules) {
  EXPECT_EQ(wrap("", 10), Lines{""});
  EXPECT_EQ(wrap("one\n\ntwo", 10), (Lines{"one", "", "two"}));
  EXPECT_EQ(wrap("abc def ghijk", 7), (Lines{"abc def", "ghijk"}));
  EXPECT_EQ(wrap("abcdefghij", 4), (Lines{"abcd", "efgh", "ij"}));
  EXPECT_EQ(wrap("  lead", 10), Lines{"lead"});
  EXPECT_EQ(wrap("a  b", 20), Lines{"a  b"});
  EXPECT_EQ(wrap("abc d", 3), (Lines{"abc", "d"}));
  EXPECT_EQ(wrap("abc ", 3), (Lines{"abc", ""}));
  // A long word after others: the current line first, then full pieces, the rest goes on.
  EXPECT_EQ(wrap("ab cdefghijk lm", 4), (Lines{"ab", "cdef", "ghij", "k lm"}));
  EXPECT_EQ(wrap(kSkinTone + kSkinTone + " " + kAccented, 2), (Lines{kSkinTone + kSkinTone, kAccented}));
  // CR LF never breaks a line; a tab separates nothing.
  EXPECT_EQ(wrap("a\r\nb", 10), Lines{"a\r\nb"});
  EXPECT_EQ(wrap("a\tb", 10), Lines{"a\tb"});
}

TEST(VeskTextWrapLines, IndentsTheContinuations) {
  std::string s25 = "abcdefghijklmnopqrstuvwxy";
  auto out = veskText::wrapLines<RGB>({{s25, RGB{7, 0, 0}}}, 10);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, "abcdefghij");
  EXPECT_EQ(out[1].first, "  klmnopqr");
  EXPECT_EQ(out[2].first, "  stuvwxy");
  for (auto& p : out) EXPECT_EQ(p.second.r, 7);
  auto one = veskText::wrapLines<RGB>({{"0123456789", RGB{1, 0, 0}}, {"a\nb", RGB{2, 0, 0}}}, 10);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].first, "0123456789");
  EXPECT_EQ(one[1].first, "a\nb");
  EXPECT_EQ(one[1].second.r, 2);
}

TEST(VeskTextMarkdownLite, AppliesTheLightRules) {
  EXPECT_EQ(markdownLite("## Title here\n- item\nsome **bold** and `code`"),
            "Title here\n\u2022 item\nsome bold and code");
  EXPECT_EQ(markdownLite("#"), "");
  EXPECT_EQ(markdownLite("-dash"), "-dash");
  EXPECT_EQ(markdownLite("a\n\n\nb"), "a\n\n\nb");
  EXPECT_EQ(markdownLite("***x"), "*x");
  EXPECT_EQ(markdownLite("#tag word"), "tag word");
  EXPECT_EQ(markdownLite("  - indented\n* star\n1. one"), "  - indented\n* star\n1. one");
  EXPECT_EQ(markdownLite("```\ncode\n```"), "\ncode\n");
}

TEST(VeskTextAge, ShortUnits) {
  EXPECT_EQ(age(59), "now");
  EXPECT_EQ(age(-5), "now");
  EXPECT_EQ(age(60), "1m");
  EXPECT_EQ(age(3599), "59m");
  EXPECT_EQ(age(3600), "1h");
  EXPECT_EQ(age(86399), "23h");
  EXPECT_EQ(age(86400), "1d");
  EXPECT_EQ(age(10 * 86400 + 5), "10d");
}

TEST(VeskTextClean, StripsSequencesAndExpandsTabs) {
  EXPECT_EQ(clean("\x1b[31mred\x1b[0m"), "red");
  EXPECT_EQ(clean("a\x1b]0;title\x07z"), "az");
  EXPECT_EQ(clean("a\x1b]52;c;Zm9v\x1b\\z"), "az");
  EXPECT_EQ(clean("a\x1bPq#0;1\x1b\\z"), "az");
  EXPECT_EQ(clean("a\x1b(Bz"), "az");
  EXPECT_EQ(clean("a\x1b"
                  "7z"),
            "az");
  EXPECT_EQ(clean("a\xc2\x9b"
                  "2Jz"),
            "az");
  EXPECT_EQ(clean("\tx"), "        x");
  EXPECT_EQ(clean("ab\tx\ncd\ty"), "ab      x\ncd      y");
  EXPECT_EQ(clean("cut \x1b[12"), "cut ");
  EXPECT_EQ(clean("bell\x07 stays"), "bell\x07 stays");
  for (std::string s : {std::string("\x1b"), std::string("\x1b]unended"), std::string("x\x1b[")})
    EXPECT_EQ(clean(s).find('\x1b'), std::string::npos) << s;
}

// Random texts of awkward characters: wrapping and clipping lose and invent none.
TEST(VeskTextFuzz, WrapAndClipKeepEveryCharacter) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "  ",
                                           "\n",
                                           "\r\n",
                                           kSkinTone,
                                           kAccented,
                                           "\u754c",
                                           "\U0001F468\u200D\U0001F469",
                                           "\t",
                                           "\u0301",
                                           "\U0001F1EB\U0001F1F7",
                                           "-",
                                           "x\u0308"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    std::string s;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    int width = 1 + static_cast<int>(rng() % 12);
    auto lines = wrap(s, width);
    std::string nonSpace, back;
    for (auto g : text::graphemes(s))
      if (g != " " && g != "\n") nonSpace.append(g);
    for (const auto& l : lines) {
      EXPECT_LE(text::graphemeCount(l), static_cast<size_t>(width)) << s;
      for (auto g : text::graphemes(l))
        if (g != " ") back.append(g);
    }
    // Without spaces and breaks the lines hold the same characters in the same order.
    EXPECT_EQ(back, nonSpace) << s;
    auto clipped = clip(s, width);
    size_t count = text::graphemeCount(s);
    if (count <= static_cast<size_t>(width)) {
      EXPECT_EQ(clipped, s);
    } else {
      EXPECT_EQ(text::graphemeCount(clipped), static_cast<size_t>(width));
      EXPECT_EQ(clipped.substr(0, clipped.size() - 3), text::prefix(s, static_cast<size_t>(width - 1)));
    }
    auto pieces2 = veskText::wrapLines<int>({{s, 1}}, width + 2);
    std::string joined;
    for (size_t i = 0; i < pieces2.size(); ++i) {
      EXPECT_LE(text::graphemeCount(pieces2[i].first), static_cast<size_t>(width + 2));
      joined += i == 0 ? pieces2[i].first : pieces2[i].first.substr(2);
    }
    EXPECT_EQ(joined, s);
  }
}

}  // namespace
}  // namespace tarnwick::tui
