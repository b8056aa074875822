#include <gtest/gtest.h>

#include <limits>

#include "base/JsonLenient.hpp"

using namespace tarnwick;

namespace {

const json::Value kFieldsSample =
    json::parse(R"({"text":"hi","empty":"","flag":true,"off":false,"count":42,"whole":2.0,"half":2.5,"big":1e30,)"
                R"("negative":-3,"huge":18446744073709551615,"none":null,"object":{"a":1},"list":[{"b":2},{"c":3}],)"
                R"("mixed":[{"b":2},1]})");

}  // namespace

TEST(JsonLenient, TextTable) {
  struct Case {
    const char* key;
    std::optional<std::string> text;
  };
  std::vector<Case> cases = {
      {"text", "hi"},           {"empty", ""},          {"flag", std::nullopt},
      {"count", std::nullopt},  {"none", std::nullopt}, {"missing", std::nullopt},
      {"object", std::nullopt}, {"list", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::field<std::string>(kFieldsSample, c.key), c.text) << c.key;
    EXPECT_EQ(json::field<std::string>(kFieldsSample, c.key, "fallback"), c.text.value_or("fallback")) << c.key;
    EXPECT_EQ(json::textOr(kFieldsSample, c.key, "x"), c.text.value_or("x")) << c.key;
    const std::string* pointer = json::textOf(kFieldsSample, c.key);
    EXPECT_EQ(pointer ? std::optional<std::string>(*pointer) : std::nullopt, c.text) << c.key;
    EXPECT_EQ(json::textIs(kFieldsSample, c.key, "hi"), c.text == "hi") << c.key;
  }
}

TEST(JsonLenient, NumbersAndBooleansTable) {
  struct Case {
    const char* key;
    std::optional<int64_t> integer;
    std::optional<uint8_t> small;
    std::optional<double> number;
    std::optional<bool> boolean;
  };
  std::vector<Case> cases = {
      {"count", 42, 42, 42.0, std::nullopt},
      {"whole", 2, 2, 2.0, std::nullopt},
      {"half", std::nullopt, std::nullopt, 2.5, std::nullopt},
      {"big", std::nullopt, std::nullopt, 1e30, std::nullopt},
      {"negative", -3, std::nullopt, -3.0, std::nullopt},
      {"huge", std::nullopt, std::nullopt, 18446744073709551615.0, std::nullopt},
      {"flag", std::nullopt, std::nullopt, std::nullopt, true},
      {"off", std::nullopt, std::nullopt, std::nullopt, false},
      {"text", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::field<int64_t>(kFieldsSample, c.key), c.integer) << c.key;
    EXPECT_EQ(json::field<uint8_t>(kFieldsSample, c.key), c.small) << c.key;
    EXPECT_EQ(json::field<double>(kFieldsSample, c.key), c.number) << c.key;
    EXPECT_EQ(json::field<bool>(kFieldsSample, c.key), c.boolean) << c.key;
    EXPECT_EQ(json::field<int64_t>(kFieldsSample, c.key, -1), c.integer.value_or(-1)) << c.key;
    EXPECT_EQ(json::isTrue(kFieldsSample, c.key), c.boolean == true) << c.key;
  }
  EXPECT_EQ(json::field<uint64_t>(kFieldsSample, "huge"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(json::lenient<int64_t>(json::Value(7)), 7);
  EXPECT_EQ(json::lenient<int64_t>(json::Value("7")), std::nullopt);
}

TEST(JsonLenient, ObjectsListsAndNonObjects) {
  ASSERT_NE(json::objectOf(kFieldsSample, "object"), nullptr);
  EXPECT_EQ(json::field<int64_t>(*json::objectOf(kFieldsSample, "object"), "a"), 1);
  EXPECT_EQ(json::objectOf(kFieldsSample, "list"), nullptr);
  EXPECT_EQ(json::objectOf(kFieldsSample, "text"), nullptr);
  EXPECT_TRUE(json::isListOfObjects(json::member(kFieldsSample, "list")));
  EXPECT_FALSE(json::isListOfObjects(json::member(kFieldsSample, "mixed")));
  EXPECT_FALSE(json::isListOfObjects(json::member(kFieldsSample, "object")));
  EXPECT_FALSE(json::isListOfObjects(nullptr));
  EXPECT_EQ(json::objectsOf(json::member(kFieldsSample, "list")).size(), 2u);
  EXPECT_TRUE(json::objectsOf(json::member(kFieldsSample, "mixed")).empty());
  // Looking into something that is no object finds nothing and never throws.
  for (const json::Value& v : {json::Value("text"), json::Value(3), json::Value::array(), json::Value()}) {
    EXPECT_EQ(json::field<std::string>(v, "text"), std::nullopt);
    EXPECT_EQ(json::textOf(v, "text"), nullptr);
    EXPECT_EQ(json::objectOf(v, "object"), nullptr);
    EXPECT_FALSE(json::isTrue(v, "flag"));
  }
}
