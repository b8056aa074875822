#include "tui/Records.hpp"

#include <functional>

#include "base/Text.hpp"

namespace tarnwick::tui {

std::string Chat::name() const {
  if (agent == "claude") return "Claude";
  if (agent == "codex") return "Codex";
  return text::capitalizedWords(agent);
}

namespace {

unsigned long long mixedIn(unsigned long long h, std::string_view s) {
  // Length first, so ("ab", "c") and ("a", "bc") differ.
  h ^= std::hash<size_t>{}(s.size()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

unsigned long long shownHash(const Entry& e) {
  unsigned long long h = mixedIn(0, e.kind);
  h = mixedIn(h, e.text);
  h = mixedIn(h, std::to_string(e.files.size()));
  for (const auto& f : e.files) h = mixedIn(h, f);
  return h;
}

bool operator==(const ScreenPrompt& a, const ScreenPrompt& b) {
  if (a.question != b.question || a.options.size() != b.options.size()) return false;
  for (size_t i = 0; i < a.options.size(); ++i)
    if (a.options[i].label != b.options[i].label) return false;
  return true;
}

std::optional<ChatKey> chatKey(std::string_view key) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0; from <= key.size();) {
    size_t bar = key.find('|', from);
    if (bar == std::string_view::npos) bar = key.size();
    if (bar > from) pieces.push_back(key.substr(from, bar - from));
    from = bar + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  return ChatKey{std::string(pieces[0]), std::string(pieces[1])};
}

}  // namespace tarnwick::tui
