// Reading usage-limit texts: the limit pattern, resets reported in JSON output, resets named in words
// (in the text's own zone across a change of summer time, or the given one), the clock text and the
// limit line of an agent's output.
#include <gtest/gtest.h>

#include "AccountsHarness.hpp"
#include "accounts/Accounts.hpp"
#include "accounts/UsageMeters.hpp"
#include "agents/claude/ClaudeStatusLine.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

TEST(LimitTexts, TheLimitPattern) {
  struct Case {
    std::string text;
    bool limit;
  } cases[] = {
      {"You've hit your usage limit", true},
      {"You have hit your limit", true},
      {"RATE LIMIT EXCEEDED", true},
      {"Claude usage limit reached|1773162000", true},
      {"the usage limit has been reached for today", true},
      {"You are out of credits.", true},
      {"limit", false},
      {"You've hit your thirty-one characters of patience limit", false},
      {"You've hit your\nusage limit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accounts::isLimit(c.text), c.limit) << c.text;
}

TEST(LimitTexts, ReportedResetsTakeTheLatestWithinEightDays) {
  auto reset = [](const std::string& output) { return Accounts::reportedReset(output, kNow); };
  EXPECT_EQ(reset(R"({"type":"x","rate":{"resetsAt":1773162000}})"), at("2026-03-10T17:00:00Z"));
  EXPECT_EQ(reset(R"({"resets_at":1773162000000})"), at("2026-03-10T17:00:00Z"));
  EXPECT_EQ(reset("{\"resetsAt\":1773158400}\n\n{\"resetsAt\":1773162000}\n"), at("2026-03-10T17:00:00Z"));
  EXPECT_EQ(reset("{\"resetsAt\":1773162000}\n{\"resetsAt\":1773158400}"), at("2026-03-10T17:00:00Z"));
  EXPECT_FALSE(reset(R"({"resetsAt":1773842400})"));  // 8 days ahead
  EXPECT_FALSE(reset(R"({"resetsAt":1773151200})"));  // now
  EXPECT_FALSE(reset(R"(resetsAt 1773162000)"));
  EXPECT_FALSE(reset(R"({"resetsAt":"1773162000"})"));
  EXPECT_FALSE(reset(R"({"other":1773162000})"));
  EXPECT_EQ(reset("\xff{\"resetsAt\":1}\n{\"a\":[{\"resets_at\":1773162000}]}"), at("2026-03-10T17:00:00Z"));
}

TEST(LimitTexts, ResetTimesNamedInWords) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
    std::string zone = "UTC";
    std::string now = "2026-03-10T14:00:00Z";
  } cases[] = {
      {"Claude AI usage limit reached|1773162000", "2026-03-10T17:00:00Z"},
      {"limit reached|1773144000", std::nullopt},
      {"limit reached|1773144000, try again in 2 hours", "2026-03-10T16:00:00Z"},
      {"Try again in 2 hours 5 minutes.", "2026-03-10T16:05:00Z"},
      {"resets in 1h 30m", "2026-03-10T15:30:00Z"},
      {"in 3 days", "2026-03-13T14:00:00Z"},
      {"resets 3pm", "2026-03-10T15:00:00Z"},
      {"resets 1pm", "2026-03-11T13:00:00Z"},
      {"resets 12pm", "2026-03-11T12:00:00Z"},
      {"Please try again at 12:30 AM.", "2026-03-11T00:30:00Z"},
      {"resets 7pm (Europe/Paris)", "2026-03-10T18:00:00Z"},
      {"resets 7pm (Nowhere/Special)", "2026-03-10T19:00:00Z"},
      {"resets 7pm (Etc/Unknown)", "2026-03-10T19:00:00Z"},
      {"resets 7pm", "2026-03-10T18:00:00Z", "Europe/Paris"},
      {"resets 7pm", "2026-03-10T19:00:00Z", "Etc/Unknown"},
      {"resets Mar 12, 9am", "2026-03-12T09:00:00Z"},
      {"resets Mar 9 at 9am", "2027-03-09T09:00:00Z"},
      {"resets Foo 9 at 9am", "2026-03-11T09:00:00Z"},
      {"resets 25:00", std::nullopt},
      {"resets 10:75", std::nullopt},
      {"nothing to read here", std::nullopt},
      // Paris moves its clocks on 2026-03-29: 9am on the 29th is 07:00 UTC, on the 28th 08:00 UTC.
      {"You've hit your limit · resets 9am (Europe/Paris)", "2026-03-29T07:00:00Z", "UTC", "2026-03-28T12:00:00Z"},
      {"You've hit your limit · resets 9am (Europe/Paris)", "2026-03-28T08:00:00Z", "UTC", "2026-03-28T07:00:00Z"},
      {"resets 2:30am", "2026-03-29T01:30:00Z", "Europe/Paris", "2026-03-28T12:00:00Z"},
  };
  for (const auto& c : cases) {
    auto got = Accounts::resetTime(c.text, at(c.now.c_str()), c.zone);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->iso(), *c.expected) << c.text << " in " << c.zone;
    } else {
      EXPECT_FALSE(got) << c.text << " gave " << got->iso();
    }
  }
}

