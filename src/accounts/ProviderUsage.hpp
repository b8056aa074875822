#pragma once
// The usage of the agents whose limits live with their provider: Cursor (its web service, signed in
// with the developer's own Cursor sign-in) and Antigravity (the report of its `agy` program). Readings
// are fetched in the background on the service's blocking pool, one fetch per provider and home at a
// time, and kept for 300 seconds by the Readings object the service owns. Callers never wait for a
// provider. Nothing is written to disk and no token is ever logged.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AgentUsage.hpp"
#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "client/CancelToken.hpp"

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

  // The defaults, with TARNWICK_CURSOR_ORIGIN (https only) and TARNWICK_CURSOR_CA_BUNDLE taken from
  // the environment.
  static Settings fromEnvironment();
};

struct Cached {
  std::optional<AgentUsage> value;
  bool known = false;  // a fetch for this key has finished since the readings were made
};

// One service's readings: its settings, the last reading per key and the fetches under way. Copies
// share them.
class Readings {
 public:
  // Fetches run on `blocking` (a BlockingPool's executor); none: in the caller, at once. Once
  // `cancel` is cancelled no fetch starts, and a Cursor request under way is aborted.
  explicit Readings(std::optional<Executor> blocking, CancelToken cancel = {},
                    Settings settings = Settings::fromEnvironment());

  Settings settings() const;
  void configure(Settings settings);

  // The last finished reading for `key` at once; starts `fetch` when there is none or it is more
  // than 300 seconds old and no fetch for the key runs.
  Cached cached(const std::string& key, std::function<std::optional<AgentUsage>()> fetch);
  // Waits until no fetch runs for `key` (tests), at most `seconds`. True when none runs.
  bool settle(const std::string& key, double seconds);

  // The readings of Cursor and Antigravity for one home folder (keyed by it).
  Cached cursor(const fs::path& home);
  Cached antigravity(const fs::path& home);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CursorToken {
  std::string raw;
  std::string subject;
  std::optional<Date> expires;
  bool operator==(const CursorToken&) const = default;
};

// One fetch each, blocking: the Cursor request stops when `cancel` is cancelled.
std::optional<AgentUsage> cursor(const fs::path& home, const Settings& settings, const CancelToken& cancel = {});
// The candidates in order: the keychain item, ~/.cursor/auth.json, the Cursor app's state database.
std::vector<std::string> cursorTokens(const fs::path& home, const Settings& settings);
std::optional<CursorToken> cursorToken(std::string_view token, Date now);
// "SELECT value FROM ItemTable WHERE key = ?" on a database opened read-only; quotes trimmed.
std::optional<std::string> sqliteValue(const fs::path& database, const std::string& key);
std::vector<AgentUsage::Window> parseCursor(std::string_view body);
// The Cookie header's value for a token.
std::string cursorCookie(const CursorToken& token);

std::optional<fs::path> agyExecutable(const fs::path& home);
std::optional<AgentUsage> antigravity(const fs::path& home, const Settings& settings);
std::vector<AgentUsage::Window> parseAntigravity(std::string_view output);

}  // namespace tarnwick::providerUsage
