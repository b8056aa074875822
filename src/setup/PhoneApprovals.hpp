#pragma once
// Pre-approving the service's three phone tools in the agents' own settings, so that a hooked-up
// agent calls them without asking at the computer first: Claude Code's allow list, Codex's tool
// approval mode in its server table, Antigravity's trust flag. Cursor has no such setting. Only
// agents that are hooked up are looked at, and every agent's new file is worked out before any file
// is written, so a refusal leaves all of them as they were.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/AgentConnector.hpp"

namespace tarnwick {

struct PhoneApprovals {
  // The tools as the agents spell MCP tools, in the order they are added.
  static constexpr std::array<std::string_view, 3> tools{
      "mcp__tarnwick__ask_developer", "mcp__tarnwick__notify_developer", "mcp__tarnwick__run_as_developer"};
  static constexpr std::string_view kApproveLine = "default_tools_approval_mode = \"approve\"";

  // Per agent raw name ("claude", "codex", "cursor", "gemini"): approved. An agent whose files cannot
  // be read counts as not approved. Never fails.
  static std::map<std::string, bool> status(const AgentConnector& connector);
  // Turns the approvals on or off for every hooked-up agent (claude, codex, gemini). Throws
  // IntegrationError with the developer's text, or the system's file error, and then has written
  // nothing.
  static void set(bool on, const AgentConnector& connector);

  // --- the steps -----------------------------------------------------------------------------------
  // The agent's server entry is there.
  static bool configured(const AgentConnector& connector, ConnectAgent agent);
  // Hooked up and approved.
  static bool enabled(const AgentConnector& connector, ConnectAgent agent);
  // A settings file under home (no symbolic link on the way), or nothing when it is missing.
  static std::optional<std::string> read(const AgentConnector& connector, const std::filesystem::path& file);
  // The line range of Codex's [mcp_servers.tarnwick] table in `text`: its header line and the first
  // top-level header after it (or the number of lines). Nothing without the table's own header.
  static std::optional<std::pair<size_t, size_t>> tableBounds(std::string_view text);
  // The table's body lines (without the header).
  static std::vector<std::string> table(std::string_view text);
  // The text with the approval line set right under the header (on) or removed (off).
  static std::string codex(std::string_view text, bool on);
  // The settings file of an agent, under home.
  static std::filesystem::path settingsFile(const AgentConnector& connector, ConnectAgent agent);
};

}  // namespace tarnwick
