// The spliced encoding of a map of records: after every kind of change it is byte for byte what the
// shared encoder writes for the whole map, and a failed encoding never leaves stale bytes behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/Json.hpp"
#include "tools/EncodedMap.hpp"

namespace tarnwick::test {
namespace {

struct Item {
  std::string text;
  double weight = 1;

  static Item fromJson(const json::Reader& r) { return {r.req<std::string>("text"), r.req<double>("weight")}; }
  void toJson(json::Writer& w) const { w.set("text", text).set("weight", weight); }
};

using Items = std::map<std::string, Item>;

struct Change {
  const char* name;
  std::function<void(Items&)> apply;
  std::string key;  // the record the change touched
};

TEST(EncodedMapTest, EverySpliceMatchesTheWholeEncoding) {
  // Applied in order to one map and one encoding: each change builds on the ones before it.
  const std::vector<Change> changes = {
      {"first record of an empty map",
       [](Items& m) {
         m["m"] = {"middle", 1};
       },
       "m"},
      {"before the first",
       [](Items& m) {
         m["b"] = {"before", 2};
       },
       "b"},
      {"after the last",
       [](Items& m) {
         m["x"] = {"after", 3};
       },
       "x"},
      {"between two",
       [](Items& m) {
         m["g"] = {"between", 4};
       },
       "g"},
      {"first one grows", [](Items& m) { m["b"].text = "before, and now a good deal longer"; }, "b"},
      {"middle one shrinks", [](Items& m) { m["g"].text = ""; }, "g"},
      {"last one changes in place", [](Items& m) { m["x"].text = "AFTER"; }, "x"},
      {"nothing changed", [](Items&) {}, "m"},
      {"a key the encoder escapes",
       [](Items& m) {
         m["a/\"q\"\n"] = {"</script>", 5};
       },
       "a/\"q\"\n"},
      {"a key that sorts by its bytes",
       [](Items& m) {
         m["Z"] = {"upper case first", 6};
       },
       "Z"},
      {"a record removed behind its back",
       [](Items& m) {
         m.erase("g"), m["h"] = {"next to it", 7};
       },
       "h"},
      {"a change named by a key that is not there", [](Items& m) { m["m"].weight = 8; }, "gone"},
  };
  Items items;
  EncodedMap<Item> encoded;
  EXPECT_EQ(encoded.rebuild(items), "{}");
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(items);
    EXPECT_EQ(encoded.update(items, change.key), json::encode(items));
  }
}

TEST(EncodedMapTest, AFailedEncodingIsNotSplicedAndTheNextChangeStartsAfresh) {
  const double bad = std::numeric_limits<double>::quiet_NaN();
  // A record that cannot be encoded fails its save, whether it changed or was added; once mended, the
  // next save (named after another record) carries it too.
  for (const std::string key : {"a", "c"}) {
    SCOPED_TRACE(key);
    Items items{{"a", {"one", 1}}, {"b", {"two", 2}}};
    EncodedMap<Item> encoded;
    EXPECT_EQ(encoded.update(items, "a"), json::encode(items));
    items[key] = {"unencodable", bad};
    EXPECT_THROW(encoded.update(items, key), std::exception);
    items[key].weight = 10;
    items["b"].text = "TWO";
    EXPECT_EQ(encoded.update(items, "b"), json::encode(items));
  }
}

}  // namespace
}  // namespace tarnwick::test
