// The chat records' JSON form, the file version key and its receipt, and the agents' record times.
#include <gtest/gtest.h>

#include <random>

#include "base/Json.hpp"
#include "support/TempHome.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text); }

TEST(ChatRecords, FeedEntryWritesRequiredListsAndLeavesOutEmptyOptionals) {
  FeedEntry e;
  e.n = 42;
  e.kind = FeedEntry::Kind::you;
  e.text = "hello";
  EXPECT_EQ(parsed(json::encode(e)), parsed(R"({"n":42,"kind":"you","text":"hello","part":0,"images":[],"files":[]})"));
}

TEST(ChatRecords, DecodingIsStrict) {
  const char* full = R"({"n":1,"kind":"did","text":"Ran ls","part":0,"images":[],"files":[]})";
  EXPECT_NO_THROW(json::decode<FeedEntry>(full));
  struct Case {
    const char* why;
    const char* body;
  } cases[] = {
      {"no part", R"({"n":1,"kind":"did","text":"x","images":[],"files":[]})"},
      {"no images", R"({"n":1,"kind":"did","text":"x","part":0,"files":[]})"},
      {"no files", R"({"n":1,"kind":"did","text":"x","part":0,"images":[]})"},
      {"unknown kind", R"({"n":1,"kind":"tool","text":"x","part":0,"images":[],"files":[]})"},
      {"n as text", R"({"n":"1","kind":"did","text":"x","part":0,"images":[],"files":[]})"},
      {"image without type", R"({"n":1,"kind":"did","text":"x","part":0,"images":[{"id":"1/0"}],"files":[]})"},
  };
  for (const auto& c : cases) EXPECT_THROW(json::decode<FeedEntry>(c.body), DecodeError) << c.why;

  // A bad line fails the page that holds it.
  std::string feed = R"({"session":{"id":"abcdefgh","agent":"claude","project":"p","path":"~/p","title":"t",)"
                     R"("updatedAt":"2026-01-02T03:04:05Z","working":false},"sending":false,"entries":[)" +
                     std::string(cases[3].body) + "]}";
  EXPECT_THROW(json::decode<SessionFeed>(feed), DecodeError);
  EXPECT_THROW(json::decode<ChatCopy>(R"({"text":"hi","at":1.5})"), DecodeError);
}

TEST(ChatRecords, NullOptionalsReadAsAbsentAndStayOut) {
  auto s = json::decode<SessionSummary>(
      R"({"id":"abcdefgh","agent":"codex","project":"p","path":"~/p","title":"t","updatedAt":"2026-01-02T03:04:05Z",)"
      R"("working":true,"live":null,"extra":1})");
  EXPECT_FALSE(s.live);
  EXPECT_TRUE(s.working);
  EXPECT_FALSE(json::toValue(s).contains("live"));
}

TEST(ChatRecords, PageRoundTrips) {
  SessionFeed f;
  f.session = SessionSummary{"0191a1b2-c3d4",
                             Agent::gemini,
                             "app",
                             "~/app",
                             "Fix",
                             Date::fromSeconds(1'700'000'000),
                             true,
                             true,
                             std::nullopt,
                             std::string("claude-app")};
  FeedEntry e;
  e.n = 7;
  e.kind = FeedEntry::Kind::did;
  e.text = "Edited a.ts";
  e.detail = "− a\n+ b";
  e.t = Date::fromSeconds(1'700'000'001);
  e.tool = "edit";
  e.part = 2;
  e.images = {FeedImage{"7/0", "image/png"}};
  e.files = {"/w/a.ts"};
  e.command = "ls";
  e.callID = "call_1";
  f.entries = {e};
  f.sending = true;
  f.earlierCursor = 0;
  f.nextCursor = 99;
  f.sendError = "no";
  f.streaming = std::vector<StreamedReply>{{"r", "partial"}};
  f.prompt = ScreenPrompt{"Continue?", std::nullopt, {{1, "Yes"}, {2, "No"}}, 1};
  f.movedTo = "other-chat";
  f.twoCopies = true;
  f.copies = std::vector<ChatCopy>{{"hi", 1'700'000'000.25, true}};
  EXPECT_EQ(json::decode<SessionFeed>(json::encode(f)), f);
  EXPECT_EQ(chatKey(Agent::codex, "abc"), "codex|abc");
}

TEST(LogVersion, UnreadableFilesShareOneVersion) {
  test::TempHome home;
  auto a = LogVersion::of(home.path() / "missing-a");
  auto b = LogVersion::of(home.path() / "missing-b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, LogVersion{});
  home.writeFile("f.jsonl", "12345");
  auto v = LogVersion::of(home.path() / "f.jsonl");
  EXPECT_EQ(v.size, 5);
  EXPECT_TRUE(v.modifiedAt);
  EXPECT_NE(v, a);
}

TEST(LogVersion, ReceiptComesBackToTheMicrosecond) {
  std::mt19937_64 rng(20261216);
  // From 1970 to 2100, on both sides of the 2001 reference date.
  std::uniform_int_distribution<int64_t> micros(0, 4'102'444'800LL * 1'000'000);
  for (int i = 0; i < 20000; ++i) {
    LogVersion v{static_cast<int64_t>(rng() % 1'000'000'000), Date::fromMicros(micros(rng))};
    auto back = LogVersion::fromReceipt(v.receipt());
    ASSERT_TRUE(back) << v.receipt();
    ASSERT_EQ(*back, v) << v.receipt();
  }
  LogVersion timeless{12, std::nullopt};
  EXPECT_EQ(parsed(timeless.receipt()), parsed(R"({"size":12})"));
  EXPECT_EQ(LogVersion::fromReceipt(timeless.receipt()), timeless);
  // The reference date itself, and a whole second written as an integer.
  EXPECT_EQ(parsed(LogVersion{1, Date::fromSeconds(978'307'200)}.receipt()), parsed(R"({"size":1,"modifiedAt":0})"));
  EXPECT_EQ(LogVersion::fromReceipt(R"({"size":3,"modifiedAt":1.5})")->modifiedAt,
            Date::fromMicros(978'307'201'500'000));
  for (const char* bad : {"", "[]", R"({"modifiedAt":1})", R"({"size":"1"})", "{\"size\":1", R"({"size":1.5})"})
    EXPECT_FALSE(LogVersion::fromReceipt(bad)) << bad;
}

TEST(Date, InternetTimesWithOrWithoutFractionsAndOffsets) {
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  } cases[] = {
      {"2026-01-02T03:04:05Z", 1'767'323'045'000'000},
      {"2026-01-02T03:04:05.5Z", 1'767'323'045'500'000},
      {"2026-01-02T03:04:05.123456789Z", 1'767'323'045'123'456},
      {"2026-01-02T04:04:05+01:00", 1'767'323'045'000'000},
      {"2026-01-01T21:34:05.250-05:30", 1'767'323'045'250'000},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05+0100", std::nullopt},
      {"2026-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Date::parseInternet(c.text);
    if (c.micros) {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->micros(), *c.micros) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
  EXPECT_FALSE(Date::parseInternet("2026-01-02T03:04:05Z", Date::Fractions::required));
  EXPECT_FALSE(Date::parseInternet("2026-01-02T03:04:05.1Z", Date::Fractions::refused));
}

}  // namespace
}  // namespace tarnwick
