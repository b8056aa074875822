// Guessing a team run's project in a temporary HOME: the goal's words, close words, and the folder
// chosen from chat rows (as the chat list gives them) and the folders directly inside home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempHome.hpp"
#include "teams/VeskGuess.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kGuessNow = Date::fromSeconds(1'800'000'000);

SessionSummary chatRow(const std::string& path, const std::string& title, double daysAgo) {
  SessionSummary s;
  s.id = path + "|" + title;
  s.path = path;
  s.title = title;
  s.updatedAt = kGuessNow.addingSeconds(-daysAgo * 86'400);
  return s;
}

class VeskGuessTest : public ::testing::Test {
 protected:
  void folder(const std::string& relative) const { fs::create_directories(home.path() / relative); }
  std::optional<std::string> guess(const std::string& goal, const std::vector<SessionSummary>& chats) const {
    return VeskGuess::project(goal, chats, home.path(), kGuessNow);
  }
  TempHome home;
};

TEST(VeskWords, SplitAtEverythingButLettersAndNumbers) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"fix the UI", {}},
      {"", {}},
      {"Fix the Checkout flow", {"checkout", "flow"}},
      {"~/code/shop-checkout", {"code", "shop", "checkout"}},
      {"my_app.v2/src~test", {"test"}},
      {"auth AUTH auth2", {"auth", "auth", "auth2"}},
      {"2024 release", {"2024", "release"}},
      {"Платежи: исправить ошибку", {"платежи", "исправить", "ошибку"}},
      {"修正支払い処理 バグ", {"修正支払い処理"}},
      {"Cafe\xCC\x81 menu", {"cafe\xCC\x81", "menu"}},  // a letter with its mark is one character
      {"caf\xC3\xA9s", {"caf\xC3\xA9s"}},
      {"ÄRGER über", {"ärger", "über"}},
      {"emoji\xF0\x9F\x98\x80party", {"emoji", "party"}},
  };
  for (const auto& c : cases) EXPECT_EQ(VeskGuess::words(c.text), c.words) << c.text;
}

TEST(VeskWords, CloseWordsDifferByOneTypingErrorFromFiveCharacters) {
  struct Case {
    std::string a, b;
    bool close;
  };
  const std::vector<Case> cases = {
      {"auth", "auth", true},           {"auth", "oauth", false},        {"auth", "autn", false},
      {"payment", "payments", true},    {"payment", "paymant", true},    {"migrate", "migrat", true},
      {"migrate", "migra", false},      {"checkout", "chekcout", false},  // a swap is two edits
      {"shop", "shops", false},         {"shops", "shoes", true},        {"abcde", "xbcde", true},
      {"abcde", "abcdx", true},         {"abcde", "abcd", false},        {"платеж", "платежи", true},
      {"cafe\xCC\x81s", "cafes", true},  // the accent is part of one character
      {"cafe\xCC\x81", "cafe", false},   // four characters each: only equal ones
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VeskGuess::close(c.a, c.b), c.close) << c.a << " / " << c.b;
    EXPECT_EQ(VeskGuess::close(c.b, c.a), c.close) << c.b << " / " << c.a;
  }
}

TEST_F(VeskGuessTest, ARecentChatFolderWithAMatchingTitleWins) {
  folder("code/shop-checkout");
  folder("checkout-old");  // a home folder without chats: name matches 1, score 3
  // ~5.86: 3 for the name, 1 for the title, about 1.86 for a day ago.
  auto chats = std::vector{chatRow("~/code/shop-checkout", "Checkout flow", 1)};
  EXPECT_EQ(guess("Make the checkout faster", chats), "~/code/shop-checkout");
  // Without its title match and 13 days old (bonus about 0.14) it still beats the unused folder.
  chats = {chatRow("~/code/shop-checkout", "Something else", 13)};
  EXPECT_EQ(guess("Make the checkout faster", chats), "~/code/shop-checkout");
  // After 14 days both score 3: the chat folder was compared first and keeps the place.
  chats = {chatRow("~/code/shop-checkout", "Something else", 20)};
  EXPECT_EQ(guess("Make the checkout faster", chats), "~/code/shop-checkout");
}

