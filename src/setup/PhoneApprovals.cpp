#include "setup/PhoneApprovals.hpp"

#include <algorithm>
#include <exception>

#include "base/Errors.hpp"
#include "base/Text.hpp"

namespace tarnwick {

namespace fs = std::filesystem;
using Case = ConnectAgent::Case;

namespace {

constexpr std::string_view kNotObject = "An agent setting is not a JSON object.";
constexpr std::string_view kPermissions = "Claude's permissions setting is invalid.";
constexpr std::string_view kAllow = "Claude's allow list is invalid.";
constexpr std::string_view kGeminiServer = "Gemini's Tarnwick server setting is invalid.";
constexpr std::string_view kApprovalKey = "default_tools_approval_mode";

std::string shown(const AgentConnector& connector, const fs::path& file) {
  std::string path = file.string(), home = connector.home().string() + "/";
  return path.starts_with(home) ? "~/" + path.substr(home.size()) : path;
}

// A JSON settings file as an object ({} when missing). Text that is not JSON keeps the reader's
// own words, with the file named.
json::Value document(const AgentConnector& connector, const fs::path& file, const std::optional<std::string>& bytes) {
  if (!bytes) return json::Value::object();
  json::Value value;
  try {
    value = json::parse(*bytes);
  } catch (const DecodeError& e) {
    throw IntegrationError(shown(connector, file) + ": " + e.what());
  }
  if (!value.is_object()) throw IntegrationError(std::string(kNotObject));
  return value;
}

// Codex's file as text, invalid bytes replaced.
std::string codexText(const std::optional<std::string>& bytes) { return bytes ? text::sanitizeUtf8(*bytes) : ""; }

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    out.push_back(text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at));
    if (lf == std::string_view::npos) return out;
    at = lf + 1;
  }
}

std::string_view trimmedBlanks(std::string_view line) {
  size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) return {};
  size_t to = line.find_last_not_of(" \t");
  return line.substr(from, to - from + 1);
}

// The strings of an array, or nothing when it holds anything else.
std::optional<std::vector<std::string>> strings(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    out.push_back(entry.get<std::string>());
  }
  return out;
}

bool isTool(const std::string& name) {
  return std::find(PhoneApprovals::tools.begin(), PhoneApprovals::tools.end(), name) != PhoneApprovals::tools.end();
}

// The approval rule of each agent over its settings file's bytes.
bool approved(const AgentConnector& connector, ConnectAgent agent, const std::optional<std::string>& bytes) {
  switch (agent.value()) {
    case Case::claude: {
      json::Value doc = document(connector, PhoneApprovals::settingsFile(connector, agent), bytes);
      const json::Value* permissions = json::member(doc, "permissions");
      if (!permissions || !permissions->is_object()) return false;
      const json::Value* allow = json::member(*permissions, "allow");
      auto names = allow ? strings(*allow) : std::nullopt;
      if (!names) return false;
      return std::all_of(PhoneApprovals::tools.begin(), PhoneApprovals::tools.end(), [&](std::string_view tool) {
        return std::find(names->begin(), names->end(), tool) != names->end();
      });
    }
    case Case::codex: {
      for (const auto& line : PhoneApprovals::table(codexText(bytes)))
        if (trimmedBlanks(line).starts_with(PhoneApprovals::kApproveLine)) return true;
      return false;
    }
    case Case::gemini: {
      json::Value doc = document(connector, PhoneApprovals::settingsFile(connector, agent), bytes);
      const json::Value* servers = json::member(doc, "mcpServers");
      const json::Value* ours = servers && servers->is_object() ? json::member(*servers, "tarnwick") : nullptr;
      const json::Value* trust = ours && ours->is_object() ? json::member(*ours, "trust") : nullptr;
      return trust && trust->is_boolean() && trust->get<bool>();
    }
    case Case::cursor:
      break;
  }
  return false;
}

// Claude's settings with the tools added (on) or taken out (off); nothing when off finds none.
std::optional<json::Value> claudeSettings(json::Value doc, bool on) {
  json::Value* permissions = doc.contains("permissions") ? &doc["permissions"] : nullptr;
  if (!on) {
    const json::Value* allow = permissions && permissions->is_object() ? json::member(*permissions, "allow") : nullptr;
    auto names = allow ? strings(*allow) : std::nullopt;
    if (!names || std::none_of(names->begin(), names->end(), isTool)) return std::nullopt;
  }
  if (permissions && !permissions->is_object()) throw IntegrationError(std::string(kPermissions));
  std::vector<std::string> names;
  bool hadAllow = permissions && permissions->contains("allow");
  if (hadAllow) {
    auto existing = strings((*permissions)["allow"]);
    if (!existing) throw IntegrationError(std::string(kAllow));
    names = std::move(*existing);
  }
  names.erase(std::remove_if(names.begin(), names.end(), isTool), names.end());
  if (on) {
    for (auto tool : PhoneApprovals::tools) names.emplace_back(tool);
    if (!permissions) permissions = &(doc["permissions"] = json::Value::object());
    (*permissions)["allow"] = names;
  } else if (hadAllow) {
    (*permissions)["allow"] = names;
  }
  return doc;
}

// Gemini's settings with the trust flag set (on) or removed (off); nothing when off finds none.
std::optional<json::Value> geminiSettings(json::Value doc, bool on) {
  if (!on) {
    const json::Value* servers = json::member(doc, "mcpServers");
    const json::Value* ours = servers && servers->is_object() ? json::member(*servers, "tarnwick") : nullptr;
    if (!ours || !ours->is_object() || !ours->contains("trust")) return std::nullopt;
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) throw IntegrationError(std::string(kGeminiServer));
  auto ours = servers->find("tarnwick");
  if (ours == servers->end() || !ours->is_object()) throw IntegrationError(std::string(kGeminiServer));
  if (on)
    (*ours)["trust"] = true;
  else
    ours->erase("trust");
  return doc;
}

}  // namespace

