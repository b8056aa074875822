// The processor guard's request counts: the key of a path and the counting itself.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/CPUGuardCounts.hpp"

namespace tarnwick {
namespace {

TEST(CPUGuardCounts, KeyOfAPath) {
  struct Case {
    std::string path;
    std::string key;
  };
  Case cases[] = {
      {"/v1/items/123/wait", "v1/items/*/wait"},
      {"/", ""},
      {"", ""},
      {"//v1//items/", "v1/items"},
      {"/v1/items/2f1c0b6e-6f7b-4b59-9d43-1c2a3b4c5d6e", "v1/items/*"},
      {"/b/0123456789abcdef0123456789abcdef/app.ipa", "b/*/app.ipa"},
      {"/v1/abcdefghijklmnopqrst", "v1/abcdefghijklmnopqrst"},  // exactly 20 characters stays
      {"/v1/abcdefghijklmnopqrstu", "v1/*"},                    // 21 becomes "*"
      {"/v1/\u0663\u0664", "v1/*"},                             // Arabic-Indic digits are numbers
      {"/v1/\u216B", "v1/*"},                                   // so is a Roman numeral
      {"/v1/12a", "v1/12a"},
      {"/v1/-1", "v1/-1"},
      // A line break pair is one character: 21 bytes, 20 characters.
      {"/v1/abcdefghijklmnopqrs\r\n", "v1/abcdefghijklmnopqrs\r\n"},
      {"/v1/abcdefghijklmnopqrst\r\n", "v1/*"},
      // Twenty accented letters are twenty characters, though forty code points.
      {"/x/" +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "e\xCC\x81";
             return s;
           }(),
       "x/" +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "e\xCC\x81";
             return s;
           }()},
  };
  for (const auto& c : cases) EXPECT_EQ(CPUGuardCounts::key(c.path), c.key) << c.path;
}

TEST(CPUGuardCounts, CountsUnderTheKeyFromAnyThread) {
  CPUGuardCounts counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &counter] {
      for (int i = 0; i < 250; ++i) counter.count("/v1/items/" + std::to_string(t * 1000 + i) + "/wait");
    });
  for (auto& t : threads) t.join();
  counter.count("/v1/health");
  auto counts = counter.take();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"v1/items/*/wait", 1000}, {"v1/health", 1}}));
  EXPECT_TRUE(counter.take().empty());
}

TEST(CPUGuardCounts, DistinctPathsPastTheCapCountAsOther) {
  CPUGuardCounts counter;
  // Four threads, so several shards fill at once; every path a key of its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &counter] {
      for (int i = 0; i < 5000; ++i) counter.count("/p" + std::to_string(t) + "x" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  counter.count("/p0x0");
  auto counts = counter.take();
  EXPECT_EQ(counts.size(), CPUGuardCounts::kMostKeys + 1);
  int64_t total = 0;
  for (const auto& [key, n] : counts) total += n;
  EXPECT_EQ(total, 20'001) << "no request is lost";
  EXPECT_GE(counts[std::string(CPUGuardCounts::kOther)], 20'001 - 2048 - 1);
  // The next sample starts with room for new keys again.
  counter.count("/fresh");
  EXPECT_EQ(counter.take(), (std::map<std::string, int64_t>{{"fresh", 1}}));
}

}  // namespace
}  // namespace tarnwick
