#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/Json.hpp"
#include "base/JsonKeeping.hpp"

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

TEST(Json, PrettyTextLeavesSlashesAlone) {
  json::Value v = {{"b", {{"path", "/a/b"}, {"n", 2.0}}}, {"a", json::Value::array()}, {"e", "caf\xc3\xa9 \xff"}};
  EXPECT_EQ(json::encodePretty(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"n\": 2,\n    \"path\": \"/a/b\"\n  },\n  \"e\": \"caf\xc3\xa9 "
            "\xef\xbf\xbd\"\n}");
  EXPECT_EQ(json::parse(json::encodePretty(v))["b"]["path"], "/a/b");
  EXPECT_THROW(json::encodePretty(json::Value(std::nan(""))), EncodeError);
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

namespace {

// The same value and the same kind of every number (unsigned, signed, floating) as nlohmann gives.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !sameValue(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

}  // namespace

// tryParse and parse read fast texts their own way; whatever they read must be what nlohmann reads,
// and what nlohmann refuses they refuse. Each text is tried whole, cut short at every byte and with each byte
// left out, so that broken forms of every construct are compared too.
TEST(Json, TryParseReadsAsNlohmannDoes) {
  const std::vector<std::string> texts = {
      R"({"role":"user","content":[{"type":"text","text":"hello"}]})",
      R"({"a" : 1 , "b" :[ ] , "c" : { } })",
      " \t\r\n{\"a\":true,\"b\":false,\"c\":null} \n",
      R"({"a":1,"a":2,"a":{"b":3}})",  // a repeated key keeps its last value
      R"({"":1,"\u0061":"\u00e9\u20AC\ud83d\ude00\uD834\uDD1E"})",
      R"({"a":"\"\\\/\b\f\n\r\t\u0000\u001f"})",
      "{\"a\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \x7f\"}",
      R"({"a":0,"b":-0,"c":-0.0,"d":7,"e":-7,"f":1.5,"g":-1.5E-3,"h":1E+2,"i":0.1e1})",
      R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808})",
      R"({"a":-9223372036854775809,"b":123456789012345678901234567890,"c":9007199254740993})",
      R"({"a":0.30000000000000004,"b":2.2250738585072011e-308,"c":1.7976931348623157e308})",
      R"({"a":4.9e-324,"b":2.4703282292062327e-324,"c":1e-400,"d":1e400,"e":1.7976931348623159e308})",
      R"({"a":[[],[{}],[1,"x",null,[true]]]})",
      R"([1,2,{"a":[]}])",
      R"("text")",
      "12",
      "-3.5",
      "null",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"\udc00":1})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"\uDFFF\uD800"})",
      R"({"a":"\u12"})",
      R"({"a":"\x"})",
      "{\"a\":\"x\x01y\"}",
      "{\"a\":\"x\ty\"}",
      "{\"a\":\"\xc0\xaf\"}",          // overlong
      "{\"a\":\"\xed\xa0\x80\"}",      // a surrogate's bytes
      "{\"a\":\"\xf4\x90\x80\x80\"}",  // beyond U+10FFFF
      "{\"a\":\"\xe2\x82\"}",          // cut sequence
      "{\"a\":\"\x80\"}",
      std::string("{\"a\":1}\0garbage", 15),  // nlohmann stops at a NUL byte
      std::string("{\"a\":\"x\0y\"}", 11),
      "\xef\xbb\xbf{\"a\":1}",  // a byte-order mark
      R"({"a":01})",
      R"({"a":-01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":1e})",
      R"({"a":1e+})",
      R"({"a":-})",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"a":tru})",
      R"({"a":[1,]})",
      R"({"a":1,})",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"({"a":1 "b":2})",
      R"({"a"})",
      R"({'a':1})",
      R"({"a":1}/*c*/)",
      "",
      " ",
      // Members the keeping reader leaves out, at both depths it looks at and inside them.
      R"({"m":{"a":1,"content":[{"x":"y"}],"x":{"b":2}},"b":{"deep":[1,{"a":2}]},"c":"dropped","a":[{"b":1}]})",
      R"({"b":1,"b":{"a":1},"a":{"b":[1],"a":2,"a":{"c":3}},"c":[[],{}]})",
      R"([{"b":1,"a":{"c":2}},{"a":1,"q":"\u00e9"}])",
      R"({"c":"\ud800","a":1})",
      R"({"c":1e400,"a":1})",
      R"({"c":{"x":[1,2}},"a":1})",
  };
  // The keeping reader beside nlohmann's parse with the same choice in its callback.
  auto keep = [](int depth, std::string_view key) {
    if (depth == 1) return key != "b" && key != "c";
    if (depth == 2) return key == "a" || key == "x";
    return true;
  };
  auto callback = [keep](int depth, json::Value::parse_event_t event, json::Value& parsed) {
    return event != json::Value::parse_event_t::key || keep(depth, parsed.get_ref<const std::string&>());
  };
  auto check = [&](const std::string& text) {
    {
      auto ours = json::tryParseKeeping(text, keep);
      auto theirs = json::Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
      std::string shown = json::Value(text).dump(-1, ' ', true, json::Value::error_handler_t::replace);
      ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << shown << " (keeping)";
      if (ours) {
        EXPECT_TRUE(sameValue(*ours, theirs)) << shown << " kept as " << ours->dump() << ", not " << theirs.dump();
      }
    }
    auto ours = json::tryParse(text);
    auto theirs = json::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    std::string shown = json::Value(text).dump(-1, ' ', true, json::Value::error_handler_t::replace);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << shown;
    if (ours) {
      EXPECT_TRUE(sameValue(*ours, theirs)) << shown << " read as " << ours->dump() << ", not " << theirs.dump();
    }
    // parse takes the same quick road and throws exactly where nlohmann refuses.
    std::optional<json::Value> parsed;
    try {
      parsed = json::parse(text);
    } catch (const DecodeError&) {
    }
    ASSERT_EQ(parsed.has_value(), !theirs.is_discarded()) << shown;
    if (parsed) {
      EXPECT_TRUE(sameValue(*parsed, theirs)) << shown << " parsed as " << parsed->dump();
    }
  };
  for (const auto& text : texts) {
    check(text);
    for (size_t i = 0; i < text.size(); ++i) {
      check(text.substr(0, i));
      check(text.substr(0, i) + text.substr(i + 1));
    }
  }
}

TEST(Json, TryParseRefusesDeepNesting) {
  std::string deep = std::string(json::kMaxNesting + 1, '[') + std::string(json::kMaxNesting + 1, ']');
  EXPECT_FALSE(json::tryParse(deep));
  std::string fits = std::string(json::kMaxNesting, '[') + std::string(json::kMaxNesting, ']');
  EXPECT_TRUE(json::tryParse(fits));
}
