#include "tui/Grid.hpp"

#include <algorithm>

#include "base/Text.hpp"

namespace tarnwick::tui {

namespace {

void appendColour(std::string& out, const char* lead, const RGB& c) {
  out += lead;
  out += std::to_string(static_cast<int>(c.r));
  out += ';';
  out += std::to_string(static_cast<int>(c.g));
  out += ';';
  out += std::to_string(static_cast<int>(c.b));
}

bool sameLook(const Cell& a, const Cell& b) { return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold; }

}  // namespace

std::string visible(std::string_view ch) {
  bool plain = true;
  for (unsigned char b : ch)
    if (b < 0x20 || b == 0x7F || b >= 0x80) plain = false;
  if (plain) return std::string(ch);
  std::string clean = text::sanitizeUtf8(ch);
  std::string out;
  out.reserve(clean.size());
  size_t i = 0;
  while (i < clean.size()) {
    char32_t c = text::nextCodePoint(clean, i);
    if (c < 0x20)
      text::appendCodePoint(out, 0x2400 + c);
    else if (c == 0x7F)
      text::appendCodePoint(out, 0x2421);
    else if (c >= 0x80 && c <= 0x9F)
      text::appendCodePoint(out, 0xFFFD);
    else
      text::appendCodePoint(out, c);
  }
  return out;
}

Grid::Grid(int width, int height)
    : width_(std::clamp(width, 0, kMaxWidth)),
      height_(std::clamp(height, 0, kMaxHeight)),
      rows_(static_cast<size_t>(height_), std::vector<Cell>(static_cast<size_t>(width_))) {}

void Grid::reset(int width, int height) {
  if (std::clamp(width, 0, kMaxWidth) != width_ || std::clamp(height, 0, kMaxHeight) != height_) {
    *this = Grid(width, height);
    return;
  }
  const Cell blank;
  for (auto& row : rows_) std::fill(row.begin(), row.end(), blank);
}

void Grid::unpair(int x, int y) {
  Cell& c = cell(x, y);
  if (c.continuation()) {
    if (x > 0) cell(x - 1, y).ch = " ";
  } else if (x + 1 < width_ && cell(x + 1, y).continuation()) {
    cell(x + 1, y).ch = " ";
  }
}

void Grid::place(int x, int y, std::string ch, std::optional<RGB> fg, std::optional<RGB> bg, bool bold) {
  unpair(x, y);
  Cell& c = cell(x, y);
  c.ch = std::move(ch);
  if (fg) c.fg = fg;
  if (bg) c.bg = bg;
  c.bold = bold;
}

void Grid::put(int x, int y, std::string_view textIn, std::optional<RGB> fg, std::optional<RGB> bg, bool bold,
               std::optional<int> max) {
  if (y < 0 || y >= height_) return;
  long long limit = max ? static_cast<long long>(x) + *max : width_;
  limit = std::min<long long>(limit, width_);
  long long column = x;
  for (std::string_view g : text::graphemes(textIn)) {
    if (column >= limit) break;
    // A printable ASCII character takes one cell as it is: no width or control lookup.
    if (column >= 0 && g.size() == 1 && g[0] >= 0x20 && g[0] < 0x7F) {
      place(static_cast<int>(column), y, std::string(g), fg, bg, bold);
      column += 1;
      continue;
    }
    bool wide = text::columns(g) >= 2;
    if (column < 0) {
      // Left of the screen: only the right half of a wide character can show, as a space.
      if (wide && column + 1 == 0 && limit > 0) place(0, y, " ", fg, bg, bold);
      column += wide ? 2 : 1;
      continue;
    }
    int cx = static_cast<int>(column);
    if (wide && column + 1 < limit) {
      place(cx, y, visible(g), fg, bg, bold);
      unpair(cx + 1, y);
      Cell& tail = cell(cx + 1, y);
      tail.ch.clear();
      if (fg) tail.fg = fg;
      if (bg) tail.bg = bg;
      tail.bold = bold;
      column += 2;
    } else {
      place(cx, y, wide ? std::string(" ") : visible(g), fg, bg, bold);
      column += 1;
    }
  }
}

void Grid::fill(int x, int y, int w, int h, RGB bg) {
  long long y0 = std::max(y, 0), y1 = std::min<long long>(static_cast<long long>(y) + h, height_);
  long long x0 = std::max(x, 0), x1 = std::min<long long>(static_cast<long long>(x) + w, width_);
  for (long long row = y0; row < y1; ++row) {
    int r = static_cast<int>(row);
    // A wide character cut by the rectangle's edge loses its other half.
    if (x0 < x1) {
      unpair(static_cast<int>(x0), r);
      unpair(static_cast<int>(x1 - 1), r);
    }
    for (long long col = x0; col < x1; ++col) {
      Cell& c = cell(static_cast<int>(col), r);
      c.ch = " ";
      c.fg.reset();
      c.bg = bg;
      c.bold = false;
    }
  }
}

std::pair<int, int> Grid::box(std::string_view title, int w, int h) {
  int pw = std::min(w, width_ - 4);
  int ph = std::min(h, height_ - 3);
  int left = (width_ - pw) / 2;
  int top = (height_ - ph) / 3;
  fill(left, top, pw, ph, colour::panel);
  put(left + 2, top + 1, title, colour::bright, colour::panel, true);
  return {left, top};
}

std::vector<std::string> Grid::lines() const {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(height_));
  for (const auto& row : rows_) {
    std::string line;
    line.reserve(row.size() * 2);
    const Cell* prev = nullptr;
    for (const Cell& c : row) {
      if (c.continuation()) continue;
      if (!prev || !sameLook(*prev, c)) {
        line += "\x1b[0";
        if (c.bold) line += ";1";
        if (c.fg) appendColour(line, ";38;2;", *c.fg);
        if (c.bg) appendColour(line, ";48;2;", *c.bg);
        line += 'm';
      }
      if (c.ch.size() == 1 && c.ch[0] >= 0x20 && c.ch[0] < 0x7F)
        line += c.ch[0];
      else
        line += visible(c.ch);
      prev = &c;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string Grid::frame(std::vector<std::string>& last) const {
  std::vector<std::string> now = lines();
  std::string out = "\x1b[?2026h";
  bool comparable = last.size() == now.size();
  for (size_t i = 0; i < now.size(); ++i) {
    if (comparable && last[i] == now[i]) continue;
    out += "\x1b[";
    out += std::to_string(i + 1);
    out += ";1H";
    out += now[i];
  }
  last = std::move(now);
  out += "\x1b[0m\x1b[?2026l";
  return out;
}

}  // namespace tarnwick::tui
