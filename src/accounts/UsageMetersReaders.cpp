// The small readers of the agents' files, and the Claude Code and Codex meters built from them.

#include <algorithm>
#include <cmath>
#include <map>

#include "accounts/UsageMeters.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "base/Files.hpp"
#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"
#include "platform/FileTree.hpp"

namespace tarnwick::usageMeters {

namespace {

constexpr int64_t kTail = 1048576;
constexpr double kClaudeWithin = 691200;  // 8 days
constexpr double kCodexWithin = 604800;   // 7 days
constexpr double kDay = 86400;

std::string whole(double n) { return std::to_string(static_cast<long long>(n)); }

using json::member;

}  // namespace

std::string label(double minutes) {
  if (minutes == 0) return "Limit";
  if (!std::isfinite(minutes)) return "Limit";
  if (minutes < 60) return whole(std::trunc(minutes)) + " minutes";
  if (minutes < 1440) return whole(std::round(minutes / 60)) + " hours";
  if (minutes == 10080) return "Week";
  double days = std::round(minutes / 1440);
  if (days >= 9.2e18) return "Limit";
  return whole(days) + " days";
}

std::vector<json::Value> jsonLines(const fs::path& in, std::string_view containing) {
  std::vector<json::Value> out;
  const platform::Tail tail = platform::readTail(in, kTail);
  std::string_view text(tail.data);
  // A tail that starts inside the file starts inside a line, perhaps inside a character: that piece
  // is no whole line anyway.
  if (tail.from > 0) {
    size_t feed = text.find('\n');
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    start = feed == std::string_view::npos ? text.size() : feed + 1;
    if (line.empty() || line.find(containing) == std::string_view::npos) continue;
    auto value = text::isValidUtf8(line) ? json::tryParse(line) : json::tryParse(text::sanitizeUtf8(line));
    if (value && value->is_object()) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<fs::path> newestFiles(const fs::path& under, std::string_view suffix, double within, Date now,
                                  size_t limit) {
  if (limit == 0) return {};
  std::vector<std::pair<Date, std::string>> kept;
  std::string ending(suffix);
  platform::walkTree(
      under, [&](const std::string& path) { return path.ends_with(ending); },
      [&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
        if (!a || !a->regular || a->symlink || !a->modifiedAt) return;
        if (now.secondsSince(*a->modifiedAt) > within) return;
        kept.emplace_back(*a->modifiedAt, path);
      });
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (size_t i = 0; i < kept.size() && i < limit; ++i) out.emplace_back(kept[i].second);
  return out;
}

ClaudeAccounts claudeAccounts(const fs::path& home, const std::optional<std::string>& account) {
  ClaudeAccounts out;
  fs::path folder = home / ".tarnwick";
  Config::moveOldFolder(home, folder);
  std::optional<json::Value> file;
  try {
    auto bytes = files::read(folder / "accounts.json");
    if (bytes) file = json::tryParse(*bytes);
  } catch (const std::exception&) {
  }
  if (!file || !file->is_object()) return out;

  if (account) {
    out.active = *account;
  } else if (const auto* active = member(*file, "active"); active && active->is_object()) {
    bool texts = std::all_of(active->begin(), active->end(), [](const json::Value& v) { return v.is_string(); });
    const auto* claude = member(*active, "claude");
    if (texts && claude) out.active = claude->get<std::string>();
  }
  std::vector<const json::Value*> claudes;
  if (const auto* accounts = member(*file, "accounts"); accounts && accounts->is_array()) {
    for (const auto& a : *accounts) {
      const auto* agent = member(a, "agent");
      if (agent && agent->is_string() && agent->get_ref<const std::string&>() == "claude") claudes.push_back(&a);
    }
  }
  out.count = claudes.size() < 2 ? 1 : static_cast<int>(claudes.size());
  for (const auto* a : claudes) {
    const auto* id = member(*a, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != out.active) continue;
    if (const auto* until = member(*a, "limitedUntil"); until && until->is_string()) {
      out.limitedUntil = Date::parseInternet(until->get_ref<const std::string&>(), Date::Fractions::refused);
    }
    if (const auto* name = member(*a, "name"); name && name->is_string()) out.name = name->get<std::string>();
    break;
  }
  return out;
}

std::optional<AgentUsage> claude(const fs::path& home, Date now, const std::optional<std::string>& account) {
  ClaudeAccounts accounts = claudeAccounts(home, account);
  auto logs = newestFiles(home / ".claude" / "projects", ".jsonl", kClaudeWithin, now, 12);
  auto record = ClaudeStatusLine::saved(home, accounts.active);
  if (record && now.secondsSince(record->at) >= kClaudeWithin) record.reset();
  if (logs.empty() && !record) return std::nullopt;

  std::map<std::string, Date> resets;
  auto note = [&](const std::string& type, Date at) {
    auto it = resets.find(type);
    if (it == resets.end() || it->second < at) resets[type] = at;
  };
  if (accounts.count == 1) {
    for (const auto& log : logs) {
      for (const auto& line : jsonLines(log, "\"rate_limit_info\"")) {
        auto info = find("rate_limit_info", line);
        if (!info || !info->is_object()) continue;
        const auto* status = member(*info, "status");
        if (!status || !status->is_string() || status->get_ref<const std::string&>() != "rejected") continue;
        auto at = json::field<double>(*info, "resetsAt");
        if (!at) continue;
        Date reset = Date::fromSeconds(*at);
        if (!(reset > now)) continue;
        note(json::field<std::string>(*info, "rateLimitType", "five_hour"), reset);
      }
    }
  } else if (accounts.limitedUntil && *accounts.limitedUntil > now) {
    // With several accounts the logs cannot be told apart; the accounts file knows this one's limit.
    note(accounts.limitedUntil->secondsSince(now) > kDay ? "seven_day" : "five_hour", *accounts.limitedUntil);
  }

  AgentUsage out;
  out.agent = "claude";
  out.name = "Claude Code";
  if (accounts.count >= 2) {
    std::string labelText = accounts.active;
    if (accounts.name) {
      labelText = *accounts.name;
      size_t start = 0;
      while (start <= accounts.name->size()) {
        size_t at = accounts.name->find('@', start);
        std::string piece = accounts.name->substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!piece.empty()) {
          labelText = piece;
          break;
        }
        if (at == std::string::npos) break;
        start = at + 1;
      }
    }
    out.name += " \u00b7 " + labelText;
  }
  struct Fixed {
    const char* label;
    std::vector<const char*> keys;
    const char* window;
  };
  const Fixed fixed[] = {{"5 hours", {"five_hour"}, "five_hour"},
                         {"Week", {"seven_day", "seven_day_opus"}, "seven_day"}};
  for (const auto& f : fixed) {
    std::optional<Date> r;
    for (const char* key : f.keys) {
      if (auto it = resets.find(key); it != resets.end()) {
        r = it->second;
        break;
      }
    }
    AgentUsage::Window w;
    w.label = f.label;
    std::optional<ClaudeStatusLine::Window> s;
    if (record) {
      if (auto it = record->windows.find(f.window); it != record->windows.end()) s = it->second;
    }
    if (s) w.usedPercent = s->resets && !(*s->resets > now) ? 0.0 : s->used;
    if (r) {
      w.resetsAt = r->iso();
    } else if (s && s->resets && *s->resets > now) {
      w.resetsAt = s->resets->iso();
    }
    w.limited = r.has_value() || (w.usedPercent && *w.usedPercent >= 100);
    out.windows.push_back(std::move(w));
  }
  if (record) out.updatedAt = record->at.iso();
  return out;
}

std::optional<AgentUsage> codex(const fs::path& home, Date now) {
  for (const auto& log : newestFiles(home / ".codex" / "sessions", ".jsonl", kCodexWithin, now, 6)) {
    auto lines = jsonLines(log, "\"rate_limits\"");
    if (lines.empty()) continue;
    const json::Value& last = lines.back();
    std::optional<Date> at;
    if (const auto* stamp = member(last, "timestamp"); stamp && stamp->is_string()) {
      at = Date::parseInternet(stamp->get_ref<const std::string&>(), Date::Fractions::required);
      if (!at) at = Date::parseInternet(stamp->get_ref<const std::string&>(), Date::Fractions::refused);
    }
    auto limits = find("rate_limits", last);
    if (!limits || !limits->is_object()) continue;
    AgentUsage out;
    out.agent = "codex";
    out.name = "Codex";
    for (const char* key : {"primary", "secondary"}) {
      const auto* window = member(*limits, key);
      if (!window || !window->is_object()) continue;
      double minutes = json::field<double>(*window, "window_minutes").value_or(0);
      std::optional<double> used = json::field<double>(*window, "used_percent");
      std::optional<Date> reset;
      if (auto seconds = json::field<double>(*window, "resets_at")) reset = Date::fromSeconds(*seconds);
      if (reset && !(*reset > now)) {
        // The window has started again since the line was written.
        reset.reset();
        used = 0.0;
      }
      AgentUsage::Window w;
      w.label = label(minutes);
      w.usedPercent = used;
      if (reset) w.resetsAt = reset->iso();
      w.limited = used && *used >= 100;
      out.windows.push_back(std::move(w));
    }
    if (out.windows.empty()) continue;
    if (at) out.updatedAt = at->iso();
    return out;
  }
  return std::nullopt;
}

}  // namespace tarnwick::usageMeters
