// The usage meters from files alone, at a fixed "now": the log readers, the Claude Code and Codex
// entries, and the list with its 30-second slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accounts/UsageMeters.hpp"
#include "base/Files.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kMetersNow = Date::fromSeconds(1799990000);  // ten thousand seconds before the fixtures' resets

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_TEST_DATA) + "/usage/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string rejected(double resetsAt, const std::string& type = "", const std::string& status = "rejected") {
  std::string t = type.empty() ? "" : R"(,"rateLimitType":")" + type + "\"";
  return R"({"type":"assistant","deep":[{"rate_limit_info":{"status":")" + status + R"(","resetsAt":)" +
         std::to_string(static_cast<int64_t>(resetsAt)) + t + "}}]}\n";
}

class UsageMetersTest : public ::testing::Test {
 protected:
  TempHome home;
  usageMeters::Meters meters{providerUsage::Readings(std::nullopt)};

  fs::path log(const std::string& relative, const std::string& bytes, double ageSeconds = 60) {
    fs::path p = home.path() / relative;
    home.writeFile(relative, bytes);
    touchAt(p, kMetersNow.addingSeconds(-ageSeconds));
    return p;
  }
  void statusLine(const std::string& limits, double ageSeconds, const std::string& file = "claude-limits.json") {
    home.writeFile(".tarnwick/" + file,
                   R"({"at":)" + std::to_string(kMetersNow.floorSeconds() - static_cast<int64_t>(ageSeconds)) +
                       R"(,"rate_limits":)" + limits + "}");
  }
  void accounts(const std::string& list, const std::string& active = "{}", const std::string& pinned = "{}") {
    home.writeFile(".tarnwick/accounts.json", R"({"accounts":[)" + list + R"(],"active":)" + active + R"(,"pinned":)" +
                                                  pinned + R"(,"paused":[],"autoSwitch":false,"autoContinue":false})");
  }
  std::optional<AgentUsage> claude(std::optional<std::string> account = std::nullopt) {
    return usageMeters::claude(home.path(), kMetersNow, account);
  }
};

std::string iso(double seconds) { return Date::fromSeconds(seconds).iso(); }

TEST(UsageLabel, Lengths) {
  std::vector<std::pair<double, std::string>> table{
      {0, "Limit"},     {1, "1 minutes"},  {45.9, "45 minutes"}, {59.9, "59 minutes"}, {-5, "-5 minutes"},
      {60, "1 hours"},  {90, "2 hours"},   {300, "5 hours"},     {1439, "24 hours"},   {1440, "1 days"},
      {2160, "2 days"}, {10079, "7 days"}, {10080, "Week"},      {43200, "30 days"}};
  for (const auto& [minutes, label] : table) EXPECT_EQ(usageMeters::label(minutes), label) << minutes;
}

TEST_F(UsageMetersTest, JsonLinesReadTheLastMebibyteLineByLine) {
  const std::string line = R"({"rate_limits":{"n":1}})"
                           "\n";
  // Exactly 1 MiB: read from byte 0, so the first line counts.
  std::string exact = line;
  std::string filler = R"({"other":")" + std::string(1000, 'x') + "\"}\n";
  while (exact.size() + filler.size() <= 1048576) exact += filler;
  exact += R"({"pad":")" + std::string(1048576 - exact.size() - 11, 'p') + "\"}\n";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(usageMeters::jsonLines(log("exact.jsonl", exact), "rate_limits").size(), 1u);
  // One byte more: the first line is cut, and so dropped.
  EXPECT_EQ(usageMeters::jsonLines(log("over.jsonl", " " + exact), "rate_limits").size(), 0u);

  // A tail that starts inside a two-byte character still gives every whole line after it.
  std::string dots = R"({"rate_limits":{"n":0},"t":")" + std::string(1000, 'a');
  for (int i = 0; i < 600000; ++i) dots += "\u00b7";
  dots += "\"}\n" + line +
          R"(["rate_limits"])"
          "\n" +
          R"({"rate_limits":{"n":2},"t":"caf)"
          "\xff"
          R"("})"
          "\n";
  // One byte more at the end moves the tail's start by one: onto the second byte of a "·".
  if ((static_cast<unsigned char>(dots[dots.size() - 1048576]) & 0xC0) != 0x80) dots.insert(dots.size() - 3, "e");
  size_t start = dots.size() - 1048576;
  ASSERT_EQ(static_cast<unsigned char>(dots[start]) & 0xC0, 0x80) << "the tail must start inside a character";
  auto found = usageMeters::jsonLines(log("dots.jsonl", dots), "rate_limits");
  ASSERT_EQ(found.size(), 2u) << "the array line is no object; the odd byte costs nothing but itself";
  EXPECT_EQ(found[0]["rate_limits"]["n"], 1);
  EXPECT_EQ(found[1]["rate_limits"]["n"], 2);

  EXPECT_TRUE(usageMeters::jsonLines(home.path() / "missing.jsonl", "x").empty());
}

