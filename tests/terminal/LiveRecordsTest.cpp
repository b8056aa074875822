// The chat a live terminal's record names now, as the wrapper reads its own record.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/TempHome.hpp"
#include "terminal/LiveRecords.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kChatId = "0b5c58e4-3c8a-4b39-9d3c-7b3f3c8f1a2e";
const std::string kUpperChatId = "0B5C58E4-3C8A-4B39-9D3C-7B3F3C8F1A2E";

TEST(LiveRecords, FollowedIdIsTheRecordsChatInLowerCase) {
  test::TempHome home;
  fs::path record = home.path() / "1.json";
  struct Case {
    std::optional<std::string> bytes;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"pid":1,"sessionID":")" + kUpperChatId + R"("})", kChatId},
      {R"({"sessionID":")" + kChatId + R"("})", kChatId},
      {R"({"sessionID":"not-an-id"})", std::nullopt},
      {R"({"sessionID":7})", std::nullopt},
      {R"({"pid":1})", std::nullopt},
      {R"(["sessionID"])", std::nullopt},
      {"{broken", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.value_or("(no file)"));
    fs::remove(record);
    if (c.bytes) home.writeFile("1.json", *c.bytes);
    EXPECT_EQ(LiveRecords::followedID(record), c.id);
  }
}

}  // namespace
}  // namespace tarnwick
