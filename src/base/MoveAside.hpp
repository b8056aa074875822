#pragma once
// Keeping a file that could not be read for the developer to look at, instead of overwriting it.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/Date.hpp"

namespace tarnwick::files {

// Renames `file` to "<name>.<label>-<time>" beside it ("bad" unless said otherwise), the time as "20260310T140000Z";
// never over an earlier copy: a second one in the same second is "<name>.<label>-<time>-2", and so on. The new path, or
// nothing when the file is not there or cannot be renamed (`ec` then says why).
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, const Clock& clock,
                                               std::error_code& ec, std::string_view label = "bad");

}  // namespace tarnwick::files
