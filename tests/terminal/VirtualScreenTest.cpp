#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VirtualScreenStreams.hpp"
#include "support/TextPieces.hpp"
#include "terminal/VirtualScreen.hpp"

using namespace tarnwick;
using test::csi;
using test::shown;

namespace {

using test::repeat;

// One step applied to a screen: bytes to feed, or a new size.
struct Step {
  std::string bytes;
  std::optional<std::pair<int, int>> size;
};
Step R(int rows, int cols) { return {"", std::pair{rows, cols}}; }

struct ScreenCase {
  const char* name;
  int rows, cols;
  std::vector<Step> steps;
  std::map<int, std::string> text;  // the rows that are not blank
  std::vector<std::string> scrollback;
  std::pair<int, int> cursor;
  std::string pending = "";
  std::optional<std::pair<int, int>> size = std::nullopt;
  std::optional<std::pair<int, int>> region = std::nullopt;  // top, bottom; else the whole screen
  std::optional<std::pair<int, int>> saved = std::nullopt;
};

// Row r of a 24 × 80 screen filled by fullScreen(): a distinct line across the whole width.
std::string fullRow(int r) {
  std::string s = "R" + std::to_string(100 + r) + "-";
  while (s.size() < 80) s += char('a' + (s.size() + size_t(r)) % 26);
  return s;
}
std::string fullScreen() {
  std::string s;
  for (int r = 0; r < 24; ++r) s += csi(std::to_string(r + 1) + ";1H") + fullRow(r);
  return s;
}
std::map<int, std::string> rowsCut(int from, int count, size_t width) {
  std::map<int, std::string> m;
  for (int k = 0; k < count; ++k) m[k] = fullRow(from + k).substr(0, width);
  return m;
}

std::string numberedLines(int from, int to) {
  std::string s;
  for (int k = from; k <= to; ++k) s += "L" + std::to_string(k) + "\r\n";
  return s;
}
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int k = from; k <= to; ++k) v.push_back("L" + std::to_string(k));
  return v;
}

// Letters A, B, … on rows 0, 1, … of a 12-row screen.
std::string lettered(int rows) {
  std::string s;
  for (int r = 0; r < rows; ++r) s += csi(std::to_string(r + 1) + ";1H") + char('A' + r);
  return s;
}

const std::string kHuge = "99999999999999999999";
const std::string kReplacement = "\xef\xbf\xbd";

// The case's feeds cut in every way cuttings() gives (runs of feeds with no resize between are
// joined first) leave the same screen as the feeds as written.
void checkCuts(const ScreenCase& c, const test::ScreenState& expected) {
  std::vector<std::vector<Step>> groups(1);
  for (const auto& step : c.steps) {
    if (step.size || groups.back().empty() || groups.back().back().size) {
      groups.push_back({step});
    } else {
      groups.back().back().bytes += step.bytes;
    }
  }
  std::vector<Step> steps;
  for (auto& g : groups) steps.insert(steps.end(), g.begin(), g.end());
  for (size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].size) continue;
    for (const auto& cuts : test::cuttings(steps[k].bytes.size(), uint32_t(k))) {
      VirtualScreen s(c.rows, c.cols);
      for (size_t j = 0; j < steps.size(); ++j) {
        if (steps[j].size) {
          s.resize(steps[j].size->first, steps[j].size->second);
        } else if (j == k) {
          test::feedCut(s, steps[j].bytes, cuts);
        } else {
          s.feed(steps[j].bytes);
        }
      }
      auto got = test::stateOf(s);
      if (got != expected) {
        ADD_FAILURE() << "cut into " << cuts.size() + 1 << " pieces (first cut at " << (cuts.empty() ? 0 : cuts.front())
                      << "):\n"
                      << got << "instead of\n"
                      << expected;
        return;
      }
    }
  }
}

