// A terminal's output ring read by offset: reads within what is held, around the point where the
// ring wraps, after offsets that fell out of it or lie past its end, and with a limit.
#include <gtest/gtest.h>

#include <string>

#include "terminal/OutputRing.hpp"

namespace tarnwick {
namespace {

using Slice = OutputRing::Slice;

Slice slice(std::string bytes, uint64_t from, bool lost = false, bool pastEnd = false) {
  Slice s;
  s.next = from + bytes.size();
  s.bytes = std::move(bytes);
  s.from = from;
  s.lost = lost;
  s.pastEnd = pastEnd;
  return s;
}

TEST(OutputRing, AnEmptyRingHoldsNothing) {
  OutputRing ring(8);
  EXPECT_EQ(ring.capacity(), 8u);
  EXPECT_EQ(ring.start(), 0u);
  EXPECT_EQ(ring.end(), 0u);
  EXPECT_EQ(ring.read(0), slice("", 0));
  ring.append("");
  EXPECT_EQ(ring.end(), 0u);
  EXPECT_EQ(OutputRing(0).capacity(), 1u);
}

TEST(OutputRing, ReadsWithinWhatIsHeld) {
  OutputRing ring(8);
  ring.append("abc");
  ring.append("de");
  EXPECT_EQ(ring.start(), 0u);
  EXPECT_EQ(ring.end(), 5u);
  EXPECT_EQ(ring.read(0), slice("abcde", 0));
  EXPECT_EQ(ring.read(3), slice("de", 3));
  EXPECT_EQ(ring.read(5), slice("", 5)) << "nothing new yet";
}

TEST(OutputRing, WrapsAroundKeepingTheNewest) {
  OutputRing ring(8);
  ring.append("abcdef");
  ring.append("ghij");  // wraps: "cdefghij" held, offsets 2 to 9
  EXPECT_EQ(ring.start(), 2u);
  EXPECT_EQ(ring.end(), 10u);
  EXPECT_EQ(ring.read(2), slice("cdefghij", 2));
  EXPECT_EQ(ring.read(5), slice("fghij", 5));
  EXPECT_EQ(ring.read(8), slice("ij", 8));
  // Many more turns of the ring, a byte at a time.
  std::string all = "abcdefghij";
  for (char c = 'k'; c <= 'z'; ++c) {
    ring.append(std::string(1, c));
    all += c;
    EXPECT_EQ(ring.read(ring.start()).bytes, all.substr(all.size() - 8)) << c;
  }
  EXPECT_EQ(ring.end(), 26u);
}

TEST(OutputRing, MoreThanTheCapacityAtOnceKeepsTheLastBytes) {
  OutputRing ring(4);
  ring.append("ab");
  ring.append("0123456789");
  EXPECT_EQ(ring.start(), 8u);
  EXPECT_EQ(ring.end(), 12u);
  EXPECT_EQ(ring.read(8), slice("6789", 8));
  ring.append("xy");
  EXPECT_EQ(ring.read(10), slice("89xy", 10));
}

TEST(OutputRing, AnOffsetThatFellOutReadsFromTheOldestHeld) {
  OutputRing ring(8);
  ring.append("abcdefghijkl");  // "efghijkl" held, offsets 4 to 11
  EXPECT_EQ(ring.read(0), slice("efghijkl", 4, true));
  EXPECT_EQ(ring.read(3), slice("efghijkl", 4, true));
  EXPECT_EQ(ring.read(4), slice("efghijkl", 4)) << "the oldest byte held is no loss";
}

TEST(OutputRing, AnOffsetPastTheEndReadsFromTheOldestHeld) {
  OutputRing ring(8);
  ring.append("abc");
  EXPECT_EQ(ring.read(4), slice("abc", 0, false, true));
  EXPECT_EQ(ring.read(1000), slice("abc", 0, false, true));
  ring.append("defghijkl");
  EXPECT_EQ(ring.read(13), slice("efghijkl", 4, false, true));
  EXPECT_EQ(ring.read(12), slice("", 12)) << "the end itself is no error";
}

TEST(OutputRing, ALimitCutsTheReadAndTheNextOffsetResumesIt) {
  OutputRing ring(8);
  ring.append("abcdefghij");  // "cdefghij", offsets 2 to 9
  Slice first = ring.read(0, 3);
  EXPECT_EQ(first, slice("cde", 2, true));
  Slice second = ring.read(first.next, 3);
  EXPECT_EQ(second, slice("fgh", 5));
  Slice third = ring.read(second.next, 3);
  EXPECT_EQ(third, slice("ij", 8));
  EXPECT_EQ(ring.read(third.next, 3), slice("", 10));
  EXPECT_EQ(ring.read(4, 0), slice("", 4));
}

}  // namespace
}  // namespace tarnwick
