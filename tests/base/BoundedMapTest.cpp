#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/BoundedMap.hpp"

using namespace tarnwick;

namespace {

std::string boundedKey(size_t i) { return "claude|chat-" + std::to_string(i); }

TEST(BoundedMap, ManyDistinctKeysKeepTheNewestWithinTheLimit) {
  struct Case {
    size_t limit;
    size_t stored;
  };
  // The bounds the service's tables use, and the edges around one entry.
  const std::vector<Case> cases = {{1, 50}, {3, 3}, {3, 4}, {400, 10'000}, {1000, 25'000}, {4096, 20'000}};
  for (const auto& c : cases) {
    BoundedMap<std::string, size_t> map(c.limit);
    for (size_t i = 0; i < c.stored; ++i) {
      map.put(boundedKey(i), i);
      ASSERT_LE(map.size(), c.limit) << c.limit << " after " << i;
    }
    size_t kept = std::min(c.limit, c.stored);
    EXPECT_EQ(map.size(), kept) << c.limit;
    for (size_t i = 0; i < c.stored; ++i) {
      auto it = map.find(boundedKey(i));
      bool recent = i >= c.stored - kept;
      ASSERT_EQ(it != map.end(), recent) << c.limit << " key " << i;
      if (recent) EXPECT_EQ(it->second, i);
    }
  }
}

TEST(BoundedMap, StoringAgainMakesAnEntryTheNewest) {
  BoundedMap<std::string, int> map(3);
  map.put("a", 1);
  map.put("b", 2);
  map.put("c", 3);
  EXPECT_EQ(map.put("a", 10), 10);  // "b" is now the oldest
  map.put("d", 4);
  EXPECT_FALSE(map.contains("b"));
  EXPECT_EQ(map.find("a")->second, 10);
  EXPECT_TRUE(map.contains("c"));
  EXPECT_TRUE(map.contains("d"));
  // A value changed through an iterator keeps its age.
  map.find("c")->second = 30;
  map.put("e", 5);
  EXPECT_FALSE(map.contains("c"));
  EXPECT_EQ(map.size(), 3u);
}

TEST(BoundedMap, ErasedEntriesLeaveNoAgeBehind) {
  BoundedMap<std::string, int> map(2);
  map.put("a", 1);
  map.put("b", 2);
  EXPECT_EQ(map.erase("a"), 1u);
  EXPECT_EQ(map.erase("a"), 0u);
  map.erase(map.find("b"));
  EXPECT_TRUE(map.empty());
  // The freed room takes two new entries; neither pushes the other out.
  map.put("c", 3);
  map.put("d", 4);
  EXPECT_TRUE(map.contains("c"));
  EXPECT_TRUE(map.contains("d"));
  map.put("b", 5);
  EXPECT_FALSE(map.contains("c"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "d"}));
  map.clear();
  map.put("x", 1);
  map.put("y", 2);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
