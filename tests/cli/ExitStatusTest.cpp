#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/Entry.hpp"
#include "cli/ExitStatus.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

// A command's own exit code becomes the process's status only when a process can end with it;
// exit() keeps the low 8 bits, so 256 would otherwise read as success.
TEST(ExitStatusTest, OwnCodesOutsideTheByteRangeAreFailures) {
  struct Case {
    int64_t code;
    int status;
  } cases[] = {{0, 0}, {3, 3}, {255, 255}, {256, 1}, {512, 1}, {-1, 1}, {-256, 1}, {INT64_MAX, 1}, {INT64_MIN, 1}};
  for (const auto& c : cases) EXPECT_EQ(exitStatus::fromCode(c.code), c.status) << c.code;
}

TEST(ExitStatusTest, HomeIsHOMEOnlyWhenAbsolute) {
  test::TempHome home;
  EXPECT_EQ(entry::homeFolder(), home.path());
  ::setenv("HOME", "relative/home", 1);
  auto fallback = entry::homeFolder();
  EXPECT_TRUE(fallback.is_absolute());
  EXPECT_NE(fallback, std::filesystem::path("relative/home"));
  ::unsetenv("HOME");
  EXPECT_TRUE(entry::homeFolder().is_absolute());
}

}  // namespace
}  // namespace tarnwick
