// The head's plan, the developer's approval and request for changes, and the members' launches, in
// process over a temporary HOME: a fake starter and a real store for the notices. The folders are
// those of a project that is no git repository (the worktrees have their own test with real git).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kPlanRun = "a1b2c3d4-0000-4000-8000-000000000001";

struct PlanStart {
  Agent agent;
  std::string folder;
  std::optional<std::string> model;
  std::string text;
};

struct PlanFakes {
  std::vector<PlanStart> starts;
  // Task titles whose members fail to start.
  std::vector<std::string> failing;
};

asio::awaitable<std::string> planFakeStart(std::shared_ptr<PlanFakes> f, Agent agent, std::string folder,
                                           std::optional<std::string> model, std::string text) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  f->starts.push_back({agent, folder, model, text});
  for (const auto& title : f->failing)
    if (text.find(title) != std::string::npos) throw ServiceError::startFailed("No such program.");
  co_return "chat-" + std::to_string(f->starts.size());
}

VeskPlanTask planTask(std::string title, std::string agent, std::vector<std::string> after = {}) {
  VeskPlanTask t;
  t.title = std::move(title);
  t.agent = std::move(agent);
  t.brief = "Do it well.";
  if (!after.empty()) t.after = std::move(after);
  return t;
}

// Changes a run on the manager's strand, as an operation of the manager would.
asio::awaitable<void> stopRunHere(std::shared_ptr<Vesk> vesk, VeskRun run) {
  vesk->update(std::move(run));
  co_return;
}

asio::awaitable<void> stopRun(std::shared_ptr<Vesk> vesk, VeskRun run) {
  auto strand = vesk->strand();
  co_await asio::co_spawn(strand, stopRunHere(vesk, std::move(run)), asio::use_awaitable);
}

class VeskPlanTest : public ::testing::Test {
 protected:
  VeskPlanTest() {
    fs::create_directories(home.path() / "code" / "shop");
    VeskRun run;
    run.id = kPlanRun;
    run.goal = "add dark mode";
    run.project = "~/code/shop";
    run.head = Agent::claude;
    run.model = "opus";
    run.arms = {Agent::codex};
    run.headSession = "head-chat";
    run.status = "planning";
    run.createdAt = Date::fromSeconds(1'800'000'000);
    run.updatedAt = run.createdAt;
    home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kPlanRun, run}}));
    Vesk::Functions f;
    f.starter = [c = fakes](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
      return planFakeStart(c, a, std::move(folder), std::move(model), std::move(text));
    };
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  std::move(f), [](const std::string&) {});
  }
  std::string plan(std::vector<VeskPlanTask> tasks, std::string summary = "The plan.") {
    return await(io, vesk->plan(kPlanRun, std::move(summary), std::move(tasks)));
  }
  VeskRun stored() { return vesk->runs().at(kPlanRun); }
  std::vector<Item> notices() { return await(io, store->list(100)); }
  // The message of a refused plan, or "" when it was taken.
  std::string refusal(std::vector<VeskPlanTask> tasks) {
    try {
      plan(std::move(tasks));
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.status(), 422);
      return e.message();
    }
    return "";
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<PlanFakes> fakes = std::make_shared<PlanFakes>();
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskPlanTest, APlanBecomesTheRunsTasksAndReachesThePhone) {
  clock->advance(30);
  std::string reply = plan({planTask("Build the toggle", "Claude Code"), planTask("Write tests", "  CODEX  ")});
  EXPECT_EQ(reply,
            "The plan is on the developer's phone. Stop now and wait: Tarnwick will send you a message here when "
            "they approve it or ask for changes.");
  VeskRun run = stored();
  EXPECT_EQ(run.status, "review");
  EXPECT_EQ(run.plan, std::optional<std::string>("The plan."));
  ASSERT_EQ(run.tasks.size(), 2u);
  EXPECT_EQ(run.tasks[0].id, "t1");
  EXPECT_EQ(run.tasks[0].agent, Agent::claude);
  EXPECT_EQ(run.tasks[1].id, "t2");
  EXPECT_EQ(run.tasks[1].agent, Agent::codex);
  for (const auto& t : run.tasks) {
    EXPECT_EQ(t.status, "waiting");
    EXPECT_TRUE(t.after.empty());
    EXPECT_FALSE(t.folder);
    EXPECT_FALSE(t.sessionID);
  }
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].from, "head");
  EXPECT_EQ(run.messages[0].agent, std::optional<Agent>(Agent::claude));
  EXPECT_EQ(run.messages[0].kind, "plan");
  EXPECT_EQ(run.messages[0].text, "The plan.");
  EXPECT_EQ(run.updatedAt, clock->now());
  auto items = notices();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].detail, std::optional<std::string>("Claude planned 2 tasks for: add dark mode"));
  EXPECT_TRUE(vesk->outbox().empty()) << "the head is told nothing on a plan";
}

