#include "accounts/ProviderUsage.hpp"

#include <sqlite3.h>

#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/JsonLenient.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "client/Outbound.hpp"
#include "platform/FileTree.hpp"
#include "platform/Keychain.hpp"

namespace tarnwick::providerUsage {

namespace {

constexpr double kFresh = 300;

struct Reading {
  std::optional<AgentUsage> value;
  Date at;
};

using json::member;

// A JSON number, or a string that reads as a decimal number.
std::optional<double> numeric(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (s.find_first_not_of("+-0123456789.eE") != std::string::npos) return std::nullopt;  // no "inf", hex or "nan"
  return d;
}

// The used share clamped to 0..100 (not a number counts as full), rounded halves away from zero.
std::pair<double, double> share(double used) {
  double clamped = std::isnan(used) || used >= 100 ? 100 : (used < 0 ? 0 : used);
  return {clamped, std::round(clamped)};
}

AgentUsage::Window window(std::string label, double used, std::optional<std::string> resets) {
  auto [clamped, rounded] = share(used);
  return {std::move(label), rounded, std::move(resets), clamped == 100};
}

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> keychainToken() {
  auto keychain = platform::Keychain::otherPrograms();
  if (!keychain) return std::nullopt;
  auto found = keychain->get("cursor-access-token", "cursor-user");
  if (found.status != platform::Keychain::Status::ok || !text::isValidUtf8(found.data)) return std::nullopt;
  return found.data;
}

void replace(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings out;
  if (const char* origin = std::getenv("TARNWICK_CURSOR_ORIGIN");
      origin && std::string_view(origin).starts_with("https://"))
    out.cursorOrigin = origin;
  if (const char* bundle = std::getenv("TARNWICK_CURSOR_CA_BUNDLE"); bundle && *bundle) out.caBundle = bundle;
  return out;
}

// Shared with the fetches under way, which may finish after the last Readings copy has gone.
struct Readings::State {
  State(std::optional<Executor> b, CancelToken c, Settings s)
      : blocking(std::move(b)), cancel(std::move(c)), settings(std::move(s)) {}
  const std::optional<Executor> blocking;
  const CancelToken cancel;
  // Guards everything below; never held during a fetch.
  mutable std::mutex lock;
  std::condition_variable finished;
  Settings settings;
  std::map<std::string, Reading> readings;
  std::set<std::string> running;

  void fetched(const std::string& key, std::optional<AgentUsage> value, Date at) {
    std::lock_guard done(lock);
    readings[key] = Reading{std::move(value), at};
    running.erase(key);
    finished.notify_all();
  }

