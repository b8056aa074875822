#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/Json.hpp"

using namespace tarnwick;

namespace {

enum class Kind { ask, notify };

struct Sample {
  std::string id;
  Kind kind;
  int64_t count;
  std::optional<std::string> note;
  std::optional<Date> when;
  std::vector<std::string> tags;

  static Sample fromJson(const json::Reader& r) {
    return {r.req<std::string>("id"),   r.req<Kind>("kind"), r.req<int64_t>("count"),
            r.opt<std::string>("note"), r.opt<Date>("when"), r.req<std::vector<std::string>>("tags")};
  }
  void toJson(json::Writer& w) const {
    w.set("id", id).set("kind", kind).set("count", count).set("note", note).set("when", when).set("tags", tags);
  }
};

}  // namespace

template <>
struct tarnwick::json::EnumNames<Kind> {
  static constexpr std::array names{std::pair{Kind::ask, std::string_view("ask")},
                                    std::pair{Kind::notify, std::string_view("notify")}};
};

TEST(Json, EncoderGoldenBytes) {
  struct Case {
    json::Value value;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {json::Value{{"b", 1}, {"a", 2}, {"c", json::Value{{"z", 1}, {"y", 2}}}}, R"({"a":2,"b":1,"c":{"y":2,"z":1}})"},
      {json::Value{{"url", "http://x/y"}}, R"({"url":"http:\/\/x\/y"})"},
      {json::Value{{"/k", "a"}}, R"({"\/k":"a"})"},
      {json::Value{{"n", 2.0}, {"m", -0.0}, {"f", 2.5}, {"big", 1e300}}, R"({"big":1e+300,"f":2.5,"m":0,"n":2})"},
      {json::Value{{"s", "é ✓ 😀"}}, "{\"s\":\"é ✓ 😀\"}"},
      {json::Value{{"ctl", "a\nb\"c\\"}}, R"({"ctl":"a\nb\"c\\"})"},
      {json::Value{{"bad", std::string("a\xff"
                                       "b")}},
       "{\"bad\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {json::Value::array({1, 2.0, true, nullptr}), "[1,2,true,null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.value), c.bytes) << c.bytes;
}

TEST(Json, NonFiniteNumbersAreEncodingErrors) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(json::encode(json::Value{{"x", json::Value::array({d})}}), EncodeError);
  }
}

TEST(Json, RecordRoundTripOmitsEmptyOptionals) {
  Sample s{"i/1", Kind::notify, 3, std::nullopt, Date::fromSeconds(1.9), {"a"}};
  std::string bytes = json::encode(s);
  EXPECT_EQ(bytes, R"({"count":3,"id":"i\/1","kind":"notify","tags":["a"],"when":"1970-01-01T00:00:01Z"})");
  Sample back = json::decode<Sample>(bytes);
  EXPECT_EQ(back.id, "i/1");
  EXPECT_EQ(back.kind, Kind::notify);
  EXPECT_FALSE(back.note);
  EXPECT_EQ(back.when->micros(), 1'000'000);
  // Same bytes whatever order the fields were set in.
  json::Writer w1, w2;
  w1.set("a", 1).set("b", 2);
  w2.set("b", 2).set("a", 1);
  EXPECT_EQ(json::encode(w1.take()), json::encode(w2.take()));
}

TEST(Json, StrictDecodingTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::string base = R"("id":"x","kind":"ask","tags":[])";
  std::vector<Case> cases = {
      {R"({"id":"x","kind":"ask","count":1,"tags":[]})", true},
      {R"({"id":"x","kind":"ask","count":1,"tags":[],"unknown":{"deep":[1]}})", true},  // unknown keys ignored
      {R"({"id":"x","kind":"ask","count":1,"tags":[],"note":null})", true},             // null optional is empty
      {R"({"id":"x","kind":"ask","count":2.0,"tags":[]})", true},                       // integral double
      {R"({"id":"x","kind":"ask","count":2.5,"tags":[]})", false},                      // not integral
      {R"({"id":"x","kind":"ask","count":1e30,"tags":[]})", false},                     // out of range
      {R"({"id":"x","kind":"ask","count":9223372036854775808,"tags":[]})", false},      // 2^63
      {R"({"id":"x","kind":"ask","count":"1","tags":[]})", false},                      // wrong type
      {R"({"id":"x","kind":"ask","tags":[]})", false},                                  // missing required
      {R"({"id":null,"kind":"ask","count":1,"tags":[]})", false},                       // null required
      {R"({"id":"x","kind":"Ask","count":1,"tags":[]})", false},                        // enum spelling exact
      {R"({"id":"x","kind":"ask","count":1,"tags":[1]})", false},
      {R"({"id":"x","kind":"ask","count":1,"tags":[],"note":5})", false},  // present optional must fit
      {R"({"id":"x","kind":"ask","count":1,"tags":[],"when":"2026-01-01T00:00:00.5Z"})", false},
      {R"({"id":"x","kind":"ask","count":1,"tags":[],"when":"2026-01-01"})", false},
      {R"([1])", false},
      {R"({"id":"x",)", false},
      {"{\"id\":\"\xff\",\"kind\":\"ask\",\"count\":1,\"tags\":[]}", false},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(json::decode<Sample>(c.text)) << c.text;
    } else {
      EXPECT_THROW(json::decode<Sample>(c.text), DecodeError) << c.text;
    }
  }
}

TEST(Json, BooleansAndIntegersAreStrict) {
  EXPECT_THROW(json::fromValue<bool>(json::parse("1")), DecodeError);
  EXPECT_THROW(json::fromValue<bool>(json::parse("\"true\"")), DecodeError);
  EXPECT_TRUE(json::fromValue<bool>(json::parse("true")));
  EXPECT_THROW(json::fromValue<uint32_t>(json::parse("-1")), DecodeError);
  EXPECT_THROW(json::fromValue<int32_t>(json::parse("2147483648")), DecodeError);
  EXPECT_EQ(json::fromValue<int32_t>(json::parse("-2147483648")), INT32_MIN);
  EXPECT_EQ(json::fromValue<uint64_t>(json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_THROW(json::fromValue<int64_t>(json::parse("9223372036854775808.0")), DecodeError);
}

TEST(Json, DecodeErrorNamesThePath) {
  try {
    json::decode<std::vector<Sample>>(
        R"([{"id":"x","kind":"ask","count":1,"tags":[]},{"id":"x","kind":"ask","count":"z","tags":[]}])");
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("[1].count"), std::string::npos) << e.what();
  }
}