TEST_F(VeskPlanTest, AgentNamesAndRefusals) {
  const std::string allowed = "Each task needs a title, a brief, and an agent from: claude, codex.";
  struct Case {
    const char* agent;
    std::optional<Agent> taken;
  };
  for (const Case& c : {Case{"claude code", Agent::claude}, Case{"CLAUDE", Agent::claude},
                        Case{" codex\t", Agent::codex}, Case{"script", std::nullopt}, Case{"gpt", std::nullopt},
                        Case{"agy", std::nullopt} /* gemini is not in this run */, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.agent);
    std::string message = refusal({planTask("A task", c.agent)});
    if (c.taken) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(stored().tasks.at(0).agent, *c.taken);
    } else {
      EXPECT_EQ(message, allowed);
    }
  }
  VeskRun before = stored();
  VeskPlanTask blankTitle = planTask(" \t ", "claude");
  VeskPlanTask blankBrief = planTask("Fine", "claude");
  blankBrief.brief = "   ";
  EXPECT_EQ(refusal({planTask("Fine", "claude"), blankTitle}), allowed);
  EXPECT_EQ(refusal({blankBrief}), allowed);
  EXPECT_EQ(stored(), before) << "a refused plan changes nothing";
}

TEST_F(VeskPlanTest, FieldsAreCutAndCleaned) {
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x98\x80";  // 150 grinning faces
  VeskPlanTask t = planTask(emoji, "claude");
  VeskPlanTask spaced = planTask("  Spaced  ", "claude");
  spaced.role = "  Builder ";
  spaced.model = " gpt-5 ";
  spaced.why = std::string(250, 'w');
  spaced.files = std::string(350, 'f');
  VeskPlanTask badModel = planTask("Model with a space", "codex");
  badModel.model = "big model";
  badModel.role = "   ";
  VeskPlanTask longModel = planTask("Long model", "codex");
  longModel.model = std::string(61, 'm');
  VeskPlanTask exactModel = planTask("Exact model", "codex");
  exactModel.model = std::string(60, 'm');
  plan({t, spaced, badModel, longModel, exactModel});
  VeskRun run = stored();
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "\xF0\x9F\x98\x80";
  EXPECT_EQ(run.tasks[0].title, cut);
  EXPECT_FALSE(run.tasks[0].role);
  EXPECT_FALSE(run.tasks[0].model);
  EXPECT_FALSE(run.tasks[0].why);
  EXPECT_EQ(run.tasks[1].title, "  Spaced  ");
  EXPECT_EQ(run.tasks[1].role, std::optional<std::string>("builder"));
  EXPECT_EQ(run.tasks[1].model, std::optional<std::string>("gpt-5"));
  EXPECT_EQ(run.tasks[1].why, std::optional<std::string>(std::string(200, 'w')));
  EXPECT_EQ(run.tasks[1].files, std::optional<std::string>(std::string(300, 'f')));
  EXPECT_FALSE(run.tasks[2].model);
  EXPECT_FALSE(run.tasks[2].role);
  EXPECT_FALSE(run.tasks[3].model);
  EXPECT_EQ(run.tasks[4].model, std::optional<std::string>(std::string(60, 'm')));
}

