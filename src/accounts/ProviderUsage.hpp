#pragma once
// The usage of the agents whose limits live with their provider: Cursor (its web service, signed in
// with the developer's own Cursor sign-in) and Antigravity (the report of its `agy` program). Readings
// are fetched in the background, one fetch per provider at a time on a thread of its own (never the
// service's blocking pool: a fetch may block for up to 30 seconds), and kept for 300 seconds. Callers
// never wait for a provider. Nothing is written to disk and no token is ever logged.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "base/Date.hpp"

namespace tarnwick::providerUsage {

namespace fs = std::filesystem;

struct Settings {
  std::shared_ptr<Clock> clock = Clock::system();
  // The Cursor web service's origin. Only an https:// origin is ever used; the sign-in token goes
  // nowhere else (no redirect is followed).
  std::string cursorOrigin = "https://cursor.com";
  // A PEM file of authorities to trust instead of the system's (tests).
  std::optional<std::string> caBundle;
  double cursorTimeout = 10;  // the request's own limit; the answer is waited for 2 seconds longer
  double agyLimit = 30;
  // Where the Cursor token is looked up in the keychain; null: the Secret Service when one answers.
  std::function<std::optional<std::string>()> keychainToken;
};
// The process's settings: the defaults, with TARNWICK_CURSOR_ORIGIN (https only) and
// TARNWICK_CURSOR_CA_BUNDLE taken from the environment. Tests replace them with configure().
const Settings& settings();
void configure(Settings settings);

struct Cached {
  std::optional<AgentUsage> value;
  bool known = false;  // a fetch for this key has finished since the process started
};
// The last finished reading for `key` at once; starts `fetch` on its own thread when there is none
// or it is more than 300 seconds old and no fetch for the key runs.
Cached cached(const std::string& key, std::function<std::optional<AgentUsage>()> fetch);
// Waits until no fetch runs for `key` (tests), at most `seconds`. True when none runs.
bool settle(const std::string& key, double seconds);

struct CursorToken {
  std::string raw;
  std::string subject;
  std::optional<Date> expires;
  bool operator==(const CursorToken&) const = default;
};

std::optional<AgentUsage> cursor(const fs::path& home);
// The candidates in order: the keychain item, ~/.cursor/auth.json, the Cursor app's state database.
std::vector<std::string> cursorTokens(const fs::path& home);
std::optional<CursorToken> cursorToken(std::string_view token, Date now);
// "SELECT value FROM ItemTable WHERE key = ?" on a database opened read-only; quotes trimmed.
std::optional<std::string> sqliteValue(const fs::path& database, const std::string& key);
std::vector<AgentUsage::Window> parseCursor(std::string_view body);
// The Cookie header's value for a token.
std::string cursorCookie(const CursorToken& token);

std::optional<fs::path> agyExecutable(const fs::path& home);
std::optional<AgentUsage> antigravity(const fs::path& home);
std::vector<AgentUsage::Window> parseAntigravity(std::string_view output);

}  // namespace tarnwick::providerUsage
