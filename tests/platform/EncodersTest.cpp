// What the still and video encoders leave behind once they are done: the HEIC encoder's blocks and
// shared tables go back, and libx264 is unloaded with its last session; x264's frames lie in
// ordinary pages.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/H264.hpp"
#include "platform/Heic.hpp"

namespace tarnwick::platform {
namespace {

// A screen-like picture at the live viewers' still width: bars and text-sized dots.
std::vector<uint8_t> pictureOf(int w, int h) {
  std::vector<uint8_t> bgrx(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgrx[(size_t(y) * w + x) * 4];
      const bool dot = (x / 7 + y / 13) % 5 == 0;
      p[0] = dot ? 20 : uint8_t(x * 255 / w);
      p[1] = dot ? 20 : uint8_t(y * 255 / h);
      p[2] = dot ? 20 : 200;
    }
  }
  return bgrx;
}

// The heap's bytes in use, every thread's arena counted.
size_t inUse() { return mallinfo2().uordblks; }

bool isHeic(const std::string& bytes) { return bytes.size() > 12 && bytes.compare(4, 8, "ftypheic") == 0; }

size_t mapsNaming(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(name) != std::string::npos;
  return n;
}

TEST(HeicEncoder, StillsGiveTheirMemoryBack) {
  const int w = 1000, h = 562;
  const auto picture = pictureOf(w, h);
  // The first still makes what x265 shares between encoders (its cost tables).
  ASSERT_TRUE(isHeic(heicOf(picture.data(), w, h, 45))) << "no HEIC encoder (is libheif installed? scripts/setup)";
  const size_t warm = inUse();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(isHeic(heicOf(picture.data(), w, h, 45)));
  // A still used to leave ~30 KB of x265's filter buffers behind for good.
  EXPECT_LT(inUse(), warm + 96 * 1024) << "from " << warm;

  // The shared tables go back when no still is expected, and the next still makes them again.
  releaseHeic();
  EXPECT_LT(inUse() + 256 * 1024, warm) << "from " << warm;
  const std::string again = heicOf(picture.data(), w, h, 45);
  EXPECT_TRUE(isHeic(again));
  releaseHeic();
  EXPECT_EQ(heicOf(picture.data(), w, h, 45), again);
}

TEST(VideoLibrary, UnloadedWithItsLastSession) {
  auto first = openH264(320, 180, 4000);
  ASSERT_TRUE(first) << "no libx264 (scripts/setup)";
  auto second = openH264(640, 360, 4000);
  ASSERT_TRUE(second);
  EXPECT_GT(mapsNaming("/libx264.so"), 0u);
  std::vector<uint8_t> frame(640 * 360 * 3 / 2, 90);
  first.reset();
  // The other session still encodes.
  auto unit = second->encode(frame.data(), 1000, true);
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->key);
  EXPECT_GT(mapsNaming("/libx264.so"), 0u);
  second.reset();
  EXPECT_EQ(mapsNaming("/libx264.so"), 0u);
  // And it comes back for the next.
  auto third = openH264(320, 180, 4000);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->sps().empty());
}

// The process's transparent huge pages (KiB), as the kernel counts them.
long hugePagesKiB() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("AnonHugePages:", 0) == 0) return std::stol(line.substr(14));
  }
  return -1;
}

bool hugePagesDisabled() { return ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1; }

TEST(VideoLibrary, FramesInOrdinaryPagesWhileASessionLives) {
  ASSERT_FALSE(hugePagesDisabled());
  const long before = hugePagesKiB();
  ASSERT_GE(before, 0);
  {
    // The live screen's size: x264 asks for huge pages on each of its frames.
    auto session = openH264(1600, 900, 4000);
    ASSERT_TRUE(session) << "no libx264 (scripts/setup)";
    auto other = openH264(320, 180, 4000);
    ASSERT_TRUE(other);
    std::vector<uint8_t> frame(1600 * 900 * 3 / 2);
    for (int i = 0; i < 8; ++i) {
      for (size_t j = 0; j < frame.size(); j += 3) frame[j] = uint8_t(i * 31 + j);
      ASSERT_TRUE(session->encode(frame.data(), i * 16'667, i == 0));
    }
    EXPECT_TRUE(hugePagesDisabled());
    EXPECT_LE(hugePagesKiB(), before);
    // One session of two ending leaves the setting to the other.
    other.reset();
    EXPECT_TRUE(hugePagesDisabled());
  }
  // The process's own setting comes back with the last session.
  EXPECT_FALSE(hugePagesDisabled());
}

}  // namespace
}  // namespace tarnwick::platform
