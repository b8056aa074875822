#pragma once
// The documents written for the agents: three skills and two marked instruction blocks. Nothing in
// them depends on the machine, the user or the program's path, so every install writes the same
// bytes. The texts that earlier releases wrote are derived from the current ones by the edits those
// releases differ by, so that they follow any rewording of the current texts.
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::agentDocuments {

// The marker lines of the two blocks.
inline constexpr std::string_view kCodexStart = "<!-- mirrow:start -->";
inline constexpr std::string_view kCodexEnd = "<!-- mirrow:end -->";
inline constexpr std::string_view kActionsStart = "<!-- mirrow-actions:start -->";
inline constexpr std::string_view kActionsEnd = "<!-- mirrow-actions:end -->";

std::string_view claudeSkill();
std::string_view actionsSkill();
std::string_view sitesSkill();
std::string_view actionsBlock();
std::string_view codexBlock();

// The earlier naming: every "Tarnwick" written "Mirrow" and every "tarnwick" written "mirrow".
std::string earlierNaming(std::string_view text);

// Every text of the actions skill that this program or an earlier release wrote (three), the current
// one first; the same for the sites skill (five).
std::vector<std::string> knownActionsSkills();
std::vector<std::string> knownSitesSkills();

}  // namespace tarnwick::agentDocuments
