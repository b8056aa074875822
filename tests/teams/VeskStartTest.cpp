// Starting a team run in process, over a temporary HOME, with fake chat, guess, usage and model
// functions: the run as built, the checks that refuse a start, the opening messages, and what the
// head's start changes on the run as stored by then.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

struct StartCall {
  Agent agent;
  std::string folder;
  std::optional<std::string> model;
  std::string text;
};

// What the fakes saw and answer.
struct Fakes {
  std::vector<StartCall> starts;
  std::exception_ptr startFailure;
  std::optional<std::string> guess;
  std::vector<std::string> guessed;
  std::vector<AgentUsage> usage;
  VeskText::Models models{{"codex", {"gpt-5"}}};
  // Runs inside the start, while the run is stored and its head not yet started.
  std::function<void()> duringStart;
};

asio::awaitable<std::string> fakeHeadStart(std::shared_ptr<Fakes> f, Agent agent, std::string folder,
                                           std::optional<std::string> model, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  f->starts.push_back({agent, folder, model, text});
  if (f->duringStart) f->duringStart();
  if (f->startFailure) std::rethrow_exception(f->startFailure);
  co_return "head-chat";
}

asio::awaitable<std::optional<std::string>> fakeGuess(std::shared_ptr<Fakes> f, std::string goal) {
  f->guessed.push_back(goal);
  co_return f->guess;
}

asio::awaitable<std::vector<AgentUsage>> fakeUsage(std::shared_ptr<Fakes> f) { co_return f->usage; }
asio::awaitable<VeskText::Models> fakeModels(std::shared_ptr<Fakes> f) { co_return f->models; }

AgentUsage fiveHours(std::string agent, double used) {
  AgentUsage u;
  u.agent = std::move(agent);
  AgentUsage::Window w;
  w.label = "5 hours";
  w.usedPercent = used;
  u.windows = {w};
  return u;
}

class VeskStartTest : public ::testing::Test {
 protected:
  VeskStartTest() {
    fs::create_directories(home.path() / "code" / "shop");
    home.writeFile("notes.txt", "not a folder");
    Vesk::Functions f;
    f.starter = [c = fakes](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
      return fakeHeadStart(c, a, std::move(folder), std::move(model), std::move(text));
    };
    f.guess = [c = fakes](std::string goal) { return fakeGuess(c, std::move(goal)); };
    f.usage = [c = fakes] { return fakeUsage(c); };
    f.models = [c = fakes] { return fakeModels(c); };
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), nullptr, nullptr, home.path(), clock,
                                  std::move(f), [](const std::string&) {});
  }
  VeskRun start(std::string goal, std::string project, Agent head, std::vector<Agent> arms,
                std::optional<std::string> model = std::nullopt) {
    return await(io, vesk->start(std::move(goal), std::move(project), head, std::move(model), std::move(arms)));
  }
  std::vector<std::string> texts(const VeskRun& run) {
    std::vector<std::string> out;
    for (const auto& m : run.messages) out.push_back(m.from + "|" + m.kind + "|" + m.text);
    return out;
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskStartTest, AStartedRunPlansWithItsHead) {
  VeskRun run = start("  Add payments\n", " ~/code/shop ", Agent::codex,
                      {Agent::claude, Agent::codex, Agent::claude, Agent::gemini}, "gpt-5");
  EXPECT_EQ(run.goal, "Add payments");
  EXPECT_EQ(run.project, "~/code/shop") << "stored as written";
  EXPECT_EQ(run.status, "planning");
  EXPECT_EQ(run.headSession, std::optional<std::string>("head-chat"));
  EXPECT_EQ(run.arms, (std::vector<Agent>{Agent::claude, Agent::gemini}));
  EXPECT_EQ(run.model, std::optional<std::string>("gpt-5"));
  EXPECT_EQ(run.id.size(), 36u);
  EXPECT_EQ(run.createdAt, clock->now());
  EXPECT_EQ(run.updatedAt, run.createdAt);
  EXPECT_EQ(texts(run), std::vector<std::string>{"you|text|Add payments"});
  EXPECT_FALSE(run.messages[0].agent);
  EXPECT_TRUE(fakes->guessed.empty());

  ASSERT_EQ(fakes->starts.size(), 1u);
  const StartCall& call = fakes->starts[0];
  EXPECT_EQ(call.agent, Agent::codex);
  EXPECT_EQ(call.folder, "~/code/shop") << "the starter expands the tilde itself";
  EXPECT_EQ(call.model, std::optional<std::string>("gpt-5"));
  VeskRun before = run;
  before.headSession.reset();
  EXPECT_EQ(call.text, VeskText::headPrompt(before, fakes->models, fakes->usage, home.path()));

  EXPECT_EQ(await(io, vesk->get(run.id)), run);
  EXPECT_EQ(json::decode<Vesk::Runs>(files::read(home.state() / "vesk.json").value_or("")).at(run.id), run);
}

