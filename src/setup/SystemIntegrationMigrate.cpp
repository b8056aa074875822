// Keeping an installation current after a move or an update: every outside thing that names the
// executable follows it, where it is installed and out of date.
#include <algorithm>
#include <exception>
#include <map>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"
#include "platform/LaunchAgent.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/DazuRazovez.hpp"
#include "setup/SystemIntegration.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A unit file as the service manager reads it: sections of keys, each with its values in order.
using UnitKeys = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

std::string_view trimmedBlanks(std::string_view s) {
  size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// Nothing for a text that is no unit: a line that is neither a comment, a section nor a key with a
// value, a key before any section, or no section at all.
std::optional<UnitKeys> parseUnit(std::string_view text) {
  UnitKeys out;
  std::optional<std::string> section;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line =
        trimmedBlanks(text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) return std::nullopt;
      section = std::string(line.substr(1, line.size() - 2));
      out[*section];
      continue;
    }
    size_t eq = line.find('=');
    if (!section || eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trimmedBlanks(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    out[*section][std::string(key)].emplace_back(trimmedBlanks(line.substr(eq + 1)));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<UnitKeys> installedUnit(const fs::path& home) {
  try {
    auto text = files::read(platform::LaunchAgent::unitFile(home));
    if (!text) return std::nullopt;
    return parseUnit(*text);
  } catch (const std::exception&) {  // expected: an unreadable unit is left alone, as a missing one
    return std::nullopt;
  }
}

std::string changes(size_t n) { return std::to_string(n) + (n == 1 ? " change" : " changes"); }

// Extra Claude accounts got a copy of the developer's servers when they were made; their server
// entry follows the executable too. Counts the accounts changed in `updated`, also when one fails.
void updateClaudeAccounts(const std::string& binary, const fs::path& home, const AgentConnector& agents,
                          size_t& updated) {
  const fs::path folder = Config::directory(home) / "accounts" / "claude";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> accounts;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) accounts.push_back(it->path());
  std::sort(accounts.begin(), accounts.end());
  for (const auto& account : accounts) {
    const fs::path file = account / ".claude.json";
    auto bytes = agents.read(file);
    if (!bytes) continue;
    // A file the account's Claude Code cannot read either is not ours to mend.
    auto doc = json::tryParse(*bytes);
    if (!doc || !doc->is_object()) continue;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) continue;
    auto ours = servers->find(std::string(AgentConnector::serverName));
    if (ours == servers->end() || !ours->is_object()) continue;
    const json::Value* command = json::member(*ours, "command");
    if (command && command->is_string() && command->get<std::string>() == binary) continue;
    (*ours)["command"] = binary;
    agents.replaceFile(file, AgentConnector::json(*doc), true);
    ++updated;
  }
}

}  // namespace

std::vector<std::string> SystemIntegration::migrate(const std::string& binary, const fs::path& home,
                                                    std::optional<std::string_view> devService,
                                                    const AgentConnector& agents) const {
  if (!mayRunService(binary, home, devService))
    return {"Not moved: only Tarnwick in Applications updates the service and agents."};
  std::vector<std::string> lines;
  auto failure = [](const std::exception& e) { return std::string(e.what()); };

  if (auto installed = installedUnit(home)) {
    std::optional<UnitKeys> wanted;
    try {
      wanted = parseUnit(launchAgent(binary, home));
    } catch (const std::exception&) {  // expected: without the wanted unit there is nothing to compare
    }
    if (wanted && *wanted != *installed) {
      try {
        install(binary, home, devService);
        lines.push_back("service: now runs " + binary);
      } catch (const std::exception& e) {
        lines.push_back("service: " + failure(e));
      }
    }
  }

  if (DazuRazovez::isStale(binary, home)) {
    try {
      DazuRazovez::set(true, binary, home);
      lines.push_back("Talk anytime: claude, codex and gemini now start through " + binary);
    } catch (const std::exception& e) {
      lines.push_back("Talk anytime: " + failure(e));
    }
  }

  for (const auto& status : agents.statuses()) {
    if (!status.connected || status.instructionsReady) continue;
    try {
      ConnectPlan plan = agents.plan(status.id, false);
      if (plan.changes.empty()) continue;
      agents.apply(plan);
      lines.push_back(status.name + ": updated (" + changes(plan.changes.size()) + ")");
    } catch (const std::exception& e) {
      lines.push_back(status.name + ": " + failure(e));
    }
  }

  size_t updated = 0;
  std::optional<std::string> failed;
  try {
    updateClaudeAccounts(binary, home, agents, updated);
  } catch (const std::exception& e) {
    failed = failure(e);
  }
  if (updated) lines.push_back("Claude accounts: updated (" + std::to_string(updated) + ")");
  if (failed) lines.push_back("Claude accounts: " + *failed);
  return lines;
}

}  // namespace tarnwick
