// The task list as an actor, with injected chat functions that each suspend before they answer and a
// synthetic `now`: the board and its reorders, the up-next queues, and the pass that feeds idle agents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>

#include "base/Files.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "tools/TaskList.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const Date kStart = Date::fromSeconds(1'800'000'000);

// What the fake chat functions saw and what they answer next.
struct Chats {
  explicit Chats(asio::io_context& io) : gate(io) {}
  std::vector<std::string> calls;  // "start codex <folder>", "prompt codex <chat>", "check codex <chat>"
  std::vector<std::string> texts;  // the text of every start and prompt, in order
  std::map<std::string, std::optional<TaskList::ChatState>> states;  // by chat; missing: idle
  std::deque<std::exception_ptr> promptFailures;                     // the next prompts' failures
  std::deque<std::exception_ptr> startFailures;
  std::vector<TaskList::Notice> notices;
  int started = 0;
  // While held, a check waits here until the test lets it go.
  bool hold = false;
  bool checking = false;
  asio::steady_timer gate;
};

// Every fake suspends once before it answers, as the chat services do.
asio::awaitable<void> suspend() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<std::string> fakeStart(std::shared_ptr<Chats> c, Agent agent, std::string folder, std::string text) {
  co_await suspend();
  c->calls.push_back("start " + std::string(agentName(agent)) + " " + folder);
  c->texts.push_back(text);
  if (!c->startFailures.empty()) {
    auto failure = c->startFailures.front();
    c->startFailures.pop_front();
    if (failure) std::rethrow_exception(failure);
  }
  co_return "chat-" + std::to_string(++c->started);
}

asio::awaitable<void> fakePrompt(std::shared_ptr<Chats> c, Agent agent, std::string chat, std::string text) {
  co_await suspend();
  c->calls.push_back("prompt " + std::string(agentName(agent)) + " " + chat);
  c->texts.push_back(text);
  if (!c->promptFailures.empty()) {
    auto failure = c->promptFailures.front();
    c->promptFailures.pop_front();
    if (failure) std::rethrow_exception(failure);
  }
}

asio::awaitable<std::optional<TaskList::ChatState>> fakeCheck(std::shared_ptr<Chats> c, Agent agent, std::string chat) {
  co_await suspend();
  c->calls.push_back("check " + std::string(agentName(agent)) + " " + chat);
  if (c->hold) {
    c->checking = true;
    c->gate.expires_at(asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await c->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    c->checking = false;
  }
  auto it = c->states.find(chat);
  if (it == c->states.end()) co_return TaskList::ChatState{};
  co_return it->second;
}

asio::awaitable<void> fakeNotice(std::shared_ptr<Chats> c, TaskList::Notice notice) {
  co_await suspend();
  c->notices.push_back(std::move(notice));
}

class TaskListTest : public ::testing::Test {
 protected:
  TaskListTest() { make(); }

  void make() {
    TaskList::Functions f;
    f.starter = [c = chats](Agent a, std::string folder, std::string text) {
      return fakeStart(c, a, std::move(folder), std::move(text));
    };
    f.prompter = [c = chats](Agent a, std::string chat, std::string text) {
      return fakePrompt(c, a, std::move(chat), std::move(text));
    };
    f.checker = [c = chats](Agent a, std::string chat) { return fakeCheck(c, a, std::move(chat)); };
    f.notify = [c = chats](TaskList::Notice n) { return fakeNotice(c, std::move(n)); };
    tasks = std::make_shared<TaskList>(io.get_executor(), home.path(), std::move(f), clock);
  }

  // Runs the context until `task` ends; a pass held at its check meanwhile stays held.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = start(io.get_executor(), std::move(task));
    finish(done);
    return done.get();
  }
  template <class T>
  void finish(std::future<T>& done) {
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  }
  void step(double seconds) { run(tasks->step(kStart.addingSeconds(seconds))); }
  static TaskBoard decoded(const TaskList::Board& board) { return json::decode<TaskBoard>(*board); }
  TaskBoard board() { return decoded(run(tasks->get())); }
  std::string add(const std::string& project, const std::string& text) {
    return decoded(run(tasks->add(project, text))).tasks.back().id;
  }
  std::string queue(const std::string& chat, const std::string& text, Agent agent = Agent::claude) {
    return run(tasks->addUpNext(agent, chat, text)).back().id;
  }
  const ListTask& task(const std::string& id) {
    latest = board();
    for (const auto& t : latest.tasks)
      if (t.id == id) return t;
    throw std::runtime_error("no task " + id);
  }
  std::vector<std::string> texts(const std::vector<ListTask>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.text);
    return out;
  }
  std::vector<std::string> order() { return texts(board().tasks); }
  void refused(asio::awaitable<TaskList::Board> call) { EXPECT_THROW(run(std::move(call)), ServiceError); }
  void refusedQueue(asio::awaitable<std::vector<ListTask>> call) { EXPECT_THROW(run(std::move(call)), ServiceError); }
  // Polls the context until the held check is waiting at its gate.
  void untilChecking() {
    io.restart();
    for (int i = 0; i < 1000 && !chats->checking; ++i) io.poll_one();
    ASSERT_TRUE(chats->checking);
  }
  void letCheckGo() {
    chats->hold = false;
    chats->gate.cancel();
  }

  TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<Chats> chats = std::make_shared<Chats>(io);
  std::shared_ptr<TaskList> tasks;
  TaskBoard latest;
};

