#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Json.hpp"
#include "platform/UserDefaults.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using Tabs = std::vector<std::string>;

TEST(UserDefaults, KeepsTheTabsInOrderInTheConfigFolder) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  UserDefaults d("dev.mirrow.vesk", home.path());
  EXPECT_EQ(d.file(), home.path() / ".config" / "dev.mirrow.vesk" / "defaults.json");
  EXPECT_FALSE(d.strings("tabs"));
  ASSERT_TRUE(d.setStrings("tabs", {"codex|b", "claude|a", "team|r1"}));
  EXPECT_EQ(d.strings("tabs"), (Tabs{"codex|b", "claude|a", "team|r1"}));
  struct stat st {};
  ASSERT_EQ(::stat(d.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(d.setStrings("tabs", {}));
  EXPECT_EQ(d.strings("tabs"), Tabs{});
}

TEST(UserDefaults, FollowsXdgConfigHome) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  UserDefaults d("dev.mirrow.vesk", home.path());
  EXPECT_EQ(d.file(), home.path() / "cfg" / "dev.mirrow.vesk" / "defaults.json");
  ASSERT_TRUE(d.setStrings("tabs", {"x"}));
  EXPECT_TRUE(fs::exists(home.path() / "cfg" / "dev.mirrow.vesk" / "defaults.json"));
}

TEST(UserDefaults, KeepsOtherKeys) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  home.writeFile(".config/dev.mirrow.vesk/defaults.json", R"({"other":{"n":1},"tabs":["old"]})");
  UserDefaults d("dev.mirrow.vesk", home.path());
  EXPECT_EQ(d.strings("tabs"), Tabs{"old"});
  ASSERT_TRUE(d.setStrings("tabs", {"new"}));
  auto stored = json::parse(home.readFile(".config/dev.mirrow.vesk/defaults.json"));
  EXPECT_EQ(stored["other"]["n"], 1);
  EXPECT_EQ(d.strings("tabs"), Tabs{"new"});
}

TEST(UserDefaults, BadFilesGiveNoTabsAndAreReplacedOnSave) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const std::string file = ".config/dev.mirrow.vesk/defaults.json";
  const std::string bad[] = {
      "not json {",
      "[\"tabs\"]",
      R"({"tabs":"claude|a"})",
      R"({"tabs":["claude|a", 3]})",
      R"({"tabs":{"0":"claude|a"}})",
      std::string("\xff\xfe{}", 4),
      "{\"tabs\":[\"a\"],\"pad\":\"" + std::string(10 << 20, 'x') + "\"}",
  };
  for (const auto& bytes : bad) {
    home.writeFile(file, bytes);
    UserDefaults d("dev.mirrow.vesk", home.path());
    EXPECT_FALSE(d.strings("tabs")) << bytes.substr(0, 40);
    ASSERT_TRUE(d.setStrings("tabs", {"claude|a"}));
    EXPECT_EQ(d.strings("tabs"), Tabs{"claude|a"}) << bytes.substr(0, 40);
  }
}

TEST(UserDefaults, AnUnwritableFolderIsRefusedQuietly) {
  test::TempHome home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  home.writeFile(".config", "a file where the folder should be");
  UserDefaults d("dev.mirrow.vesk", home.path());
  EXPECT_FALSE(d.setStrings("tabs", {"a"}));
  EXPECT_FALSE(d.strings("tabs"));
}

}  // namespace
}  // namespace tarnwick::platform
