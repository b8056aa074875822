#include "accounts/ClaudeStatusLine.hpp"

#include "base/Files.hpp"
#include "base/Json.hpp"

namespace tarnwick {

std::optional<std::filesystem::path> ClaudeStatusLine::limitsFile(const std::filesystem::path& home,
                                                                  const std::string& account) {
  if (account == "main") return home / ".tarnwick" / "claude-limits.json";
  // The id comes from accounts.json or a configuration folder's name: it never names another path.
  if (!files::safeName(account)) return std::nullopt;
  return home / ".tarnwick" / ("claude-limits-" + account + ".json");
}

std::optional<ClaudeStatusLine::Saved> ClaudeStatusLine::saved(const std::filesystem::path& home,
                                                               const std::string& account) {
  auto path = limitsFile(home, account);
  if (!path) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    bytes = files::read(*path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto limits = value->find("rate_limits");
  auto at = value->find("at");
  if (limits == value->end() || !limits->is_object() || at == value->end() || !at->is_number()) return std::nullopt;
  Saved out;
  out.at = Date::fromSeconds(at->get<double>());
  for (auto it = limits->begin(); it != limits->end(); ++it) {
    const auto& window = it.value();
    if (!window.is_object()) continue;
    auto used = window.find("used_percentage");
    if (used == window.end() || !used->is_number()) continue;
    Window w;
    w.used = used->get<double>();
    auto resets = window.find("resets_at");
    if (resets != window.end() && resets->is_number()) w.resets = Date::fromSeconds(resets->get<double>());
    out.windows.emplace(it.key(), w);
  }
  return out;
}

}  // namespace tarnwick
