#pragma once
// The terminal client's colours, on the 0–255 scale of each component, and the roles the drawing
// shares; the mascot's moods and the agents' marks.
#include <string_view>

namespace tarnwick::tui {

struct RGB {
  double r = 0, g = 0, b = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

namespace colour {
inline constexpr RGB screen{11, 11, 12};
inline constexpr RGB sidebar{16, 17, 15};
inline constexpr RGB panel{28, 31, 26};
inline constexpr RGB highlight{42, 46, 38};
inline constexpr RGB divider{37, 40, 34};
inline constexpr RGB bright{243, 245, 239};
inline constexpr RGB body{224, 228, 219};
inline constexpr RGB secondary{142, 149, 138};
inline constexpr RGB faint{94, 100, 89};
inline constexpr RGB lime{185, 243, 106};
inline constexpr RGB amber{245, 181, 74};
inline constexpr RGB red{224, 108, 90};
inline constexpr RGB onLime{20, 20, 19};
inline constexpr RGB welcomeFrame{74, 82, 64};
inline constexpr RGB claude{217, 119, 87};
inline constexpr RGB codex{142, 140, 245};
inline constexpr RGB questionBox{36, 31, 20};
inline constexpr RGB frameFocused{107, 118, 92};
}  // namespace colour

enum class Mood { idle, working, asking, offline };

// An agent's one-character mark and its colour (exact names).
inline std::string_view agentMark(std::string_view agent) {
  if (agent == "claude") return "✳";
  if (agent == "codex") return "›";
  if (agent == "cursor") return "◆";
  return "●";
}
inline RGB agentColour(std::string_view agent) {
  if (agent == "claude") return colour::claude;
  if (agent == "codex") return colour::codex;
  return colour::secondary;
}

}  // namespace tarnwick::tui
