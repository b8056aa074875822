// Provider usage: the answers of Cursor and agy read into windows, the Cursor sign-in from its three
// places, the request to a fake Cursor service over real HTTPS, a fake agy, and the 300-second cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "FixedNow.hpp"
#include "accounts/ProviderUsage.hpp"
#include "base/Actor.hpp"
#include "base/Base64.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "support/FakeCursor.hpp"
#include "support/SecretServiceBus.hpp"
#include "support/Sqlite.hpp"
#include "support/TempHome.hpp"

#if __has_include(<libsecret/secret.h>)
#include <libsecret/secret.h>
#define TARNWICK_TEST_LIBSECRET 1
#endif

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using Window = AgentUsage::Window;

std::string jwt(const std::string& payload) {
  return base64::encodeUrl(R"({"alg":"HS256","typ":"JWT"})") + "." + base64::encodeUrl(payload) + ".c2lnbmF0dXJl";
}

TEST(ParseCursor, Answers) {
  std::string reset = Date::fromSeconds(1800000000).iso();
  struct Case {
    std::string body;
    std::vector<Window> windows;
  };
  std::vector<Case> table{
      {R"({"billingCycleEnd":1800000000000,"planUsage":{"autoPercentUsed":42.5,"apiPercentUsed":100}})",
       {{"Cursor models \u00b7 month", 43.0, reset, false}, {"Other models \u00b7 month", 100.0, reset, true}}},
      {R"({"billingCycleEnd":"1800000000","planUsage":{"apiPercentUsed":"7","totalPercentUsed":50}})",
       {{"Other models \u00b7 month", 7.0, reset, false}}},
      {R"({"billingCycleEnd":"next Tuesday","planUsage":{"used":50,"limit":200}})",
       {{"Month", 25.0, "next Tuesday", false}}},
      {R"({"planUsage":{"used":50,"limit":0}})", {}},
      {R"({"planUsage":{"totalPercentUsed":130}})", {{"Month", 100.0, std::nullopt, true}}},
      {R"({"planUsage":{"totalPercentUsed":-3}})", {{"Month", 0.0, std::nullopt, false}}},
      {R"({"planUsage":{"enabled":false,"totalPercentUsed":5}})", {}},
      {R"({"planUsage":{"enabled":"no","totalPercentUsed":"x","used":"1","limit":"4"}})",
       {{"Month", 25.0, std::nullopt, false}}},
      {R"({"planUsage":[]})", {}},
      {"not json", {}},
  };
  for (const auto& c : table) EXPECT_EQ(providerUsage::parseCursor(c.body), c.windows) << c.body;
}

TEST(ParseAntigravity, Output) {
  std::string groups =
      R"({"command":{"data":{"groups":[{"name":"Gemini Models","buckets":[{"window":"weekly","remaining_fraction":0.25,"reset_time":"2026-12-20T00:00:00Z"},{"window":"daily","remaining_fraction":0},{"remaining_fraction":-0.1},{"window":"hourly"}]},{"buckets":[{"window":"weekly","remaining_fraction":1}]},{"name":"Claude models","buckets":3}]}}})";
  std::vector<Window> expected{{"Gemini \u00b7 week", 75.0, "2026-12-20T00:00:00Z", false},
                               {"Gemini \u00b7 daily", 100.0, std::nullopt, true},
                               {"Gemini", 100.0, std::nullopt, true},
                               {"Models \u00b7 week", 0.0, std::nullopt, false}};
  EXPECT_EQ(providerUsage::parseAntigravity("Checking for updates...\n{progress}\n\xff\n" + groups + "\n"), expected);
  EXPECT_TRUE(providerUsage::parseAntigravity(R"({"command":{"data":{"groups":[1]}}})").empty());
  EXPECT_TRUE(providerUsage::parseAntigravity(R"({"groups":[]})").empty());
  EXPECT_TRUE(providerUsage::parseAntigravity(" {\"groups\"}").empty());
}

