// A live terminal that takes its time to answer: the chat service asks it on the blocking pool, so
// other callers are served while each of its roads (finding the chat's terminal, stopping a turn,
// typing a Cursor message) waits for the socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/CursorStore.hpp"
#include "support/Eventually.hpp"
#include "support/FakeTerminal.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::CursorStore;
using Steady = std::chrono::steady_clock;

constexpr const char* kWaitedCursorChat = "5d3c7a1e-2b4f-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kCursorPrompt = "Please rename the parser module to reader";
// How long the terminal holds each answer back.
constexpr double kHold = 2.0;

template <class T>
asio::awaitable<void> ending(asio::awaitable<T> call) {
  co_await std::move(call);
}

class LiveWait : public ::testing::Test {
 protected:
  LiveWait() {
    fs::create_directories(work);
    // A Cursor chat whose last prompt is long enough to be looked for on a screen.
    auto dir = CursorStore::chat(home.path(), "ws", kWaitedCursorChat,
                                 {{"cwd", work.string()}, {"updatedAtMs", 1700000000000}});
    CursorStore::store(dir, {{1, CursorStore::message("user", "<user_query>\n" + kCursorPrompt + "\n</user_query>")}});
    // Its terminal: a wrapper record (this test's own process, running for as long as the test) that
    // names the chat, and a control socket served by the test.
    record.pid = static_cast<int32_t>(::getpid());
    record.agent = "agent";
    record.cwd = work.string();
    record.startedAt = Clock::system()->now().floored();
    record.sessionID = kWaitedCursorChat;
    record.socket = socket().string();
    fs::create_directories(home.state() / "live");
    files::atomicWrite(home.state() / "live" / (std::to_string(record.pid) + ".json"), json::encode(record));
  }
  ~LiveWait() override { pool.join(); }

  fs::path socket() const { return home.state() / "live" / (std::to_string(::getpid()) + ".sock"); }
  SessionSummary summary() const {
    SessionSummary s;
    s.id = kWaitedCursorChat;
    s.agent = Agent::cursor;
    s.project = "work";
    s.path = work.string();
    s.title = "t";
    s.updatedAt = Clock::system()->now().addingSeconds(-60);
    return s;
  }

  test::TempHome home;
  fs::path work = home.path() / "work";
  LiveRecord record;
  asio::thread_pool pool{4};
};

TEST_F(LiveWait, OtherCallersAreServedWhileTheTerminalTakesItsTime) {
  test::FakeTerminal terminal(socket());
  struct Case {
    const char* name;
    // The questions the road puts to the terminal; the test looks in while the last one is held.
    int questions;
    std::function<asio::awaitable<void>(Sessions&)> road;
  };
  const std::vector<LiveRecord> running{record};
  const SessionSummary chat = summary();
  const Case cases[] = {
      {"finding the chat's terminal", 1, [&](Sessions& s) { return ending(s.liveRecord(chat, running)); }},
      {"stopping the turn", 2, [](Sessions& s) { return s.stop(Agent::cursor, kWaitedCursorChat); }},
      {"typing a Cursor message", 2,
       [](Sessions& s) { return s.cursorPrompt(kWaitedCursorChat, "run the tests", {}, {}); }},
  };
  for (const auto& c : cases) {
    // A service of its own, so no answer of an earlier case is remembered.
    auto sessions = std::make_shared<Sessions>(pool.get_executor(), home.path(), 0);
    terminal.answer(R"({"ok":true})", kHold);
    const int asked = terminal.questions() + c.questions;
    auto road = test::start(pool.get_executor(), c.road(*sessions));
    test::eventually([&] { return terminal.questions() >= asked; }, std::chrono::seconds(20));
    ASSERT_EQ(terminal.questions(), asked) << c.name;

    const auto started = Steady::now();
    auto snippets = test::await(pool.get_executor(), sessions->recentSnippets(chat));
    const double took = std::chrono::duration<double>(Steady::now() - started).count();
    EXPECT_EQ(road.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << c.name << ": the other caller waited for the terminal";
    EXPECT_LT(took, kHold) << c.name;
    EXPECT_EQ(snippets, std::vector<std::string>{kCursorPrompt}) << c.name;
    EXPECT_NO_THROW(road.get()) << c.name;
  }
  const auto requests = terminal.requests();
  EXPECT_EQ(json::tryParse(requests.at(2)), (json::Value{{"key", "escape"}}));
  EXPECT_EQ(json::tryParse(requests.at(4)), (json::Value{{"text", "run the tests"}}));
}

}  // namespace
}  // namespace tarnwick
