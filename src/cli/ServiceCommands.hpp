#pragma once
// The background service's commands: `install-service` and `uninstall-service` (no configuration
// needed), `setup-status`, and what `serve` is handed from the installer (the removal of the sign-in
// service once the program is deleted).
#include <filesystem>
#include <string_view>

#include "cli/CLIArguments.hpp"
#include "server/Serve.hpp"

namespace tarnwick {
class ServiceClient;
struct Config;
}  // namespace tarnwick

namespace tarnwick::serviceCommands {

int install(const std::filesystem::path& home);
int uninstall(const std::filesystem::path& home);
int setupStatus(const CLIArguments& arguments, const std::filesystem::path& home, const Config& config,
                const ServiceClient& client);

// The options of `serve`: the sign-in service's removal, the executable watch's pause from
// TARNWICK_APP_WATCH_SECONDS (0.05 to 60) when set, and the prompts' words read by a child.
Composition::Options serveOptions();

// `tarnwick prompt-words <pid>`, the service's own child: prints the words of that process's
// windows (nothing when none can be read) and exits 0; 1 for anything but a process id.
constexpr std::string_view kPromptWordsCommand = "prompt-words";
constexpr double kPromptWordsSeconds = 3;
int printPromptWords(std::string_view pid);

}  // namespace tarnwick::serviceCommands
