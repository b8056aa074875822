#pragma once
// What the developer's terminal shows while a live terminal's agent restarts under another account:
// the escape sequences that enter and leave the curtain's screen and the text of one of its frames.
// Pure functions; they never fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct SwitchScreen {
  // The alternate screen, the cursor hidden, cleared.
  static constexpr std::string_view enter = "\x1b[?1049h\x1b[?25l\x1b[2J";
  // Attributes reset, back to the main screen, cleared, cursor home and shown.
  static constexpr std::string_view leave = "\x1b[0m\x1b[?1049l\x1b[2J\x1b[H\x1b[?25h";
  static constexpr std::string_view accent = "\x1b[38;2;185;243;106m";
  static constexpr std::string_view bold = "\x1b[1m";
  static constexpr std::string_view dim = "\x1b[2m";
  static constexpr std::string_view reset = "\x1b[0m";

  // The emblem: 11 lines of at most 24 columns in spaces and half and full blocks.
  static const std::vector<std::string>& logo();
  // An account's name as the curtain shows it: the part before the first "@" (empty pieces left
  // out), or the name itself when nothing else remains.
  static std::string shortName(std::string_view name);
  // Whether the bytes would print something: a visible character outside every escape sequence. An
  // unfinished sequence at the end shows nothing.
  static bool hasText(std::string_view bytes);
  // One frame of `tick` (the first is 1) for a terminal of rows × cols: the lines placed in the
  // middle, each row erased before it is drawn; rows in between are never written.
  static std::string frame(int rows, int cols, int tick, const std::optional<std::string>& from,
                           const std::optional<std::string>& to, const std::optional<std::string>& why);
};

}  // namespace tarnwick
