// However a stream is cut into feeds, the screen ends the same: lines, scrollback, cursor, saved
// cursor, region and what is held back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VirtualScreenStreams.hpp"
#include "terminal/VirtualScreen.hpp"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Size {
  int rows, cols;
};
const std::vector<Size> kSizes = {{2, 10}, {5, 20}, {24, 80}, {7, 33}};

// Returns false (after one failure message) at the first cutting that changes the screen.
bool sameHoweverCut(const Size& size, const std::string& bytes, uint32_t seed, size_t everyCutUpTo) {
  VirtualScreen whole(size.rows, size.cols);
  whole.feed(bytes);
  auto expected = stateOf(whole);
  for (const auto& cuts : cuttings(bytes.size(), seed, everyCutUpTo)) {
    VirtualScreen s(size.rows, size.cols);
    feedCut(s, bytes, cuts);
    auto got = stateOf(s);
    if (got != expected) {
      ADD_FAILURE() << size.rows << "x" << size.cols << " stream \"" << shown(bytes) << "\" cut into "
                    << cuts.size() + 1 << " pieces (first cut at " << (cuts.empty() ? 0 : cuts.front()) << "):\n"
                    << got << "instead of\n"
                    << expected;
      return false;
    }
  }
  return true;
}

TEST(VirtualScreenChunking, HostileStreams) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const auto& size = kSizes[seed % kSizes.size()];
    auto bytes = HostileStream(seed).make(60, false);
    if (!sameHoweverCut(size, bytes, seed, 1500)) return;
  }
}

TEST(VirtualScreenChunking, StreamsPastTheCaps) {
  for (uint32_t seed = 100; seed < 112; ++seed) {
    const auto& size = kSizes[seed % kSizes.size()];
    auto bytes = HostileStream(seed).make(30, true);
    if (!sameHoweverCut(size, bytes, seed, 0)) return;
  }
}

TEST(VirtualScreenChunking, SharedStreams) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    const auto& size = kSizes[seed % kSizes.size()];
    auto bytes = SharedStream(size.rows, size.cols, seed).make(50);
    if (!sameHoweverCut(size, bytes, seed, 1500)) return;
  }
}

}  // namespace
