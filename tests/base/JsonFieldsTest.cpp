#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "base/JsonFields.hpp"

using namespace tarnwick;

namespace {

enum class Shade { light, dark };

struct Leaf {
  std::string name;
  std::optional<int32_t> size;

  static constexpr auto jsonFields = json::fields(json::field("name", &Leaf::name), json::field("size", &Leaf::size));
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

struct Tree {
  std::string id;
  Shade shade = Shade::light;
  int64_t count = 0;
  bool open = false;
  double weight = 0;
  Date planted;
  std::optional<std::string> note;
  std::optional<std::string> owner;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<std::string>> tags;
  std::optional<Leaf> top;
  std::string notListed = "kept";

  static constexpr auto jsonFields = json::fields(
      json::field("id", &Tree::id), json::field("shade", &Tree::shade), json::field("count", &Tree::count),
      json::field("open", &Tree::open), json::field("weight", &Tree::weight), json::field("planted", &Tree::planted),
      json::field("note", &Tree::note), json::field("owner", &Tree::owner).writeNullWhenEmpty(),
      json::field("leaves", &Tree::leaves), json::field("tags", &Tree::tags), json::field("top", &Tree::top));
  friend bool operator==(const Tree&, const Tree&) = default;
};

std::string decodeFailure(std::string_view bytes) {
  try {
    json::decode<Tree>(bytes);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "decoded";
}

}  // namespace

template <>
struct tarnwick::json::EnumNames<Shade> {
  static constexpr std::array names{std::pair{Shade::light, std::string_view("light")},
                                    std::pair{Shade::dark, std::string_view("dark")}};
};

static_assert(json::Record<Tree>);
static_assert(json::FieldRecord<Leaf>);

TEST(JsonFields, WritesEveryListedFieldSortedAndLeavesEmptyOptionalsOut) {
  Tree t;
  t.id = "t/1";
  t.shade = Shade::dark;
  t.count = 3;
  t.open = true;
  t.weight = 2.5;
  t.planted = Date::fromSeconds(1767225600);
  t.note = "n";
  t.owner = "o";
  t.leaves = {Leaf{"a", 4}, Leaf{"b", std::nullopt}};
  t.tags = {{"k", {"v"}}};
  t.top = Leaf{"c", 1};
  EXPECT_EQ(json::encode(t),
            R"({"count":3,"id":"t\/1","leaves":[{"name":"a","size":4},{"name":"b"}],"note":"n","open":true,)"
            R"("owner":"o","planted":"2026-01-01T00:00:00Z","shade":"dark","tags":{"k":["v"]},"top":{"name":"c",)"
            R"("size":1},"weight":2.5})");
  EXPECT_EQ(json::decode<Tree>(json::encode(t)), t);
}

TEST(JsonFields, AnEmptyOptionalIsLeftOutUnlessItAsksForNull) {
  Tree t;
  t.planted = Date::fromSeconds(0);
  EXPECT_EQ(json::encode(t),
            R"({"count":0,"id":"","leaves":[],"open":false,"owner":null,"planted":"1970-01-01T00:00:00Z",)"
            R"("shade":"light","tags":{},"weight":0})");
}

TEST(JsonFields, ReadsMissingOrNullOptionalsAsEmptyAndKeepsUnlistedMembers) {
  auto t = json::decode<Tree>(
      R"({"count":2.0,"id":"x","leaves":[],"open":false,"owner":null,"note":null,"planted":"2026-01-01T00:00:00Z",)"
      R"("shade":"light","tags":{},"weight":1,"extra":[1]})");
  EXPECT_EQ(t.count, 2);
  EXPECT_FALSE(t.note);
  EXPECT_FALSE(t.owner);
  EXPECT_FALSE(t.top);
  EXPECT_EQ(t.notListed, "kept");
}

TEST(JsonFields, NamesTheFirstBadFieldInListOrder) {
  EXPECT_EQ(decodeFailure("{}"), R"("id" is missing)");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"grey","count":"1"})"), R"("shade" has an unknown value "grey")");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"dark","count":1.5})"), R"("count" must be a whole number)");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"dark","count":1,"open":1})"),
            R"("open" must be true or false, not a number)");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"dark","count":1,"open":true,"weight":0,)"
                          R"("planted":"2026-01-01T00:00:00Z","note":3})"),
            R"("note" must be a string, not a number)");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"dark","count":1,"open":true,"weight":0,)"
                          R"("planted":"2026-01-01T00:00:00Z","leaves":[{"size":1}]})"),
            R"("leaves[0].name" is missing)");
  EXPECT_EQ(decodeFailure(R"({"id":"x","shade":"dark","count":1,"open":true,"weight":0,)"
                          R"("planted":"2026-01-01T00:00:00Z","leaves":[],"tags":{},"top":{"name":"c","size":1e10}})"),
            R"("top.size" is out of range)");
  EXPECT_EQ(decodeFailure("[]"), "the value must be an object, not an array");
}