TEST(LimitTexts, TheClockTextShowsTheWeekdayOffToday) {
  ScopedEnv tz("TZ", "Europe/Paris");
  EXPECT_EQ(Accounts::currentTimeZone(), "Europe/Paris");
  EXPECT_EQ(Accounts::clock(at("2026-03-10T08:05:00Z"), kNow), "09:05");
  EXPECT_EQ(Accounts::clock(at("2026-03-10T23:30:00Z"), kNow), "Wed 00:30");
  EXPECT_EQ(Accounts::clock(at("2026-03-17T13:00:00Z"), kNow), "Tue 14:00");
  EXPECT_EQ(Accounts::clock(at("2026-03-09T13:00:00Z"), kNow), "Mon 14:00");
  ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(Accounts::clock(at("2026-03-10T23:30:00Z"), kNow), "23:30");
}

TEST(LimitTexts, TheLimitLineOfAnAgentsOutput) {
  const std::string hit = "You've hit your limit · resets 3pm (Europe/Paris)";
  auto json = [](json::Value v) { return json::encode(v) + "\n"; };
  struct Case {
    std::string name, output;
    std::optional<std::string> expected;
  } cases[] = {
      {"result error", json({{"type", "result"}, {"is_error", true}, {"result", hit}}), hit},
      {"result not an error", json({{"type", "result"}, {"is_error", false}, {"result", hit}}), std::nullopt},
      {"error", json({{"type", "error"}, {"message", "Usage limit reached"}}), "Usage limit reached"},
      {"turn failed", json({{"type", "turn.failed"}, {"error", {{"message", "rate limit exceeded"}}}}),
       "rate limit exceeded"},
      {"turn failed with a text error", json({{"type", "turn.failed"}, {"error", "rate limit exceeded"}}),
       std::nullopt},
      {"assistant rate limit",
       json({{"type", "assistant"},
             {"error", "rate_limit"},
             {"message",
              {{"content", json::Value::array({{{"type", "text"}, {"text", "thinking"}}, {{"text", hit}}})}}}}),
       hit},
      {"assistant without the rate limit mark",
       json({{"type", "assistant"},
             {"error", "other"},
             {"message", {{"content", json::Value::array({{{"text", hit}}})}}}}),
       std::nullopt},
      {"the last report wins",
       json({{"type", "error"}, {"message", "usage limit reached"}}) +
           json({{"type", "error"}, {"message", "RATE LIMIT EXCEEDED"}}) + "not json\n",
       "RATE LIMIT EXCEEDED"},
      {"broken bytes", "\xfe\xff\n" + json({{"type", "error"}, {"message", "out of credits"}}), "out of credits"},
      {"no JSON", hit + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Accounts::limitMessage(c.output), c.expected) << c.name;
}

TEST(LimitTexts, FindSearchesDepthFirst) {
  auto v = json::parse(R"({"a":{"k":1},"k":2,"z":[{"q":{"k":null}}]})");
  EXPECT_EQ(usageMeters::find("k", v), json::Value(2));
  EXPECT_EQ(usageMeters::find("q", v), json::parse(R"({"k":null})"));
  EXPECT_EQ(usageMeters::find("k", json::parse(R"([{"x":1},{"k":null}])")), json::Value(nullptr));
  EXPECT_FALSE(usageMeters::find("missing", v));
}

TEST(LimitTexts, SavedStatusLineWindows) {
  TempHome home;
  EXPECT_FALSE(ClaudeStatusLine::saved(home.path(), "main"));
  home.writeFile(".tarnwick/claude-limits-ab12cd34.json",
                 R"({"at":1773151200.7,"rate_limits":{"five_hour":{"used_percentage":41.5,"resets_at":1773162000},)"
                 R"("seven_day":{"used_percentage":3},"odd":{"used_percentage":"9"},"flat":7}})");
  auto saved = ClaudeStatusLine::saved(home.path(), "ab12cd34");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at.floorSeconds(), 1773151200);
  ASSERT_EQ(saved->windows.size(), 2u);
  EXPECT_EQ(saved->windows.at("five_hour").used, 41.5);
  EXPECT_EQ(saved->windows.at("five_hour").resets, at("2026-03-10T17:00:00Z"));
  EXPECT_FALSE(saved->windows.at("seven_day").resets);
  home.writeFile(".tarnwick/claude-limits.json", R"({"rate_limits":{}})");
  EXPECT_FALSE(ClaudeStatusLine::saved(home.path(), "main"));
  EXPECT_FALSE(ClaudeStatusLine::limitsFile(home.path(), "../main"));
}

}  // namespace
}  // namespace tarnwick::test
