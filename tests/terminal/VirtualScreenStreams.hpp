#pragma once
// What the virtual screen tests compare, and the seeded byte streams they feed.
#include <algorithm>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/VirtualScreen.hpp"

namespace tarnwick::test {

// Everything a reader can see of a screen.
struct ScreenState {
  std::vector<std::string> lines;
  std::deque<std::string> scrollback;
  std::pair<int, int> cursor, saved, region;
  std::string pending;
  bool operator==(const ScreenState&) const = default;
};

inline ScreenState stateOf(const VirtualScreen& s) {
  return {s.lines(), s.scrollback(), {s.row(), s.col()}, s.saved(), {s.top(), s.bottom()}, s.pending()};
}

// Bytes with controls and non-ASCII written as \xNN, for failure messages.
inline std::string shown(std::string_view bytes, size_t limit = 400) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < bytes.size() && k < limit; ++k) {
    auto c = static_cast<unsigned char>(bytes[k]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (bytes.size() > limit) out += "…(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const ScreenState& s) {
  os << "cursor " << s.cursor.first << "," << s.cursor.second << " saved " << s.saved.first << "," << s.saved.second
     << " region " << s.region.first << "-" << s.region.second << " pending \"" << shown(s.pending) << "\"\n";
  for (const auto& l : s.scrollback) os << "  sb|" << l << "\n";
  for (const auto& l : s.lines) os << "    |" << l << "\n";
  return os;
}

inline std::string csi(const std::string& text) { return "\x1b[" + text; }

// Feeds `bytes` to `screen` in pieces that end at each of `cuts` (increasing) and at the end.
inline void feedCut(VirtualScreen& screen, std::string_view bytes, const std::vector<size_t>& cuts) {
  size_t at = 0;
  for (size_t cut : cuts) {
    screen.feed(bytes.substr(at, cut - at));
    at = cut;
  }
  screen.feed(bytes.substr(at));
}

// Ways to cut a stream of n bytes: every single byte, each single cut when the stream is short,
// and random cuts (from a few to many) otherwise.
inline std::vector<std::vector<size_t>> cuttings(size_t n, uint32_t seed, size_t everyCutUpTo = 4096) {
  std::vector<std::vector<size_t>> out;
  std::vector<size_t> bytes;
  for (size_t k = 1; k < n; ++k) bytes.push_back(k);
  out.push_back(std::move(bytes));
  if (n <= everyCutUpTo) {
    for (size_t k = 1; k < n; ++k) out.push_back({k});
    return out;
  }
  std::mt19937 random(seed);
  for (int round = 0; round < 24; ++round) {
    size_t count = std::uniform_int_distribution<size_t>(1, std::min<size_t>(n - 1, size_t(4) << (round % 10)))(random);
    std::vector<size_t> cuts;
    for (size_t k = 0; k < count; ++k) cuts.push_back(std::uniform_int_distribution<size_t>(1, n - 1)(random));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    out.push_back(std::move(cuts));
  }
  return out;
}

// Streams made only of what this screen and common terminals agree on: printable text (ASCII and
// narrow non-ASCII), BS HT LF VT FF CR, ESC 7 8 D E M, the cursor, erase, insert/delete, scroll and
// region sequences, SGR and OSC strings. A shadow screen follows the stream as it grows so that the
// choices can keep clear of the constructs where this screen deliberately reads differently.
class SharedStream {
 public:
  SharedStream(int rows, int cols, uint32_t seed) : shadow_(rows, cols), random_(seed) {}

  std::string make(int pieces) {
    for (int k = 0; k < pieces; ++k) add();
    return out_;
  }
  // The stream's pieces in order, for narrowing a difference down.
  const std::vector<std::string>& pieces() const { return pieces_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  // A parameter: mostly small, sometimes absent, 0 or past the screen.
  std::string number(int scale) {
    switch (pick(6)) {
      case 0:
        return "";
      case 1:
        return "0";
      case 2:
        return std::to_string(between(scale, 3 * scale));
      default:
        return std::to_string(between(1, scale));
    }
  }

  std::string text() {
    static const std::vector<std::string> narrow = {"é", "ß", "Ж", "λ", "─", "│", "┌",
                                                    "┐", "└", "┘", "├", "═", "░", "→"};
    std::string s;
    int n = between(1, 2 * shadow_.cols());
    for (int k = 0; k < n; ++k) {
      if (chance(12)) {
        s += narrow[size_t(pick(int(narrow.size())))];
      } else {
        s += char(between(0x20, 0x7E));
      }
    }
    return s;
  }

  std::string sgr() {
    static const std::vector<std::string> params = {
        "", "0", "1", "4", "7", "31", "1;32", "38;5;100", "38:2::10:20:30", "48;2;1;2;3", "0;39;49"};
    return csi(params[size_t(pick(int(params.size())))] + "m");
  }

  std::string osc() {
    std::string body =
        pick(2) ? "0;title " + std::to_string(pick(1000)) : "8;;https://example.com/" + std::to_string(pick(99));
    return "\x1b]" + body + (pick(2) ? "\x07" : "\x1b\\");
  }

  // A save, moves and erases that never scroll, and the restore. A restore stays next to its save:
  // some terminals remember the saved row in the scrolled buffer, so lines scrolled off in between
  // move it, where this screen restores the same screen row.
  std::string saveAndRestore() {
    int rows = shadow_.rows(), cols = shadow_.cols();
    bool escape = pick(2);
    std::string s = escape ? "\0337" : csi("s");
    for (int k = between(1, 3); k > 0; --k) {
      switch (pick(5)) {
        case 0:
          s += csi(std::to_string(between(1, rows)) + ";" + std::to_string(between(1, cols - 4)) + "H") + "xy";
          break;
        case 1:
          s += csi(number(cols) + (pick(2) ? "C" : "D"));
          break;
        case 2:
          s += csi(number(rows) + "d");
          break;
        case 3:
          s += csi(number(cols) + (pick(2) ? "X" : "P"));
          break;
        default:
          s += csi(std::string(pick(2) ? "1" : "") + "K");
          break;
      }
    }
    return s + (escape ? "\0338" : csi("u"));
  }

  std::string piece() {
    int rows = shadow_.rows(), cols = shadow_.cols();
    // Right after the last column fills, terminals differ on what a control does to the pending wrap
    // (the deferred-wrap rule keeps col = cols for every control but CR, CUP and CHA); only text and
    // those three follow there.
    if (shadow_.col() == cols) {
      switch (pick(5)) {
        case 0:
          return "\r";
        case 1:
          return csi(std::to_string(between(1, rows)) + ";" + std::to_string(between(1, cols)) + "H");
        case 2:
          return csi(std::to_string(between(1, cols)) + "G");
        default:
          return text();
      }
    }
    bool fullRegion = shadow_.top() == 0 && shadow_.bottom() == rows - 1;
    switch (pick(24)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return text();
      case 4: {
        static const char controls[] = {8, 9, 10, 11, 12, 13, 13, 10};
        return std::string(1, controls[pick(8)]);
      }
      case 5:
        return "\r\n";
      case 6: {
        static const char* escapes[] = {"\0337", "\033D", "\033E", "\033M"};
        return escapes[pick(4)];
      }
      case 7: {
        // Cursor moves. Inside a partial region xterm stops CUU, CUD, CNL and CPL at its margins,
        // where this screen moves on to the screen's edge; those stay to full-screen regions.
        std::string finals = fullRegion ? "ABCDEFaedG`" : "CDaedG`";
        char f = finals[size_t(pick(int(finals.size())))];
        return csi(number(std::max(rows, cols)) + f);
      }
      case 8:
        return csi(number(rows) + ";" + number(cols) + (pick(2) ? "H" : "f"));
      case 9:
        return csi(number(rows) + "d");
      case 10: {
        // Erase in display: 3 also drops other terminals' scrollback, which this screen keeps; 1 in
        // the bottom-right cell makes xterm.js 6.0.0 throw.
        static const char* modes[] = {"", "0", "1", "2"};
        int mode = pick(4);
        if (mode == 2 && shadow_.row() == rows - 1 && shadow_.col() >= cols - 1) mode = 3;
        return csi(std::string(modes[mode]) + "J");
      }
      case 11: {
        static const char* modes[] = {"", "0", "1", "2"};
        return csi(std::string(modes[pick(4)]) + "K");
      }
      case 12:
        return csi(number(cols) + "@");
      case 13:
        return csi(number(cols) + "P");
      case 14:
        return csi(number(cols) + "X");
      case 15:
        // Insert and delete lines: this screen keeps the column, others move to column 0; a CR or a
        // cursor position right after makes the column agree again.
        return csi(number(rows) + (pick(2) ? "L" : "M")) +
               (pick(2) ? "\r" : csi(number(rows) + ";" + number(cols) + "H"));
      case 16:
        // Scroll up: this screen keeps the lines that leave a region starting at the top, others do
        // not; it stays to regions below the top.
        if (shadow_.top() > 0) return csi(number(rows) + "S");
        return csi(number(rows) + "T");
      case 17:
        return csi(number(rows) + "T");
      case 18: {
        // A region of at least two rows, or the whole screen; a refused region reads differently.
        if (pick(3) == 0) return csi("r");
        int t = between(1, rows - 1), b = between(t + 1, rows);
        return csi(std::to_string(t) + ";" + std::to_string(b) + "r");
      }
      case 19:
        return pick(3) ? saveAndRestore() : csi("s");
      case 20:
      case 21:
        return sgr();
      case 22:
        return osc();
      default:
        return "\r\n" + text();
    }
  }

  void add() {
    std::string p = piece();
    shadow_.feed(p);
    out_ += p;
    pieces_.push_back(std::move(p));
  }

  VirtualScreen shadow_;
  std::mt19937 random_;
  std::string out_;
  std::vector<std::string> pieces_;
};

// Streams built to break a feed loop: everything above plus sequences cut anywhere, invalid UTF-8,
// unknown escapes, controls inside control sequences, and strings and control sequences on both
// sides of their caps.
class HostileStream {
 public:
  explicit HostileStream(uint32_t seed) : random_(seed) {}

  std::string make(int pieces, bool longStrings) {
    std::string out;
    for (int k = 0; k < pieces; ++k) out += piece(longStrings);
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string piece(bool longStrings) {
    switch (pick(16)) {
      case 0:
        return "hello world ";
      case 1:
        return "\xe2\x94\x80\xc3\xa9\xf0\x9f\x98\x80";  // three-, two- and four-byte characters
      case 2: {
        static const char* bad[] = {"\x80",         "\377ABC",          "\xc3(",    "\xe0\x80\x80",
                                    "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xf0\x9f\x98"};
        return bad[pick(8)];
      }
      case 3: {
        static const char* c[] = {"\b", "\t", "\n", "\v", "\f", "\r", "\x01", "\x7f", "\x07"};
        return c[pick(9)];
      }
      case 4: {
        static const char* e[] = {"\0337",  "\0338",  "\033D",  "\033E", "\033M",    "\033c",
                                  "\x1b(B", "\x1b#8", "\x1b%G", "\x1b=", "\x1b\x1b", "\x1b\n"};
        return e[pick(12)];
      }
      case 5: {
        static const char* c[] = {"A", "B", "C", "D", "E", "F", "G", "H", "J", "K", "L", "M",
                                  "P", "S", "T", "X", "d", "r", "s", "u", "@", "`", "m"};
        std::string params[] = {"",   "0",          "3",  "2;5", "-4", "99999999999999999999",
                                ":7", "38:2:1:2:3", "5;", ";9",  "4;4"};
        return csi(params[pick(11)] + c[pick(23)]);
      }
      case 6: {
        static const char* p[] = {"?1049h", "?1049l", "?47h", "?25l", ">1u", "=5c", "?1;1047h"};
        return csi(p[pick(7)]);
      }
      case 7:
        return csi("1\n2\0335H");  // controls inside a control sequence belong to it
      case 8:
        return "\x1b]0;title\x07";
      case 9:
        return "\x1bP1$r\033x\x1b\\";  // an escape inside a string does not end it
      case 10:
        return "\x1b^privacy\x1b\\\x1b_apc\x07";
      case 11: {
        // A control sequence whose final byte lands just inside or just past the cap.
        size_t length = VirtualScreen::kMaxControlSequence - 2 + size_t(pick(4));
        return "\x1b[" + std::string(length - 3, '0') + "5C";
      }
      case 12:
        if (!longStrings) return "\x1b]2;short\x1b\\";
        {
          // A string ended by BEL or ST near the cap, or never ended.
          size_t body = VirtualScreen::kMaxStringSequence - 4 + size_t(pick(6));
          static const char* ends[] = {"\x07", "\x1b\\", ""};
          return "\x1b]" + std::string(body, 'o') + ends[pick(3)] + "after";
        }
      default:
        return "line " + std::to_string(pick(1000)) + "\r\n";
    }
  }

  std::mt19937 random_;
};

}  // namespace tarnwick::test
