#pragma once
// `tarnwick sites` and `tarnwick save-sites`: the saved sites read and replaced on the Mac,
// with or without the service, through an owner of the list of the command's own.
#include <filesystem>
#include <string_view>

namespace tarnwick::siteCommands {

inline constexpr std::string_view kSaved = "Saved sites. They are available on your paired phone.";

// Prints the saved list as one line of JSON. Throws what reading the list throws.
int list(const std::filesystem::path& home);
// Replaces the list with standard input (at most 262,144 bytes). Throws what saving throws.
int save(const std::filesystem::path& home);

}  // namespace tarnwick::siteCommands
