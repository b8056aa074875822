#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "support/TempHome.hpp"
#include "tui/Picture.hpp"
#include "tui/Screens.hpp"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<int, 3>;

// A PNG read back: its size and its pixels.
class Png {
 public:
  explicit Png(const fs::path& file) : s_(cairo_image_surface_create_from_png(file.c_str())) {}
  ~Png() { cairo_surface_destroy(s_); }
  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  Pixel at(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(s_);
    uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(s_) + x * 4);
    return {int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
  }
  // The pixels of one cell, to compare cells.
  std::vector<Pixel> cell(int cx, int cy) const {
    std::vector<Pixel> out;
    for (int y = 0; y < kCellHeight; ++y)
      for (int x = 0; x < kCellWidth; ++x) out.push_back(at(cx * kCellWidth + x, cy * kCellHeight + y));
    return out;
  }

 private:
  cairo_surface_t* s_;
};

int inked(const std::vector<Pixel>& cell, Pixel bg) {
  int n = 0;
  for (const auto& p : cell) n += p != bg;
  return n;
}

TEST(TuiPicture, PaintsCellsBackgroundsHalfBlocksAndGlyphs) {
  test::TempHome home;
  // Glyphs may reach past their cell (a missing-glyph box does): each stands between blank cells.
  Grid g(16, 3);
  const RGB red{224, 108, 90}, blue{30, 60, 200};
  g.put(0, 0, "\u2580", red, blue, false);
  g.put(2, 0, "\u15e3", colour::lime, std::nullopt, false);
  g.put(4, 0, "\u23fa", std::nullopt, std::nullopt, false);
  g.put(6, 0, "\u23bf", std::nullopt, std::nullopt, false);
  g.put(8, 0, "\uffff", std::nullopt, std::nullopt, false);
  g.put(11, 0, "M", std::nullopt, std::nullopt, false);
  g.put(13, 0, "M", std::nullopt, std::nullopt, true);
  g.cell(1, 1).bg.reset();
  g.put(3, 1, "\u754c", std::nullopt, std::nullopt, false);
  const fs::path file = home.path() / "shot.png";
  ASSERT_TRUE(paintPicture(g, file.string()));
  Png png(file);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png.width(), 16 * 9);
  EXPECT_EQ(png.height(), 3 * 19);
  const Pixel screen{11, 11, 12};
  // A blank cell, with or without a background, shows the screen's colour.
  EXPECT_EQ(png.at(9 * 14 + 4, 19 * 2 + 9), screen);
  EXPECT_EQ(png.at(9 + 4, 19 + 9), screen);
  // "▀": the foreground on rows 0 to 8, the background on rows 10 to 18.
  for (int y = 0; y <= 8; ++y) EXPECT_EQ(png.at(4, y), (Pixel{224, 108, 90})) << y;
  for (int y = 10; y <= 18; ++y) EXPECT_EQ(png.at(4, y), (Pixel{30, 60, 200})) << y;
  // The mascot and the feed's symbols have glyphs: none looks like the missing-glyph box.
  auto missing = png.cell(8, 0);
  for (int cx : {2, 4, 6}) {
    auto c = png.cell(cx, 0);
    EXPECT_GT(inked(c, screen), 5) << cx;
    EXPECT_NE(c, missing) << cx;
  }
  // Bold differs from plain.
  EXPECT_GT(inked(png.cell(11, 0), screen), 5);
  EXPECT_NE(png.cell(11, 0), png.cell(13, 0));
  EXPECT_GT(inked(png.cell(13, 0), screen), inked(png.cell(11, 0), screen));
}

TEST(TuiPicture, AnUnwritablePathLeavesNoFile) {
  test::TempHome home;
  Grid g(4, 2);
  EXPECT_FALSE(paintPicture(g, (home.path() / "missing" / "shot.png").string()));
  EXPECT_FALSE(fs::exists(home.path() / "missing"));
  EXPECT_FALSE(paintPicture(Grid(0, 0), (home.path() / "empty.png").string()));
  EXPECT_FALSE(fs::exists(home.path() / "empty.png"));
  // An older picture is replaced whole.
  home.writeFile("old.png", "not a picture");
  ASSERT_TRUE(paintPicture(g, (home.path() / "old.png").string()));
  Png png(home.path() / "old.png");
  EXPECT_TRUE(png.ok());
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
}

// A golden scene painted as the snapshot mode paints it: every blank cell shows its background at its
// corner, and every cell with a character has ink that leans to its foreground.
TEST(TuiPicture, AGoldenSceneIsPaintedCellByCell) {
  screens::Scene s(150, 40);
  Chat chat;
  chat.agent = "claude";
  chat.id = "c1";
  chat.title = "Fix the build";
  chat.project = "api";
  chat.working = true;
  s.state().chats = {chat};
  s.state().meters = {Meter{"Claude 5h", 0.8, false}};
  s.state().asks = {Ask{"q", "Deploy?", "Claude", "api", {"Yes", "No"}, false}};
  s.app->tabs = {"claude|c1"};
  s.state().feeds["claude|c1"] = {Entry{1, 0, "you", "Please fix it", {}, "", ""},
                                  Entry{2, 0, "did", "Ran make", {}, "run", "make"},
                                  Entry{3, 0, "agent", "Done.", {}, "", ""}};
  s.at(5);
  const Grid& g = s.render();
  const fs::path file = s.home.path() / "scene.png";
  ASSERT_TRUE(paintPicture(g, file.string()));
  Png png(file);
  ASSERT_TRUE(png.ok());
  ASSERT_EQ(png.width(), 150 * kCellWidth);
  auto near = [](Pixel p, RGB c, int slack) {
    return std::abs(p[0] - int(std::lround(c.r))) <= slack && std::abs(p[1] - int(std::lround(c.g))) <= slack &&
           std::abs(p[2] - int(std::lround(c.b))) <= slack;
  };
  auto distance = [](Pixel p, RGB c) { return std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b); };
  int inkedCells = 0;
  for (int y = 0; y < g.height(); ++y)
    for (int x = 0; x < g.width(); ++x) {
      const Cell& c = g.at(x, y);
      if (c.continuation() || !c.bg) continue;
      if (c.ch == " ") {
        EXPECT_TRUE(near(png.at(x * kCellWidth, y * kCellHeight), *c.bg, 1)) << x << "," << y;
        continue;
      }
      if (!c.fg || c.ch == "\u2580" || *c.fg == *c.bg) continue;
      Pixel best = png.at(x * kCellWidth, y * kCellHeight);
      for (const Pixel& p : png.cell(x, y))
        if (distance(p, *c.bg) > distance(best, *c.bg)) best = p;
      EXPECT_GT(distance(best, *c.bg), 30) << "no ink at " << x << "," << y << " " << c.ch;
      const Pixel paper{int(std::lround(c.bg->r)), int(std::lround(c.bg->g)), int(std::lround(c.bg->b))};
      EXPECT_LT(distance(best, *c.fg), distance(paper, *c.fg))
          << "ink of another colour at " << x << "," << y << " " << c.ch;
      ++inkedCells;
    }
  EXPECT_GT(inkedCells, 300);
}

}  // namespace
}  // namespace tarnwick::tui
