// Stopping and removing team runs and their members' token use, in-process with recording chat
// stand-ins: which chats are interrupted and in what order, the statuses, events and queued texts
// left, both files, a report or a removal that lands while the chats are being stopped, and the rows
// counted from transcripts in a temporary HOME.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "core/ProjectGit.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kRun = "5709aaaa-0000-4000-8000-000000000001";
const std::string kOther = "5709bbbb-0000-4000-8000-000000000002";
const Date kStored = Date::fromSeconds(1'800'000'000);

struct TaskShape {
  std::string status;
  std::optional<std::string> chat;
  Agent agent = Agent::codex;
};

VeskRun stopRun(const std::string& id, const std::string& status, std::optional<std::string> head,
                const std::vector<TaskShape>& tasks) {
  VeskRun run;
  run.id = id;
  run.goal = "ship the importer";
  run.project = "~";
  run.head = Agent::claude;
  run.headSession = std::move(head);
  run.status = status;
  run.createdAt = kStored;
  run.updatedAt = kStored;
  for (size_t i = 0; i < tasks.size(); ++i) {
    VeskTask t;
    t.id = "t" + std::to_string(i + 1);
    t.title = "Part " + std::to_string(i + 1);
    t.brief = "Do part " + std::to_string(i + 1) + ".";
    t.agent = tasks[i].agent;
    t.status = tasks[i].status;
    t.sessionID = tasks[i].chat;
    if (t.status == "done") t.summary = "Part done.";
    run.tasks.push_back(std::move(t));
  }
  return run;
}

// The chats' side: every interrupt asked for, in order; chats that refuse; and what happens while
// one chat's interrupt is under way.
struct Chats {
  std::vector<std::string> stopped;
  std::set<std::string> refusing;
  std::map<std::string, std::function<void()>> meanwhile;
  std::map<std::string, fs::path> transcripts;
  std::set<std::string> refusedIds;
  int started = 0;
  // Run (once) while the next member's chat is being started, before its id is known.
  std::function<void()> whileStarting;
};

asio::awaitable<void> aWhile() {
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await wait.async_wait(asio::use_awaitable);
}

asio::awaitable<void> chatStop(std::shared_ptr<Chats> chats, Agent agent, std::string chat) {
  chats->stopped.push_back(std::string(agentName(agent)) + "|" + chat);
  if (auto also = chats->meanwhile.find(chat); also != chats->meanwhile.end()) {
    // Once: a removal that lands here stops the chat again itself.
    auto start = std::move(also->second);
    chats->meanwhile.erase(also);
    start();
    // The interrupt takes a while; whatever was started above lands before it ends.
    co_await aWhile();
  }
  if (chats->refusing.contains(chat)) throw ServiceError::notWaiting();
}

asio::awaitable<std::string> memberStart(std::shared_ptr<Chats> chats, Agent, std::string, std::optional<std::string>,
                                         std::string) {
  const std::string chat = "m" + std::to_string(++chats->started);
  if (chats->whileStarting) {
    auto meanwhile = std::move(chats->whileStarting);
    chats->whileStarting = nullptr;
    meanwhile();
    co_await aWhile();
  }
  co_return chat;
}

asio::awaitable<std::optional<fs::path>> chatTranscript(std::shared_ptr<Chats> chats, Agent, std::string chat) {
  if (chats->refusedIds.contains(chat)) throw ServiceError::badRequest();
  auto found = chats->transcripts.find(chat);
  if (found == chats->transcripts.end()) co_return std::nullopt;
  co_return found->second;
}

class VeskStopTest : public ::testing::Test {
 protected:
  // A manager over the runs as stored, with the outbox as given.
  void open(const std::vector<VeskRun>& stored, const Vesk::Outbox& outbox = {}) {
    Vesk::Runs runs;
    for (const auto& r : stored) runs.emplace(r.id, r);
    home.writeFile(".tarnwick/vesk.json", json::encode(runs));
    home.writeFile(".tarnwick/vesk-outbox.json", json::encode(outbox));
    Vesk::Functions f;
    f.stop = [c = chats](Agent a, std::string chat) { return chatStop(c, a, std::move(chat)); };
    f.transcript = [c = chats](Agent a, std::string chat) { return chatTranscript(c, a, std::move(chat)); };
    f.starter = [c = chats](Agent a, std::string folder, std::optional<std::string> model, std::string text) {
      return memberStart(c, a, std::move(folder), std::move(model), std::move(text));
    };
    vesk = std::make_shared<Vesk>(io.get_executor(), io.get_executor(), store, nullptr, home.path(), clock,
                                  std::move(f), [](const std::string&) {});
  }
  Vesk::Runs runFile() const { return json::decode<Vesk::Runs>(files::read(home.state() / "vesk.json").value()); }
  Vesk::Outbox outboxFile() const {
    return json::decode<Vesk::Outbox>(files::read(home.state() / "vesk-outbox.json").value());
  }
  static size_t events(const VeskRun& run, const std::string& text) {
    size_t n = 0;
    for (const auto& m : run.messages)
      if (m.kind == "event" && m.text == text && m.from == "you" && !m.agent) ++n;
    return n;
  }
  static std::vector<std::string> statuses(const VeskRun& run) {
    std::vector<std::string> out;
    for (const auto& t : run.tasks) out.push_back(t.status);
    return out;
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStored);
  std::shared_ptr<Store> store = std::make_shared<Store>(io.get_executor(), home.path(), StoreOptions{clock});
  std::shared_ptr<Chats> chats = std::make_shared<Chats>();
  std::shared_ptr<Vesk> vesk;
};

TEST_F(VeskStopTest, StoppingARun) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> head;
    std::vector<TaskShape> tasks;
    std::set<std::string> refusing;
    int times;
    std::vector<std::string> interrupted;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"members at work, then the head",
       "running",
       "h1",
       {{"working", "c1"}, {"asking", "c2", Agent::claude}, {"waiting", std::nullopt}, {"done", "c4"}},
       {},
       1,
       {"codex|c1", "claude|c2", "claude|h1"},
       {"stopped", "stopped", "stopped", "done"}},
      {"a member that refuses to stop",
       "running",
       "h1",
       {{"working", "c1"}, {"working", "c2"}},
       {"c1", "h1"},
       1,
       {"codex|c1", "codex|c2", "claude|h1"},
       {"stopped", "stopped"}},
      {"stopped twice",
       "running",
       "h1",
       {{"working", "c1"}, {"failed", "c2"}},
       {},
       2,
       {"codex|c1", "claude|h1", "claude|h1"},
       {"stopped", "failed"}},
      {"a finished run",
       "done",
       "h1",
       {{"done", "c1"}, {"failed", "c2"}, {"quiet", "c3"}},
       {},
       1,
       {"claude|h1"},
       {"done", "failed", "stopped"}},
      {"a planning run without a head chat", "planning", std::nullopt, {}, {}, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *chats = Chats{};
    chats->refusing = c.refusing;
    VeskRun run = stopRun(kRun, c.status, c.head, c.tasks);
    Vesk::Outbox outbox;
    for (const auto& key : Vesk::keys(run)) outbox[key] = {"queued for " + key};
    outbox["codex|other-chat"] = {"another run's"};
    open({run, stopRun(kOther, "running", "other-head", {{"working", "other-chat"}})}, outbox);

    VeskRun answer;
    Date was;
    for (int i = 0; i < c.times; ++i) {
      clock->advance(60);
      was = vesk->runs().at(kRun).updatedAt;
      answer = await(io, vesk->stop(kRun));
    }
    if (c.times == 1) EXPECT_EQ(was, kStored);
    EXPECT_EQ(chats->stopped, c.interrupted);
    EXPECT_EQ(answer.status, "stopped");
    EXPECT_EQ(statuses(answer), c.after);
    EXPECT_EQ(events(answer, "Stopped the Vesk."), static_cast<size_t>(c.times));
    const VeskRun stored = vesk->runs().at(kRun);
    EXPECT_EQ(stored.updatedAt, clock->now()) << "stored as stopped now";
    EXPECT_LT(was, stored.updatedAt);
    EXPECT_EQ(answer.updatedAt, was) << "the answer carries the time it had before";
    answer.updatedAt = stored.updatedAt;
    EXPECT_EQ(answer, stored);
    EXPECT_EQ(runFile().at(kRun), stored) << "the run file holds the stop";
    EXPECT_EQ(vesk->outbox(), (Vesk::Outbox{{"codex|other-chat", {"another run's"}}}));
    EXPECT_EQ(vesk->runs().at(kOther).status, "running");
  }
}

