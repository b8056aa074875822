#pragma once
// One input event from the phone: a pointer move or drag, a click, a scroll, a named key with
// modifiers, or typed text. Only `kind` is required; other keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick::remote {

struct ScreenInput {
  // "move", "moveBy", "down", "up", "click", "tap", "rightClick", "scroll", "key" or "text".
  std::string kind;
  // The display the fractions refer to; not active, or none: the main display.
  std::optional<uint32_t> display;
  // Fractions of the display's width and height (scroll: dx and dy are pixels).
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<int64_t> count;
  std::optional<std::string> key;
  std::optional<std::vector<std::string>> mods;
  std::optional<std::string> text;

  static constexpr auto jsonFields =
      json::fields(json::field("kind", &ScreenInput::kind), json::field("display", &ScreenInput::display),
                   json::field("x", &ScreenInput::x), json::field("y", &ScreenInput::y),
                   json::field("dx", &ScreenInput::dx), json::field("dy", &ScreenInput::dy),
                   json::field("count", &ScreenInput::count), json::field("key", &ScreenInput::key),
                   json::field("mods", &ScreenInput::mods), json::field("text", &ScreenInput::text));
};

}  // namespace tarnwick::remote
