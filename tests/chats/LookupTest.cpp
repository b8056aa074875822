// One chat looked up by agent and id: its list row, and opening it in the agent's desktop app through
// a stand-in desktop that notes what it was asked to open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "platform/Workspace.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

const std::string kLookupClaudeID = "0191A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
const std::string kLookupCodexID = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kAgyID = "c9f0aa11";

// Stands in for the desktop: every app is installed unless told otherwise; each open is noted, may
// wait for the test's go-ahead, and answers `status`.
struct FakeDesktop : platform::Workspace {
  std::set<std::string> missing;
  int status = 0;
  std::shared_future<void> gate;  // when valid, an open waits for it
  mutable std::promise<void> entered;
  mutable std::mutex mu;
  mutable std::vector<std::string> opened;
  mutable bool enteredOnce = false;

  bool hasApp(std::string_view app) const override { return !missing.count(std::string(app)); }
  int open(const std::string& url, double) const override {
    {
      std::lock_guard lock(mu);
      opened.push_back(url);
      if (!enteredOnce) {
        enteredOnce = true;
        entered.set_value();
      }
    }
    if (gate.valid()) gate.wait();
    return status;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu);
    return opened;
  }
};

class Lookup : public ::testing::Test {
 protected:
  ~Lookup() override { blocking.join(); }

  void write(const fs::path& relative, const std::string& bytes, double age) {
    home.writeFile(relative, bytes);
    test::touchAt(home.path() / relative, clock->now().addingSeconds(-age).floored());
  }
  void claude(const std::string& id, const std::string& cwd) {
    std::string folder = cwd.empty() ? "" : R"("cwd":")" + cwd + "\",";
    write(".claude/projects/-w-app/" + id + ".jsonl",
          R"({"type":"user",)" + folder + R"("sessionId":")" + id + R"(","timestamp":")" + clock->now().iso() +
              R"(","message":{"role":"user","content":"fix the cart"}})" + "\n",
          30);
  }
  void codex(const std::string& id) {
    write(".codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id + ".jsonl",
          R"({"type":"session_meta","payload":{"id":")" + id +
              R"(","cwd":"/w/api"}})"
              "\n",
          20);
  }
  void agy(const std::string& id) {
    write(".gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript.jsonl",
          R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<USER_REQUEST>\nmap the reef\n</USER_REQUEST>"})"
          "\n",
          10);
  }
  // The failure of a call: "" for none, else the error's code and its sentence.
  template <class T>
  std::string failure(asio::awaitable<T> call) {
    try {
      test::await(io, std::move(call));
    } catch (const ServiceError& e) {
      return std::string(e.code()) + (e.message().empty() ? "" : ": " + e.message());
    }
    return "";
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::thread_pool blocking{1};
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  Sessions sessions{
      io.get_executor(), home.path(), 0, clock, nullptr, {.blocking = blocking.get_executor(), .workspace = desktop}};
};

TEST_F(Lookup, AChatsSummaryComesFromItsTranscriptOrIsNotFound) {
  claude(kLookupClaudeID, "/w/app");
  claude("nofolder1", "");
  codex(kLookupCodexID);
  agy(kAgyID);

  auto row = test::await(io, sessions.chatSummary(Agent::claude, kLookupClaudeID));
  EXPECT_EQ(row.id, kLookupClaudeID);
  EXPECT_EQ(row.path, "/w/app");
  EXPECT_EQ(row.title, "fix the cart");
  EXPECT_EQ(test::await(io, sessions.chatSummary(Agent::codex, kLookupCodexID)).path, "/w/api");
  EXPECT_EQ(test::await(io, sessions.chatSummary(Agent::gemini, kAgyID)).title, "map the reef");

  const std::string notFound(ServiceError::notFound().code());
  struct Case {
    const char* name;
    Agent agent;
    std::string id;
  } cases[] = {
      {"no transcript", Agent::claude, "0191a1b2-c3d4-7e5f-8a9b-ffffffffffff"},
      {"another agent's chat", Agent::codex, kLookupClaudeID},
      {"a head without a working folder", Agent::claude, "nofolder1"},
      {"not a chat id", Agent::claude, "../../etc"},
      {"a Cursor chat Cursor does not have", Agent::cursor, kLookupClaudeID},
      {"an agent without transcripts", Agent::script, kLookupClaudeID},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(sessions.chatSummary(c.agent, c.id)), notFound) << c.name;
}

TEST_F(Lookup, OpeningInTheAppChecksTheAgentAndTheChatFirst) {
  claude(kLookupClaudeID, "/w/app");
  codex(kLookupCodexID);
  agy(kAgyID);
  const std::string badRequest(ServiceError::badRequest().code());
  const std::string notFound(ServiceError::notFound().code());
  struct Case {
    const char* name;
    Agent agent;
    std::string id;
    std::string failure;
  } cases[] = {
      {"an Antigravity chat", Agent::gemini, kAgyID, badRequest},
      {"a Cursor chat", Agent::cursor, kLookupClaudeID, badRequest},
      {"a script", Agent::script, kLookupClaudeID, badRequest},
      {"a Claude chat without a transcript", Agent::claude, "0191a1b2-c3d4-7e5f-8a9b-ffffffffffff", notFound},
      {"a Codex chat without a transcript", Agent::codex, "0191a1b2-c3d4-7e5f-8a9b-fffffffffffe", notFound},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(sessions.openInApp(c.agent, c.id)), c.failure) << c.name;
  EXPECT_TRUE(desktop->urls().empty()) << "nothing is opened for a refused chat";

  EXPECT_EQ(failure(sessions.openInApp(Agent::claude, kLookupClaudeID)), "");
  EXPECT_EQ(failure(sessions.openInApp(Agent::codex, kLookupCodexID)), "");
  EXPECT_EQ(desktop->urls(), (std::vector<std::string>{"claude://resume?session=0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                                                       "codex://threads/" + kLookupCodexID}));

  // The app's own failures pass through.
  desktop->missing = {"ChatGPT"};
  EXPECT_EQ(failure(sessions.openInApp(Agent::codex, kLookupCodexID)),
            std::string(ServiceError::startFailed("").code()) + ": The ChatGPT app isn't installed on this Mac.");
  desktop->status = 1;
  EXPECT_EQ(failure(sessions.openInApp(Agent::claude, kLookupClaudeID)),
            std::string(ServiceError::startFailed("").code()) + ": The Claude app didn't open on your Mac.");
}

TEST_F(Lookup, ASlowOpenerDoesNotHoldTheActor) {
  claude(kLookupClaudeID, "/w/app");
  std::promise<void> release;
  desktop->gate = release.get_future().share();
  auto entered = desktop->entered.get_future();

  auto guard = asio::make_work_guard(io);
  std::thread runner([this] { io.run(); });
  auto opening = test::start(io.get_executor(), sessions.openInApp(Agent::claude, kLookupClaudeID));
  bool waiting = entered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(waiting) << "the opener was never asked";

  // While the opener waits, the actor answers other callers.
  auto other = test::start(io.get_executor(), sessions.chatSummary(Agent::claude, kLookupClaudeID));
  bool answered = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the actor was held by the opening";
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the opening waits";

  release.set_value();
  EXPECT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  guard.reset();
  runner.join();
  EXPECT_EQ(other.get().id, kLookupClaudeID);
  opening.get();
}

}  // namespace
}  // namespace tarnwick
