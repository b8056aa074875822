#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

#include "base/Text.hpp"
#include "tui/Grid.hpp"

namespace tarnwick::tui {
namespace {

const RGB kRed{224, 108, 90};
const RGB kPanel = colour::panel;

std::string row(const Grid& g, int y) {
  std::string s;
  for (int x = 0; x < g.width(); ++x) s += g.at(x, y).continuation() ? "_" : g.at(x, y).ch;
  return s;
}

TEST(GridPut, ClipsAtTheEdges) {
  Grid g(10, 3);
  g.put(0, 3, "below", kRed, std::nullopt, false);
  g.put(0, -1, "above", kRed, std::nullopt, false);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(row(g, y), "          ");
  g.put(-2, 0, "abcd", kRed, std::nullopt, false);
  EXPECT_EQ(row(g, 0), "cd        ");
  g.put(5, 1, "uvwxyz", kRed, std::nullopt, false, 3);
  EXPECT_EQ(row(g, 1), "     uvw  ");
  g.put(5, 2, "uvwxyz", kRed, std::nullopt, false, 0);
  EXPECT_EQ(row(g, 2), "          ");
  g.put(8, 2, "uvwxyz", kRed, std::nullopt, false);
  EXPECT_EQ(row(g, 2), "        uv");
}

TEST(GridPut, KeepsAbsentColours) {
  Grid g(10, 2);
  g.fill(0, 0, 10, 1, kPanel);
  g.put(1, 0, "hi", kRed, std::nullopt, true);
  EXPECT_EQ(g.at(1, 0).bg, kPanel);
  EXPECT_EQ(g.at(1, 0).fg, kRed);
  EXPECT_TRUE(g.at(1, 0).bold);
  g.put(1, 0, "yo", std::nullopt, colour::lime, false);
  EXPECT_EQ(g.at(1, 0).fg, kRed);
  EXPECT_EQ(g.at(1, 0).bg, colour::lime);
  EXPECT_FALSE(g.at(1, 0).bold);
  EXPECT_EQ(g.at(0, 0).bg, kPanel);
}

TEST(GridFill, ClipsAndIgnoresWhatIsOutside) {
  Grid g(10, 4);
  g.fill(0, 4, 5, 5, kRed);
  g.fill(10, 0, 5, 5, kRed);
  g.fill(2, 1, 0, 3, kRed);
  g.fill(-5, -5, 2, 2, kRed);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) EXPECT_EQ(g.at(x, y), Cell{}) << x << "," << y;
  g.put(0, 0, "abc", kRed, std::nullopt, true);
  g.fill(-1, -1, 3, 3, kPanel);
  EXPECT_EQ(g.at(0, 0), (Cell{" ", std::nullopt, kPanel, false}));
  EXPECT_EQ(g.at(1, 1).bg, kPanel);
  EXPECT_EQ(g.at(2, 0).ch, "c");
  EXPECT_EQ(g.at(2, 2).bg, colour::screen);
}

TEST(GridBox, CentresThePanel) {
  Grid g(100, 32);
  auto [x, y] = g.box("Title", 56, 16);
  EXPECT_EQ(x, 22);
  EXPECT_EQ(y, 5);
  EXPECT_EQ(g.at(22, 5).bg, kPanel);
  EXPECT_EQ(g.at(77, 20).bg, kPanel);
  EXPECT_EQ(g.at(78, 20).bg, colour::screen);
  EXPECT_EQ(g.at(24, 6).ch, "T");
  EXPECT_EQ(g.at(24, 6).fg, colour::bright);
  EXPECT_TRUE(g.at(24, 6).bold);
  Grid small(60, 16);
  auto [sx, sy] = small.box("", 500, 500);
  EXPECT_EQ(sx, 2);
  EXPECT_EQ(sy, 1);
  EXPECT_EQ(small.at(57, 13).bg, kPanel);
  EXPECT_EQ(small.at(58, 13).bg, colour::screen);
  EXPECT_EQ(small.at(57, 14).bg, colour::screen);
}

TEST(GridPut, ShowsControlCharactersAsSymbols) {
  Grid g(12, 1);
  g.put(0, 0, std::string("a\x1b[2J\x00\x7f\xc2\x9b\t\r", 11), std::nullopt, std::nullopt, false);
  EXPECT_EQ(g.at(0, 0).ch, "a");
  EXPECT_EQ(g.at(1, 0).ch, "\u241B");
  EXPECT_EQ(g.at(2, 0).ch, "[");
  EXPECT_EQ(g.at(5, 0).ch, "\u2400");
  EXPECT_EQ(g.at(6, 0).ch, "\u2421");
  EXPECT_EQ(g.at(7, 0).ch, "\uFFFD");
  EXPECT_EQ(g.at(8, 0).ch, "\u2409");
  EXPECT_EQ(g.at(9, 0).ch, "\u240D");
}

TEST(GridPut, WideCharactersTakeTwoCells) {
  Grid g(6, 3);
  g.put(0, 0, "\u754cab\u754c", std::nullopt, std::nullopt, false);
  EXPECT_EQ(row(g, 0), "\u754c_ab\u754c_");
  // At the last column, or past the limit, a wide character is a space.
  g.put(4, 1, "x\u754c", std::nullopt, std::nullopt, false);
  EXPECT_EQ(row(g, 1), "    x ");
  g.put(0, 2, "\u754c\u754c", std::nullopt, std::nullopt, false, 3);
  EXPECT_EQ(row(g, 2), "\u754c_    ");
  // Writing either half blanks the other.
  g.put(1, 0, "z", std::nullopt, std::nullopt, false);
  EXPECT_EQ(row(g, 0), " zab\u754c_");
  g.put(4, 0, "q", std::nullopt, std::nullopt, false);
  EXPECT_EQ(row(g, 0), " zabq ");
  g.put(0, 2, "\u754c", std::nullopt, std::nullopt, false);
  g.fill(1, 2, 1, 1, kPanel);
  EXPECT_EQ(row(g, 2), "      ");
  // Left of the screen only its right half shows, as a space.
  Grid h(4, 1);
  h.put(-1, 0, "\u754cab", kRed, std::nullopt, false);
  EXPECT_EQ(row(h, 0), " ab ");
}

TEST(GridFrame, SendsOnlyWhatChanged) {
  Grid g(4, 2);
  std::vector<std::string> last;
  std::string bg = "48;2;11;11;12m";
  EXPECT_EQ(g.frame(last), "\x1b[?2026h\x1b[1;1H\x1b[0;" + bg + "    \x1b[2;1H\x1b[0;" + bg + "    \x1b[0m\x1b[?2026l");
  EXPECT_EQ(g.frame(last), "\x1b[?2026h\x1b[0m\x1b[?2026l");
  g.put(1, 1, "a", kRed, std::nullopt, false);
  g.put(2, 1, "b", kRed, std::nullopt, true);
  EXPECT_EQ(g.frame(last), "\x1b[?2026h\x1b[2;1H\x1b[0;" + bg + " \x1b[0;38;2;224;108;90;" + bg +
                               "a\x1b[0;1;38;2;224;108;90;" + bg + "b\x1b[0;" + bg + " \x1b[0m\x1b[?2026l");
  last.clear();
  EXPECT_NE(g.frame(last).find("\x1b[1;1H"), std::string::npos);
  Grid none(0, 0);
  EXPECT_EQ(none.frame(last), "\x1b[?2026h\x1b[0m\x1b[?2026l");
  EXPECT_TRUE(last.empty());
  Grid plain(2, 1);
  plain.cell(0, 0).bg.reset();
  plain.cell(1, 0).bg.reset();
  EXPECT_EQ(plain.frame(last), "\x1b[?2026h\x1b[1;1H\x1b[0m  \x1b[0m\x1b[?2026l");
}

TEST(GridFrame, ComponentsAreTruncated) {
  Grid g(1, 1);
  g.cell(0, 0).fg = RGB{1.9, 254.99, 0.5};
  std::vector<std::string> last;
  EXPECT_NE(g.frame(last).find(";38;2;1;254;0;"), std::string::npos);
}

TEST(GridFrame, NoEscapeButItsOwnWhateverTheCellsHold) {
  Grid g(8, 2);
  g.cell(0, 0).ch = "\x1b]52;c;x\x07";
  g.cell(1, 0).ch = std::string("\xff\xc2", 2);
  g.cell(2, 0).ch =
      "\xc2\x9b"
      "2J";
  g.cell(3, 1).ch = "\x1b";
  std::vector<std::string> last;
  std::string out = g.frame(last);
  // Every ESC starts one of the frame's own sequences.
  text::Regex own(R"(^\x1b(\[\?2026[hl]|\[\d+;1H|\[0(;1)?(;38;2;\d+;\d+;\d+)?(;48;2;\d+;\d+;\d+)?m))");
  for (size_t at = out.find('\x1b'); at != std::string::npos; at = out.find('\x1b', at + 1))
    EXPECT_TRUE(own.search(out.substr(at, 40))) << at;
  EXPECT_TRUE(text::isValidUtf8(out));
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
}

// --- the frames as a real terminal emulator shows them -------------------------------------------

class Emulator {
 public:
  Emulator(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  void feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) out += text::nextCodePoint(s, i);
  return out;
}

// The emulator's cells equal the grid's: characters, widths, colours and weight.
void expectShows(const Emulator& e, const Grid& g, const std::string& round) {
  for (int y = 0; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      const Cell& want = g.at(x, y);
      if (want.continuation()) continue;
      VTermScreenCell got = e.cell(x, y);
      std::u32string chars;
      for (uint32_t c : got.chars) {
        if (!c) break;
        chars += static_cast<char32_t>(c);
      }
      ASSERT_EQ(chars, codePoints(visible(want.ch))) << round << " at " << x << "," << y;
      bool wide = x + 1 < g.width() && g.at(x + 1, y).continuation();
      EXPECT_EQ(got.width, wide ? 2 : 1) << round << " at " << x << "," << y;
      EXPECT_EQ(got.attrs.bold != 0, want.bold) << round << " at " << x << "," << y;
      if (want.fg) {
        ASSERT_TRUE(VTERM_COLOR_IS_RGB(&got.fg)) << round << " at " << x << "," << y;
        EXPECT_EQ(got.fg.rgb.red, static_cast<int>(want.fg->r));
        EXPECT_EQ(got.fg.rgb.green, static_cast<int>(want.fg->g));
        EXPECT_EQ(got.fg.rgb.blue, static_cast<int>(want.fg->b));
      } else {
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&got.fg)) << round << " at " << x << "," << y;
      }
      if (want.bg) {
        ASSERT_TRUE(VTERM_COLOR_IS_RGB(&got.bg)) << round << " at " << x << "," << y;
        EXPECT_EQ(got.bg.rgb.red, static_cast<int>(want.bg->r));
        EXPECT_EQ(got.bg.rgb.green, static_cast<int>(want.bg->g));
        EXPECT_EQ(got.bg.rgb.blue, static_cast<int>(want.bg->b));
      } else {
        EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&got.bg)) << round << " at " << x << "," << y;
      }
    }
  }
}

