#pragma once
// What the thin service clients `tasks` and `vesk` (new, list, show) share: the configuration read
// first, one request, its answer printed as it came, and their family's failure texts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::oneRequest {

inline constexpr std::string_view kNotSetUp = "Tarnwick isn't set up.";
inline constexpr std::string_view kCouldNot = "Tarnwick couldn't do that: ";
// Long enough for the service's own slow answers (a team run's worktrees, a merge).
inline constexpr double kTimeout = 130;

struct Request {
  std::string method, path;
  std::optional<std::string> body;
};

// Loads the configuration (kNotSetUp, status 1, when it cannot), then sends the request `shape`
// makes and prints the answer raw (status 0). A shape of nothing writes `usage` (status 2); a failure
// of the shape or the request writes kCouldNot and the failure's text (status 1). Never throws.
int run(const std::filesystem::path& home, const std::function<std::optional<Request>()>& shape,
        std::string_view usage);

}  // namespace tarnwick::oneRequest
