#pragma once
// The copies kept of a developer's file before this program changes it: ~/.tarnwick/backups, the
// folder 0700 and each copy 0600, named after the file, the time and a random tag so that copies of
// the same file never meet.
#include <filesystem>
#include <functional>
#include <string>

#include "base/Date.hpp"

namespace tarnwick::backups {

// home/.tarnwick/backups (after a legacy state folder has been moved into place).
std::filesystem::path folder(const std::filesystem::path& home);

// Copies `file` (its content, through links) to "<name>-<UTC time, ':' as '-'>-<8 upper-case
// characters of a fresh UUID>" in that folder. Throws the system's file error.
void copy(const std::filesystem::path& home, const std::filesystem::path& file, const Clock& clock,
          const std::function<std::string()>& makeUUID);

}  // namespace tarnwick::backups
