#pragma once
// The texts of team runs: the prompts that open the head's and the members' chats (the protocol
// between the service and the agents, matched letter for letter by the tool server and the drop-file
// reader), and the small rules that read what agents write and how much plan they have left. Pure:
// the usage list is read by the caller.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "core/Models.hpp"
#include "teams/VeskRecords.hpp"

namespace tarnwick {

class VeskText {
 public:
  // Agent wire name -> the model names that can be chosen for it.
  using Models = std::map<std::string, std::vector<std::string>>;

  static std::string headPrompt(const VeskRun& run, const Models& models, const std::vector<AgentUsage>& usage,
                                const std::filesystem::path& home);
  // `task` is one of the run's tasks.
  static std::string workerPrompt(const VeskRun& run, const VeskTask& task, const std::filesystem::path& home);
  // "5 hours 42% used, Week 0% used", or "plan usage unknown".
  static std::string room(Agent agent, const std::vector<AgentUsage>& usage);
  // The whole percent used of the agent's 5-hour window (its first window when none is labelled so).
  static std::optional<int64_t> fiveHourUsed(Agent agent, const std::vector<AgentUsage>& usage);
  // The agent a name in a plan means; "script" and anything unknown give none.
  static std::optional<Agent> agent(std::string_view name);
  // Whether a member's message asks something, so it goes to the head at once.
  static bool asksSomething(std::string_view text);
  // Each agent once, where it first occurs.
  static std::vector<Agent> unique(const std::vector<Agent>& agents);
  // The note of the four known roles, compared exactly.
  static std::optional<std::string_view> roleNote(std::string_view role);
  // The name team texts give an agent ("Antigravity" for gemini).
  static std::string_view name(Agent agent);
  // A team folder: a leading "~" replaced by the home folder's path (joined as it is written, so
  // "~code" is the home path followed by "code"), then standardised.
  static std::string expand(std::string_view folder, const std::filesystem::path& home);
};

}  // namespace tarnwick
