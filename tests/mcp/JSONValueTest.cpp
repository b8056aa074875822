#include <gtest/gtest.h>

#include "base/Errors.hpp"
#include "mcp/JSONValue.hpp"

namespace tarnwick {
namespace {

TEST(JSONValue, ReadsEachCaseAndWritesItBackWithTheHouseRules) {
  struct Case {
    const char* text;
    JSONValue::Kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"null", JSONValue::Kind::null, "null"},
      {"true", JSONValue::Kind::boolean, "true"},
      {"\"a/b\"", JSONValue::Kind::string, "\"a\\/b\""},
      {"7.0", JSONValue::Kind::number, "7"},
      {"-2.5", JSONValue::Kind::number, "-2.5"},
      // Integers beyond 2^53 keep every digit.
      {"12345678901234567890", JSONValue::Kind::number, "12345678901234567890"},
      {"-9007199254740993", JSONValue::Kind::number, "-9007199254740993"},
      {"{ \"b\": 1, \"a\": [1, {}] }", JSONValue::Kind::object, "{\"a\":[1,{}],\"b\":1}"},
      {"[]", JSONValue::Kind::array, "[]"},
  };
  for (const auto& c : cases) {
    JSONValue v = JSONValue::parse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.encode(), c.written) << c.text;
  }
}

TEST(JSONValue, RefusesWhatIsNotExactlyOneValue) {
  for (const char* text : {"", "nope", "{", "[1,]", "1 2", "{\"a\":1}x", "\"\xff\""})
    EXPECT_THROW(JSONValue::parse(text), DecodeError) << text;
}

TEST(JSONValue, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(JSONValue::parse(nested(512)).kind(), JSONValue::Kind::array);
  EXPECT_THROW(JSONValue::parse(nested(513)), DecodeError);
  EXPECT_THROW(JSONValue::parse(nested(1'000'000)), DecodeError);
  EXPECT_THROW(JSONValue::parse(std::string(300, '[') + std::string(300, '{') + "}"), DecodeError);
  // Brackets inside texts are no nesting, also after an escaped quote.
  std::string inText = "[\"\\\"" + std::string(1000, '[') + "\"]";
  EXPECT_EQ(JSONValue::parse(inText).elements().size(), 1u);
}

TEST(JSONValue, MemberLookupGivesNothingOutsideObjects) {
  JSONValue o = JSONValue::parse(R"({"s":"x","n":3,"b":false,"z":null})");
  ASSERT_TRUE(o["s"]);
  EXPECT_EQ(*o["s"]->string(), "x");
  EXPECT_EQ(o["n"]->number(), 3.0);
  EXPECT_EQ(o["b"]->boolean(), false);
  ASSERT_TRUE(o["z"]);  // a null member is present
  EXPECT_EQ(o["z"]->kind(), JSONValue::Kind::null);
  EXPECT_FALSE(o["missing"]);
  EXPECT_FALSE(o["n"]->string());
  EXPECT_FALSE(o["s"]->number());
  for (const char* other : {"[1]", "\"s\"", "1", "null", "true"}) EXPECT_FALSE(JSONValue::parse(other)["s"]) << other;
}

TEST(JSONValue, EqualityComparesCasesAndNumbersAsFloatingPoint) {
  EXPECT_EQ(JSONValue::parse("1"), JSONValue::parse("1.0"));
  EXPECT_EQ(JSONValue::parse(R"({"a":[1,"x"]})"), JSONValue::parse(R"({ "a" : [1.0, "x"] })"));
  EXPECT_NE(JSONValue::parse("1"), JSONValue::parse("\"1\""));
  EXPECT_NE(JSONValue::parse("0"), JSONValue::parse("false"));
  EXPECT_NE(JSONValue::parse("null"), JSONValue::parse("{}"));
  EXPECT_NE(JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"));
}

TEST(JSONValue, BuildsAndEditsObjectsAndArrays) {
  JSONValue o = JSONValue::ofObject({{"z", JSONValue::ofInteger(1)}, {"a", JSONValue::ofString("x")}});
  o.set("m", JSONValue::ofArray({JSONValue::ofBool(true), JSONValue::null()}));
  EXPECT_EQ(o.encode(), R"({"a":"x","m":[true,null],"z":1})");
  auto taken = o.remove("z");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->number(), 1.0);
  EXPECT_FALSE(o.remove("z"));
  EXPECT_EQ(o.keys(), (std::vector<std::string>{"a", "m"}));

  JSONValue s = JSONValue::ofString("x");
  s.set("k", JSONValue::null());
  s.append(JSONValue::null());
  EXPECT_EQ(s.encode(), "\"x\"");
  EXPECT_THROW(JSONValue(json::Value(std::numeric_limits<double>::infinity())).encode(), EncodeError);
}

}  // namespace
}  // namespace tarnwick
