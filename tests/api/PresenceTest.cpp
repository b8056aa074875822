// The owner's confirmation: which answers need it, the reason texts with their cuts in characters,
// and the replaceable confirmer that never fails.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/RouteHelpers.hpp"
#include "base/Text.hpp"
#include "core/Presence.hpp"
#include "support/Await.hpp"

namespace tarnwick {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "e" with a combining acute accent: one character of three bytes.
const std::string kAccented = "e\xCC\x81";
// A family emoji: one character of seven code points.
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

Item item(std::string fromName) {
  Item it;
  it.id = "i1";
  it.title = "Deploy";
  it.from.name = std::move(fromName);
  return it;
}

Item runItem(std::string command, std::string fromName = "Codex") {
  Item it = item(std::move(fromName));
  it.run = RunInfo{"r1", std::move(command), "/tmp", std::nullopt};
  return it;
}

Item approvalItem(std::string title, std::optional<std::string> detail, std::optional<bool> approval = true) {
  Item it = item("Claude");
  it.title = std::move(title);
  it.detail = std::move(detail);
  it.approval = approval;
  return it;
}

TEST(PresenceReason, ItemAnswers) {
  struct Case {
    const char* name;
    Item item;
    std::string answer;
    std::optional<std::string> reason;
  };
  const std::string longCommand = repeat(kAccented, 200);
  const std::string longTitle = repeat(kFamily, 90);
  const std::string longDetail = repeat("d", 150);
  Case cases[] = {
      {"run approved", runItem("make deploy"), "Run on my Mac", "run this as you for Codex: make deploy"},
      {"run command cut to 160 characters", runItem(longCommand), "Run on my Mac",
       "run this as you for Codex: " + repeat(kAccented, 160)},
      {"run declined", runItem("make deploy"), "Decline", std::nullopt},
      {"run answer in other letter case", runItem("make deploy"), "run on my mac", std::nullopt},
      {"run answer with a trailing space", runItem("make deploy"), "Run on my Mac ", std::nullopt},
      {"empty sender", runItem("ls", ""), "Run on my Mac", "run this as you for an agent: ls"},
      {"approval allowed", approvalItem("Edit files", std::nullopt), "Allow", "allow Claude: Edit files"},
      {"approval with detail", approvalItem("Edit files", "in src/"), "Allow",
       "allow Claude: Edit files \u00B7 in src/"},
      {"approval cuts title at 80 and detail at 140", approvalItem(longTitle, longDetail), "Allow",
       "allow Claude: " + repeat(kFamily, 80) + " \u00B7 " + repeat("d", 140)},
      {"approval false", approvalItem("Edit files", std::nullopt, false), "Allow", std::nullopt},
      {"no approval flag", approvalItem("Edit files", std::nullopt, std::nullopt), "Allow", std::nullopt},
      {"approval answered otherwise", approvalItem("Edit files", std::nullopt), "Deny", std::nullopt},
      {"plain item answered Allow", item("Claude"), "Allow", std::nullopt},
  };
  // A run with approval answered "Allow" takes the approval text.
  Item both = runItem("rm -rf build", "Gemini");
  both.approval = true;
  EXPECT_EQ(Presence::reason(both, "Allow"), "allow Gemini: Deploy");
  EXPECT_EQ(Presence::reason(both, "Run on my Mac"), "run this as you for Gemini: rm -rf build");
  for (const auto& c : cases) EXPECT_EQ(Presence::reason(c.item, c.answer), c.reason) << c.name;
}

TEST(PresenceReason, MenuAnswers) {
  struct Case {
    std::string label;
    bool confirmed;
  };
  // Declining is a whole first word "no", "esc", "escape" or "cancel", in any case, after spaces and
  // tabs; everything else approves something and is confirmed.
  Case cases[] = {
      {"No", false},
      {"no, and tell Claude what to do differently", false},
      {"  \tNO thanks", false},
      {"\u3000no", false},  // an ideographic space is a space separator too
      {"Esc", false},
      {"esc to interrupt", false},
      {"Escape", false},
      {"Cancel", false},
      {"cancel.", false},
      {"No (esc)", false},
      {"Now", true},
      {"Normal mode", true},
      {"Notify and proceed", true},
      {"nope", true},
      {"Escalate", true},
      {"Cancellation policy: keep", true},
      {"Yes", true},
      {"Yes, and don't ask again", true},
      {"\nNo", true},  // a line break is not trimmed, so the label does not begin with the word
      {"", true},
  };
  for (const auto& c : cases) {
    auto reason = Presence::reasonForMenu(c.label, "Claude");
    EXPECT_EQ(reason.has_value(), c.confirmed) << c.label;
    if (reason) {
      EXPECT_EQ(*reason, "answer Claude's question: " + c.label) << c.label;
    }
  }
  // The label as given (leading spaces kept), cut to 120 characters.
  EXPECT_EQ(Presence::reasonForMenu("  yes", "Codex"), "answer Codex's question:   yes");
  std::string longLabel = "Yes " + repeat(kFamily, 200);
  EXPECT_EQ(Presence::reasonForMenu(longLabel, "Codex"), "answer Codex's question: " + text::prefix(longLabel, 120));
  EXPECT_EQ(text::graphemeCount(*Presence::reasonForMenu(longLabel, "Codex")) -
                text::graphemeCount("answer Codex's question: "),
            120u);
}

class PresenceConfirm : public ::testing::Test {
 protected:
  asio::io_context io;
};

// The confirmers are plain coroutines behind non-coroutine lambdas: a capturing lambda coroutine
// would outlive nothing it captured safely.
asio::awaitable<bool> recordingConfirmer(std::vector<std::string>* asked, std::string reason) {
  asked->push_back(reason);
  co_return reason == "yes please";
}
asio::awaitable<bool> crashingConfirmer(std::string reason) {
  throw std::runtime_error("agent crashed: " + reason);
  co_return true;
}
asio::awaitable<bool> countingConfirmer(int* asked, bool answer, std::string reason) {
  ++*asked;
  co_return answer && !reason.empty();
}

TEST_F(PresenceConfirm, InjectedConfirmerDecidesAndFailuresAreNo) {
  std::vector<std::string> asked;
  Presence recording([&](std::string reason) { return recordingConfirmer(&asked, std::move(reason)); });
  EXPECT_TRUE(test::await(io, recording.confirm("yes please")));
  EXPECT_FALSE(test::await(io, recording.confirm("something else")));
  EXPECT_EQ(asked, (std::vector<std::string>{"yes please", "something else"}));

  Presence crashing([](std::string reason) { return crashingConfirmer(std::move(reason)); });
  EXPECT_FALSE(test::await(io, crashing.confirm("anything")));
  Presence nobody({});
  EXPECT_FALSE(test::await(io, nobody.confirm("anything")));
}

TEST_F(PresenceConfirm, OnlyTheMacsAnswersWithAReasonAreConfirmed) {
  int asked = 0;
  bool answer = false;
  Presence presence([&](std::string reason) { return countingConfirmer(&asked, answer, std::move(reason)); });
  struct Case {
    const char* name;
    Identity caller;
    std::optional<std::string> reason;
    bool owner;
    int asks;
    bool refused;
  };
  Case cases[] = {
      {"phone approving", Identity::phone("p1"), "run this as you for Codex: ls", false, 0, false},
      {"mac without reason", Identity::mac(), std::nullopt, false, 0, false},
      {"mac approving, owner says no", Identity::mac(), "run this as you for Codex: ls", false, 1, true},
      {"mac approving, owner says yes", Identity::mac(), "run this as you for Codex: ls", true, 1, false},
  };
  for (const auto& c : cases) {
    asked = 0;
    answer = c.owner;
    bool refused = false;
    try {
      test::await(io, presence.ownerConfirms(c.caller, c.reason));
    } catch (const ServiceError& e) {
      refused = e.kind() == ServiceError::Kind::notConfirmed;
    }
    EXPECT_EQ(asked, c.asks) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

asio::awaitable<Item> lookupThrowing(ServiceError e) {
  throw e;
  co_return Item{};
}
asio::awaitable<Item> lookupFailing() {
  throw std::runtime_error("items.json could not be saved");
  co_return Item{};
}
asio::awaitable<Item> lookupFound() { co_return runItem("ls"); }

// The answer route skips the confirmation only when the item truly does not exist.
TEST_F(PresenceConfirm, ItemLookupSkipsOnlyForAMissingItem) {
  EXPECT_EQ(test::await(io, routes::itemUnlessMissing(lookupThrowing(ServiceError::notFound()))), std::nullopt);
  EXPECT_EQ(test::await(io, routes::itemUnlessMissing(lookupFound())), runItem("ls"));
  EXPECT_THROW(test::await(io, routes::itemUnlessMissing(lookupThrowing(ServiceError::busy()))), ServiceError);
  EXPECT_THROW(test::await(io, routes::itemUnlessMissing(lookupFailing())), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
