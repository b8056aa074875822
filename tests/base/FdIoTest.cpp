#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/FdIo.hpp"

using namespace tarnwick;

namespace {

// A pipe whose ends close with the object.
struct FdIoPipe {
  FdIoPipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~FdIoPipe() {
    closeWrite();
    if (ends[0] >= 0) ::close(ends[0]);
  }
  void closeWrite() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
};

std::string fdIoBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

}  // namespace

TEST(FdIo, WritesAndReadsWholeTable) {
  struct Case {
    size_t size;   // bytes written, more than a pipe holds for the larger ones
    size_t limit;  // read limit
    size_t read;   // bytes read
  };
  const size_t all = std::string::npos;
  std::vector<Case> cases = {
      {0, all, 0},       {1, all, 1},     {65'536, all, 65'536}, {65'537, all, 65'537},     {1 << 20, all, 1 << 20},
      {1 << 20, 10, 10}, {100, 100, 100}, {100, 101, 100},       {200'000, 65'537, 65'537},
  };
  for (const auto& c : cases) {
    FdIoPipe p;
    const std::string sent = fdIoBytes(c.size);
    bool wrote = false;
    std::thread writer([&] {
      wrote = fdio::writeAll(p.ends[1], sent);
      p.closeWrite();
    });
    std::string got = "head";
    bool read = fdio::readAll(p.ends[0], got, c.limit == all ? all : c.limit + 4);
    if (c.limit != all) {
      // Past the limit nobody reads: let the writer finish.
      std::string rest;
      fdio::readAll(p.ends[0], rest);
    }
    writer.join();
    EXPECT_TRUE(wrote) << c.size;
    EXPECT_TRUE(read) << c.size;
    EXPECT_EQ(got, "head" + sent.substr(0, c.read)) << c.size << " limit " << c.limit;
  }
}

TEST(FdIo, FailuresSayWhy) {
  std::string out = "kept";
  errno = 0;
  EXPECT_FALSE(fdio::readAll(-1, out));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(out, "kept");
  errno = 0;
  EXPECT_FALSE(fdio::writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  // Nothing to write touches nothing.
  EXPECT_TRUE(fdio::writeAll(-1, ""));
}