// --- the board -----------------------------------------------------------------------------------

TEST_F(TaskListTest, AddTrimsAndRefusesEmptyOverLongOrProjectless) {
  std::string accents;
  for (int i = 0; i < 4000; ++i) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string project;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"spaces and line breaks only", "/p", " \n\t\n ", false},
      {"4,000 characters", "/p", std::string(4000, 'a'), true},
      {"4,001 characters", "/p", std::string(4001, 'a'), false},
      {"4,000 two-byte letters", "/p", accents, true},
      {"no project", "", "task", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = board().tasks.size();
    if (c.accepted) {
      EXPECT_NO_THROW(run(tasks->add(c.project, c.text)));
      EXPECT_EQ(board().tasks.size(), before + 1);
    } else {
      refused(tasks->add(c.project, c.text));
      EXPECT_EQ(board().tasks.size(), before);
    }
  }
  auto id = add("~/p", "  fix it\n");
  EXPECT_EQ(task(id).text, "fix it");
  EXPECT_EQ(task(id).project, "~/p");
  EXPECT_EQ(task(id).status, "open");
  EXPECT_EQ(task(id).createdAt, kStart);
  EXPECT_EQ(id.size(), 36u);
}

// The status table: what remove and first take, by the entry's status.
TEST_F(TaskListTest, RemoveAndFirstByStatus) {
  run(tasks->setAuto("/p", true, Agent::codex));
  auto working = add("/p", "working");
  step(0);  // "working" goes to a new chat
  chats->states["chat-1"] = TaskList::ChatState{true, {}, {}};
  auto open = add("/p", "open");
  auto next = queue("c1", "next");
  ASSERT_EQ(task(working).status, "working");
  struct Case {
    std::string id;
    bool removable;
    bool movable;
  };
  const Case cases[] = {{working, false, false}, {open, true, true}, {next, true, false}, {"nope", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.movable)
      EXPECT_NO_THROW(run(tasks->first(c.id)));
    else
      refused(tasks->first(c.id));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.removable)
      EXPECT_NO_THROW(run(tasks->remove(c.id)));
    else
      refused(tasks->remove(c.id));
  }
  EXPECT_EQ(order(), std::vector<std::string>{"working"});
}

TEST_F(TaskListTest, FirstMovesBeforeTheFirstOpenTaskOfItsProject) {
  add("/p", "A");
  add("/q", "B");
  auto c = add("/p", "C");
  run(tasks->first(c));
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "A", "B"}));
  // The only open task of its project goes to the very end.
  auto d = add("/r", "D");
  add("/q", "E");
  run(tasks->first(d));
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "A", "B", "E", "D"}));
}