TEST(CursorToken, Checks) {
  auto future = std::to_string(kNow.floorSeconds() + 60);
  auto past = std::to_string(kNow.floorSeconds());
  struct Case {
    std::string token;
    std::optional<providerUsage::CursorToken> expected;
  };
  std::string good = jwt(R"({"sub":"auth0|user_1","exp":)" + future + "}");
  std::string noExp = jwt(R"({"sub":" google|x "})");
  std::vector<Case> table{
      {"  " + good + "\n", providerUsage::CursorToken{good, "auth0|user_1", Date::fromSeconds(kNow.seconds() + 60)}},
      {noExp, providerUsage::CursorToken{noExp, "google|x", std::nullopt}},
      {jwt(R"({"sub":"a","exp":)" + past + "}"), std::nullopt},
      {jwt(R"({"sub":"  \t"})"), std::nullopt},
      {jwt(R"({"sub":5})"), std::nullopt},
      {jwt("[1]"), std::nullopt},
      {"onlyonepiece", std::nullopt},
      {"a.%%%.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(providerUsage::cursorToken(c.token, kNow), c.expected) << c.token;
  auto token = providerUsage::cursorToken(good, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(providerUsage::cursorCookie(*token), "WorkosCursorSessionToken=auth0%7Cuser%5F1%3A%3A" + good);
}

TEST(CursorTokens, FromTheKeychainAuthFileAndStateDatabase) {
  TempHome home;
  auto s = providerUsage::Settings::fromEnvironment();
  s.keychainToken = [] { return std::optional<std::string>("from-keychain"); };
  EXPECT_EQ(providerUsage::cursorTokens(home.path(), s), std::vector<std::string>{"from-keychain"});

  home.writeFile(".cursor/auth.json", R"({"accessToken":"from-auth-file"})");
  // The Linux app's database, written by the real engine in WAL mode, with a writer holding it.
  fs::path db = home.path() / ".config/Cursor/User/globalStorage/state.vscdb";
  fs::create_directories(db.parent_path());
  sqlite(db, {"PRAGMA journal_mode=WAL;", "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);",
              R"(INSERT INTO ItemTable VALUES ('cursorAuth/accessToken', '"from-database"'), ('other', 'x');)"});
  EXPECT_EQ(providerUsage::cursorTokens(home.path(), s),
            (std::vector<std::string>{"from-keychain", "from-auth-file", "from-database"}));
  EXPECT_EQ(providerUsage::sqliteValue(db, "other"), "x");
  EXPECT_EQ(providerUsage::sqliteValue(db, "missing"), std::nullopt);
  EXPECT_EQ(providerUsage::sqliteValue(home.path() / "none.vscdb", "other"), std::nullopt);
  EXPECT_FALSE(fs::exists(home.path() / "none.vscdb"));

  // A database another program holds locked gives nothing, quickly, and never an error.
  fs::path locked = home.path() / "locked.vscdb";
  sqlite(locked, {"CREATE TABLE ItemTable (key TEXT, value BLOB);", "INSERT INTO ItemTable VALUES ('k','v');"});
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl(sqlite3Program().c_str(), "sqlite3", locked.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  std::string hold = "BEGIN EXCLUSIVE;\nINSERT INTO ItemTable VALUES ('k2','v2');\n";
  ASSERT_EQ(::write(in[1], hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(providerUsage::sqliteValue(locked, "k"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ::close(in[1]);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(providerUsage::sqliteValue(locked, "k"), "v");
}

// --- the request, to a fake Cursor over HTTPS -------------------------------------------------------

TEST(CursorRequest, SendsTheTokenToItsOriginOnly) {
  TempHome home;
  FakeCursor fake(home);
  std::string expired = jwt(R"({"sub":"a","exp":1000})");
  std::string valid = jwt(R"({"sub":"auth0|u"})");
  auto s = providerUsage::Settings::fromEnvironment();
  s.cursorOrigin = fake.origin();
  s.caBundle = fake.ca();
  s.cursorTimeout = 2;
  s.keychainToken = [expired] { return std::optional<std::string>(expired); };
  home.writeFile(".cursor/auth.json", R"({"accessToken":")" + valid + "\"}");
  // A proxy in the environment is never used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);

  auto reading = providerUsage::cursor(home.path(), s);
  ASSERT_TRUE(reading) << "the expired keychain token is passed over for the auth file's";
  EXPECT_EQ(reading->agent, "cursor");
  EXPECT_EQ(reading->windows.size(), 2u);
  EXPECT_TRUE(reading->updatedAt);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/dashboard/get-current-period-usage");
  EXPECT_EQ(r["body"], "{}");
  EXPECT_EQ(r["headers"]["cookie"], "WorkosCursorSessionToken=auth0%7Cu%3A%3A" + valid);
  EXPECT_EQ(r["headers"]["origin"], fake.origin());
  EXPECT_EQ(r["headers"]["referer"], fake.origin() + "/dashboard");
  EXPECT_EQ(r["headers"]["accept"], "application/json");

  fake.mode("denied");
  EXPECT_FALSE(providerUsage::cursor(home.path(), s));
  fake.mode("redirect");
  EXPECT_FALSE(providerUsage::cursor(home.path(), s)) << "a redirect is not followed";
  EXPECT_EQ(fake.requests().size(), 3u) << "nothing went to the redirect's target";
  fake.mode("slow", 4);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(providerUsage::cursor(home.path(), s)) << "an answer after the limit is no answer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));

  // Never to a plain-HTTP origin.
  fake.mode("ok");
  s.cursorOrigin = "http://127.0.0.1:1";
  EXPECT_FALSE(providerUsage::cursor(home.path(), s));
  ::unsetenv("https_proxy");
}

TEST(CursorKeychain, RealSecretServiceInAPrivateSessionBus) {
#if !TARNWICK_TEST_LIBSECRET
  FAIL() << "built without libsecret (scripts/setup installs libsecret-1-dev)";
#else
  TempHome home;
  SecretServiceBus bus;
  ASSERT_TRUE(bus.ready()) << bus.problem();
  EXPECT_TRUE(providerUsage::cursorTokens(home.path(), providerUsage::Settings{}).empty());
  // Stored the way Electron apps store theirs: the generic schema, service and account attributes.
  static const SecretSchema generic = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&generic, SECRET_COLLECTION_DEFAULT, "Cursor", "keychain-token", nullptr,
                                         &error, "service", "cursor-access-token", "account", "cursor-user", nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(providerUsage::cursorTokens(home.path(), providerUsage::Settings{}),
            std::vector<std::string>{"keychain-token"});
#endif
}

// --- agy ------------------------------------------------------------------------------------------

TEST(Antigravity, RunsAgyFromTheHomeFolder) {
  TempHome home;
  auto s = providerUsage::Settings::fromEnvironment();
  s.agyLimit = 2;
  EXPECT_FALSE(providerUsage::antigravity(home.path(), s)) << "no agy";
  fs::path agy = home.path() / ".local/bin/agy";
  auto install = [&](const std::string& body) {
    home.writeFile(".local/bin/agy",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/agy-args\"\n"
                   "echo \"$AGY_CLI_DISABLE_AUTO_UPDATE\" > \"$HOME/agy-env\"\n" +
                       body);
    fs::permissions(agy, fs::perms::owner_all);
  };
  install(
      R"(echo "Fetching usage..."; echo '{"command":{"data":{"groups":[{"name":"Gemini Models","buckets":[{"window":"weekly","remaining_fraction":0.5}]}]}}}')");
  EXPECT_EQ(providerUsage::agyExecutable(home.path()), agy);
  auto reading = providerUsage::antigravity(home.path(), s);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->agent, "gemini");
  EXPECT_EQ(reading->name, "Antigravity");
  EXPECT_EQ(reading->windows, (std::vector<Window>{{"Gemini \u00b7 week", 50.0, std::nullopt, false}}));
  EXPECT_EQ(home.readFile("agy-args"), "-p\n/usage\n--output-format\njson\n--print-timeout\n20s\n");
  EXPECT_EQ(home.readFile("agy-env"), "true\n");

  install(R"(echo '{"command":{"data":{"groups":[]}}}'; exit 1)");
  EXPECT_FALSE(providerUsage::antigravity(home.path(), s));
  install("sleep 30");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(providerUsage::antigravity(home.path(), s)) << "killed at the limit";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// --- the cache ------------------------------------------------------------------------------------

TEST(ProviderCache, FreshForThreeHundredSecondsAndOneFetchAtATime) {
  auto clock = std::make_shared<ManualClock>(kNow);
  std::atomic<int> fetches{0};
  std::atomic<bool> release{false};
  std::atomic<bool> give{true};
  BlockingPool pool;
  providerUsage::Readings readings(pool.executor());
  auto s = readings.settings();
  s.clock = clock;
  readings.configure(s);
  auto fetch = [&]() -> std::optional<AgentUsage> {
    ++fetches;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!give) return std::nullopt;
    return AgentUsage{"cursor", "Cursor", {}, std::to_string(fetches.load()), std::nullopt};
  };
  const std::string key = "test-" + std::to_string(::getpid());
  auto first = readings.cached(key, fetch);
  EXPECT_FALSE(first.value);
  EXPECT_FALSE(first.known);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(readings.cached(key, fetch).known) << "no second fetch while one runs";
  release = true;
  ASSERT_TRUE(readings.settle(key, 10));
  EXPECT_EQ(fetches.load(), 1);
  auto known = readings.cached(key, fetch);
  EXPECT_TRUE(known.known);
  ASSERT_TRUE(known.value);
  EXPECT_EQ(known.value->updatedAt, "1");

  clock->advance(299);
  readings.cached(key, fetch);
  clock->advance(1);
  readings.cached(key, fetch);
  ASSERT_TRUE(readings.settle(key, 10));
  EXPECT_EQ(fetches.load(), 1) << "299 and 300 seconds after: still fresh";
  clock->advance(1);
  release = false;
  give = false;
  auto stale = readings.cached(key, fetch);
  EXPECT_EQ(stale.value->updatedAt, "1") << "the old reading while the next fetch runs";
  readings.cached(key, fetch);
  release = true;
  ASSERT_TRUE(readings.settle(key, 10));
  EXPECT_EQ(fetches.load(), 2);
  auto nothing = readings.cached(key, fetch);
  EXPECT_FALSE(nothing.value) << "a fetch that gave nothing replaces the reading";
  EXPECT_TRUE(nothing.known);
}

TEST(ProviderCache, EachHomeHasItsOwnReadings) {
  TempHome mine, theirs;
  auto agy = [](TempHome& home, const std::string& body) {
    home.writeFile(".local/bin/agy", "#!/bin/sh\n" + body + "\n");
    fs::permissions(home.path() / ".local/bin/agy", fs::perms::owner_all);
  };
  agy(mine,
      R"(echo '{"command":{"data":{"groups":[{"name":"Gemini Models","buckets":[{"window":"weekly","remaining_fraction":0.5}]}]}}}')");
  agy(theirs, "exit 1");
  // Without a pool the fetch runs in the caller: the first call answers what was there before it.
  providerUsage::Readings readings(std::nullopt);
  EXPECT_FALSE(readings.antigravity(mine.path()).known);
  EXPECT_FALSE(readings.antigravity(theirs.path()).known) << "another home's reading is not this one's";
  auto read = readings.antigravity(mine.path());
  ASSERT_TRUE(read.value);
  EXPECT_EQ(read.value->windows, (std::vector<Window>{{"Gemini \u00b7 week", 50.0, std::nullopt, false}}));
  auto none = readings.antigravity(theirs.path());
  EXPECT_TRUE(none.known);
  EXPECT_FALSE(none.value);

  // Another service's readings start empty.
  providerUsage::Readings other(std::nullopt);
  EXPECT_FALSE(other.antigravity(mine.path()).known);
}

TEST(ProviderCache, NoFetchStartsOnceCancelled) {
  BlockingPool pool;
  CancelToken cancel;
  providerUsage::Readings readings(pool.executor(), cancel);
  std::atomic<int> fetches{0};
  auto fetch = [&]() -> std::optional<AgentUsage> {
    ++fetches;
    return AgentUsage{"cursor", "Cursor", {}, "1", std::nullopt};
  };
  cancel.cancel();
  EXPECT_FALSE(readings.cached("k", fetch).known);
  ASSERT_TRUE(readings.settle("k", 10));
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_FALSE(readings.cached("k", fetch).known) << "nothing was read";
  ASSERT_TRUE(readings.settle("k", 10));
  pool.stop();
}

}  // namespace
}  // namespace tarnwick::test
