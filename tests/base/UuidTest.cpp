#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/Uuid.hpp"

using namespace tarnwick;

namespace {

TEST(Uuid, MakesLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid::make();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(uuid::isValid(id)) << id;
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ChecksTheTextForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},   {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", true},
      {"1b4E28bA-2fa1-11d2-c83f-0016D3cca427", true},  // any version or variant
      {"00000000-0000-0000-0000-000000000000", true},   {"", false},
      {"1b4e28ba2fa141d2883f0016d3cca427", false},      {"{1b4e28ba-2fa1-41d2-883f-0016d3cca427}", false},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427 ", false}, {" 1b4e28ba-2fa1-41d2-883f-0016d3cca42", false},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42", false},   {"1b4e28ba-2fa1-41d2-883f-0016d3cca4270", false},
      {"1b4e28b-a2fa1-41d2-883f-0016d3cca427", false},  {"1b4e28ba-2fa1-41d2-883f-0016d3cca42g", false},
      {"1b4e28ba_2fa1_41d2_883f_0016d3cca427", false},  {"1b4e28ba-2fa1-41d2-883f-0016d3cca4\xC3\xA9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(uuid::isValid(text), valid) << text;
}

}  // namespace
