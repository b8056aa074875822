#pragma once
// The commands that bring a phone in: `pair` (the code alone, the presentation as JSON, or the
// terminal text with its QR code) and `phone-install`.
#include <filesystem>

#include "cli/CLIArguments.hpp"
#include "client/ServiceClient.hpp"
#include "core/Config.hpp"

namespace tarnwick::phoneCommands {

int pair(const CLIArguments& a, const ServiceClient& client, const std::filesystem::path& home);
int phoneInstall(const CLIArguments& a, const Config& config, const std::filesystem::path& home);

inline constexpr std::string_view kNothingPublished =
    "No iPhone build has been published from this Mac yet. Publish one first, or give the path to an .ipa.";

}  // namespace tarnwick::phoneCommands