TEST_F(VeskGuessTest, AHomeFolderWithoutChatsMatchesACloseWord) {
  folder("payments");
  folder("work/payments-deep");  // one level deeper, without chats: no candidate
  EXPECT_EQ(guess("fix the payment retries", {}), "~/payments");
  EXPECT_EQ(guess("fix the UI", {}), std::nullopt);  // no word of 4 characters
  EXPECT_EQ(guess("rewrite everything", {}), std::nullopt);
  fs::remove_all(home.path() / "payments");
  EXPECT_EQ(guess("fix the payment retries", {}), std::nullopt);
}

TEST_F(VeskGuessTest, FourLetterWordsMatchOnlyThemselves) {
  folder("oauth");
  EXPECT_EQ(guess("the auth token expires", {}), std::nullopt);
  folder("auth");
  EXPECT_EQ(guess("the auth token expires", {}), "~/auth");
}

TEST_F(VeskGuessTest, HiddenFoldersOnlyThroughAChat) {
  folder(".payments");
  EXPECT_EQ(guess("payments are slow", {}), std::nullopt);
  EXPECT_EQ(guess("payments are slow", {chatRow("~/.payments", "other", 3)}), "~/.payments");
}

TEST_F(VeskGuessTest, IgnoredChats) {
  folder("code/billing");
  folder(".tarnwick/worktrees/billing");
  const std::string goal = "billing totals are wrong";
  const std::string absolute = (home.path() / ".tarnwick/worktrees/billing").string();
  EXPECT_EQ(guess(goal, {chatRow("~", "billing", 0)}), std::nullopt) << "the home folder itself";
  EXPECT_EQ(guess(goal, {chatRow(absolute, "billing", 0)}), std::nullopt) << "the service's own folders";
  EXPECT_EQ(guess(goal, {chatRow("~/gone/billing", "billing", 0)}), std::nullopt) << "a deleted folder";
  EXPECT_EQ(guess(goal, {chatRow("~/code/billing", "You are the head of an Tarnwick Vesk: billing", 0)}), std::nullopt);
  EXPECT_EQ(guess(goal, {chatRow("~/code/billing", "[Vesk] billing", 0)}), std::nullopt);
  EXPECT_EQ(guess(goal, {chatRow("~/code/billing", "billing", 0)}), "~/code/billing");
}

TEST_F(VeskGuessTest, AFolderIsListedOnceWhateverFormTheChatGivesIt) {
  folder("ledger");
  folder("ledger-tools");
  const std::string absolute = (home.path() / "ledger").string();
  // The chat names ~/ledger by its absolute path: the listing does not add "~/ledger" after it, so
  // the chat's form is the answer even though both score alike.
  EXPECT_EQ(guess("ledger export", {chatRow(absolute, "other", 30)}), absolute);
  // Equal scores: the first in order wins (chats newest first, then home folders by name).
  EXPECT_EQ(guess("ledger tools", {}), "~/ledger-tools");  // 6 beats 3
  EXPECT_EQ(guess("ledger", {}), "~/ledger");
  EXPECT_EQ(guess("ledger", {chatRow("~/ledger-tools", "x", 30), chatRow(absolute, "x", 30)}), "~/ledger-tools");
}

TEST_F(VeskGuessTest, TitlesHelpOnlyFoldersWhoseNameMatches) {
  folder("site");
  folder("api-server");
  // Three title matches at most, and none without a name match.
  auto chats =
      std::vector{chatRow("~/site", "server server server server", 30), chatRow("~/api-server", "unrelated", 30)};
  EXPECT_EQ(guess("server crashes", chats), "~/api-server");
  // A repeated goal word counts each time; titles add at most 3.
  folder("server");
  chats = {chatRow("~/api-server", "crashes crashes logs", 30), chatRow("~/server", "other", 30)};
  EXPECT_EQ(guess("server crashes crashes crashes crashes", chats), "~/api-server");
}

TEST_F(VeskGuessTest, NonLatinFolderNames) {
  folder("платежи");
  folder("支払い処理");
  EXPECT_EQ(guess("Исправить платеж", {}), "~/платежи");
  EXPECT_EQ(guess("支払い処理 を直す", {}), "~/支払い処理");
}

}  // namespace
}  // namespace tarnwick::test
