// Reads of a file's bytes into storage that is reused: what is read, where, and that a buffer too
// small grows while one large enough keeps its storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileTree.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

fs::path writeDigits(const test::TempHome& home, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>('0' + i % 10);
  fs::path file = home.path() / "digits";
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

TEST(FileBytes, ReadsWhatReadAtReadsIntoReusedStorage) {
  test::TempHome home;
  const fs::path file = writeDigits(home, 100'000);
  struct Case {
    int64_t from, max;
  } cases[] = {{0, 10},       {5, 20},       {99'990, 50}, {0, 100'000}, {0, 1 << 20},
               {100'000, 10}, {200'000, 10}, {-1, 10},     {3, 0}};
  platform::FileBytes reused;
  for (const auto& c : cases) {
    const std::string expected = platform::readAt(file, c.from, c.max);
    platform::FileBytes fresh;
    platform::readBytesAt(file, c.from, c.max, fresh);
    EXPECT_EQ(fresh.view(), expected) << c.from << "+" << c.max;
    platform::readBytesAt(file, c.from, c.max, reused);
    EXPECT_EQ(reused.view(), expected) << c.from << "+" << c.max;
  }
  platform::readBytesAt(home.path() / "missing", 0, 10, reused);
  EXPECT_EQ(reused.size, 0u);

  // Storage large enough is kept; a larger read grows it.
  platform::FileBytes bytes;
  platform::readBytesAt(file, 0, 50'000, bytes);
  const char* first = bytes.data.get();
  platform::readBytesAt(file, 10, 1'000, bytes);
  EXPECT_EQ(bytes.data.get(), first);
  EXPECT_EQ(bytes.view(), platform::readAt(file, 10, 1'000));
  platform::readBytesAt(file, 0, 100'000, bytes);
  EXPECT_GE(bytes.capacity, 100'000u);
  EXPECT_EQ(bytes.view(), platform::readAt(file, 0, 100'000));
}

TEST(FileBytes, AppendsKeepWhatIsThere) {
  test::TempHome home;
  const fs::path file = writeDigits(home, 70'000);
  platform::FileBytes bytes;
  int64_t have = 0;
  for (int64_t want : {16'384, 16'384, 32'768, 65'536}) {
    const size_t added = platform::appendBytesAt(file, have, want, bytes);
    EXPECT_EQ(added, static_cast<size_t>(std::min<int64_t>(want, 70'000 - have)));
    have += static_cast<int64_t>(added);
    EXPECT_EQ(bytes.view(), platform::readAt(file, 0, have)) << have;
  }
  EXPECT_EQ(have, 70'000);
  EXPECT_EQ(platform::appendBytesAt(file, have, 10, bytes), 0u);
  EXPECT_EQ(bytes.size, 70'000u);
}

}  // namespace
}  // namespace tarnwick