TEST_F(VeskStopTest, WhatLandsWhileTheChatsAreStopped) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a member's report",
       [&] {
         asio::co_spawn(io, vesk->done(kRun, "t1", "succeeded", "All parsed.", std::vector<std::string>{"a.cpp"}),
                        asio::detached);
       },
       false},
      {"a removal", [&] { asio::co_spawn(io, vesk->remove(kRun), asio::detached); }, true},
      // t3 waits for t1: the report starts it, and it is stopped in a further round.
      {"a report that starts the member waiting for it",
       [&] { asio::co_spawn(io, vesk->done(kRun, "t1", "succeeded", "All parsed.", std::nullopt), asio::detached); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *chats = Chats{};
    chats->meanwhile["c1"] = c.meanwhile;
    const bool waits = std::string(c.name).find("waiting") != std::string::npos;
    VeskRun run = stopRun(kRun, "running", "h1", {{"working", "c1"}, {"working", "c2"}});
    if (waits) {
      run.tasks.push_back(stopRun(kRun, "running", "h1", {{"waiting", std::nullopt}, {}, {}}).tasks[0]);
      run.tasks.back().id = "t3";
      run.tasks.back().after = {"t1"};
    }
    open({run});
    if (c.removed) {
      try {
        await(io, vesk->stop(kRun));
        ADD_FAILURE() << "the stop answered for a run removed meanwhile";
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), "not_found");
      }
      EXPECT_FALSE(vesk->runs().contains(kRun)) << "not brought back";
      EXPECT_FALSE(runFile().contains(kRun));
      continue;
    }
    VeskRun answer = await(io, vesk->stop(kRun));
    if (waits) {
      EXPECT_EQ(statuses(answer), (std::vector<std::string>{"done", "stopped", "stopped"}));
      EXPECT_EQ(answer.tasks[2].sessionID, std::optional<std::string>("m1"));
      EXPECT_EQ(chats->stopped, (std::vector<std::string>{"codex|c1", "codex|c2", "claude|h1", "codex|m1"}));
    } else {
      EXPECT_EQ(statuses(answer), (std::vector<std::string>{"done", "stopped"}));
      EXPECT_EQ(answer.tasks[0].changed, std::optional<std::vector<std::string>>({"a.cpp"}));
    }
    EXPECT_EQ(answer.tasks[0].summary, std::optional<std::string>("All parsed."));
    EXPECT_EQ(answer.status, "stopped");
    EXPECT_EQ(answer.messages.back().text, "Stopped the Vesk.");
    size_t reports = 0;
    for (const auto& m : answer.messages) reports += m.kind == "done" && m.from == "t1";
    EXPECT_EQ(reports, 1u) << "the report stays in the team chat";
    EXPECT_EQ(statuses(vesk->runs().at(kRun)), statuses(answer));
    EXPECT_TRUE(vesk->outbox().empty()) << "the report queued for the head went with the stop";
  }
}

