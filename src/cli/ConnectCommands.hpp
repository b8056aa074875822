#pragma once
// `tarnwick account` (this computer's sign-in at the maker's account service) and `tarnwick direct`
// (the tunnel: its status, an invitation for a new phone, revoking a pinned phone). Both are thin
// clients of the running service; every shape of their arguments is theirs.
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::connectCommands {

inline constexpr double kTimeout = 130;

// `a` starts with the command word. Each returns the exit status.
int account(const std::vector<std::string>& a, const std::filesystem::path& home);
int direct(const std::vector<std::string>& a, const std::filesystem::path& home);

// What each prints for an answer (the request already made).
std::vector<std::string> accountLines(std::string_view answer);
std::vector<std::string> statusLines(std::string_view answer);
std::vector<std::string> inviteLines(std::string_view answer, bool withLink);

}  // namespace tarnwick::connectCommands