TEST_F(UsageMetersTest, NewestFilesByModificationTime) {
  log("p/a.jsonl", "a", 100);
  log("p/deep/b.jsonl", "b", 10);
  log("p/c.jsonl", "c", 500);    // exactly `within` old: kept
  log("p/d.jsonl", "d", 501);    // older: left out
  log("p/e.json", "e", 1);       // another suffix
  log("p/f.jsonl", "f", -3600);  // modified after now: kept, and newest
  fs::create_directories(home.path() / "p/folder.jsonl");
  fs::create_symlink(home.path() / "p/a.jsonl", home.path() / "p/link.jsonl");
  auto names = [&](size_t limit) {
    std::vector<std::string> out;
    for (const auto& p : usageMeters::newestFiles(home.path() / "p", ".jsonl", 500, kMetersNow, limit))
      out.push_back(p.filename().string());
    return out;
  };
  EXPECT_EQ(names(10), (std::vector<std::string>{"f.jsonl", "b.jsonl", "a.jsonl", "c.jsonl"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"f.jsonl", "b.jsonl"}));
  EXPECT_TRUE(names(0).empty());
  EXPECT_TRUE(usageMeters::newestFiles(home.path() / "none", ".jsonl", 500, kMetersNow, 5).empty());
}

TEST_F(UsageMetersTest, ClaudeWithOneAccountReadsRejectedLimitsFromTheLogs) {
  double soon = kMetersNow.seconds() + 3600, later = kMetersNow.seconds() + 7200, past = kMetersNow.seconds() - 1;
  log(".claude/projects/app/one.jsonl",
      rejected(soon, "five_hour") + rejected(later) +     // two five-hour limits: the later one; no type is five-hour
          rejected(later + 99, "five_hour", "allowed") +  // anything but rejected changes nothing
          rejected(past + 99999999, "five_hour", "Rejected") + rejected(past, "seven_day") +  // passed
          rejected(soon, "seven_day_opus") + rejected(later + 5, "other"));
  auto c = claude();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->agent, "claude");
  EXPECT_EQ(c->name, "Claude Code");
  EXPECT_FALSE(c->updatedAt) << "no status-line record";
  ASSERT_EQ(c->windows.size(), 2u);
  EXPECT_EQ(c->windows[0], (AgentUsage::Window{"5 hours", std::nullopt, iso(later), true}));
  EXPECT_EQ(c->windows[1], (AgentUsage::Window{"Week", std::nullopt, iso(soon), true}))
      << "opus stands in for the week";

  log(".claude/projects/app/two.jsonl", rejected(later + 60, "seven_day"), 30);
  EXPECT_EQ(claude()->windows[1].resetsAt, iso(later + 60)) << "a seven-day limit goes before the opus one";
}

TEST_F(UsageMetersTest, ClaudeLogsWithoutLimitsGiveBareWindows) {
  log(".claude/projects/app/chat.jsonl", fixture("claude-chat.jsonl"));
  auto c = claude();
  ASSERT_TRUE(c);
  // The fixture's one rejected line resets at 1800000000, after kMetersNow.
  EXPECT_EQ(c->windows[0], (AgentUsage::Window{"5 hours", std::nullopt, iso(1800000000), true}));
  EXPECT_EQ(c->windows[1], (AgentUsage::Window{"Week", std::nullopt, std::nullopt, false}));

  log(".claude/projects/app/chat.jsonl", fixture("claude-chat.jsonl"), 691201);
  EXPECT_FALSE(claude()) << "no log within 8 days and no record: no entry";
}

TEST_F(UsageMetersTest, ClaudeStatusLineRecord) {
  double future = kMetersNow.seconds() + 5000;
  statusLine(R"({"five_hour":{"used_percentage":100,"resets_at":)" + std::to_string(int64_t(future)) +
                 R"(},"seven_day":{"used_percentage":40,"resets_at":)" +
                 std::to_string(int64_t(kMetersNow.seconds() - 10)) + "}}",
             120);
  auto c = claude();
  ASSERT_TRUE(c) << "a record alone gives an entry";
  EXPECT_EQ(c->updatedAt, iso(kMetersNow.seconds() - 120));
  EXPECT_EQ(c->windows[0], (AgentUsage::Window{"5 hours", 100.0, iso(future), true}));
  EXPECT_EQ(c->windows[1], (AgentUsage::Window{"Week", 0.0, std::nullopt, false})) << "a passed reset shows 0";

  // With a log's rejected week limit, the reset comes from the log.
  log(".claude/projects/a.jsonl", rejected(future + 1, "seven_day"));
  EXPECT_EQ(claude()->windows[1], (AgentUsage::Window{"Week", 0.0, iso(future + 1), true}));

  // Eight days old: ignored.
  statusLine(R"({"five_hour":{"used_percentage":10}})", 691200);
  c = claude();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->updatedAt);
  EXPECT_FALSE(c->windows[0].usedPercent);
}