// The developer stops the run while approval is still starting its members: the member whose chat
// was being started is stopped once its chat is known, and the next one is never started.
TEST_F(VeskStopTest, AStopWhileMembersStart) {
  open({stopRun(kRun, "review", "h1", {{"waiting", std::nullopt}, {"waiting", std::nullopt}})});
  auto stopped = std::make_shared<std::optional<VeskRun>>();
  chats->whileStarting = [&] {
    asio::co_spawn(io, vesk->stop(kRun), [stopped](std::exception_ptr, VeskRun run) { *stopped = std::move(run); });
  };
  VeskRun approved = await(io, vesk->approve(kRun));
  ASSERT_TRUE(*stopped);
  EXPECT_EQ(chats->started, 1) << "t2 was not started";
  EXPECT_EQ(chats->stopped, (std::vector<std::string>{"claude|h1", "codex|m1"}));
  EXPECT_EQ(statuses(approved), (std::vector<std::string>{"stopped", "stopped"}));
  EXPECT_EQ(approved.tasks[0].sessionID, std::optional<std::string>("m1"));
  EXPECT_FALSE(approved.tasks[1].sessionID);
  EXPECT_EQ(approved.status, "stopped");
}

TEST_F(VeskStopTest, RemovingARun) {
  struct Case {
    std::string status;
    std::vector<std::string> interrupted;
  };
  const std::vector<Case> cases = {
      {"running", {"codex|c1", "claude|h1"}}, {"review", {"claude|h1"}}, {"done", {}}, {"failed", {}}, {"stopped", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    *chats = Chats{};
    const std::string taskStatus = c.status == "running" ? "working" : "done";
    VeskRun run = stopRun(kRun, c.status, "h1", {{taskStatus, "c1"}});
    Vesk::Outbox outbox{{"claude|h1", {"for the head"}}, {"codex|c1", {"for t1"}}, {"codex|x", {"other"}}};
    open({run, stopRun(kOther, "running", "other-head", {{"working", "x"}})}, outbox);
    await(io, vesk->remove(kRun));
    EXPECT_EQ(chats->stopped, c.interrupted);
    EXPECT_FALSE(vesk->runs().contains(kRun));
    const Vesk::Runs file = runFile();
    EXPECT_FALSE(file.contains(kRun));
    EXPECT_TRUE(file.contains(kOther));
    EXPECT_EQ(outboxFile(), (Vesk::Outbox{{"codex|x", {"other"}}}));
  }
}

TEST_F(VeskStopTest, AnUnknownRunIsNotFoundAndNothingChanges) {
  open({stopRun(kRun, "running", "h1", {{"working", "c1"}})}, {{"codex|c1", {"queued"}}});
  const std::string runBytes = files::read(home.state() / "vesk.json").value();
  const std::string gone = "5709cccc-0000-4000-8000-000000000003";
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"stop", [&] { await(io, vesk->stop(gone)); }},
      {"remove", [&] { await(io, vesk->remove(gone)); }},
      {"usage", [&] { await(io, vesk->usage(gone)); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " answered";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), "not_found") << name;
    }
  }
  EXPECT_TRUE(chats->stopped.empty());
  EXPECT_EQ(files::read(home.state() / "vesk.json").value(), runBytes);
  EXPECT_EQ(vesk->outbox(), (Vesk::Outbox{{"codex|c1", {"queued"}}}));
}

