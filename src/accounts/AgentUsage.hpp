#pragma once
// One agent's usage meters as the phone sees them: its usage windows with their used share and reset.
#include <optional>
#include <string>
#include <vector>

#include "base/JsonFields.hpp"

namespace tarnwick {

struct AgentUsage {
  struct Window {
    std::string label;                    // "5 hours", "Week", "Limit", "30 days", ...
    std::optional<double> usedPercent;    // 0 to 100; absent when no reading gives it
    std::optional<std::string> resetsAt;  // ISO 8601, or a provider's own text passed on
    bool limited = false;
    bool operator==(const Window&) const = default;

    static constexpr auto jsonFields =
        json::fields(json::field("label", &Window::label), json::field("usedPercent", &Window::usedPercent),
                     json::field("resetsAt", &Window::resetsAt), json::field("limited", &Window::limited));
  };

  std::string agent;  // "claude", "codex", "cursor", "gemini"
  std::string name;   // display name
  std::vector<Window> windows;
  std::optional<std::string> updatedAt;  // ISO 8601
  std::optional<std::string> note;       // shown instead of numbers while there are none
  bool operator==(const AgentUsage&) const = default;

  static constexpr auto jsonFields =
      json::fields(json::field("agent", &AgentUsage::agent), json::field("name", &AgentUsage::name),
                   json::field("windows", &AgentUsage::windows), json::field("updatedAt", &AgentUsage::updatedAt),
                   json::field("note", &AgentUsage::note));
};

}  // namespace tarnwick