TEST_F(UsageMetersTest, ClaudeWithSeveralAccountsUsesTheAccountsFile) {
  auto account = [](const std::string& id, const std::string& name, std::optional<double> until) {
    return R"({"id":")" + id + R"(","agent":"claude","name":")" + name + R"(","signedIn":true)" +
           (until ? R"(,"limitedUntil":")" + Date::fromSeconds(*until).iso() + "\"" : std::string()) + "}";
  };
  log(".claude/projects/a.jsonl", rejected(kMetersNow.seconds() + 60, "five_hour"));
  struct Case {
    std::optional<double> until;
    bool fiveHours, week;
  };
  for (const auto& c : std::vector<Case>{{kMetersNow.seconds() + 3 * 3600, true, false},
                                         {kMetersNow.seconds() + 2 * 86400, false, true},
                                         {kMetersNow.seconds() - 10, false, false}}) {
    accounts(account("main", "Main", std::nullopt) + "," + account("w2", "dev@example.com", c.until),
             R"({"claude":"w2"})");
    auto u = claude();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->name, "Claude Code \u00b7 dev") << "the part before the at sign";
    EXPECT_EQ(u->windows[0].limited, c.fiveHours) << "the logs are not read with several accounts";
    EXPECT_EQ(u->windows[1].limited, c.week);
  }
  accounts(account("main", "Main", std::nullopt) + "," + account("w2", "@@", std::nullopt), R"({"claude":"w2"})");
  EXPECT_EQ(claude()->name, "Claude Code \u00b7 @@");
  EXPECT_EQ(claude("main")->name, "Claude Code \u00b7 Main");

  auto a = usageMeters::claudeAccounts(home.path(), std::nullopt);
  EXPECT_EQ(a.active, "w2");
  EXPECT_EQ(a.count, 2);
  accounts(account("main", "Main", std::nullopt), R"({"claude":"main","codex":1})");
  a = usageMeters::claudeAccounts(home.path(), std::nullopt);
  EXPECT_EQ(a.active, "main") << "an active map with a non-text value counts as absent";
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.name, "Main");
  home.writeFile(".tarnwick/accounts.json", "[broken");
  EXPECT_EQ(usageMeters::claudeAccounts(home.path(), std::string("x")), usageMeters::ClaudeAccounts{});
}

