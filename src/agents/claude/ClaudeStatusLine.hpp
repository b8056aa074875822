#pragma once
// Claude Code's status-line command: it records the usage windows Claude Code reports, per Claude
// account, under ~/.tarnwick, and passes the developer's own status line on. The service reads the
// records back. Keeps nothing in memory; every call reads its files afresh and never fails.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "base/Json.hpp"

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

  // Records the input's "rate_limits", then runs the developer's saved status-line command with the
  // same input and returns what it printed (empty: print nothing).
  static std::string run(std::string_view input, const std::filesystem::path& home, Date now);
  // Writes the account's limits file unless the input has no usable "rate_limits" or the file holds
  // the same limits recorded less than 60 seconds ago. `configDir` absent: CLAUDE_CONFIG_DIR.
  static void record(std::string_view input, const std::filesystem::path& home, Date now);
  static void record(std::string_view input, const std::filesystem::path& home, Date now,
                     const std::optional<std::string>& configDir);
  // The account a Claude configuration folder belongs to: the id after the last ".../accounts/claude/"
  // in the absolute, standardised path, else "main".
  static std::string account(const std::optional<std::string>& configDir);
  // The latest future reset among the account's windows used 95 percent or more.
  static std::optional<Date> fullUntil(const std::filesystem::path& home, const std::string& account, Date now);
  // Whether a status-line entry runs this program: an object whose "command" is an absolute program
  // path, bare or in single quotes, followed by " statusline claude".
  static bool isOurs(const json::Value* entry);

  // ~/.tarnwick/claude-limits.json for "main", claude-limits-<id>.json otherwise; none for an id that
  // is no safe file name.
  static std::optional<std::filesystem::path> limitsFile(const std::filesystem::path& home, const std::string& account);
  // The windows the account's file holds (those with a numeric "used_percentage"), or none when the
  // file is missing, unreadable, not an object, or lacks "rate_limits" or a numeric "at".
  static std::optional<Saved> saved(const std::filesystem::path& home, const std::string& account);
};

}  // namespace tarnwick
