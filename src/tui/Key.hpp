#pragma once
// One decoded input event: what the key handling applies, in the order the bytes came.
#include <string>
#include <variant>

namespace tarnwick::tui {

namespace keys {
struct Char {
  std::string ch;  // one character
  friend bool operator==(const Char&, const Char&) = default;
};
struct Ctrl {
  char letter;  // lower case
  friend bool operator==(const Ctrl&, const Ctrl&) = default;
};
struct Wheel {
  int delta;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct Click {
  int x, y;  // zero-based column and row
  friend bool operator==(const Click&, const Click&) = default;
};
struct TabNumber {
  int index;  // 0 to 8
  friend bool operator==(const TabNumber&, const TabNumber&) = default;
};
#define TARNWICK_TUI_PLAIN_KEY(Name)                            \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };
TARNWICK_TUI_PLAIN_KEY(Enter)
TARNWICK_TUI_PLAIN_KEY(Newline)
TARNWICK_TUI_PLAIN_KEY(Tab)
TARNWICK_TUI_PLAIN_KEY(Backspace)
TARNWICK_TUI_PLAIN_KEY(Delete)
TARNWICK_TUI_PLAIN_KEY(Esc)
TARNWICK_TUI_PLAIN_KEY(Up)
TARNWICK_TUI_PLAIN_KEY(Down)
TARNWICK_TUI_PLAIN_KEY(Left)
TARNWICK_TUI_PLAIN_KEY(Right)
TARNWICK_TUI_PLAIN_KEY(WordLeft)
TARNWICK_TUI_PLAIN_KEY(WordRight)
TARNWICK_TUI_PLAIN_KEY(Home)
TARNWICK_TUI_PLAIN_KEY(End)
TARNWICK_TUI_PLAIN_KEY(PageUp)
TARNWICK_TUI_PLAIN_KEY(PageDown)
#undef TARNWICK_TUI_PLAIN_KEY
}  // namespace keys

using Key =
    std::variant<keys::Char, keys::Ctrl, keys::Wheel, keys::Paste, keys::Click, keys::TabNumber, keys::Enter,
                 keys::Newline, keys::Tab, keys::Backspace, keys::Delete, keys::Esc, keys::Up, keys::Down, keys::Left,
                 keys::Right, keys::WordLeft, keys::WordRight, keys::Home, keys::End, keys::PageUp, keys::PageDown>;

// A readable name for tests and logs ("char(a)", "click(9,4)", "pageUp").
std::string describe(const Key& key);

}  // namespace tarnwick::tui
