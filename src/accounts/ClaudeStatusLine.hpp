#pragma once
// What Claude Code's status line last reported about an account's usage windows, as the status-line
// command saved it under ~/.tarnwick. Reads the files afresh on every call; never fails.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/Date.hpp"

namespace tarnwick {

struct ClaudeStatusLine {
  struct Window {
    double used = 0;             // percent of the window used
    std::optional<Date> resets;  // when the window resets
    bool operator==(const Window&) const = default;
  };
  struct Saved {
    std::map<std::string, Window> windows;
    Date at;  // when the status line recorded them
    bool operator==(const Saved&) const = default;
  };

  // ~/.tarnwick/claude-limits.json for "main", claude-limits-<id>.json otherwise; none for an id that
  // is no safe file name.
  static std::optional<std::filesystem::path> limitsFile(const std::filesystem::path& home, const std::string& account);
  // The windows the account's file holds (those with a numeric "used_percentage"), or none when the
  // file is missing, unreadable, not an object, or lacks "rate_limits" or a numeric "at".
  static std::optional<Saved> saved(const std::filesystem::path& home, const std::string& account);
};

}  // namespace tarnwick
