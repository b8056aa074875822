#include <gtest/gtest.h>

#include "platform/FramePool.hpp"

namespace tarnwick::platform {
namespace {

TEST(FramePool, ReusesABufferOnceNobodyHoldsItsFrame) {
  FramePool pool;
  auto first = pool.take(12);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixels.size(), 12u);
  const Frame* where = first.get();
  first.reset();
  auto again = pool.take(24);
  EXPECT_EQ(again.get(), where);
  EXPECT_EQ(again->pixels.size(), 24u);
  EXPECT_EQ(pool.size(), 1u);
}

TEST(FramePool, SixBuffersAtMostThenNoneUntilOneIsLetGo) {
  FramePool pool;
  std::vector<FrameRef> held;
  for (size_t i = 0; i < FramePool::kBuffers; ++i) {
    auto f = pool.take(6);
    ASSERT_TRUE(f) << i;
    held.push_back(f);
  }
  EXPECT_EQ(pool.size(), 6u);
  EXPECT_EQ(pool.held(), 6u);
  EXPECT_FALSE(pool.take(6));
  // A copy kept elsewhere (a still, a viewer) keeps the buffer out of reach.
  FrameRef copy = held[2];
  held[2].reset();
  EXPECT_FALSE(pool.take(6));
  const Frame* freed = held[4].get();
  held[4].reset();
  auto next = pool.take(6);
  EXPECT_EQ(next.get(), freed);
  EXPECT_EQ(pool.size(), 6u);
}

}  // namespace
}  // namespace tarnwick::platform
