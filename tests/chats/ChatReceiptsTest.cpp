// The request receipts' folder as the service prunes it when it starts: by age, then by count, never
// a receipt of the last week and never anything but the receipts themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "chats/ChatReceipts.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kReceiptsNow = Date::fromSeconds(1'800'000'000);

class ChatReceiptsPrune : public ::testing::Test {
 protected:
  fs::path folder() const { return home.state() / "chat-receipts"; }
  void receipt(const std::string& name, double days) {
    home.writeFile(".tarnwick/chat-receipts/" + name, "fingerprint");
    touchAt(folder() / name, kReceiptsNow.addingSeconds(-days * 86'400));
  }
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }
  TempHome home;
};

TEST_F(ChatReceiptsPrune, ByAgeOnlyReceipts) {
  EXPECT_EQ(chatReceipts::prune(home.path(), kReceiptsNow), 0u) << "no folder";
  receipt("old.json", 31);
  receipt("month.json", 29);
  receipt("today.json", 0.1);
  receipt(".old.json.0123456789ab.tmp", 60);
  receipt("notes.txt", 60);
  fs::create_directories(folder() / "dir.json");
  touchAt(folder() / "dir.json", kReceiptsNow.addingSeconds(-60 * 86'400));
  fs::create_symlink(folder() / "today.json", folder() / "link.json");
  EXPECT_EQ(chatReceipts::prune(home.path(), kReceiptsNow), 1u);
  EXPECT_EQ(left(), (std::set<std::string>{"month.json", "today.json", ".old.json.0123456789ab.tmp", "notes.txt",
                                           "dir.json", "link.json"}));
}

TEST_F(ChatReceiptsPrune, PastTheCountTheOldestGoButNoneOfTheLastWeek) {
  // Over the count by ten: eight that are old enough go, the two of the last week stay.
  const size_t total = chatReceipts::kMostReceipts + 10;
  for (size_t i = 0; i < total - 2; ++i) receipt("r" + std::to_string(i) + ".json", 8 + double(i) / 1000);
  receipt("young-1.json", 1);
  receipt("young-2.json", 6.9);
  EXPECT_EQ(chatReceipts::prune(home.path(), kReceiptsNow), 10u);
  auto names = left();
  EXPECT_EQ(names.size(), chatReceipts::kMostReceipts);
  EXPECT_TRUE(names.contains("young-1.json") && names.contains("young-2.json"));
  // The oldest ten went.
  for (size_t i = total - 12; i < total - 2; ++i) EXPECT_FALSE(names.contains("r" + std::to_string(i) + ".json")) << i;
  EXPECT_TRUE(names.contains("r" + std::to_string(total - 13) + ".json"));

  // All of the last week: none goes, whatever their number.
  for (size_t i = 0; i < 20; ++i) receipt("new" + std::to_string(i) + ".json", 0.5);
  for (size_t i = 0; i < total - 2; ++i)
    if (fs::exists(folder() / ("r" + std::to_string(i) + ".json")))
      touchAt(folder() / ("r" + std::to_string(i) + ".json"), kReceiptsNow.addingSeconds(-3600));
  EXPECT_EQ(chatReceipts::prune(home.path(), kReceiptsNow), 0u);
  EXPECT_EQ(left().size(), chatReceipts::kMostReceipts + 20);
}

}  // namespace
}  // namespace tarnwick::test
