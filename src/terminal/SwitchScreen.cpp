#include "terminal/SwitchScreen.hpp"

#include <algorithm>
#include <cmath>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr char kEscapeByte = '\x1b';
constexpr std::string_view kBarCell = "━";

struct Line {
  std::string text;
  int width = 0;
};

int widthOf(std::string_view s) { return static_cast<int>(text::graphemeCount(s)); }

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

const std::vector<std::string>& SwitchScreen::logo() {
  // A ring around a T, in the accent colour.
  static const std::vector<std::string> lines = {
      "       ▄▄██████▄▄",        "    ▄███▀▀    ▀▀███▄",     "  ▄█▀▀            ▀▀█▄",   " ██   ████████████   ██",
      "██         ██         ██", "██         ██         ██", "██         ██         ██", " ██        ██        ██",
      "  ▀█▄▄     ██     ▄▄█▀",   "    ▀███▄▄ ██ ▄▄███▀",     "       ▀▀██████▀▀",
  };
  return lines;
}

std::string SwitchScreen::shortName(std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('@', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) return std::string(name.substr(start, end - start));
    start = end + 1;
  }
  return std::string(name);
}

bool SwitchScreen::hasText(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == kEscapeByte) {
      if (i + 1 >= n) return false;
      const char kind = bytes[i + 1];
      if (kind == '[') {
        // A control sequence ends with its final byte, 64 to 126.
        size_t j = i + 2;
        while (j < n && !(bytes[j] >= 64 && bytes[j] <= 126)) ++j;
        if (j >= n) return false;
        i = j + 1;
      } else if (kind == ']' || kind == '^' || kind == '_' || kind == 'P') {
        // A string: ends with BEL or with ESC "\".
        size_t j = i + 2;
        for (;;) {
          if (j >= n) return false;
          if (bytes[j] == '\a') {
            ++j;
            break;
          }
          if (bytes[j] == kEscapeByte && j + 1 < n && bytes[j + 1] == '\\') {
            j += 2;
            break;
          }
          ++j;
        }
        i = j;
      } else {
        i += 2;
      }
      continue;
    }
    if (c > 32 && c != 127) return true;
    ++i;
  }
  return false;
}

std::string SwitchScreen::frame(int rows, int cols, int tick, const std::optional<std::string>& from,
                                const std::optional<std::string>& to, const std::optional<std::string>& why) {
  const int w = std::clamp(cols - 30, 10, 36);
  // Fills towards full with a time constant of 2.2 s at one tick per 120 ms.
  const double progress = 1 - std::exp(-(tick * 0.12) / 2.2);
  const int filled = std::clamp(static_cast<int>(std::lround(progress * w)), 0, w);

  std::string bar;
  bar.append(accent).append(repeated(kBarCell, filled)).append(reset);
  bar.append(dim).append(repeated(kBarCell, w - filled)).append(reset);

  std::optional<std::string> fromName, toName;
  if (from) fromName = shortName(*from);
  if (to) toName = shortName(*to);

  Line barLine{"", w};
  if (fromName) {
    barLine.text.append(dim).append(*fromName).append(reset).append("  ");
    barLine.width += widthOf(*fromName) + 2;
  }
  barLine.text += bar;
  if (toName) {
    barLine.text.append("  ").append(bold).append(*toName).append(reset);
    barLine.width += widthOf(*toName) + 2;
  }

  const std::string title = toName ? "Moving this chat to " + *toName : "Moving this chat to another account";
  std::string subtitle = "Same chat, nothing is lost.";
  if (why) {
    subtitle = *why;
  } else if (fromName) {
    subtitle = *fromName + " ran out of usage. Same chat, nothing is lost.";
  }

  std::vector<Line> lines;
  int logoWidth = 0;
  for (const auto& l : logo()) logoWidth = std::max(logoWidth, widthOf(l));
  for (const auto& l : logo()) lines.push_back({std::string(accent) + l + std::string(reset), logoWidth});
  lines.push_back({});
  lines.push_back({std::string(bold) + "Tarnwick" + std::string(reset), 8});
  lines.push_back({});
  lines.push_back({title, widthOf(title)});
  lines.push_back({});
  lines.push_back(std::move(barLine));
  lines.push_back({});
  lines.push_back({std::string(dim) + subtitle + std::string(reset), widthOf(subtitle)});

  const int count = static_cast<int>(lines.size());
  const int top = rows - count >= 2 ? (rows - count) / 2 : 1;
  std::string out;
  for (int i = 0; i < count; ++i) {
    const int spare = cols - lines[i].width;
    const int column = spare <= -2 ? 1 : spare / 2 + 1;
    out += "\x1b[" + std::to_string(top + i) + ";1H\x1b[2K\x1b[" + std::to_string(column) + "G";
    out += lines[i].text;
  }
  return out;
}

}  // namespace tarnwick
