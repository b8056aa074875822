#pragma once
// A grid painted as a PNG image, as the snapshot mode shows the client without a terminal: each cell
// 9 × 19 pixels, its background filled, "▀" as its foreground's upper half, any other character drawn
// in a monospaced font of 14 pixels (bold where the cell is). The graphics libraries are loaded on
// first use.
#include <string>

#include "tui/Grid.hpp"

namespace tarnwick::tui {

inline constexpr int kCellWidth = 9;
inline constexpr int kCellHeight = 19;

// Writes the picture to a temporary file beside `path`, then renames it over `path`. False (and no
// file left but an older one) when it could not be painted or written.
bool paintPicture(const Grid& grid, const std::string& path);

}  // namespace tarnwick::tui
