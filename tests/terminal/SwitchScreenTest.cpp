// The switch curtain's screen: the emblem, short account names, whether output would print
// anything, and the layout of one frame at the sizes and moments that matter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Text.hpp"
#include "support/TextPieces.hpp"
#include "terminal/SwitchScreen.hpp"

namespace tarnwick {
namespace {

using Opt = std::optional<std::string>;
using test::count;

// One line of a frame: where it is placed and what it shows with its colours taken out.
struct Placed {
  int row = 0;
  int column = 0;
  std::string text;
};

std::string withoutColours(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i);
      i = end == std::string_view::npos ? s.size() : end;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Reads a frame back: ESC[<row>;1H ESC[2K ESC[<column>G <text>, repeated, nothing else.
std::vector<Placed> placed(const std::string& frame) {
  std::vector<Placed> out;
  size_t at = 0;
  while (at < frame.size()) {
    Placed p;
    EXPECT_EQ(frame.compare(at, 2, "\x1b["), 0) << "a line starts at " << at;
    size_t semi = frame.find(";1H\x1b[2K\x1b[", at);
    if (semi == std::string::npos) {
      ADD_FAILURE() << "no row erase after " << at;
      break;
    }
    p.row = std::stoi(frame.substr(at + 2, semi - at - 2));
    size_t colStart = semi + 9;
    size_t g = frame.find('G', colStart);
    p.column = std::stoi(frame.substr(colStart, g - colStart));
    size_t next = g + 1;
    // The next placement: ESC[<digits>;1H.
    for (;;) {
      next = frame.find("\x1b[", next);
      if (next == std::string::npos) break;
      size_t d = next + 2;
      while (d < frame.size() && std::isdigit(static_cast<unsigned char>(frame[d]))) ++d;
      if (d > next + 2 && frame.compare(d, 3, ";1H") == 0) break;
      next += 2;
    }
    if (next == std::string::npos) next = frame.size();
    p.text = frame.substr(g + 1, next - g - 1);
    out.push_back(p);
    at = next;
  }
  return out;
}

TEST(SwitchScreen, SequencesAndEmblem) {
  EXPECT_EQ(SwitchScreen::enter.size(), 18u);
  EXPECT_EQ(SwitchScreen::leave.size(), 25u);
  const auto& logo = SwitchScreen::logo();
  ASSERT_EQ(logo.size(), 11u);
  for (const auto& line : logo) {
    EXPECT_LE(text::graphemeCount(line), 24u) << line;
    std::string rest = line;
    for (std::string_view block : {" ", "▄", "█", "▀"})
      for (size_t at = rest.find(block); at != std::string::npos; at = rest.find(block)) rest.erase(at, block.size());
    EXPECT_EQ(rest, "") << line;
  }
}

TEST(SwitchScreen, ShortNames) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"ann@example.com", "ann"},
      {"@ann@example.com", "ann"},
      {"@@b", "b"},
      {"plain", "plain"},
      {"@", "@"},
      {"", ""},
      {"ann@", "ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchScreen::shortName(c.name), c.shown) << c.name;
}

TEST(SwitchScreen, HasText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  } cases[] = {
      {"nothing", "", false},
      {"a letter", "a", true},
      {"spaces, controls and DEL", " \r\n\t\x07\x7f", false},
      {"a UTF-8 character", "\xc3\xa9", true},
      {"a lone byte above 127", "\x80", true},
      {"modes and cursor moves", "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[1;1H", false},
      {"text after a control sequence", "\x1b[31mred", true},
      {"a control sequence never finished", "\x1b[12;3", false},
      {"escape as the last byte", "\x1b", false},
      {"a title ended by BEL", "\x1b]0;a title\x07", false},
      {"a title ended by ESC \\", "\x1b]0;a title\x1b\\", false},
      {"text after a title", "\x1b]0;t\x07x", true},
      {"a title never ended", "\x1b]0;a title", false},
      {"device control and private strings", "\x1bPq#0\x1b\\\x1b^pm\x07\x1b_apc\x1b\\", false},
      {"escape and one other byte",
       "\x1b"
       "7\x1b"
       "8\x1b=",
       false},
      {"text after escape and one byte",
       "\x1b"
       "7z",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchScreen::hasText(c.bytes), c.text) << c.name;
}

TEST(SwitchScreen, BarFillsWithTime) {
  const std::string cell = "━";
  struct Case {
    int cols, tick;
    size_t width, filled;
  } cases[] = {
      {100, 1, 36, 2}, {100, 10, 36, 15}, {100, 78, 36, 35}, {100, 79, 36, 36}, {100, 500, 36, 36},
      {30, 54, 10, 9}, {30, 55, 10, 10},  {20, 55, 10, 10},  {50, 1, 20, 1},    {200, 0, 36, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " columns, tick " + std::to_string(c.tick));
    auto lines = placed(SwitchScreen::frame(40, c.cols, c.tick, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(lines.size(), 19u);
    const std::string& bar = lines[16].text;
    EXPECT_EQ(count(bar, cell), c.width);
    std::string filled = std::string(SwitchScreen::accent);
    for (size_t i = 0; i < c.filled; ++i) filled += cell;
    filled += std::string(SwitchScreen::reset) + std::string(SwitchScreen::dim);
    EXPECT_EQ(bar.substr(0, filled.size()), filled);
  }
}

TEST(SwitchScreen, FrameTexts) {
  struct Case {
    const char* name;
    Opt from, to, why;
    std::string title, bar, subtitle;
  } cases[] = {
      {"nothing known", {}, {}, {}, "Moving this chat to another account", "", "Same chat, nothing is lost."},
      {"to an e-mail", {}, "ann@example.com", {}, "Moving this chat to ann", "  ann", "Same chat, nothing is lost."},
      {"from an account",
       "bob@example.com",
       {},
       {},
       "Moving this chat to another account",
       "bob  ",
       "bob ran out of usage. Same chat, nothing is lost."},
      {"a reason", "bob", "ann", "The account was removed.", "Moving this chat to ann", "bob    ann",
       "The account was removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = placed(SwitchScreen::frame(40, 100, 3, c.from, c.to, c.why));
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(withoutColours(lines[12].text), "Tarnwick");
    EXPECT_EQ(lines[12].text, std::string(SwitchScreen::bold) + "Tarnwick" + std::string(SwitchScreen::reset));
    EXPECT_EQ(lines[14].text, c.title);
    // The bar line without its cells: the short names around it.
    std::string bar = withoutColours(lines[16].text);
    for (size_t at = bar.find("━"); at != std::string::npos; at = bar.find("━")) bar.erase(at, 3);
    EXPECT_EQ(bar, c.bar);
    EXPECT_EQ(lines[18].text, std::string(SwitchScreen::dim) + c.subtitle + std::string(SwitchScreen::reset));
    for (size_t i : {11, 13, 15, 17}) EXPECT_EQ(lines[i].text, "") << i;
    for (size_t i = 0; i < 11; ++i)
      EXPECT_EQ(lines[i].text,
                std::string(SwitchScreen::accent) + SwitchScreen::logo()[i] + std::string(SwitchScreen::reset));
  }
}

TEST(SwitchScreen, FramePlacement) {
  struct Case {
    int rows, cols;
    int top;
    int logoColumn, titleColumn, barColumn;
  } cases[] = {
      // 19 lines: centred when two rows or more are spare, else from the first row.
      {40, 120, 10, 49, 49, 38},
      {15, 120, 1, 49, 49, 38},
      {20, 120, 1, 49, 49, 38},
      {21, 120, 1, 49, 49, 38},
      {22, 120, 1, 49, 49, 38},
      {23, 120, 2, 49, 49, 38},
      // Narrower than a line: from the first column; one column too narrow rounds to it as well.
      {40, 10, 10, 1, 1, 1},
      {40, 33, 10, 5, 6, 7},
      {40, 23, 10, 1, 1, 2},
      {40, 22, 10, 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    // Title "Moving this chat to ann" (23), bar line "bob  " + bar + "  ann" (w + 10).
    auto lines = placed(SwitchScreen::frame(c.rows, c.cols, 1, Opt("bob"), Opt("ann"), std::nullopt));
    ASSERT_EQ(lines.size(), 19u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].row, c.top + static_cast<int>(i));
    EXPECT_EQ(lines[0].column, c.logoColumn);
    EXPECT_EQ(lines[14].column, c.titleColumn);
    EXPECT_EQ(lines[16].column, c.barColumn);
    EXPECT_EQ(lines[11].column, c.cols / 2 + 1);  // an empty line
  }
}

}  // namespace
}  // namespace tarnwick