TEST(GridFrame, RandomGridsShowAsDrawnInAnEmulator) {
  const std::vector<std::string> texts = {"a",    "Z",    "~",    " ",        "\u754c", "\uFF21", "e\u0301",
                                          "\x01", "\x1b", "\x7f", "\xc2\x85", "\u2026", "\u2580", "\u00e9"};
  std::mt19937 rng(77);
  auto colourOf = [&]() -> std::optional<RGB> {
    if (rng() % 4 == 0) return std::nullopt;
    return RGB{double(rng() % 256), double(rng() % 256), double(rng() % 256)};
  };
  for (int round = 0; round < 12; ++round) {
    const int w = 5 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 12);
    Emulator emulator(h, w);
    std::vector<std::string> last;
    Grid g(w, h);
    for (int pass = 0; pass < 3; ++pass) {
      int puts = pass == 0 ? 200 : 6;
      for (int k = 0; k < puts; ++k) {
        std::string text;
        for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) text += texts[rng() % texts.size()];
        int x = static_cast<int>(rng() % static_cast<unsigned>(w + 4)) - 2, y = static_cast<int>(rng() % h);
        g.put(x, y, text, colourOf(), colourOf(), rng() % 3 == 0);
      }
      emulator.feed(g.frame(last));
      expectShows(emulator, g, "round " + std::to_string(round) + " pass " + std::to_string(pass));
      // The same grid again sends nothing and changes nothing.
      std::string again = g.frame(last);
      EXPECT_EQ(again, "\x1b[?2026h\x1b[0m\x1b[?2026l");
      emulator.feed(again);
      expectShows(emulator, g, "again");
    }
  }
}

}  // namespace
}  // namespace tarnwick::tui
