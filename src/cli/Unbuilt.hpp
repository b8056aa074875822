#pragma once
// The places where the command line hands over to parts that are not in this build yet. Each answers
// the way a missing part should: an honest message and a failure status, or nothing where a caller
// has its own way on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::unbuilt {

// Written by every command whose part is missing; the status is 1.
inline constexpr std::string_view kNotAvailable = "This command is not available in this build of Tarnwick.";
int notAvailable();

}  // namespace tarnwick::unbuilt
