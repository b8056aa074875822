// Waiting for another agent on a clock the test moves: what each sequence of listings ends with,
// and the sentence and the notice for it.
#include <gtest/gtest.h>

#include "mcp/AgentWait.hpp"

namespace tarnwick {
namespace {

using State = AgentWait::State;
using Kind = AgentWait::Outcome::Kind;

AgentWait::Entry entry(Agent a, const std::string& project, State s, const std::string& last = "") {
  return AgentWait::Entry{a, std::string(agentProductName(a)), project, s, last};
}

// Runs a wait over scripted listings (the last one repeats); counts the looks and pauses.
struct Scripted {
  explicit Scripted(std::vector<AgentWait::Listing> l) : listings(std::move(l)) {}
  std::vector<AgentWait::Listing> listings;
  ManualClock clock;
  int looks = 0;
  double paused = 0;

  AgentWait::Outcome wait(Agent agent, std::optional<std::string> project, double timeout, double poll = 3) {
    AgentWait::Look look = [this] {
      auto& l = listings[std::min<size_t>(looks, listings.size() - 1)];
      ++looks;
      return l;
    };
    AgentWait::Pause pause = [this](double s) {
      paused += s;
      clock.advance(s);
    };
    return AgentWait::wait(look, agent, project, timeout, poll, clock, pause);
  }
};

TEST(AgentWait, OutcomesOfScriptedListings) {
  const auto claudeWorking = entry(Agent::claude, "shop", State::working);
  struct C {
    std::string name;
    std::vector<AgentWait::Listing> listings;
    std::optional<std::string> project;
    Kind kind;
    int looks;
    std::string sentence;
  };
  std::vector<C> cases = {
      {"nothing runs", {{}}, std::nullopt, Kind::notRunning, 1, "Claude Code isn't running on this Mac."},
      {"another project only",
       {{{claudeWorking}}},
       "api",
       Kind::notRunning,
       1,
       "Claude Code isn't running in api on this Mac."},
      {"working, then finished",
       {{{claudeWorking}}, {{claudeWorking}}, {{entry(Agent::claude, "shop", State::finished, "All green")}}},
       std::nullopt,
       Kind::finished,
       3,
       "Claude Code finished in shop. Its last message: All green"},
      {"working, then gone",
       {{{claudeWorking}}, {{entry(Agent::codex, "shop", State::working)}}},
       "shop",
       Kind::stopped,
       2,
       "Claude Code in shop stopped running."},
      {"a waiting one wins over a finished and a working one",
       {{{claudeWorking, entry(Agent::claude, "shop", State::finished, "done"),
          entry(Agent::claude, "shop", State::waiting, "Which port?")}}},
       std::nullopt,
       Kind::waitingForDeveloper,
       1,
       "Claude Code in shop is waiting for the developer: Which port?"},
      {"the project compares exactly",
       {{{entry(Agent::claude, "Shop", State::finished, "x"), entry(Agent::claude, "shop", State::finished, "y")}}},
       "shop",
       Kind::finished,
       1,
       "Claude Code finished in shop. Its last message: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s{c.listings};
    auto outcome = s.wait(Agent::claude, c.project, 600);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(s.looks, c.looks);
    EXPECT_EQ(s.paused, 3.0 * (c.looks - 1));
    EXPECT_EQ(AgentWait::describe(outcome, Agent::claude, c.project, 10), c.sentence);
  }
}

TEST(AgentWait, TimesOutOnTheClockItIsGiven) {
  Scripted s{{{{entry(Agent::codex, "api", State::working), entry(Agent::codex, "web", State::idle)}}}};
  auto outcome = s.wait(Agent::codex, std::nullopt, 2.5 * 60);
  EXPECT_EQ(outcome.kind, Kind::timedOut);
  // A look at once, then one every 3 s; the deadline is checked after a look.
  EXPECT_EQ(s.looks, 51);
  EXPECT_EQ(s.paused, 150);
  EXPECT_EQ(AgentWait::describe(outcome, Agent::codex, std::nullopt, 2.5), "Codex was still working after 2 minutes.");
  EXPECT_EQ(AgentWait::describe(outcome, Agent::gemini, "api", 1440),
            "Antigravity in api was still working after 1440 minutes.");
  EXPECT_FALSE(AgentWait::handoffNotice(outcome, From{Agent::codex, "Codex", "x", std::nullopt}));
}

TEST(AgentWait, AFailedLookEndsTheWait) {
  ManualClock clock;
  int looks = 0;
  AgentWait::Look look = [&]() -> AgentWait::Listing {
    if (++looks == 2) throw ClientError::unavailable();
    return {{entry(Agent::cursor, "p", State::working)}};
  };
  EXPECT_THROW(AgentWait::wait(look, Agent::cursor, std::nullopt, 60, 3, clock, [&](double s) { clock.advance(s); }),
               ClientError);
  EXPECT_EQ(looks, 2);
}

TEST(AgentWait, TheHandoffNotice) {
  AgentWait::Outcome finished{Kind::finished, "Claude Code", "shop", "Merged."};
  From waiter{Agent::codex, "Codex", "api", "chat-1"};
  auto notice = AgentWait::handoffNotice(finished, waiter);
  ASSERT_TRUE(notice);
  EXPECT_EQ(json::toValue(*notice),
            json::parse(R"({"title":"Claude Code finished in shop",)"
                        R"("detail":"Codex is continuing.",)"
                        R"("from":{"agent":"codex","name":"Codex","project":"api","session":"chat-1"}})"));
  for (Kind k : {Kind::waitingForDeveloper, Kind::stopped, Kind::notRunning, Kind::timedOut})
    EXPECT_FALSE(AgentWait::handoffNotice({k, "n", "p", "l"}, waiter));
}

}  // namespace
}  // namespace tarnwick