void check(const ScreenCase& c) {
  SCOPED_TRACE(c.name);
  VirtualScreen s(c.rows, c.cols);
  for (const auto& step : c.steps) {
    if (step.size) {
      s.resize(step.size->first, step.size->second);
    } else {
      s.feed(step.bytes);
    }
  }
  auto size = c.size.value_or(std::pair{c.rows, c.cols});
  ASSERT_EQ(std::pair(s.rows(), s.cols()), size);
  std::vector<std::string> lines(size_t(size.first));
  for (const auto& [r, t] : c.text) lines.at(size_t(r)) = t;
  EXPECT_EQ(s.lines(), lines);
  EXPECT_EQ(std::vector<std::string>(s.scrollback().begin(), s.scrollback().end()), c.scrollback);
  EXPECT_EQ(std::pair(s.row(), s.col()), c.cursor);
  EXPECT_EQ(shown(s.pending()), shown(c.pending));
  EXPECT_EQ(std::pair(s.top(), s.bottom()), c.region.value_or(std::pair{0, size.first - 1}));
  if (c.saved) EXPECT_EQ(s.saved(), *c.saved);
  checkCuts(c, test::stateOf(s));
}

TEST(VirtualScreen, EdgeCases) {
  // clang-format off
  const std::vector<ScreenCase> cases = {
      {.name = "a 1 × 5 screen is 2 × 10", .rows = 1, .cols = 5, .steps = {}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .size = std::pair{2, 10}},
      {.name = "80 characters fill the row and defer the wrap", .rows = 24, .cols = 80, .steps = {{repeat("a", 80)}}, .text = {{0, repeat("a", 80)}}, .scrollback = {}, .cursor = {0, 80}},
      {.name = "the 81st character wraps", .rows = 24, .cols = 80, .steps = {{repeat("a", 80) + "b"}}, .text = {{0, repeat("a", 80)}, {1, "b"}}, .scrollback = {}, .cursor = {1, 1}},
      {.name = "backspace after the last column", .rows = 24, .cols = 80, .steps = {{repeat("a", 80) + "\b"}}, .text = {{0, repeat("a", 80)}}, .scrollback = {}, .cursor = {0, 79}},
      {.name = "carriage return after the last column", .rows = 24, .cols = 80, .steps = {{repeat("a", 80) + "\r"}}, .text = {{0, repeat("a", 80)}}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "tab at 75 stops at the last column", .rows = 24, .cols = 80, .steps = {{csi("76G") + "\t"}}, .text = {}, .scrollback = {}, .cursor = {0, 79}},
      {.name = "tab at 3 goes to 8", .rows = 24, .cols = 80, .steps = {{"abc\t"}}, .text = {{0, "abc"}}, .scrollback = {}, .cursor = {0, 8}},
      {.name = "line feed keeps the column", .rows = 24, .cols = 80, .steps = {{"ab\nc"}}, .text = {{0, "ab"}, {1, "  c"}}, .scrollback = {}, .cursor = {1, 3}},
      {.name = "wrapping on the bottom row keeps the top row, trimmed", .rows = 3, .cols = 10, .steps = {{"top   " + csi("3;1H") + repeat("x", 10) + "y"}}, .text = {{1, repeat("x", 10)}, {2, "y"}}, .scrollback = {"top"}, .cursor = {2, 1}},
      {.name = "a blank top row is not kept", .rows = 3, .cols = 10, .steps = {{csi("3;1H") + repeat("x", 10) + "y"}}, .text = {{1, repeat("x", 10)}, {2, "y"}}, .scrollback = {}, .cursor = {2, 1}},
      {.name = "a region scrolls alone and keeps nothing", .rows = 12, .cols = 10, .steps = {{lettered(12) + csi("6;11r") + csi("11;1H") + "\n"}}, .text = {{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}, {4, "E"}, {5, "G"}, {6, "H"}, {7, "I"}, {8, "J"}, {9, "K"}, {11, "L"}}, .scrollback = {}, .cursor = {10, 0}, .region = std::pair{5, 10}},
      {.name = "a region at the top keeps what leaves it", .rows = 4, .cols = 10, .steps = {{"a\r\nb\r\nc\r\nd" + csi("1;2r") + csi("2;1H") + "\n"}}, .text = {{0, "b"}, {2, "c"}, {3, "d"}}, .scrollback = {"a"}, .cursor = {1, 0}, .region = std::pair{0, 1}},
      {.name = "the 4001st kept line drops the oldest", .rows = 3, .cols = 10, .steps = {{numberedLines(1, 4003)}}, .text = {{0, "L4002"}, {1, "L4003"}}, .scrollback = numbered(2, 4001), .cursor = {2, 0}},
      {.name = "a cut control sequence waits", .rows = 5, .cols = 10, .steps = {{"\x1b[3"}}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .pending = "\x1b[3"},
      {.name = "a cut control sequence completes and is ignored", .rows = 5, .cols = 10, .steps = {{"\x1b[3"}, {"1mZ"}}, .text = {{0, "Z"}}, .scrollback = {}, .cursor = {0, 1}},
      {.name = "a cut character waits", .rows = 5, .cols = 10, .steps = {{"\xe2\x94"}}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .pending = "\xe2\x94"},
      {.name = "a cut character completes in one cell", .rows = 5, .cols = 10, .steps = {{"\xe2\x94"}, {"\x80Z"}}, .text = {{0, "─Z"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a lone continuation byte", .rows = 5, .cols = 10, .steps = {{"\x80"}}, .text = {{0, kReplacement}}, .scrollback = {}, .cursor = {0, 1}},
      {.name = "0xFF takes the three bytes after it", .rows = 5, .cols = 10, .steps = {{"\xff" "ABCD"}}, .text = {{0, kReplacement + "D"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "OSC ended by BEL", .rows = 5, .cols = 10, .steps = {{"a\x1b]0;title\x07" "b"}}, .text = {{0, "ab"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "OSC ended by ST", .rows = 5, .cols = 10, .steps = {{"a\x1b]0;t\033x\x1b\\b"}}, .text = {{0, "ab"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "an unended OSC holds later output", .rows = 5, .cols = 10, .steps = {{"a\x1b]0;title"}, {" b\r\nc"}}, .text = {{0, "a"}}, .scrollback = {}, .cursor = {0, 1}, .pending = "\x1b]0;title b\r\nc"},
      {.name = "alternate screen on clears and homes", .rows = 5, .cols = 10, .steps = {{"hello\r\nyou" + csi("2;4r") + csi("3;3H") + csi("?1049h")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "alternate screen off clears and homes", .rows = 5, .cols = 10, .steps = {{"hello" + csi("3;3H") + csi("?1049l")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "47 and 1047 among other modes", .rows = 5, .cols = 10, .steps = {{"a" + csi("?47h") + "b" + csi("?1;1047l")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "other private modes do nothing", .rows = 5, .cols = 10, .steps = {{"ab" + csi("?25l") + csi(">4;1m") + csi("?2004h")}}, .text = {{0, "ab"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "CSI 2J keeps the cursor", .rows = 5, .cols = 10, .steps = {{"ab\r\ncd" + csi("2J")}}, .text = {}, .scrollback = {}, .cursor = {1, 2}},
      {.name = "CSI 3J keeps the scrollback", .rows = 2, .cols = 10, .steps = {{"a\r\nb\r\nc" + csi("3J")}}, .text = {}, .scrollback = {"a"}, .cursor = {1, 1}},
      {.name = "CSI 0A moves up one", .rows = 5, .cols = 10, .steps = {{csi("4;5H") + csi("0A")}}, .text = {}, .scrollback = {}, .cursor = {2, 4}},
      {.name = "CSI A moves up one", .rows = 5, .cols = 10, .steps = {{csi("4;5H") + csi("A")}}, .text = {}, .scrollback = {}, .cursor = {2, 4}},
      {.name = "CSI H homes", .rows = 5, .cols = 10, .steps = {{csi("4;5H") + csi("H")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "CSI ;H homes", .rows = 5, .cols = 10, .steps = {{csi("4;5H") + csi(";H")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "CSI 0;0H homes", .rows = 5, .cols = 10, .steps = {{csi("4;5H") + csi("0;0H")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "CSI 5;3r gives the whole screen", .rows = 6, .cols = 10, .steps = {{csi("2;4r") + csi("4;5H") + csi("5;3r")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "CSI 4;4r gives the whole screen", .rows = 6, .cols = 10, .steps = {{csi("2;4r") + csi("4;4r")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "CSI L above the region does nothing", .rows = 10, .cols = 10, .steps = {{"A" + csi("3;1H") + "B" + csi("3;6r") + csi("L")}}, .text = {{0, "A"}, {2, "B"}}, .scrollback = {}, .cursor = {0, 0}, .region = std::pair{2, 5}},
      {.name = "shrinking keeps the bottom rows", .rows = 24, .cols = 80, .steps = {{fullScreen() + csi("21;71H")}, R(10, 40)}, .text = rowsCut(14, 10, 40), .scrollback = {}, .cursor = {6, 39}, .size = std::pair{10, 40}},
      {.name = "the cursor row stops at 0", .rows = 24, .cols = 80, .steps = {{fullScreen() + csi("6;3H")}, R(10, 40)}, .text = rowsCut(14, 10, 40), .scrollback = {}, .cursor = {0, 2}, .size = std::pair{10, 40}},
      {.name = "growing adds blank rows below", .rows = 24, .cols = 80, .steps = {{fullScreen() + csi("21;71H")}, R(10, 40), R(24, 80)}, .text = rowsCut(14, 10, 40), .scrollback = {}, .cursor = {6, 39}},
      {.name = "a resize resets the region and keeps saved and pending", .rows = 24, .cols = 80, .steps = {{csi("3;5H\0337") + csi("2;9r") + "\x1b[1"}, R(30, 90)}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .pending = "\x1b[1", .size = std::pair{30, 90}, .saved = std::pair{2, 4}},
  };
  // clang-format on
  for (const auto& c : cases) check(c);
}

// Where this screen deliberately reads a stream differently from a full terminal emulator.
TEST(VirtualScreen, TextOnlyReadings) {
  // clang-format off
  const std::vector<ScreenCase> cases = {
      {.name = "ESC c clears and homes but keeps scrollback and saved", .rows = 4, .cols = 10, .steps = {{"a\r\nb\r\nc\r\nd\r\ne" + csi("2;3H") + "\0337" + csi("2;3r") + "\033c"}}, .text = {}, .scrollback = {"a"}, .cursor = {0, 0}, .saved = std::pair{1, 2}},
      {.name = "a wide character takes one cell", .rows = 3, .cols = 10, .steps = {{"漢字x"}}, .text = {{0, "漢字x"}}, .scrollback = {}, .cursor = {0, 3}},
      {.name = "a combining mark takes a cell of its own", .rows = 3, .cols = 10, .steps = {{"e\xcc\x81x"}}, .text = {{0, "e\xcc\x81x"}}, .scrollback = {}, .cursor = {0, 3}},
      {.name = "insert lines keeps the column", .rows = 3, .cols = 10, .steps = {{"abc" + csi("L")}}, .text = {{1, "abc"}}, .scrollback = {}, .cursor = {0, 3}},
      {.name = "delete lines keeps the column", .rows = 3, .cols = 10, .steps = {{"abc\r\ndef" + csi("1;3H") + csi("M")}}, .text = {{0, "def"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "scroll up keeps what leaves the top", .rows = 3, .cols = 10, .steps = {{"a\r\nb\r\nc" + csi("2S")}}, .text = {{0, "c"}}, .scrollback = {"a", "b"}, .cursor = {2, 1}},
      {.name = "line feed after the last column", .rows = 2, .cols = 10, .steps = {{"0123456789\nX"}}, .text = {{1, "X"}}, .scrollback = {"0123456789"}, .cursor = {1, 1}},
      {.name = "tab after the last column", .rows = 2, .cols = 10, .steps = {{"0123456789\tX"}}, .text = {{0, "012345678X"}}, .scrollback = {}, .cursor = {0, 10}},
      {.name = "save and restore after the last column", .rows = 2, .cols = 10, .steps = {{"0123456789\0337\r\0338X"}}, .text = {{0, "0123456789"}, {1, "X"}}, .scrollback = {}, .cursor = {1, 1}, .saved = std::pair{0, 10}},
      {.name = "a restore after scrolling comes back to the same screen row", .rows = 3, .cols = 10, .steps = {{"a" + csi("3;1H") + "\0337\r\n\r\n\0338X" + csi("3;2H") + csi("s") + "\n" + csi("u") + "Y"}}, .text = {{1, "X"}, {2, " Y"}}, .scrollback = {"a"}, .cursor = {2, 2}, .saved = std::pair{2, 1}},
      {.name = "erase above from the bottom-right cell", .rows = 4, .cols = 10, .steps = {{"ab\r\ncd" + csi("4;10H") + "x\b" + csi("1J")}}, .text = {}, .scrollback = {}, .cursor = {3, 9}},
      {.name = "cursor up passes the region's top", .rows = 6, .cols = 10, .steps = {{csi("3;5r") + csi("4;1H") + csi("9A")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .region = std::pair{2, 4}},
      {.name = "cursor down passes the region's bottom", .rows = 6, .cols = 10, .steps = {{csi("2;4r") + csi("3;1H") + csi("9B")}}, .text = {}, .scrollback = {}, .cursor = {5, 0}, .region = std::pair{1, 3}},
      {.name = "a control inside a control sequence belongs to it", .rows = 5, .cols = 10, .steps = {{csi("3;1H") + "\x1b[2\nA"}}, .text = {}, .scrollback = {}, .cursor = {1, 0}},
      {.name = "an escape inside a control sequence ends it at [", .rows = 5, .cols = 10, .steps = {{"\x1b[1\x1b[2J"}}, .text = {{0, "2J"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "an unknown escape takes one byte", .rows = 5, .cols = 10, .steps = {{"a\x1b\nb\x1b(Bc\x1b#8d"}}, .text = {{0, "abcd"}}, .scrollback = {}, .cursor = {0, 4}},
  };
  // clang-format on
  for (const auto& c : cases) check(c);
}

TEST(VirtualScreen, BadInputStaysOnTheGrid) {
  // clang-format off
  const std::vector<ScreenCase> cases = {
      {.name = "size 0", .rows = 0, .cols = 0, .steps = {}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .size = std::pair{2, 10}},
      {.name = "negative size", .rows = -4, .cols = -80, .steps = {}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .size = std::pair{2, 10}},
      {.name = "resize to 0", .rows = 24, .cols = 80, .steps = {{"abc"}, R(0, 0)}, .text = {}, .scrollback = {}, .cursor = {0, 3}, .size = std::pair{2, 10}},
      {.name = "restore after a shrink", .rows = 24, .cols = 80, .steps = {{csi("20;70H\0337")}, R(10, 40), {"\0338"}}, .text = {}, .scrollback = {}, .cursor = {9, 39}, .size = std::pair{10, 40}, .saved = std::pair{19, 69}},
      {.name = "CSI u after a shrink", .rows = 24, .cols = 80, .steps = {{csi("20;70H") + csi("s")}, R(10, 40), {csi("u") + "x"}}, .text = {{9, std::string(39, ' ') + "x"}}, .scrollback = {}, .cursor = {9, 40}, .size = std::pair{10, 40}},
      {.name = "overlong form", .rows = 3, .cols = 10, .steps = {{"\xc0\xaf" "a"}}, .text = {{0, kReplacement + "a"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "overlong three-byte form", .rows = 3, .cols = 10, .steps = {{"\xe0\x80\x80" "a"}}, .text = {{0, kReplacement + "a"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "surrogate", .rows = 3, .cols = 10, .steps = {{"\xed\xa0\x80" "a"}}, .text = {{0, kReplacement + "a"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "past U+10FFFF", .rows = 3, .cols = 10, .steps = {{"\xf4\x90\x80\x80\xf5\x80\x80\x80"}}, .text = {{0, kReplacement + kReplacement}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a lead byte swallows an escape", .rows = 3, .cols = 10, .steps = {{"\xc3\x1b[2J"}}, .text = {{0, kReplacement + "[2J"}}, .scrollback = {}, .cursor = {0, 4}},
      {.name = "a lead byte swallows text", .rows = 3, .cols = 10, .steps = {{"\xe2(ab"}}, .text = {{0, kReplacement + "b"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a four-byte character", .rows = 3, .cols = 10, .steps = {{"\xf0\x9f\x98\x80!"}}, .text = {{0, "\xf0\x9f\x98\x80!"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "huge count up", .rows = 6, .cols = 10, .steps = {{csi("5;5H") + csi(kHuge + "A")}}, .text = {}, .scrollback = {}, .cursor = {0, 4}},
      {.name = "huge count down and forward", .rows = 6, .cols = 10, .steps = {{csi(kHuge + "B") + csi(kHuge + "C")}}, .text = {}, .scrollback = {}, .cursor = {5, 9}},
      {.name = "huge position", .rows = 6, .cols = 10, .steps = {{csi(kHuge + ";" + kHuge + "H")}}, .text = {}, .scrollback = {}, .cursor = {5, 9}},
      {.name = "huge column and row", .rows = 6, .cols = 10, .steps = {{csi(kHuge + "G") + csi(kHuge + "d")}}, .text = {}, .scrollback = {}, .cursor = {5, 9}},
      {.name = "huge insert, delete and erase", .rows = 3, .cols = 10, .steps = {{"abcdef" + csi("3G") + csi(kHuge + "@") + "x" + csi(kHuge + "P") + "\r\nghij" + csi("2G") + csi(kHuge + "X")}}, .text = {{0, "abx"}, {1, "g"}}, .scrollback = {}, .cursor = {1, 1}},
      {.name = "huge scroll and line counts", .rows = 4, .cols = 10, .steps = {{"a\r\nb\r\nc" + csi(kHuge + "L") + "d" + csi(kHuge + "S") + "e" + csi(kHuge + "T") + csi(kHuge + "M")}}, .text = {}, .scrollback = {"a", "b", " d"}, .cursor = {2, 3}},
      {.name = "huge region top", .rows = 6, .cols = 10, .steps = {{csi(kHuge + "r")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "huge region bottom", .rows = 6, .cols = 10, .steps = {{csi("2;" + kHuge + "r")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .region = std::pair{1, 5}},
      {.name = "negative count", .rows = 6, .cols = 10, .steps = {{csi("5;5H") + csi("-5A") + csi("-3C")}}, .text = {}, .scrollback = {}, .cursor = {3, 5}},
      {.name = "negative position", .rows = 6, .cols = 10, .steps = {{csi("5;5H") + csi("-5;-5H")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "plus sign", .rows = 6, .cols = 10, .steps = {{csi("5;5H") + csi("+2A")}}, .text = {}, .scrollback = {}, .cursor = {2, 4}},
      {.name = "colon parts", .rows = 6, .cols = 10, .steps = {{csi("6;5H") + csi(":3A") + csi("2:9C") + csi("38:2:255m")}}, .text = {}, .scrollback = {}, .cursor = {2, 6}},
      {.name = "not a number", .rows = 6, .cols = 10, .steps = {{csi("5;5H") + csi("3.5A") + csi(" 2A") + csi("\xc3\xa9" "3A")}}, .text = {}, .scrollback = {}, .cursor = {1, 4}},
      {.name = "negative region bottom", .rows = 6, .cols = 10, .steps = {{csi("2;-3r")}}, .text = {}, .scrollback = {}, .cursor = {0, 0}},
      {.name = "erase modes out of range", .rows = 3, .cols = 10, .steps = {{"abcdef\r\nghij" + csi("1;3H") + csi("-2J") + "\r\n" + csi("7K")}}, .text = {{0, "ab"}}, .scrollback = {}, .cursor = {1, 0}},
      {.name = "ignored controls and DEL", .rows = 3, .cols = 10, .steps = {{"a\x01\x7f\x07\x1c" "b"}}, .text = {{0, "ab"}}, .scrollback = {}, .cursor = {0, 2}},
  };
  // clang-format on
  for (const auto& c : cases) check(c);
}

// An unfinished string or control sequence is held only up to its cap; past it the sequence is
// dropped and the following bytes print.
TEST(VirtualScreen, SequenceCaps) {
  const size_t kString = VirtualScreen::kMaxStringSequence, kControl = VirtualScreen::kMaxControlSequence;
  // ESC [ 0…0 5 C: a cursor move of exactly `length` bytes.
  auto forward = [](size_t length) { return "\x1b[" + std::string(length - 4, '0') + "5C"; };
  // clang-format off
  const std::vector<ScreenCase> cases = {
      {.name = "a control sequence at the cap applies", .rows = 3, .cols = 10, .steps = {{forward(kControl) + "x"}}, .text = {{0, "     x"}}, .scrollback = {}, .cursor = {0, 6}},
      {.name = "a control sequence past the cap prints its tail", .rows = 3, .cols = 10, .steps = {{forward(kControl + 1) + "x"}}, .text = {{0, "Cx"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a control sequence past the cap, cut", .rows = 3, .cols = 10, .steps = {{forward(kControl + 1).substr(0, 100)}, {forward(kControl + 1).substr(100) + "x"}}, .text = {{0, "Cx"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a string at the cap ends", .rows = 3, .cols = 10, .steps = {{"\x1b]" + std::string(kString - 3, 'o') + "\x07" "ok"}}, .text = {{0, "ok"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "a string whose ST crosses the cap", .rows = 3, .cols = 10, .steps = {{"\x1b]" + std::string(kString - 3, 'o') + "\x1b\\ok"}}, .text = {{0, "\\ok"}}, .scrollback = {}, .cursor = {0, 3}},
      {.name = "an unended string is dropped at the cap", .rows = 3, .cols = 10, .steps = {{"\x1bP" + std::string(kString - 2, 'o') + "ok"}}, .text = {{0, "ok"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "the cap counts across feeds", .rows = 3, .cols = 10, .steps = {{"\x1b_" + std::string(40000, 'o')}, {std::string(kString - 2 - 40000, 'o')}, {"ok"}}, .text = {{0, "ok"}}, .scrollback = {}, .cursor = {0, 2}},
      {.name = "one byte short of the cap still waits", .rows = 3, .cols = 10, .steps = {{"\x1b^" + std::string(kString - 3, 'o')}}, .text = {}, .scrollback = {}, .cursor = {0, 0}, .pending = "\x1b^" + std::string(kString - 3, 'o')},
  };
  // clang-format on
  for (const auto& c : cases) check(c);
}

TEST(VirtualScreen, PendingNeverPassesTheCaps) {
  const size_t kString = VirtualScreen::kMaxStringSequence, kControl = VirtualScreen::kMaxControlSequence;
  struct Stream {
    const char* name;
    std::string bytes;
    size_t cap;
  };
  const std::vector<Stream> streams = {
      {"string", "\x1b]" + std::string(3 * kString, 'o'), kString},
      {"string with escapes", "\x1bP" + repeat("\033a", 2 * kString), kString},
      {"control", "\x1b[" + std::string(3 * kControl, '1'), kControl},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    for (size_t chunk : {1, 7, 1000, 65535}) {
      VirtualScreen screen(5, 20);
      size_t most = 0;
      for (size_t at = 0; at < s.bytes.size(); at += chunk) {
        screen.feed(std::string_view(s.bytes).substr(at, chunk));
        most = std::max(most, screen.pending().size());
      }
      EXPECT_LE(most, s.cap) << "chunk " << chunk;
      if (chunk < s.cap) EXPECT_GT(most, s.cap / 2) << "chunk " << chunk;
    }
  }
}

TEST(VirtualScreen, CopiesAreIndependent) {
  VirtualScreen a(3, 10);
  a.feed("one\r\ntwo\r\nthree\r\nfour\x1b[2;3H\0337\x1b[1");
  VirtualScreen b = a;
  b.feed("A\x1b[2Jx");
  EXPECT_EQ(a.lines(), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(a.pending(), "\x1b[1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"  x", "", ""}));
  EXPECT_EQ(b.scrollback(), a.scrollback());
  EXPECT_EQ(a.cell(1, 0), U't');
  EXPECT_EQ(a.cell(1, 9), U' ');
  EXPECT_EQ(a.cell(-1, 0), U' ');
  EXPECT_EQ(a.cell(0, 10), U' ');
}

TEST(VirtualScreen, TrailingWhiteSpaceIsTheRegexClass) {
  // No-break space, ideographic space and line separator are white space for "\s"; U+0085 and
  // U+200B are not.
  VirtualScreen s(4, 12);
  s.feed("a\xc2\xa0\xe3\x80\x80\r\nb\xe2\x80\xa8 \r\nc\xc2\x85\r\nd\xe2\x80\x8b");
  EXPECT_EQ(s.lines(), (std::vector<std::string>{"a", "b", "c\xc2\x85", "d\xe2\x80\x8b"}));
}

}  // namespace