TEST_F(VeskStartTest, RefusedStartsStoreAndStartNothing) {
  std::string longest;
  for (int i = 0; i < 8'000; ++i) longest += i % 2 ? "👍🏽" : "e\u0301";
  struct Case {
    const char* name;
    std::string goal;
    std::string project;
    Agent head;
    std::vector<Agent> arms;
  };
  const std::vector<Case> cases = {
      {"empty goal", "", "~/code/shop", Agent::claude, {}},
      {"blank goal", " \n\t\u3000", "~/code/shop", Agent::claude, {}},
      {"goal of 8,001 characters", longest + "x", "~/code/shop", Agent::claude, {}},
      {"script head", "g", "~/code/shop", Agent::script, {}},
      {"script member", "g", "~/code/shop", Agent::claude, {Agent::codex, Agent::script}},
      {"five members counted with repeats",
       "g",
       "~/code/shop",
       Agent::claude,
       {Agent::codex, Agent::codex, Agent::claude, Agent::cursor, Agent::gemini}},
      {"missing folder", "g", "~/code/gone", Agent::claude, {}},
      {"a file", "g", "~/notes.txt", Agent::claude, {}},
      {"tilde joined literally", "g", "~code/shop", Agent::claude, {}},
  };
  for (const auto& c : cases) {
    try {
      start(c.goal, c.project, c.head, c.arms);
      ADD_FAILURE() << c.name << " started";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ServiceError::Kind::badRequest) << c.name;
    }
  }
  EXPECT_TRUE(vesk->runs().empty());
  EXPECT_TRUE(fakes->starts.empty());
  EXPECT_FALSE(fs::exists(home.state() / "vesk.json"));

  // The limits themselves pass: 8,000 characters, four members.
  VeskRun run = start(longest, home.path().string() + "/code/shop", Agent::claude,
                      {Agent::codex, Agent::codex, Agent::cursor, Agent::gemini});
  EXPECT_EQ(run.goal, longest);
  EXPECT_EQ(run.arms, (std::vector<Agent>{Agent::codex, Agent::cursor, Agent::gemini}));
}

TEST_F(VeskStartTest, TheHomeFolderIsGuessedAndSaidSo) {
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> guess;
    std::string stored;
    std::vector<std::string> events;
  };
  const std::string guessedText =
      "head|event|Working in ~/code/shop: where your recent chats about this goal were. If it's the wrong place, say "
      "which project in a message.";
  const std::string homeText =
      "head|event|This team works in your whole home folder, not one project. For a better plan, start it from the "
      "project's folder.";
  const std::vector<Case> cases = {
      {"guessed", "~", "~/code/shop", "~/code/shop", {guessedText}},
      {"empty project guessed", "", "~/code/shop", "~/code/shop", {guessedText}},
      {"home written out, no guess", home.path().string() + "/", std::nullopt, home.path().string() + "/", {homeText}},
      {"no guess", "~", std::nullopt, "~", {homeText}},
      {"empty project, no guess", " ", std::nullopt, "~", {homeText}},
      {"empty guess",
       "~",
       "",
       "~",
       {"head|event|Working in ~: where your recent chats about this goal were. If it's the wrong place, say which "
        "project in a message.",
        homeText}},
  };
  for (const auto& c : cases) {
    fakes->guess = c.guess;
    fakes->guessed.clear();
    VeskRun run = start(" Fix auth ", c.project, Agent::claude, {});
    EXPECT_EQ(fakes->guessed, std::vector<std::string>{"Fix auth"}) << c.name;
    EXPECT_EQ(run.project, c.stored) << c.name;
    std::vector<std::string> expected{"you|text|Fix auth"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(texts(run), expected) << c.name;
    for (size_t i = 1; i < run.messages.size(); ++i) EXPECT_EQ(run.messages[i].agent, Agent::claude);
  }
}

TEST_F(VeskStartTest, AHeadNearItsLimitIsWarnedAbout) {
  struct Case {
    double share;
    std::vector<AgentUsage> others;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {89.99, {fiveHours("codex", 12)}, std::nullopt},
      {90,
       {},
       "Claude has used 90% of its 5-hour limit and may stop soon. A head with more room left keeps the team moving."},
      {93.7,
       {fiveHours("gemini", 40.5), fiveHours("cursor", 1), fiveHours("codex", 12)},
       "Claude has used 93% of its 5-hour limit and may stop soon (Codex 12%, Antigravity 40% used). A head with more "
       "room left keeps the team moving."},
  };
  for (const auto& c : cases) {
    fakes->usage = c.others;
    fakes->usage.insert(fakes->usage.begin(), fiveHours("claude", c.share));
    VeskRun run = start("g", "~/code/shop", Agent::claude, {Agent::codex});
    if (c.warning) {
      ASSERT_EQ(run.messages.size(), 2u) << c.share;
      EXPECT_EQ(run.messages[1].text, *c.warning);
    } else {
      EXPECT_EQ(run.messages.size(), 1u) << c.share;
    }
  }
}

TEST_F(VeskStartTest, AHeadThatCannotStartFailsTheRunNotTheCall) {
  fakes->startFailure = std::make_exception_ptr(ServiceError::startFailed("Codex is not installed."));
  VeskRun run = start("g", "~/code/shop", Agent::codex, {});
  EXPECT_EQ(run.status, "failed");
  EXPECT_FALSE(run.headSession);
  EXPECT_EQ(texts(run).back(), "head|event|Codex couldn't start: Codex is not installed.");
  EXPECT_EQ(await(io, vesk->get(run.id)), run);
}

TEST_F(VeskStartTest, OnlyTheStartsOwnChangeIsApplied) {
  // A plan stored while the head was starting stays.
  fakes->duringStart = [this] {
    VeskRun meanwhile = vesk->runs().begin()->second;
    meanwhile.plan = "arrived meanwhile";
    meanwhile.status = "review";
    vesk->update(meanwhile);
  };
  VeskRun run = start("g", "~/code/shop", Agent::claude, {});
  EXPECT_EQ(run.plan, std::optional<std::string>("arrived meanwhile"));
  EXPECT_EQ(run.status, "review");
  EXPECT_EQ(run.headSession, std::optional<std::string>("head-chat"));
  EXPECT_EQ(await(io, vesk->get(run.id)), run);
}

}  // namespace
}  // namespace tarnwick::test
