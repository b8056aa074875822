#pragma once
// The frame being drawn: rows of cells, each one user-perceived character with its colours. Drawing
// clips at the edges and never changes the size. A character a terminal shows two columns wide
// takes a second, continuation cell (empty `ch`) that the output skips, so every row stays as wide
// as the screen.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/Art.hpp"

namespace tarnwick::tui {

struct Cell {
  std::string ch = " ";  // empty: the right half of the wide character to its left
  std::optional<RGB> fg;
  std::optional<RGB> bg = colour::screen;
  bool bold = false;
  bool continuation() const { return ch.empty(); }
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Grid {
 public:
  // The largest grid that is ever made, whatever a terminal reports.
  static constexpr int kMaxWidth = 1000;
  static constexpr int kMaxHeight = 500;

  Grid() = default;
  // Blank cells (the screen background), the size clamped to 0…kMax.
  Grid(int width, int height);
  // The same in place: a grid of the size it has keeps its rows and only blanks them.
  void reset(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const Cell& at(int x, int y) const { return rows_[static_cast<size_t>(y)][static_cast<size_t>(x)]; }
  // A cell as it is (tests, and the picture of the snapshot mode).
  Cell& cell(int x, int y) { return rows_[static_cast<size_t>(y)][static_cast<size_t>(x)]; }

  // Text from column x of row y, one character per cell (a wide one in two), up to `max` cells
  // (none: the right edge). An absent colour keeps the cell's own. Control characters show as
  // symbols. A wide character that would pass the limit or the right edge shows as a space.
  void put(int x, int y, std::string_view text, std::optional<RGB> fg, std::optional<RGB> bg, bool bold,
           std::optional<int> max = std::nullopt);
  // Blank cells on `bg` over the rectangle, clipped.
  void fill(int x, int y, int w, int h, RGB bg);
  // The centred panel of an overlay with its title on its second row; returns its top-left corner.
  std::pair<int, int> box(std::string_view title, int w, int h);

  // The terminal lines of this grid, one per row: each starts with a full attribute sequence, one
  // more wherever the attributes change, and nothing but the grid's characters between them.
  std::vector<std::string> lines() const;
  // The bytes that bring a terminal showing `last` to this grid (synchronized update, only the rows
  // that differ); `last` becomes this grid's lines.
  std::string frame(std::vector<std::string>& last) const;

 private:
  // Sets one cell, first blanking the other half of a wide character it cuts in two.
  void place(int x, int y, std::string ch, std::optional<RGB> fg, std::optional<RGB> bg, bool bold);
  void unpair(int x, int y);

  int width_ = 0, height_ = 0;
  std::vector<std::vector<Cell>> rows_;
};

// What a cell's text shows on a terminal: valid UTF-8 in which C0 controls become Control Pictures
// (U+2400 + code), DEL "␡" and C1 controls U+FFFD. Never holds an escape character.
std::string visible(std::string_view ch);

}  // namespace tarnwick::tui