fs::path PhoneApprovals::settingsFile(const AgentConnector& connector, ConnectAgent agent) {
  switch (agent.value()) {
    case Case::claude:
      return connector.home() / ".claude" / "settings.json";
    case Case::codex:
      return connector.home() / ".codex" / "config.toml";
    case Case::gemini:
      return connector.home() / ".gemini" / "settings.json";
    case Case::cursor:
      break;
  }
  return connector.home() / ".cursor" / "mcp.json";
}

std::optional<std::string> PhoneApprovals::read(const AgentConnector& connector, const fs::path& file) {
  return connector.read(file, {"Invalid agent setting path.", "An agent setting uses a symbolic link."});
}

bool PhoneApprovals::configured(const AgentConnector& connector, ConnectAgent agent) {
  if (agent.value() == Case::cursor) return false;
  const fs::path file = connector.home() / agent.configFile();
  auto bytes = read(connector, file);
  if (agent.value() == Case::codex) return AgentConnector::tomlWithout(codexText(bytes), "tarnwick").second;
  json::Value doc = document(connector, file, bytes);
  const json::Value* servers = json::member(doc, "mcpServers");
  return servers && servers->is_object() && servers->contains("tarnwick");
}

bool PhoneApprovals::enabled(const AgentConnector& connector, ConnectAgent agent) {
  if (!configured(connector, agent)) return false;
  return approved(connector, agent, read(connector, settingsFile(connector, agent)));
}

std::optional<std::pair<size_t, size_t>> PhoneApprovals::tableBounds(std::string_view text) {
  if (!AgentConnector::tomlWithout(text, "tarnwick").second) return std::nullopt;
  // Only top-level headers outside strings and brackets count, so a multi-line array's line that
  // starts with "[" neither starts nor ends the table.
  const text::Regex ours(
      R"(^\s*\[\s*(?:mcp_servers|"mcp_servers"|'mcp_servers')\s*\.\s*(?:tarnwick|"tarnwick"|'tarnwick')\s*\]\s*(?:#.*)?$)");
  const std::vector<size_t> headers = AgentConnector::tomlHeaderLines(text);
  const std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!ours.search(lines[headers[i]], {})) continue;
    size_t end = i + 1 < headers.size() ? headers[i + 1] : lines.size();
    return std::pair{headers[i], end};
  }
  return std::nullopt;
}

std::vector<std::string> PhoneApprovals::table(std::string_view text) {
  auto bounds = tableBounds(text);
  if (!bounds) return {};
  auto lines = splitLines(text);
  return {lines.begin() + static_cast<std::ptrdiff_t>(bounds->first + 1),
          lines.begin() + static_cast<std::ptrdiff_t>(bounds->second)};
}

std::string PhoneApprovals::codex(std::string_view text, bool on) {
  auto bounds = tableBounds(text);
  if (!bounds) return std::string(text);
  std::vector<std::string> lines;
  for (auto line : splitLines(text)) lines.emplace_back(line);
  for (size_t i = bounds->second; i-- > bounds->first + 1;)
    if (trimmedBlanks(lines[i]).starts_with(kApprovalKey)) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  if (on) {
    // A file with Windows line ends keeps them on the new line too.
    const std::string& header = lines[bounds->first];
    std::string line(kApproveLine);
    if (!header.empty() && header.back() == '\r') line += '\r';
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(bounds->first + 1), std::move(line));
  }
  std::string out;
  out.reserve(text.size() + kApproveLine.size() + 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::map<std::string, bool> PhoneApprovals::status(const AgentConnector& connector) {
  std::map<std::string, bool> out;
  for (Case c : ConnectAgent::allCases) {
    ConnectAgent agent(c);
    bool on = false;
    try {
      on = enabled(connector, agent);
    } catch (const std::exception&) {  // expected: a file that cannot be read is no approval
    }
    out[std::string(agent.rawValue())] = on;
  }
  return out;
}

void PhoneApprovals::set(bool on, const AgentConnector& connector) {
  struct Write {
    fs::path file;
    std::string bytes;
    bool existed = false;
  };
  std::vector<Write> writes;
  for (Case c : {Case::claude, Case::codex, Case::gemini}) {
    ConnectAgent agent(c);
    if (!configured(connector, agent)) continue;
    const fs::path file = settingsFile(connector, agent);
    auto bytes = read(connector, file);
    if (on ? approved(connector, agent, bytes) : !bytes) continue;
    std::string next;
    if (c == Case::codex) {
      std::string current = codexText(bytes);
      next = codex(current, on);
      if (next == current) continue;
      // Bytes that are not UTF-8 would be replaced along with the edit: such a file is refused.
      AgentConnector::text(bytes);
    } else {
      json::Value doc = document(connector, file, bytes);
      auto changed = c == Case::claude ? claudeSettings(std::move(doc), on) : geminiSettings(std::move(doc), on);
      if (!changed) continue;
      next = AgentConnector::json(*changed);
    }
    if (bytes && next == *bytes) continue;
    writes.push_back({file, std::move(next), bytes.has_value()});
  }
  for (const auto& write : writes) connector.replaceFile(write.file, write.bytes, write.existed);
}

}  // namespace tarnwick