TEST_F(VeskPlanTest, WaitsNameTasksByIdOrTitle) {
  plan({
      planTask("Schema", "claude"),
      planTask("Api", "codex", {"t1", "t1"}),
      planTask("Screens", "claude", {"API", "Docs", "Screens", "t3", "nothing"}),
      planTask("Docs", "codex", {"schema", "Schema"}),
  });
  VeskRun run = stored();
  EXPECT_TRUE(run.tasks[0].after.empty());
  EXPECT_EQ(run.tasks[1].after, (std::vector<std::string>{"t1", "t1"}));
  EXPECT_EQ(run.tasks[2].after, (std::vector<std::string>{"t2", "t4"})) << "own title and id, unknown dropped";
  EXPECT_EQ(run.tasks[3].after, (std::vector<std::string>{"t1", "t1"}));
}

TEST_F(VeskPlanTest, WaitsInACycleAreRefusedNamingTheTasks) {
  std::string message = refusal({
      planTask("Schema", "claude"),
      planTask("Api", "codex", {"Screens"}),
      planTask("Screens", "claude", {"Api", "Schema"}),
      planTask("Docs", "codex", {"Api"}),
  });
  EXPECT_EQ(message,
            "These tasks wait for each other: Api, Screens. Plan again so each waits only for tasks that can "
            "finish first.");
  EXPECT_EQ(stored().status, "planning");
  EXPECT_TRUE(stored().tasks.empty());
  EXPECT_TRUE(notices().empty());
}

TEST_F(VeskPlanTest, TaskCountsAndASecondPlan) {
  EXPECT_THROW(plan({}), ServiceError);
  std::vector<VeskPlanTask> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(planTask("Task " + std::to_string(i), "claude"));
  try {
    plan(nine);
    ADD_FAILURE() << "nine tasks were taken";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.status(), 400);
  }
  nine.pop_back();
  plan(nine);
  EXPECT_EQ(stored().tasks.size(), 8u);
  plan({planTask("Only one", "codex")}, "Smaller.");
  VeskRun run = stored();
  ASSERT_EQ(run.tasks.size(), 1u);
  EXPECT_EQ(run.tasks[0].id, "t1");
  EXPECT_EQ(run.tasks[0].title, "Only one");
  EXPECT_EQ(run.status, "review");
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[1].text, "Smaller.");
  auto items = notices();
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> details;
  for (const auto& i : items) details.push_back(i.detail.value_or(""));
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"Claude planned 1 task for: add dark mode",
                                               "Claude planned 8 tasks for: add dark mode"}));
}