TEST_F(TaskListTest, SetAutoDefaultsToCodexAndForgetsTheChatOnlyWhenTheAgentChanges) {
  refused(tasks->setAuto("", true, std::nullopt));
  refused(tasks->setAuto("/p", true, Agent::script));
  EXPECT_TRUE(board().projects.empty());

  run(tasks->setAuto("/p", true, std::nullopt));
  add("/p", "one");
  step(0);
  ASSERT_EQ(board().projects.size(), 1u);
  EXPECT_EQ(board().projects[0].agent, Agent::codex);
  EXPECT_EQ(board().projects[0].session, "chat-1");
  struct Case {
    bool on;
    std::optional<Agent> agent;
    Agent expectedAgent;
    std::optional<std::string> expectedChat;
  };
  const Case cases[] = {
      {true, Agent::codex, Agent::codex, "chat-1"},
      {false, std::nullopt, Agent::codex, "chat-1"},
      {true, Agent::claude, Agent::claude, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = decoded(run(tasks->setAuto("/p", c.on, c.agent)));
    ASSERT_EQ(b.projects.size(), 1u);
    EXPECT_EQ(b.projects[0].automatic, c.on);
    EXPECT_EQ(b.projects[0].agent, c.expectedAgent);
    EXPECT_EQ(b.projects[0].session, c.expectedChat);
  }
}

// --- up-next queues ------------------------------------------------------------------------------

TEST_F(TaskListTest, UpNextChecksAndReorders) {
  refusedQueue(tasks->addUpNext(Agent::script, "c1", "hi"));
  refusedQueue(tasks->addUpNext(Agent::claude, "", "hi"));
  refusedQueue(tasks->addUpNext(Agent::claude, "c1", " \n "));
  refusedQueue(tasks->addUpNext(Agent::claude, "c1", std::string(8001, 'a')));
  EXPECT_NO_THROW(run(tasks->addUpNext(Agent::claude, "c1", std::string(8000, 'a'))));
  EXPECT_TRUE(run(tasks->upNext(Agent::script, "c1")).empty());
  run(tasks->remove(board().tasks[0].id));

  auto a = queue("c1", "a");
  add("/p", "task");
  auto b = queue("c1", "b");
  queue("c2", "other");
  auto c = queue("c1", "c");
  auto open = board().tasks[1].id;
  refusedQueue(tasks->removeUpNext(open));
  refusedQueue(tasks->editUpNext(open, "x"));
  refusedQueue(tasks->moveUpNext(open, 0));

  struct Case {
    std::string id;
    int64_t to;
    std::vector<std::string> queue;
    std::vector<std::string> board;
  };
  const Case cases[] = {
      {c, -3, {"c", "a", "b"}, {"task", "other", "c", "a", "b"}},
      {c, 99, {"a", "b", "c"}, {"task", "other", "a", "b", "c"}},
      {b, 0, {"b", "a", "c"}, {"task", "other", "b", "a", "c"}},
      {a, 1, {"b", "a", "c"}, {"task", "other", "b", "a", "c"}},
  };
  for (const auto& k : cases) {
    auto q = run(tasks->moveUpNext(k.id, k.to));
    EXPECT_EQ(texts(q), k.queue);
    EXPECT_EQ(order(), k.board);
  }
  EXPECT_EQ(texts(run(tasks->editUpNext(a, "  A\n"))), (std::vector<std::string>{"b", "A", "c"}));
  EXPECT_EQ(texts(run(tasks->removeUpNext(b))), (std::vector<std::string>{"A", "c"}));
  EXPECT_EQ(texts(run(tasks->upNext(Agent::claude, "c2"))), std::vector<std::string>{"other"});
  EXPECT_TRUE(run(tasks->upNext(Agent::codex, "c1")).empty());
}

// --- the pass: up-next delivery ------------------------------------------------------------------

TEST_F(TaskListTest, UpNextGoesOneAtATimeTwentySecondsApartToIdleChats) {
  queue("c1", "first");
  queue("c1", "second");
  queue("c2", "elsewhere");
  step(0);
  EXPECT_EQ(chats->texts, (std::vector<std::string>{"first", "elsewhere"}));
  step(10);
  step(19);
  EXPECT_EQ(chats->texts.size(), 2u);
  chats->states["c1"] = TaskList::ChatState{true, {}, {}};
  step(20);
  EXPECT_EQ(chats->texts.size(), 2u);
  chats->states["c1"].reset();  // cannot tell: still waits
  step(24);
  EXPECT_EQ(chats->texts.size(), 2u);
  chats->states.erase("c1");
  step(28);
  EXPECT_EQ(chats->texts, (std::vector<std::string>{"first", "elsewhere", "second"}));
  EXPECT_TRUE(run(tasks->upNext(Agent::claude, "c1")).empty());
}

TEST_F(TaskListTest, UpNextDeliveryFailures) {
  struct Case {
    const char* name;
    ServiceError failure;
    size_t left;
    size_t notices;
  };
  const Case cases[] = {
      {"busy waits", ServiceError::busy(), 2, 0},
      {"a permission prompt waits", ServiceError::permissionPrompt(), 2, 0},
      {"a gone chat drops the queue and says so", ServiceError::notFound(), 0, 1},
      {"a failed start drops the queue and says so", ServiceError::startFailed("Usage limit reached."), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chats->notices.clear();
    auto earlier = board().tasks;
    for (const auto& t : earlier) run(tasks->remove(t.id));
    queue("c1", "one");
    queue("c1", "two");
    chats->promptFailures.push_back(std::make_exception_ptr(c.failure));
    step(100.0 * (&c - cases));
    EXPECT_EQ(run(tasks->upNext(Agent::claude, "c1")).size(), c.left);
    ASSERT_EQ(chats->notices.size(), c.notices);
    if (c.notices) {
      const auto& detail = chats->notices[0].detail;
      EXPECT_NE(detail.find("- one\n- two"), std::string::npos) << detail;
      EXPECT_EQ(chats->notices[0].session, "c1");
    }
  }
  EXPECT_NE(chats->notices[0].detail.find("Usage limit reached."), std::string::npos);
}

TEST_F(TaskListTest, UpNextSendsWhatTheEntryIsAfterTheCheck) {
  auto first = queue("c1", "old text");
  chats->hold = true;
  auto pass = start(io.get_executor(), tasks->step(kStart));
  untilChecking();
  run(tasks->editUpNext(first, "new text"));
  letCheckGo();
  finish(pass);
  pass.get();
  EXPECT_EQ(chats->texts, std::vector<std::string>{"new text"});
  EXPECT_TRUE(run(tasks->upNext(Agent::claude, "c1")).empty());

  // Removed during the check: nothing is sent, and the next message waits for a pass of its own.
  auto gone = queue("c2", "gone");
  queue("c2", "later");
  chats->hold = true;
  pass = start(io.get_executor(), tasks->step(kStart.addingSeconds(60)));
  untilChecking();
  run(tasks->removeUpNext(gone));
  letCheckGo();
  finish(pass);
  pass.get();
  EXPECT_EQ(chats->texts.size(), 1u);
  EXPECT_EQ(texts(run(tasks->upNext(Agent::claude, "c2"))), std::vector<std::string>{"later"});
}

// --- the pass: project tasks ---------------------------------------------------------------------

TEST_F(TaskListTest, ATaskIsCheckedAfterFifteenSecondsAndTheNextGoesToTheSameChat) {
  run(tasks->setAuto("~/p", true, std::nullopt));
  auto one = add("~/p", "one");
  auto two = add("~/p", "two");
  step(0);
  EXPECT_EQ(chats->calls, std::vector<std::string>{"start codex ~/p"});
  EXPECT_EQ(chats->texts[0], TaskList::taskMessage("one"));
  EXPECT_EQ(chats->texts[0],
            "[Tarnwick task list] Next task from the developer's list for this project:\none\n\n"
            "Work on it now and finish your turn when it's done.");
  EXPECT_EQ(task(one).status, "working");
  EXPECT_EQ(task(one).session, "chat-1");
  EXPECT_EQ(task(one).agent, Agent::codex);
  EXPECT_EQ(task(one).startedAt, kStart);
  EXPECT_EQ(board().projects[0].session, "chat-1");

  step(15);
  EXPECT_EQ(chats->calls.size(), 1u) << "not checked at 15 seconds";
  chats->states["chat-1"] = TaskList::ChatState{false, std::string(1000, 'r'), {}};
  step(20);
  EXPECT_EQ(chats->calls, (std::vector<std::string>{"start codex ~/p", "check codex chat-1", "prompt codex chat-1"}));
  EXPECT_EQ(task(one).status, "done");
  EXPECT_EQ(task(one).doneAt, kStart.addingSeconds(20));
  EXPECT_EQ(task(one).result, std::string(600, 'r'));
  EXPECT_EQ(task(two).status, "working");
  EXPECT_EQ(task(two).session, "chat-1");

  // A finished turn without a reply leaves no result; an empty list then costs no calls.
  chats->states["chat-1"] = TaskList::ChatState{};
  step(40);
  EXPECT_EQ(task(two).status, "done");
  EXPECT_FALSE(task(two).result);
  size_t calls = chats->calls.size();
  step(60);
  EXPECT_EQ(chats->calls.size(), calls);
}

TEST_F(TaskListTest, AWorkingAgentOrAnUnknownStateKeepsTheTask) {
  run(tasks->setAuto("/p", true, Agent::claude));
  auto one = add("/p", "one");
  add("/p", "two");
  step(0);
  chats->states["chat-1"] = TaskList::ChatState{true, std::string("partial"), {}};
  step(20);
  chats->states["chat-1"].reset();
  step(24);
  EXPECT_EQ(task(one).status, "working");
  EXPECT_EQ(chats->calls.size(), 3u);  // the start and two checks, nothing sent
}

TEST_F(TaskListTest, SendingFailuresOfATask) {
  struct Case {
    const char* name;
    ServiceError failure;
    bool keepsChat;
  };
  const Case cases[] = {
      {"busy waits in the same chat", ServiceError::busy(), true},
      {"a permission prompt waits in the same chat", ServiceError::permissionPrompt(), true},
      {"a gone chat is forgotten", ServiceError::notFound(), false},
      {"a failed send is forgotten", ServiceError::startFailed("no"), false},
  };
  double t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/p" + std::to_string(&c - cases);
    run(tasks->setAuto(path, true, Agent::claude));
    add(path, "first");
    step(t += 30);
    const std::string chat = "chat-" + std::to_string(chats->started);
    auto next = add(path, "next");
    chats->promptFailures.push_back(std::make_exception_ptr(c.failure));
    chats->calls.clear();
    step(t += 30);
    EXPECT_EQ(chats->calls, (std::vector<std::string>{"check claude " + chat, "prompt claude " + chat}));
    EXPECT_EQ(task(next).status, "open");
    EXPECT_EQ(board().projects.back().session, c.keepsChat ? std::optional<std::string>(chat) : std::nullopt);
    // The next pass offers the same task again: to the same chat, or to a new one.
    chats->calls.clear();
    step(t += 4);
    ASSERT_EQ(chats->calls.size(), 1u);
    EXPECT_EQ(chats->calls[0], c.keepsChat ? "prompt claude " + chat : "start claude " + path);
    EXPECT_EQ(task(next).status, "working");
    run(tasks->setAuto(path, false, std::nullopt));
  }
}

TEST_F(TaskListTest, AFailedTurnReopensTheTaskAndSwitchesTheProjectOff) {
  run(tasks->setAuto("/p", true, Agent::codex));
  auto one = add("/p", "one");
  add("/p", "two");
  step(0);
  chats->states["chat-1"] = TaskList::ChatState{false, std::string("old reply"), std::string("Usage limit reached.")};
  step(20);
  EXPECT_EQ(task(one).status, "open");
  EXPECT_EQ(task(one).result, "Usage limit reached.");
  EXPECT_FALSE(task(one).session);
  EXPECT_FALSE(board().projects[0].automatic);
  ASSERT_EQ(chats->notices.size(), 1u);
  EXPECT_EQ(chats->notices[0].project, "/p");
  EXPECT_NE(chats->notices[0].detail.find("Usage limit reached."), std::string::npos);
  // Nothing more is sent while the project is off.
  step(40);
  EXPECT_EQ(chats->calls.size(), 2u);
  EXPECT_EQ(chats->notices.size(), 1u);
}

TEST_F(TaskListTest, EditsDuringTheCheckKeepTheCheckedTask) {
  run(tasks->setAuto("/p", true, Agent::codex));
  auto one = add("/p", "one");
  add("/p", "two");
  step(0);
  auto three = add("/p", "three");
  chats->hold = true;
  auto pass = start(io.get_executor(), tasks->step(kStart.addingSeconds(20)));
  untilChecking();
  run(tasks->first(three));
  letCheckGo();
  finish(pass);
  pass.get();
  EXPECT_EQ(task(one).status, "done");
  EXPECT_EQ(task(three).status, "working");
  EXPECT_EQ(chats->texts.back(), TaskList::taskMessage("three"));
}

TEST_F(TaskListTest, AFailedStartLeavesTheTaskOpenForANewChat) {
  run(tasks->setAuto("/p", true, Agent::codex));
  auto one = add("/p", "one");
  chats->startFailures.push_back(std::make_exception_ptr(ServiceError::startFailed("no")));
  step(0);
  EXPECT_EQ(task(one).status, "open");
  step(4);
  EXPECT_EQ(chats->calls, (std::vector<std::string>{"start codex /p", "start codex /p"}));
  EXPECT_EQ(task(one).session, "chat-1");
}

// --- the file ------------------------------------------------------------------------------------

TEST_F(TaskListTest, TheFileIsPrivateAndAnUndecodableOneIsKeptAside) {
  add("/p", "one");
  const fs::path file = home.state() / "tasks.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reread = std::make_shared<TaskList>(io.get_executor(), home.path(), TaskList::Functions{}, clock);
  EXPECT_EQ(decoded(run(reread->get())), board());
  EXPECT_EQ(*run(reread->get()), files::read(file));

  // A date with a fraction does not decode: the list starts empty and the file is kept aside.
  std::string bad =
      R"({"projects":[],"tasks":[{"createdAt":"2026-12-16T03:24:31.5Z","id":"x","project":"/p","status":"open","text":"t"}]})";
  files::atomicWrite(file, bad);
  make();
  EXPECT_TRUE(board().tasks.empty());
  EXPECT_EQ(files::read(file), bad) << "nothing is written before the first change";
  add("/p", "two");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.state()))
    if (e.path().filename().string().starts_with("tasks.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(files::read(aside[0]), bad);
  EXPECT_EQ(order(), std::vector<std::string>{"two"});
  // What is written is what the shared encoder writes of the whole board.
  EXPECT_EQ(files::read(file), json::encode(board()));
}

// Adding joins the new entry on to the last encoding; every other change encodes the board. Either
// way the file and the answer are the shared encoder's bytes for the whole board, in order.
TEST_F(TaskListTest, TheFileFollowsEveryKindOfChange) {
  const fs::path file = home.state() / "tasks.json";
  std::string a, c, n1;
  struct Step {
    const char* name;
    std::function<void()> apply;
    std::vector<std::string> order;
  };
  const std::vector<Step> steps = {
      {"first task of an empty board", [&] { a = add("/p", "A"); }, {"A"}},
      {"a second task", [&] { add("/q", "B"); }, {"A", "B"}},
      {"an up-next message", [&] { n1 = queue("c1", "N1"); }, {"A", "B", "N1"}},
      {"a removal", [&] { run(tasks->remove(a)); }, {"B", "N1"}},
      {"a task after the removal", [&] { c = add("/q", "C"); }, {"B", "N1", "C"}},
      {"a move to the front", [&] { run(tasks->first(c)); }, {"C", "B", "N1"}},
      {"an edit", [&] { run(tasks->editUpNext(n1, "N1, edited")); }, {"C", "B", "N1, edited"}},
      {"a message after the edit", [&] { queue("c1", "N2"); }, {"C", "B", "N1, edited", "N2"}},
      {"a reorder of the queue", [&] { run(tasks->moveUpNext(n1, 5)); }, {"C", "B", "N2", "N1, edited"}},
      {"the pass sends a message and hands a task over",
       [&] { run(tasks->setAuto("/q", true, Agent::codex)), step(0); },
       {"C", "B", "N1, edited"}},
      {"a task after the pass", [&] { add("/q", "D"); }, {"C", "B", "N1, edited", "D"}},
      {"a task after a restart", [&] { make(), add("/q", "E"); }, {"C", "B", "N1, edited", "D", "E"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.apply();
    auto answer = run(tasks->get());
    EXPECT_EQ(files::read(file), *answer);
    EXPECT_EQ(*answer, json::encode(decoded(answer)));
    EXPECT_EQ(texts(decoded(answer).tasks), s.order);
  }
  EXPECT_EQ(task(c).status, "working");
}

}  // namespace
}  // namespace tarnwick::test
