#include "tui/Records.hpp"

#include "base/Text.hpp"

namespace tarnwick::tui {

std::string Chat::name() const {
  if (agent == "claude") return "Claude";
  if (agent == "codex") return "Codex";
  return text::capitalizedWords(agent);
}

bool operator==(const ScreenPrompt& a, const ScreenPrompt& b) {
  if (a.question != b.question || a.options.size() != b.options.size()) return false;
  for (size_t i = 0; i < a.options.size(); ++i)
    if (a.options[i].label != b.options[i].label) return false;
  return true;
}

}  // namespace tarnwick::tui