TEST_F(UsageMetersTest, CodexReadsTheLastRateLimitsOfTheNewestUsableLog) {
  log(".codex/sessions/2026/12/16/rollout-a.jsonl", fixture("codex-rollout.jsonl"), 300);
  auto c = usageMeters::codex(home.path(), kMetersNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Codex");
  EXPECT_EQ(c->updatedAt, "2026-12-16T10:00:09Z");
  ASSERT_EQ(c->windows.size(), 2u);
  EXPECT_EQ(c->windows[0], (AgentUsage::Window{"5 hours", 42.0, iso(1800000000), false}));
  EXPECT_EQ(c->windows[1], (AgentUsage::Window{"Week", 100.0, iso(1800100000), true}));

  // A newer log whose last rate-limits line is null hands over to the older log, never to its own
  // earlier line.
  log(".codex/sessions/2026/12/16/rollout-b.jsonl",
      R"({"timestamp":"2026-12-16T11:00:00Z","rate_limits":{"primary":{"used_percent":1,"window_minutes":60}}})"
      "\n"
      R"({"timestamp":"2026-12-16T11:00:01Z","payload":{"rate_limits":null}})"
      "\n",
      100);
  EXPECT_EQ(usageMeters::codex(home.path(), kMetersNow)->windows[0].usedPercent, 42.0);

  // A passed reset shows 0 without a reset; no length is "Limit"; no percent is never limited; a
  // timestamp without fraction reads too, a broken one leaves no time.
  log(".codex/sessions/rollout-c.jsonl",
      R"({"timestamp":"2026-12-16T12:00:00Z","rate_limits":{"primary":{"used_percent":100,"resets_at":1000},"secondary":{"window_minutes":43200}}})"
      "\n",
      50);
  c = usageMeters::codex(home.path(), kMetersNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->updatedAt, "2026-12-16T12:00:00Z");
  EXPECT_EQ(c->windows[0], (AgentUsage::Window{"Limit", 0.0, std::nullopt, false}));
  EXPECT_EQ(c->windows[1], (AgentUsage::Window{"30 days", std::nullopt, std::nullopt, false}));
  log(".codex/sessions/rollout-d.jsonl",
      R"({"timestamp":"soon","x":{"rate_limits":{"primary":{}}}})"
      "\n",
      40);
  c = usageMeters::codex(home.path(), kMetersNow);
  EXPECT_FALSE(c->updatedAt);
  EXPECT_EQ(c->windows.size(), 1u);

  // Older than 7 days: never read.
  TempHome other;
  other.writeFile(".codex/sessions/rollout.jsonl", fixture("codex-rollout.jsonl"));
  touchAt(other.path() / ".codex/sessions/rollout.jsonl", kMetersNow.addingSeconds(-604801));
  EXPECT_FALSE(usageMeters::codex(other.path(), kMetersNow));
}

TEST_F(UsageMetersTest, TheListIsKeptThirtySecondsForOneHome) {
  EXPECT_TRUE(meters.read(home.path(), kMetersNow).empty()) << "nothing on disk: nothing listed";
  log(".codex/sessions/rollout.jsonl", fixture("codex-rollout.jsonl"));
  EXPECT_TRUE(meters.read(home.path(), kMetersNow.addingSeconds(29)).empty()) << "kept";
  EXPECT_TRUE(meters.read(home.path(), kMetersNow.addingSeconds(29), std::string("")).empty()) << "an empty chat id";
  EXPECT_TRUE(meters.read(home.path(), kMetersNow.addingSeconds(-1)).size() == 1) << "an earlier now misses";
  fs::remove(home.path() / ".codex/sessions/rollout.jsonl");
  EXPECT_EQ(meters.read(home.path(), kMetersNow.addingSeconds(28)).size(), 1u);
  EXPECT_TRUE(meters.read(home.path(), kMetersNow.addingSeconds(29)).empty()) << "30 seconds after: read again";

  TempHome other;
  other.writeFile(".codex/sessions/rollout.jsonl", fixture("codex-rollout.jsonl"));
  touchAt(other.path() / ".codex/sessions/rollout.jsonl", kMetersNow);
  EXPECT_EQ(meters.read(other.path(), kMetersNow.addingSeconds(29)).size(), 1u) << "another home misses";
}

TEST_F(UsageMetersTest, AChatOnAnotherAccountShowsThatAccountsClaudeMeter) {
  auto account = [](const std::string& id) {
    return R"({"id":")" + id + R"(","agent":"claude","name":")" + id + R"(","signedIn":true})";
  };
  accounts(account("main") + "," + account("w2"), R"({"claude":"main"})", R"({"claude|pinned-chat":"w2"})");
  statusLine(R"({"five_hour":{"used_percentage":10}})", 5);
  statusLine(R"({"five_hour":{"used_percentage":77}})", 5, "claude-limits-w2.json");
  Date now = kMetersNow.addingSeconds(1000);
  auto plain = meters.read(home.path(), now);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].windows[0].usedPercent, 10.0);
  EXPECT_EQ(meters.read(home.path(), now, std::nullopt), plain);
  EXPECT_EQ(meters.read(home.path(), now, std::string("other-chat")), plain);
  auto pinned = meters.read(home.path(), now, std::string("pinned-chat"));
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].name, "Claude Code \u00b7 w2");
  EXPECT_EQ(pinned[0].windows[0].usedPercent, 77.0);
  EXPECT_EQ(meters.read(home.path(), now), plain) << "the chat's list is not kept";
}

TEST(AgentUsageJson, OptionalMembersLeftOut) {
  AgentUsage u{"cursor", "Cursor", {{"Month", std::nullopt, std::nullopt, false}}, std::nullopt, "Reading\u2026"};
  EXPECT_EQ(json::encode(u),
            "{\"agent\":\"cursor\",\"name\":\"Cursor\",\"note\":\"Reading\u2026\",\"windows\":[{\"label\":\"Month\","
            "\"limited\":false}]}");
  EXPECT_EQ(json::decode<AgentUsage>(json::encode(u)), u);
  EXPECT_THROW(json::decode<AgentUsage>(R"({"agent":"a","name":"b"})"), DecodeError);
}

}  // namespace
}  // namespace tarnwick::test
