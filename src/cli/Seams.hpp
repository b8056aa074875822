#pragma once
// The places where the command line hands over to subsystems that are not part of this build yet.
// Each function states what it will call once its subsystem lands; until then it answers the way a
// missing piece should (an honest message and a failure status, or silence where a hook must never
// disturb the agent that called it).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::seams {

namespace fs = std::filesystem;

// Written by every command whose subsystem is missing; the status is 1.
inline constexpr std::string_view kNotAvailable = "This command is not available in this build of Tarnwick.";
int notAvailable();

// The terminal client (`VeskTUI.run`) with its arguments: its exit status, or nothing while it is not
// part of this build (a bare `tarnwick` then shows the glance).
std::optional<int> terminalClient(const fs::path& home, const std::vector<std::string>& arguments);

// The commands handled before argument parsing (migrate, live-status, account, direct,
// dazu-razovez, the team-run words of vesk, tasks, usage, statusline claude, hook claude ask).
// Returns the exit status when `arguments` is one of them, nothing otherwise.
std::optional<int> runBeforeParsing(const std::vector<std::string>& arguments, const fs::path& home);

// One Claude Code hook event with the hook's input; `client` is absent when the configuration could
// not be loaded; `logged` is called once the event log has its entry (ClaudeHook::send). Never fails.
void sendHookEvent(const std::string& event, const std::string& input, const ServiceClient* client,
                   const fs::path& home, const std::function<void()>& logged);

}  // namespace tarnwick::seams
