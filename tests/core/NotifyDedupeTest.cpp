#include <gtest/gtest.h>

#include "core/NotifyDedupe.hpp"

using namespace tarnwick;

namespace {

const Date kDedupeNow = *Date::parseIso("2026-03-01T12:00:00Z");

Item earlier(std::string id, std::string title, double ageSeconds, std::optional<std::string> session = "s1",
             Item::Kind kind = Item::Kind::notify, std::optional<std::string> detail = std::nullopt) {
  Item i;
  i.id = std::move(id);
  i.kind = kind;
  i.title = std::move(title);
  i.detail = std::move(detail);
  i.from = From{Agent::claude, "Claude", "site", std::move(session)};
  i.status = Item::Status::info;
  i.createdAt = kDedupeNow.addingSeconds(-ageSeconds);
  return i;
}

CreateRequest notification(std::string title, std::optional<std::string> session = "s1",
                           std::optional<std::string> detail = std::nullopt) {
  CreateRequest r;
  r.title = std::move(title);
  r.detail = std::move(detail);
  r.from = From{Agent::claude, "Claude", "site", std::move(session)};
  return r;
}

std::optional<std::string> repeats(const CreateRequest& r, const std::vector<Item>& items) {
  auto found = NotifyDedupe::repeated(r, items, kDedupeNow);
  return found ? std::optional(found->id) : std::nullopt;
}

}  // namespace

TEST(NotifyDedupe, SameNotificationAgain) {
  EXPECT_EQ(repeats(notification("Done"), {earlier("a", "Done", 119)}), "a");
  EXPECT_EQ(repeats(notification("Done"), {earlier("a", "Done", 120)}), std::nullopt);
  EXPECT_EQ(repeats(notification("Done"), {earlier("a", "Done", 10, "s2")}), std::nullopt);
  EXPECT_EQ(repeats(notification("Done", std::nullopt), {earlier("a", "Done", 10, std::nullopt)}), "a");
  EXPECT_EQ(repeats(notification("Done", "s1", "d"), {earlier("a", "Done", 10)}), std::nullopt);
  EXPECT_EQ(repeats(notification("Done", "s1", "d"), {earlier("a", "Done", 10, "s1", Item::Kind::ask, "d")}), "a");
  // Another project or agent does not stop the match; another sender name does.
  CreateRequest other = notification("Done");
  other.from.agent = Agent::codex;
  other.from.project = "else";
  EXPECT_EQ(repeats(other, {earlier("a", "Done", 10)}), "a");
  other.from.name = "Codex";
  EXPECT_EQ(repeats(other, {earlier("a", "Done", 10)}), std::nullopt);
  // The first match in the order given.
  EXPECT_EQ(repeats(notification("Done"), {earlier("a", "Done", 10), earlier("b", "Done", 5)}), "a");
}

TEST(NotifyDedupe, RepeatedPermissionPrompt) {
  const std::string title = "Claude NEEDS YOUR PERMISSION to run ls";
  // Matches an earlier item with the same title and chat even when that one had a detail.
  EXPECT_EQ(repeats(notification(title), {earlier("a", title, 60, "s1", Item::Kind::notify, "detail")}), "a");
  EXPECT_EQ(repeats(notification(title), {earlier("a", title, 120, "s1", Item::Kind::notify, "detail")}), std::nullopt);
  // With a detail of its own, only the first rule applies.
  EXPECT_EQ(repeats(notification(title, "s1", "mine"), {earlier("a", title, 60, "s1", Item::Kind::notify, "x")}),
            std::nullopt);
  EXPECT_EQ(
      repeats(notification(title, std::nullopt), {earlier("a", title, 60, std::nullopt, Item::Kind::notify, "x")}),
      std::nullopt);
}

TEST(NotifyDedupe, StillWaitingForInput) {
  const std::string title = "Claude is waiting for your input";
  EXPECT_EQ(repeats(notification(title), {earlier("a", "Anything else", 1799)}), "a");
  EXPECT_EQ(repeats(notification(title), {earlier("a", "Anything else", 1800)}), std::nullopt);
  EXPECT_EQ(repeats(notification(title), {earlier("a", "Anything else", 10, "s1", Item::Kind::ask)}), std::nullopt);
  EXPECT_EQ(repeats(notification(title), {earlier("a", "Anything else", 10, "s2")}), std::nullopt);
  EXPECT_EQ(repeats(notification(title, std::nullopt), {earlier("a", "x", 10, std::nullopt)}), std::nullopt);
  // Rule 1 is tried over all items first.
  EXPECT_EQ(repeats(notification(title), {earlier("a", "x", 10), earlier("b", title, 10)}), "b");
}
