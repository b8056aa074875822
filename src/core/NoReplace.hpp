#pragma once
// A rename that never replaces what is already at the target: for moves whose target may have appeared
// meanwhile (another process, a second migration), where a plain rename would silently lose a file.
#include <filesystem>
#include <system_error>

namespace tarnwick {

// True when moved. False with `ec` set otherwise; an existing target gives std::errc::file_exists.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

}  // namespace tarnwick
