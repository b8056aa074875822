#pragma once
// How much of each coding agent's usage allowance is used: Claude Code and Codex from what they leave
// on disk (the status-line record, the accounts file, their logs), Cursor and Antigravity from their
// providers through providerUsage's readings. Also the small readers of the agents' JSON output that the
// accounts share. Nothing here throws or writes a file; what cannot be read only leaves its agent
// out.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "accounts/ProviderUsage.hpp"
#include "base/Date.hpp"
#include "base/Json.hpp"

namespace tarnwick::usageMeters {

namespace fs = std::filesystem;

// --- small readers of the agents' files ---------------------------------------------------------

// The first value stored under `key`, depth first: in an object the key itself first, then inside
// each member value in turn; in an array each element in order. A JSON null found there is
// returned as it is.
std::optional<json::Value> find(std::string_view key, const json::Value& in);
// "Limit" for 0, "<n> minutes" below an hour, "<n> hours" below a day, "Week" for exactly 10,080,
// otherwise "<n> days".
std::string label(double minutes);
// The JSON objects among the lines of the file's last 1 MiB that contain `containing`, in file order.
// A tail that starts inside a line drops that piece; each line is decoded on its own, invalid UTF-8
// replaced, so one odd byte costs at most its line.
std::vector<json::Value> jsonLines(const fs::path& in, std::string_view containing);
// The regular files under `under` whose name ends with `suffix`, modified at most `within` seconds
// before `now` (later ones too), newest first, at most `limit`.
std::vector<fs::path> newestFiles(const fs::path& under, std::string_view suffix, double within, Date now,
                                  size_t limit);

// --- Claude Code and Codex -----------------------------------------------------------------------

struct ClaudeAccounts {
  std::string active = "main";
  std::optional<std::string> name;
  std::optional<Date> limitedUntil;
  int count = 1;
  bool operator==(const ClaudeAccounts&) const = default;
};

// What the accounts file says of the Claude account `account` (none: the active one).
ClaudeAccounts claudeAccounts(const fs::path& home, const std::optional<std::string>& account);
std::optional<AgentUsage> claude(const fs::path& home, Date now, const std::optional<std::string>& account);
std::optional<AgentUsage> codex(const fs::path& home, Date now);

// --- the meters ----------------------------------------------------------------------------------

// The meters one service reads, with the provider readings they show and the last list, kept for 30
// seconds for one home folder (the one the service serves; another home's list replaces it).
class Meters {
 public:
  explicit Meters(providerUsage::Readings providers);

  // Codex, Claude Code (the account new chats use), Cursor, Antigravity, each when shown.
  std::vector<AgentUsage> read(const fs::path& home, Date now);
  // As above, with the Claude entry of the account that `chat` runs on (not kept).
  std::vector<AgentUsage> read(const fs::path& home, Date now, const std::optional<std::string>& chat);
  // The Cursor and Antigravity entries, from the provider readings or a note while there are none.
  std::vector<AgentUsage> noMeters(const fs::path& home);

  providerUsage::Readings& providers() { return providers_; }

 private:
  struct Kept {
    fs::path home;
    Date at;
    std::vector<AgentUsage> value;
  };
  providerUsage::Readings providers_;
  std::mutex lock_;
  std::optional<Kept> last_;
};

}  // namespace tarnwick::usageMeters
