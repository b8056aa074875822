#pragma once
// What an agent's screen says, read from its lines: a question with choices, the reply so far, a
// permission prompt, whether the keys just typed answer a question, and the squashed form in which a
// transcript snippet is found on a screen. Pure functions on text; they never fail (a screen that
// does not match gives nothing or false).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/ScreenPrompt.hpp"

namespace tarnwick {

struct ScreenReading {
  // One choice line of a numbered question.
  struct Choice {
    bool marked = false;  // the agent's cursor is on it
    int n = 0;
    std::string label;
    bool operator==(const Choice&) const = default;
  };

  // A screen line with the frame characters and then spaces and tabs trimmed from both ends.
  static std::string clean(std::string_view line);
  // The numbered reading, else the unnumbered one, of the visible screen lines.
  static std::optional<ScreenPrompt> prompt(const std::vector<std::string>& lines);
  static std::optional<ScreenPrompt> numberedPrompt(const std::vector<std::string>& lines);
  // One cleaned line read as a choice.
  static std::optional<Choice> option(std::string_view cleaned);
  // The unnumbered reading (a trust or confirmation dialog) of the cleaned lines; `raw` are the
  // screen lines they were cleaned from.
  static std::optional<ScreenPrompt> unnumbered(const std::vector<std::string>& cleaned,
                                                const std::vector<std::string>& raw);
  // The agent's reply so far from the scrollback followed by the visible lines, the terminal's
  // wrapping undone for a screen `cols` wide.
  static std::optional<std::string> liveReply(const std::vector<std::string>& lines, int cols);
  // Whether the visible lines (joined with line feeds) show a permission prompt.
  static bool showsPermissionPrompt(std::string_view text);
  // Whether the bytes of one keyboard read answer a question (Enter, a lone Escape, a digit 1-9).
  static bool answersQuestion(std::string_view bytes);
  // Lower-cased letters, marks and digits only: the first 40, or all of them.
  static std::string squash(std::string_view text);
  static std::string squashAll(std::string_view text);
};

}  // namespace tarnwick