TEST_F(VeskPlanTest, ApproveAndReviseOnlyFromReview) {
  auto status = [&](auto&& call) {
    try {
      call();
    } catch (const ServiceError& e) {
      return e.status();
    }
    return 200;
  };
  EXPECT_EQ(status([&] { await(io, vesk->approve(kPlanRun)); }), 400) << "still planning";
  EXPECT_EQ(status([&] { await(io, vesk->revise(kPlanRun, "More tests")); }), 400);
  EXPECT_EQ(status([&] { await(io, vesk->approve("nothing")); }), 400);
  plan({planTask("Build", "claude")});
  EXPECT_EQ(status([&] { await(io, vesk->revise(kPlanRun, " \n\t ")); }), 400);
  EXPECT_EQ(status([&] { await(io, vesk->revise(kPlanRun, std::string(8'001, 'x'))); }), 400);
  EXPECT_EQ(stored().status, "review");

  VeskRun revised = await(io, vesk->revise(kPlanRun, "\n  Add more tests  \n"));
  EXPECT_EQ(revised.status, "planning");
  EXPECT_EQ(revised.tasks.size(), 1u) << "the plan stays until the next one";
  EXPECT_EQ(revised.plan, std::optional<std::string>("The plan."));
  const VeskMessage& asked = revised.messages.back();
  EXPECT_EQ(asked.from, "you");
  EXPECT_EQ(asked.to, std::optional<std::string>("head"));
  EXPECT_EQ(asked.kind, "text");
  EXPECT_EQ(asked.text, "Add more tests");
  EXPECT_FALSE(asked.agent);
  EXPECT_EQ(vesk->outbox(),
            (Vesk::Outbox{{"claude|head-chat",
                           {"[Vesk] The developer wants changes to the plan:\nAdd more tests\n\nPlan again and call "
                            "vesk_plan with the revised plan (run \"" +
                            kPlanRun + "\")."}}}));
  EXPECT_EQ(status([&] { await(io, vesk->approve(kPlanRun)); }), 400) << "back in planning";

  plan({planTask("Build", "claude")});
  VeskRun approved = await(io, vesk->approve(kPlanRun));
  EXPECT_EQ(approved.status, "running");
  EXPECT_EQ(status([&] { await(io, vesk->approve(kPlanRun)); }), 400) << "a second approval";
}

TEST_F(VeskPlanTest, TheManagerAnswersWhileTheFoldersAreMadeAndAFullChatKeeps600Messages) {
  plan({planTask("Build", "claude"), planTask("Check", "codex", {"Build"})});
  VeskRun full = stored();
  while (full.messages.size() < 600) {
    VeskMessage m;
    m.id = "m" + std::to_string(full.messages.size());
    m.at = full.createdAt;
    m.from = "you";
    m.kind = "text";
    m.text = "line " + std::to_string(full.messages.size());
    full.messages.push_back(m);
  }
  home.writeFile(".tarnwick/vesk.json", json::encode(Vesk::Runs{{kPlanRun, full}}));
  // The blocking pool runs only when the test says: the folders wait meanwhile.
  asio::io_context pool;
  Vesk::Functions f;
  f.starter = [c = fakes](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
    return planFakeStart(c, a, std::move(folder), std::move(model), std::move(text));
  };
  vesk = std::make_shared<Vesk>(io.get_executor(), pool.get_executor(), store, nullptr, home.path(), clock,
                                std::move(f), [](const std::string&) {});
  auto approving = start(io.get_executor(), vesk->approve(kPlanRun));
  io.restart();
  io.poll();
  ASSERT_NE(approving.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto reading = start(io.get_executor(), vesk->get(kPlanRun));
  io.restart();
  io.poll();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered while git waits";
  VeskRun during = reading.get();
  EXPECT_EQ(during.status, "running");
  ASSERT_EQ(during.messages.size(), 600u) << "the approval keeps the newest 600";
  EXPECT_EQ(during.messages.front().text, "line 1");
  EXPECT_EQ(during.messages.back().text, "Approved the plan.");
  auto file = json::fromValue<Vesk::Runs>(json::parse(home.readFile(".tarnwick/vesk.json")));
  EXPECT_EQ(file.at(kPlanRun).messages.size(), 600u) << "the file holds what memory holds";
  auto second = start(io.get_executor(), vesk->approve(kPlanRun));
  io.restart();
  io.poll();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(second.get(), ServiceError) << "a second approval meanwhile";
  EXPECT_TRUE(fakes->starts.empty());

  pool.run();
  io.restart();
  io.run();
  VeskRun run = approving.get();
  ASSERT_EQ(run.messages.size(), 600u);
  EXPECT_EQ(run.messages.back().text, "Started: Build");
  EXPECT_EQ(run.tasks[0].folder, std::optional<std::string>("~/code/shop"));
  EXPECT_EQ(run.tasks[1].status, "waiting");
  EXPECT_EQ(fakes->starts.size(), 1u);
}

TEST_F(VeskPlanTest, AFolderPreparationOutlivedByItsRunChangesNothing) {
  plan({planTask("Build", "claude")});
  asio::io_context pool;
  Vesk::Functions f;
  f.starter = [c = fakes](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
    return planFakeStart(c, a, std::move(folder), std::move(model), std::move(text));
  };
  vesk = std::make_shared<Vesk>(io.get_executor(), pool.get_executor(), store, nullptr, home.path(), clock,
                                std::move(f), [](const std::string&) {});
  auto approving = start(io.get_executor(), vesk->approve(kPlanRun));
  io.restart();
  io.poll();
  // Stopped meanwhile (as the stop route leaves it): nothing starts when the folders are ready.
  VeskRun stopped = vesk->runs().at(kPlanRun);
  stopped.status = "stopped";
  auto stopping = start(io.get_executor(), stopRun(vesk, stopped));
  io.restart();
  io.poll();
  stopping.get();
  // The folders are made, then what was made is tidied away on the pool again.
  for (int i = 0; i < 100 && approving.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
    pool.restart();
    pool.poll();
    io.restart();
    io.poll();
  }
  ASSERT_EQ(approving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  VeskRun run = approving.get();
  EXPECT_EQ(run.status, "stopped");
  EXPECT_EQ(run.tasks[0].status, "waiting");
  EXPECT_FALSE(run.tasks[0].folder) << "a run no longer running gets no folders";
  EXPECT_TRUE(fakes->starts.empty());
}

TEST_F(VeskPlanTest, SavesHandMemoryBackAtMostOnceAPeriod) {
  plan({planTask("Build", "claude")});
  EXPECT_EQ(vesk->memoryTrims(), 1u) << "the first save";
  await(io, vesk->say(kPlanRun, "one", std::nullopt));
  await(io, vesk->say(kPlanRun, "two", std::nullopt));
  EXPECT_EQ(vesk->memoryTrims(), 1u) << "put off";
  clock->advance(Vesk::kTrimEvery * 0.9);
  await(io, vesk->pump());
  EXPECT_EQ(vesk->memoryTrims(), 1u) << "not yet due";
  clock->advance(Vesk::kTrimEvery * 0.1);
  await(io, vesk->pump());
  EXPECT_EQ(vesk->memoryTrims(), 2u) << "the pump pays what was owed";
  await(io, vesk->pump());
  EXPECT_EQ(vesk->memoryTrims(), 2u) << "nothing owed";
  clock->advance(Vesk::kTrimEvery);
  await(io, vesk->say(kPlanRun, "three", std::nullopt));
  EXPECT_EQ(vesk->memoryTrims(), 3u) << "due at the save";
}

TEST_F(VeskPlanTest, ApprovalStartsTheReadyTasksAndTheRestFollowTheirWaits) {
  plan({planTask("Schema", "claude", {}), planTask("Api", "codex", {"Schema"}), planTask("Docs", "codex")});
  clock->advance(60);
  VeskRun run = await(io, vesk->approve(kPlanRun));
  EXPECT_EQ(run.status, "running");
  ASSERT_EQ(fakes->starts.size(), 2u);
  EXPECT_EQ(fakes->starts[0].agent, Agent::claude);
  EXPECT_EQ(fakes->starts[0].folder, "~/code/shop") << "no repository: the project as stored";
  EXPECT_EQ(fakes->starts[0].model, std::optional<std::string>("opus")) << "the head's kind takes the run's model";
  EXPECT_NE(fakes->starts[0].text.find("Schema"), std::string::npos);
  EXPECT_EQ(fakes->starts[1].agent, Agent::codex);
  EXPECT_FALSE(fakes->starts[1].model);
  EXPECT_EQ(run.tasks[0].status, "working");
  EXPECT_EQ(run.tasks[0].sessionID, std::optional<std::string>("chat-1"));
  EXPECT_EQ(run.tasks[1].status, "waiting");
  EXPECT_EQ(run.tasks[2].status, "working");
  EXPECT_EQ(run.tasks[2].sessionID, std::optional<std::string>("chat-2"));
  for (const auto& t : run.tasks) EXPECT_EQ(t.folder, std::optional<std::string>("~/code/shop"));
  std::vector<std::string> texts;
  for (const auto& m : run.messages)
    if (m.kind == "event") texts.push_back(m.from + "|" + m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"you|Approved the plan.", "t1|Started: Schema", "t3|Started: Docs"}));
  EXPECT_TRUE(vesk->outbox().empty()) << "the head is sent nothing on approval";

  // Once the first is done, the one waiting for it starts.
  VeskRun changed = run;
  changed.tasks[0].status = "done";
  vesk->update(changed);
  await(io, vesk->launchReady(kPlanRun));
  ASSERT_EQ(fakes->starts.size(), 3u);
  EXPECT_EQ(stored().tasks[1].status, "working");
}

TEST_F(VeskPlanTest, AFailedStartFailsItsDependentsAndTheRunSettles) {
  fakes->failing = {"Schema"};
  plan({planTask("Schema", "claude"), planTask("Api", "codex", {"t1"}), planTask("Docs", "codex", {"Api"})});
  VeskRun run = await(io, vesk->approve(kPlanRun));
  EXPECT_EQ(run.tasks[0].status, "failed");
  EXPECT_EQ(run.tasks[1].status, "waiting") << "judged on the tasks as they stood when the walk began";
  await(io, vesk->launchReady(kPlanRun));
  await(io, vesk->launchReady(kPlanRun));
  run = stored();
  EXPECT_EQ(run.tasks[1].status, "failed");
  EXPECT_EQ(run.tasks[2].status, "failed");
  EXPECT_EQ(run.status, "merging");
  EXPECT_EQ(fakes->starts.size(), 1u) << "nothing that waits for a failed task is started";
  std::vector<std::string> events;
  for (const auto& m : run.messages)
    if (m.kind == "event") events.push_back(m.from + "|" + m.text);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "you|Approved the plan.",
                        "t1|Claude couldn't start: No such program.",
                        "t2|Codex couldn't start: it waits for t1, which failed",
                        "t3|Codex couldn't start: it waits for t2, which failed",
                        "head|All arms reported. Reviewing and merging.",
                    }));
  const auto& queued = vesk->outbox().at("claude|head-chat");
  ASSERT_EQ(queued.size(), 4u);
  EXPECT_EQ(queued[0],
            "[Vesk] Claude couldn't start t1 (Schema). Decide: reassign it with vesk_say to the developer, or do it "
            "yourself.");
  EXPECT_EQ(queued[3],
            "[Vesk] Every task has reported (t1 failed, t2 failed, t3 failed).\nReview the changes in "
            "~/code/shop and run the project's tests; don't commit (the developer reviews and commits). "
            "Then call vesk_finish (run \"" +
                kPlanRun +
                "\") with a short summary for the developer: what changed, the test result, and anything "
                "they should check.");
}

TEST_F(VeskPlanTest, AStarterFailureOnTheLastOpenTaskSettles) {
  fakes->failing = {"Docs"};
  plan({planTask("Schema", "claude"), planTask("Docs", "codex", {"Schema"})});
  await(io, vesk->approve(kPlanRun));
  EXPECT_EQ(stored().status, "running");
  VeskRun changed = stored();
  changed.tasks[0].status = "done";
  vesk->update(changed);
  await(io, vesk->launchReady(kPlanRun));
  EXPECT_EQ(stored().tasks[1].status, "failed");
  EXPECT_EQ(stored().status, "merging") << "the failed start was the last open task";
  vesk->settleIfFinished(kPlanRun);
  EXPECT_EQ(stored().messages.back().text, "All arms reported. Reviewing and merging.") << "settled once";
}

}  // namespace
}  // namespace tarnwick::test