// A Claude transcript of `replies` assistant messages, each of 3 fresh, 5 cached and 7 output tokens.
std::string claudeTranscript(int replies) {
  std::string out;
  for (int i = 0; i < replies; ++i)
    out += R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
           R"(","usage":{"input_tokens":3,"cache_read_input_tokens":5,"output_tokens":7}}})" + "\n";
  return out;
}

std::string codexTranscript(int turns) {
  std::string out;
  for (int i = 0; i < turns; ++i)
    out += R"({"type":"event_msg","payload":{"type":"task_started"}})"
           "\n";
  out += R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
         R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":9,"reasoning_output_tokens":1}}}})"
         "\n";
  return out;
}

TEST_F(VeskStopTest, TheMembersTokenUse) {
  const TokenUse claudeTwo{2, 6, 10, 14};
  const TokenUse codexThree{3, 60, 40, 10};
  struct Case {
    const char* name;
    std::optional<std::string> head;
    std::vector<TaskShape> tasks;
    std::vector<std::string> deleted;
    std::vector<std::string> refused;
    std::vector<Vesk::MemberUse> rows;
  };
  const std::vector<Case> cases = {
      {"the head alone while planning", "h1", {}, {}, {}, {{"head", Agent::claude, claudeTwo}}},
      {"three tasks, one never started",
       "h1",
       {{"working", "c1"}, {"waiting", std::nullopt}, {"working", "c3"}},
       {},
       {},
       {{"head", Agent::claude, claudeTwo}, {"t1", Agent::codex, codexThree}, {"t3", Agent::codex, codexThree}}},
      {"agents of different kinds",
       std::nullopt,
       {{"working", "c2", Agent::claude}, {"working", "c1"}},
       {},
       {},
       {{"t1", Agent::claude, claudeTwo}, {"t2", Agent::codex, codexThree}}},
      {"the head's transcript deleted", "h1", {{"working", "c1"}}, {"h1"}, {}, {{"t1", Agent::codex, codexThree}}},
      {"a chat id the chat service refuses",
       "h1",
       {{"working", "c1"}},
       {},
       {"c1"},
       {{"head", Agent::claude, claudeTwo}}},
      {"no transcript at all", "h9", {{"working", "c9"}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *chats = Chats{};
    const fs::path folder = home.path() / "transcripts" / c.name;
    fs::create_directories(folder);
    for (const auto& [chat, body] : std::vector<std::pair<std::string, std::string>>{{"h1", claudeTranscript(2)},
                                                                                     {"c2", claudeTranscript(2)},
                                                                                     {"c1", codexTranscript(3)},
                                                                                     {"c3", codexTranscript(3)}}) {
      files::atomicWrite(folder / (chat + ".jsonl"), body);
      chats->transcripts[chat] = folder / (chat + ".jsonl");
    }
    for (const auto& chat : c.deleted) fs::remove(folder / (chat + ".jsonl"));
    chats->refusedIds.insert(c.refused.begin(), c.refused.end());
    open({stopRun(kRun, c.tasks.empty() ? "planning" : "running", c.head, c.tasks)});
    const std::string before = files::read(home.state() / "vesk.json").value();
    EXPECT_EQ(await(io, vesk->usage(kRun)), c.rows);
    EXPECT_EQ(files::read(home.state() / "vesk.json").value(), before) << "nothing stored";
  }
}

TEST_F(VeskStopTest, ARepeatedCountReadsOnlyWhatWasAdded) {
  const fs::path file = home.path() / "head.jsonl";
  files::atomicWrite(file, claudeTranscript(2));
  chats->transcripts["h1"] = file;
  open({stopRun(kRun, "planning", "h1", {})});
  EXPECT_EQ(await(io, vesk->usage(kRun)).at(0).use, (TokenUse{2, 6, 10, 14}));
  // The same ids again count once; a new reply adds its tokens.
  const std::string more = claudeTranscript(2) +
                           R"({"type":"assistant","message":{"id":"new","usage":{"input_tokens":1,"output_tokens":1}}})"
                           "\n";
  files::append(file, more);
  EXPECT_EQ(await(io, vesk->usage(kRun)).at(0).use, (TokenUse{3, 7, 10, 15}));
}

// With real git: the stop tidies the worktrees of an approved run and tells it; the removal of a
// running run stops it, tidies what the stop left and leaves the branches.
TEST_F(VeskStopTest, StopAndRemoveTidyTheWorktrees) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  const fs::path repo = home.path() / "code" / "shop";
  fs::create_directories(repo);
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "start"}})
    ASSERT_EQ(ProjectGit::git(args, repo.string()).status, 0);
  for (const bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "remove" : "stop");
    *chats = Chats{};
    VeskRun run = stopRun(kRun, "review", "h1", {{"waiting", std::nullopt}, {"waiting", std::nullopt}});
    run.project = "~/code/shop";
    open({run});
    const fs::path team = home.state() / "teams" / kRun.substr(0, 6);
    await(io, vesk->approve(kRun));
    ASSERT_TRUE(fs::exists(team / "t1"));
    if (removing) {
      await(io, vesk->remove(kRun));
      EXPECT_EQ(chats->stopped, (std::vector<std::string>{"codex|m1", "codex|m2", "claude|h1"}));
      EXPECT_FALSE(vesk->runs().contains(kRun));
    } else {
      VeskRun stopped = await(io, vesk->stop(kRun));
      EXPECT_EQ(events(stopped, "Removed the team's 3 working copies; its branches stay in the project."), 1u);
      EXPECT_EQ(events(vesk->runs().at(kRun), "Stopped the Vesk."), 1u);
    }
    EXPECT_FALSE(fs::exists(team)) << "worktrees and the team folder gone";
    auto branches = ProjectGit::git({"branch", "--list", "vesk/*"}, repo.string());
    EXPECT_NE(branches.output.find("vesk/5709aa-t2"), std::string::npos) << branches.output;
    for (const char* b : {"vesk/5709aa", "vesk/5709aa-t1", "vesk/5709aa-t2"})
      ProjectGit::git({"branch", "-q", "-D", b}, repo.string());
  }
}

}  // namespace
}  // namespace tarnwick::test
