// The fake agent's screens as the live terminals read them: each built-in screen, drawn by the fake
// itself onto a 40 × 120 screen model, gives the question, reply, permission prompt or panel that the
// wrapper's tests rely on it giving.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ScreenPrompts.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/FakeAgent.hpp"
#include "support/TempHome.hpp"
#include "terminal/ScreenReading.hpp"
#include "terminal/VirtualScreen.hpp"

namespace tarnwick {
namespace {

using test::FakeAgent;
using test::promptOf;

class FakeAgentScreens : public ::testing::Test {
 protected:
  // The screen the fake draws for one screen step.
  VirtualScreen draw(json::Value step) {
    json::Value scenario = {{"tty", "any"}, {"steps", json::Value::array({std::move(step)})}};
    auto environment = process::currentEnvironment();
    environment["HOME"] = home.path().string();
    environment["FAKE_AGENT_SCENARIO"] = json::encode(scenario);
    process::Options options;
    options.environment = environment;
    options.input = "";
    options.timeout = 20;
    auto result = process::run((FakeAgent::bin(home.path()) / "claude").string(), {}, options);
    EXPECT_EQ(result.status, 0) << result.output;
    VirtualScreen screen(40, 120);
    // Without a terminal nothing turns line feeds into new lines; the fake writes them itself.
    screen.feed(result.output);
    return screen;
  }

  test::TempHome home;
  void SetUp() override { FakeAgent::install(home.path(), "claude"); }
};

TEST_F(FakeAgentScreens, QuestionsReadAsQuestions) {
  auto proceed = draw({{"screen", "claude-proceed"}, {"selected", 2}});
  EXPECT_EQ(ScreenReading::prompt(proceed.lines()), promptOf("Do you want to proceed?", "Bash command · rm -rf build",
                                                             {{1, "Yes"},
                                                              {2, "Yes, and don't ask again for this command"},
                                                              {3, "No, and tell Claude what to do differently"}},
                                                             2));
  std::string text;
  for (const auto& line : proceed.lines()) text += line + "\n";
  EXPECT_TRUE(ScreenReading::showsPermissionPrompt(text));

  auto trust = draw({{"screen", "claude-trust"}});
  auto dialog = ScreenReading::prompt(trust.lines());
  ASSERT_TRUE(dialog.has_value());
  ASSERT_EQ(dialog->options.size(), 2u);
  EXPECT_EQ(dialog->options[1].label, "Yes, I trust this folder");
  EXPECT_EQ(dialog->selected, 1);
}

TEST_F(FakeAgentScreens, RepliesReadAsReplies) {
  struct Case {
    const char* screen;
    std::optional<std::string> reply;
  } cases[] = {
      {"claude-reply", "Renamed the parser to reader."},
      {"claude-working", "Renamed the parser to reader."},  // the spinner line goes
      {"claude-finished", std::nullopt},                    // a finished turn has no reply in progress
  };
  for (const auto& c : cases) {
    auto screen = draw({{"screen", c.screen}, {"prompt", "rename it"}, {"text", "Renamed the parser to reader."}});
    std::vector<std::string> all = screen.lines();
    EXPECT_EQ(ScreenReading::liveReply(all, screen.cols()), c.reply) << c.screen;
    EXPECT_EQ(ScreenReading::prompt(all), std::nullopt) << c.screen;
    std::string text;
    for (const auto& line : all) text += line + "\n";
    EXPECT_FALSE(ScreenReading::showsPermissionPrompt(text)) << c.screen;
  }
}

TEST_F(FakeAgentScreens, PanelsCarryTheirMarkers) {
  auto joined = [](const VirtualScreen& s) {
    std::string text;
    for (const auto& line : s.lines()) text += line + "\n";
    return text;
  };
  EXPECT_NE(joined(draw({{"screen", "claude-usage"}})).find("% used"), std::string::npos);
  EXPECT_NE(joined(draw({{"screen", "claude-context"}})).find("Tokens"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
