#include <gtest/gtest.h>

#include <filesystem>

#include "base/Files.hpp"
#include "base/MoveAside.hpp"
#include "support/TempHome.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(MoveAside, NamesTable) {
  test::TempHome home;
  const fs::path folder = home.path() / "state";
  fs::create_directories(folder);
  ManualClock clock(*Date::parseIso("2026-03-10T14:00:00Z"));
  struct Case {
    std::string contents;
    std::string aside;  // empty: nothing to move
  };
  // One after another in the same second: each keeps a name of its own, none over another.
  std::vector<Case> cases = {
      {"{", "tasks.json.bad-20260310T140000Z"},
      {"[", "tasks.json.bad-20260310T140000Z-2"},
      {"x", "tasks.json.bad-20260310T140000Z-3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / "tasks.json";
    if (!c.aside.empty()) files::atomicWrite(file, c.contents);
    std::error_code ec;
    auto aside = files::moveAside(file, clock, ec);
    if (c.aside.empty()) {
      EXPECT_FALSE(aside);
      EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
      continue;
    }
    ASSERT_TRUE(aside) << ec.message();
    EXPECT_EQ(*aside, folder / c.aside);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(files::read(*aside).value_or("?"), c.contents);
  }
  clock.advance(61);
  files::atomicWrite(folder / "tasks.json", "{}");
  std::error_code ec;
  EXPECT_EQ(files::moveAside(folder / "tasks.json", clock, ec), folder / "tasks.json.bad-20260310T140101Z");
}