  void skipped(const std::string& key) {
    std::lock_guard done(lock);
    running.erase(key);
    finished.notify_all();
  }
};

Readings::Readings(std::optional<Executor> blocking, CancelToken cancel, Settings settings)
    : state_(std::make_shared<State>(std::move(blocking), std::move(cancel), std::move(settings))) {}

Settings Readings::settings() const {
  std::lock_guard guard(state_->lock);
  return state_->settings;
}

void Readings::configure(Settings settings) {
  std::lock_guard guard(state_->lock);
  state_->settings = std::move(settings);
}

Cached Readings::cached(const std::string& key, std::function<std::optional<AgentUsage>()> fetch) {
  auto clock = settings().clock;
  std::optional<Cached> before;
  {
    std::lock_guard guard(state_->lock);
    auto it = state_->readings.find(key);
    bool due = it == state_->readings.end() || clock->now().secondsSince(it->second.at) > kFresh;
    before = it == state_->readings.end() ? Cached{} : Cached{it->second.value, true};
    if (!due || !state_->running.insert(key).second) return *before;
  }
  auto job = [state = state_, key, fetch = std::move(fetch), clock] {
    if (state->cancel.cancelled()) {
      state->skipped(key);
      return;
    }
    std::optional<AgentUsage> value;
    try {
      value = fetch();
    } catch (...) {  // expected: a fetch that fails reads as no usage
    }
    state->fetched(key, std::move(value), clock->now());
  };
  if (!state_->blocking) {
    job();
    return *before;
  }
  asio::post(*state_->blocking, std::move(job));
  return *before;
}

bool Readings::settle(const std::string& key, double seconds) {
  std::unique_lock guard(state_->lock);
  return state_->finished.wait_for(guard, std::chrono::duration<double>(seconds),
                                   [&] { return !state_->running.contains(key); });
}

Cached Readings::cursor(const fs::path& home) {
  auto fetch = [home, settings = settings(), cancel = state_->cancel] {
    return providerUsage::cursor(home, settings, cancel);
  };
  return cached("cursor\n" + home.string(), std::move(fetch));
}

Cached Readings::antigravity(const fs::path& home) {
  auto fetch = [home, settings = settings()] { return providerUsage::antigravity(home, settings); };
  return cached("gemini\n" + home.string(), std::move(fetch));
}

// --- Cursor ------------------------------------------------------------------------------------

std::vector<std::string> cursorTokens(const fs::path& home, const Settings& settings) {
  std::vector<std::string> out;
  const auto& fromKeychain = settings.keychainToken;
  try {
    auto token = fromKeychain ? fromKeychain() : keychainToken();
    if (token) out.push_back(*token);
  } catch (const std::exception&) {
  }
  try {
    auto bytes = files::read(home / ".cursor" / "auth.json");
    auto value = bytes ? json::tryParse(*bytes) : std::nullopt;
    if (const std::string* token = value ? json::textOf(*value, "accessToken") : nullptr) out.push_back(*token);
  } catch (const std::exception&) {
  }
  // The macOS app's place first, then where the Linux app keeps the same database.
  for (const fs::path& db : {home / "Library/Application Support/Cursor/User/globalStorage/state.vscdb",
                             home / ".config/Cursor/User/globalStorage/state.vscdb"}) {
    if (auto token = sqliteValue(db, "cursorAuth/accessToken")) {
      out.push_back(*token);
      break;
    }
  }
  return out;
}

std::optional<CursorToken> cursorToken(std::string_view token, Date now) {
  std::string raw = text::trimWhitespaceAndNewlines(token);
  std::vector<std::string_view> pieces;
  std::string_view rest(raw);
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    auto piece = rest.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string payload(pieces[1]);
  for (char& c : payload) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = base64::decode(payload);
  if (!bytes) return std::nullopt;
  auto value = json::tryParse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* sub = json::textOf(*value, "sub");
  if (!sub) return std::nullopt;
  std::string subject = text::trimWhitespaceAndNewlines(*sub);
  if (subject.empty()) return std::nullopt;
  std::optional<Date> expires;
  if (auto exp = json::field<double>(*value, "exp")) expires = Date::fromSeconds(*exp);
  if (expires && !(*expires > now)) return std::nullopt;
  return CursorToken{raw, subject, expires};
}

std::optional<std::string> sqliteValue(const fs::path& database, const std::string& key) {
  std::error_code ec;
  if (!fs::exists(database, ec)) return std::nullopt;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  // Cursor may be writing: wait a little for its lock, never long.
  sqlite3_busy_timeout(db, 500);
  std::optional<std::string> out;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = ?", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (text) {
      std::string value(text, static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
      size_t first = value.find_first_not_of('"');
      size_t last = value.find_last_not_of('"');
      out = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

std::vector<AgentUsage::Window> parseCursor(std::string_view body) {
  auto value = json::tryParse(body);
  if (!value || !value->is_object()) return {};
  const auto* plan = member(*value, "planUsage");
  if (!plan || !plan->is_object()) return {};
  if (const auto* enabled = member(*plan, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return {};

  std::optional<std::string> resets;
  const auto* end = member(*value, "billingCycleEnd");
  if (auto seconds = numeric(end)) {
    double s = *seconds > 1e12 ? *seconds / 1000 : *seconds;
    resets = Date::fromSeconds(s).iso();
  } else if (end && end->is_string()) {
    resets = end->get<std::string>();
  }

  std::vector<AgentUsage::Window> out;
  if (auto autoUsed = numeric(member(*plan, "autoPercentUsed")))
    out.push_back(window("Cursor models \u00b7 month", *autoUsed, resets));
  if (auto apiUsed = numeric(member(*plan, "apiPercentUsed")))
    out.push_back(window("Other models \u00b7 month", *apiUsed, resets));
  if (!out.empty()) return out;
  std::optional<double> used = numeric(member(*plan, "totalPercentUsed"));
  if (!used) {
    auto u = numeric(member(*plan, "used"));
    auto limit = numeric(member(*plan, "limit"));
    if (u && limit && *limit > 0) used = *u / *limit * 100;
  }
  if (used) out.push_back(window("Month", *used, resets));
  return out;
}

std::string cursorCookie(const CursorToken& token) {
  return "WorkosCursorSessionToken=" + percentEncode(token.subject) + "%3A%3A" + token.raw;
}

std::optional<AgentUsage> cursor(const fs::path& home, const Settings& s, const CancelToken& cancel) {
  Date now = s.clock->now();
  std::optional<CursorToken> token;
  for (const auto& candidate : cursorTokens(home, s)) {
    token = cursorToken(candidate, now);
    if (token) break;
  }
  if (!token) return std::nullopt;
  // The token goes to this one origin only: https, no redirect followed, no cookie store, no proxy,
  // nothing logged (the shared helper's rules).
  if (!s.cursorOrigin.starts_with("https://")) return std::nullopt;
  outbound::Request request;
  request.url = s.cursorOrigin + "/api/dashboard/get-current-period-usage";
  request.method = "POST";
  request.body = "{}";
  request.protocols = "https";
  request.caBundle = s.caBundle;
  request.cancel = cancel;
  request.timeout = std::chrono::milliseconds(static_cast<int64_t>(s.cursorTimeout * 1000));
  request.headers = {{"Cookie", cursorCookie(*token)},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Origin", s.cursorOrigin},
                     {"Referer", s.cursorOrigin + "/dashboard"}};
  std::string body;
  try {
    auto response = outbound::perform(request);
    if (response.status != 200) return std::nullopt;
    body = std::move(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto windows = parseCursor(body);
  if (windows.empty()) return std::nullopt;
  return AgentUsage{"cursor", "Cursor", std::move(windows), s.clock->now().iso(), std::nullopt};
}

// --- Antigravity -------------------------------------------------------------------------------

std::optional<fs::path> agyExecutable(const fs::path& home) {
  for (const fs::path& p :
       {home / ".local/bin/agy", fs::path("/opt/homebrew/bin/agy"), fs::path("/usr/local/bin/agy")}) {
    if (platform::isExecutableFile(p)) return p;
  }
  return std::nullopt;
}

std::optional<AgentUsage> antigravity(const fs::path& home, const Settings& s) {
  auto program = agyExecutable(home);
  if (!program) return std::nullopt;
  process::Options options;
  auto environment = process::currentEnvironment();
  environment["AGY_CLI_DISABLE_AUTO_UPDATE"] = "true";
  environment["HOME"] = home.string();
  options.environment = std::move(environment);
  options.timeout = s.agyLimit;
  process::Result result;
  try {
    result =
        process::run(program->string(), {"-p", "/usage", "--output-format", "json", "--print-timeout", "20s"}, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (result.status != 0) return std::nullopt;
  auto windows = parseAntigravity(result.output);
  if (windows.empty()) return std::nullopt;
  return AgentUsage{"gemini", "Antigravity", std::move(windows), s.clock->now().iso(), std::nullopt};
}

std::vector<AgentUsage::Window> parseAntigravity(std::string_view output) {
  std::string text = text::sanitizeUtf8(output);
  std::string_view rest(text);
  std::optional<json::Value> value;
  while (!rest.empty()) {
    size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.empty() || !line.starts_with("{") || line.find("\"groups\"") == std::string_view::npos) continue;
    value = json::tryParse(line);
    break;
  }
  if (!value || !value->is_object()) return {};
  const auto* command = json::objectOf(*value, "command");
  const auto* data = command ? json::objectOf(*command, "data") : nullptr;
  const auto* groups = data ? member(*data, "groups") : nullptr;
  if (!json::isListOfObjects(groups)) return {};
  std::vector<AgentUsage::Window> out;
  for (const auto* group : json::objectsOf(groups)) {
    std::string base(json::textOr(*group, "name", "Models"));
    replace(base, " Models", "");
    replace(base, " models", "");
    const auto* buckets = member(*group, "buckets");
    if (!json::isListOfObjects(buckets)) continue;
    for (const auto* bucket : json::objectsOf(buckets)) {
      auto remaining = json::field<double>(*bucket, "remaining_fraction");
      if (!remaining) continue;
      double fraction = *remaining;
      std::string suffix(json::textOr(*bucket, "window"));
      if (suffix == "weekly") suffix = "week";
      std::string labelText = suffix.empty() ? base : base + " \u00b7 " + suffix;
      std::optional<std::string> resets = json::field<std::string>(*bucket, "reset_time");
      auto [clamped, rounded] = share((1 - fraction) * 100);
      (void)clamped;
      out.push_back({std::move(labelText), rounded, std::move(resets), fraction <= 0});
    }
  }
  return out;
}

}  // namespace tarnwick::providerUsage
