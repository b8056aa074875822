// Antigravity and Cursor chats on the sending side, through the chat service with the fake agent
// programs in a temporary home: how each run is started, the failure texts its end leaves, starting
// a conversation or chat and finding its id, Cursor deliveries with their checks and receipts, and
// stopping a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/CursorStore.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/FakeTerminal.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::CursorStore;
using test::FakeAgent;
using test::ScopedEnv;
using test::strings;

constexpr const char* kSideRunChat = "5d3c7a1e-2b4f-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kNewChat = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kRequest = "0f1e2d3c-4b5a-4697-8877-665544332211";
const std::string kAgyNotStarted = "Antigravity didn't start. Check it's signed in on your Mac (run agy once).";
const std::string kCursorNotStarted = "Cursor didn't start. Check it's signed in on your Mac (agent login).";

// A scenario for the fake's runs without a terminal.
std::string scenario(const json::Value& steps, int status = 0) {
  return json::encode(json::Value{{"tty", "any"}, {"status", status}, {"steps", steps}});
}

class SideRuns : public ::testing::Test {
 protected:
  SideRuns() { fs::create_directories(work); }
  ~SideRuns() override { pool.join(); }

  template <class T>
  T await(asio::awaitable<T> call) {
    return test::await(pool.get_executor(), std::move(call));
  }
  // The error a call ends with; none when it succeeds.
  template <class T>
  std::optional<ServiceError> error(asio::awaitable<T> call) {
    try {
      await(std::move(call));
    } catch (const ServiceError& e) {
      return e;
    }
    return std::nullopt;
  }
  // The scenario the fake plays from now on (the runs inherit this process's environment).
  void play(const std::string& value) {
    env.reset();
    env = std::make_unique<ScopedEnv>("FAKE_AGENT_SCENARIO", value);
  }
  // Waits (up to 20 seconds) until the key has no run any more.
  bool ended(const std::string& key) {
    return test::eventually([&] { return !await(sessions->running(key)); }, std::chrono::seconds(20));
  }
  // Waits until the fake noted `text` (a scenario's "note" step).
  bool noted(const std::string& text) {
    return test::eventually(
        [&] {
          for (const auto& e : FakeAgent::events(home.path(), "note"))
            if (e.value("text", "") == text) return true;
          return false;
        },
        std::chrono::seconds(10));
  }
  std::optional<std::string> failure(const std::string& key) { return await(sessions->failure(key)); }
  std::vector<json::Value> runs(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::log(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }
  // A Cursor chat working in `work`, last written by the agent long ago.
  fs::path cursorChat(const std::string& id = kSideRunChat) {
    auto dir = CursorStore::chat(home.path(), "ws", id, {{"cwd", work.string()}, {"updatedAtMs", 1700000000000}});
    CursorStore::store(dir, {{1, CursorStore::message("user", "<user_query>\nhello\n</user_query>")}});
    test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-3600));
    return dir;
  }
  asio::awaitable<void> prompt(std::string text, std::optional<std::string> request = std::nullopt,
                               std::vector<std::string> flags = {}) {
    return sessions->cursorPrompt(kSideRunChat, std::move(text), std::move(request), std::move(flags));
  }

  test::TempHome home;
  fs::path work = home.path() / "work";
  asio::thread_pool pool{4};
  // Starts look for 10 seconds, quickly: a loaded machine may take a while to start the fakes.
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>(
      pool.get_executor(), home.path(), 0, Clock::system(), nullptr,
      Sessions::Options{.startPolls = {.agyPolls = 200, .agyPause = 0.05, .cursorPolls = 200, .cursorPause = 0.05},
                        .runSettings = {.stopGrace = 0.5}});
  std::unique_ptr<ScopedEnv> env;
};

// --- how a run ends ----------------------------------------------------------------------------------

TEST_F(SideRuns, TheEndOfARunLeavesItsFailureText) {
  FakeAgent::installAll(home.path());
  cursorChat();
  const std::string cut = std::string(399, 'a') + "\xC3\xA9";  // the 400th byte starts a two-byte character
  std::string flood;                                           // the first 400 bytes of "  ab" repeated, trimmed
  while (flood.size() < 400) flood += "  ab";
  flood = text::trimWhitespaceAndNewlines(flood.substr(0, 400));
  struct Case {
    const char* name;
    json::Value steps;
    int status;
    std::string agy, cursor;  // the failure after the run; empty: none
  };
  const Case cases[] = {
      {"exit 0 with error output", {{{"stderr", "warning\n"}}}, 0, "", ""},
      {"status 2 after a short line",
       {{{"stderr", "Not signed in.\n"}}},
       2,
       "Antigravity: Not signed in.",
       "Cursor: Not signed in."},
      {"status 1 without output", json::Value::array(), 1, "Antigravity stopped before answering.",
       "Cursor stopped before answering."},
      {"only white space", {{{"stderr", " \n\t \n"}}}, 1, "Antigravity: ", "Cursor: "},
      {"a character cut at 400 bytes",
       {{{"stderr", cut}}},
       1,
       "Antigravity: " + std::string(399, 'a') + "\xEF\xBF\xBD",
       "Cursor: " + std::string(399, 'a') + "\xEF\xBF\xBD"},
      // A mebibyte of error output is read while the program runs, so it ends rather than blocking.
      {"a mebibyte of error output",
       {{{"stderr", "  ab"}, {"repeat", 262144}}},
       3,
       "Antigravity: " + flood,
       "Cursor: " + flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(scenario(c.steps, c.status));
    const std::string agyKey = std::string("gemini|") + kNewChat;
    await(sessions->agyRun(agyKey, {"--conversation", kNewChat, "-p", "hi"}, work.string()));
    ASSERT_TRUE(ended(agyKey));
    EXPECT_EQ(failure(agyKey).value_or(""), c.agy);

    const std::string cursorKey = std::string("cursor|") + kSideRunChat;
    await(sessions->cursorRun(kSideRunChat, work.string(), std::nullopt, "hi", {}));
    ASSERT_TRUE(ended(cursorKey));
    EXPECT_EQ(failure(cursorKey).value_or(""), c.cursor);
  }
  // Each run of agy was started with its arguments unchanged, in its folder, with no input.
  auto agy = runs("agy");
  ASSERT_EQ(agy.size(), std::size(cases));
  EXPECT_EQ(strings(agy[0]["args"]), (std::vector<std::string>{"--conversation", kNewChat, "-p", "hi"}));
  EXPECT_EQ(agy[0]["cwd"], work.string());
  EXPECT_EQ(agy[0]["stdin"], "");
  EXPECT_EQ(agy[0]["env"]["HOME"], home.path().string());
}

TEST_F(SideRuns, ANewRunClearsTheOldFailure) {
  FakeAgent::install(home.path(), "agy");
  const std::string key = std::string("gemini|") + kNewChat;
  play(scenario(json::Value::array(), 1));
  await(sessions->agyRun(key, {"-p", "hi"}, work.string()));
  ASSERT_TRUE(ended(key));
  ASSERT_TRUE(failure(key));
  play(scenario({{{"sleep", 1}}}, 0));
  await(sessions->agyRun(key, {"-p", "hi"}, work.string()));
  EXPECT_EQ(failure(key), std::nullopt) << "cleared as the run starts";
  EXPECT_TRUE(await(sessions->running(key)));
  ASSERT_TRUE(ended(key));
}

TEST_F(SideRuns, MissingProgramsStartNothing) {
  cursorChat();
  EXPECT_EQ(error(sessions->agyRun("gemini|x", {"-p", "hi"}, work.string())), ServiceError::notFound());
  EXPECT_EQ(error(sessions->agyStart(work.string(), "hi", {})), ServiceError::notFound());
  EXPECT_EQ(error(sessions->cursorRun(kSideRunChat, work.string(), std::nullopt, "hi", {})), ServiceError::notFound());
  EXPECT_EQ(error(prompt("hi")), ServiceError::notFound());
  EXPECT_EQ(error(sessions->cursorStart(work.string(), std::nullopt, "hi", {})), ServiceError::badRequest());
  EXPECT_TRUE(FakeAgent::log(home.path()).empty());
  EXPECT_FALSE(await(sessions->running(std::string("cursor|") + kSideRunChat)));
}

// --- starting an Antigravity conversation ------------------------------------------------------------

TEST_F(SideRuns, AgyStartTakesTheNewConversationFolder) {
  FakeAgent::install(home.path(), "agy");
  // An old conversation stays out of the way; a lock file shows up before the new folder.
  fs::create_directories(home.path() / ".gemini/antigravity-cli/brain" / kSideRunChat);
  struct Case {
    const char* name;
    bool upper;
  } cases[] = {{"lower-case id", false}, {"upper-case id", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(scenario({{{"file", "~/.gemini/antigravity-cli/brain/.lock"}, {"text", ""}},
                   {{"sleep", 0.3}},
                   {{"brain", true}, {"upper", c.upper}},
                   {{"note", "folder"}},
                   {{"sleep", 1.5}},
                   {{"stderr", "lost the connection\n"}}},
                  4));
    const std::string id = await(sessions->agyStart(work.string(), "-v is broken", {"--mode", "plan"}));
    auto brains = FakeAgent::events(home.path(), "brain");
    ASSERT_FALSE(brains.empty());
    EXPECT_EQ(id, brains.back()["id"]);
    // The message starts with "-", so it goes with a space in front and is never an option.
    auto run = runs("agy").back();
    EXPECT_EQ(strings(run["args"]), (std::vector<std::string>{"--add-dir", work.string(), "--mode", "plan", "-p",
                                                              " -v is broken", "--output-format", "text"}));
    EXPECT_EQ(run["cwd"], work.string());
    // The run now counts under the conversation, and its failure is recorded there.
    const std::string key = "gemini|" + id;
    EXPECT_TRUE(await(sessions->running(key)));
    ASSERT_TRUE(ended(key));
    EXPECT_EQ(failure(key), "Antigravity: lost the connection");
  }
}

TEST_F(SideRuns, AgyStartThatFailsOrNeverShowsAFolder) {
  FakeAgent::install(home.path(), "agy");
  play(scenario({{{"sleep", 0.2}}, {{"stderr", "Not signed in. Run agy once.\n"}}}, 2));
  EXPECT_EQ(error(sessions->agyStart(work.string(), "hi", {})),
            ServiceError::startFailed("Antigravity: Not signed in. Run agy once."));

  // Only a lock file shows up: the start gives up after its polls and the run goes on.
  sessions->useStartPolls({.agyPolls = 6, .agyPause = 0.05});
  play(scenario(
      {{{"file", "~/.gemini/antigravity-cli/brain/.lock"}, {"text", ""}}, {{"note", "waiting"}}, {{"sleep", 3}}}));
  EXPECT_EQ(error(sessions->agyStart(work.string(), "hi", {})), ServiceError::startFailed(kAgyNotStarted));
  ASSERT_TRUE(noted("waiting"));
  const int pid = FakeAgent::events(home.path(), "note").back()["pid"].get<int>();
  EXPECT_TRUE(FakeAgent::events(home.path(), "exit", pid).empty()) << "still running";
}

// --- Cursor deliveries -------------------------------------------------------------------------------

TEST_F(SideRuns, CursorDeliveryRunsTheAgentOnTheChat) {
  FakeAgent::install(home.path(), "cursor-agent");  // found when there is no `agent`
  cursorChat();
  play(scenario({{{"sleep", 1}}}));
  await(prompt("  -h\n", std::nullopt, {"--model", "gpt-5"}));
  const std::string key = std::string("cursor|") + kSideRunChat;
  EXPECT_TRUE(await(sessions->running(key)));
  // A second message while the run goes on.
  EXPECT_EQ(error(prompt("again")), ServiceError::busy());
  ASSERT_TRUE(ended(key));
  auto run = runs("cursor-agent").back();
  EXPECT_EQ(strings(run["args"]),
            (std::vector<std::string>{"--print", "--output-format", "text", "--resume", kSideRunChat, "--workspace",
                                      work.string(), "--trust", "--model", "gpt-5", " -h"}));
  EXPECT_EQ(run["cwd"], work.string());
  EXPECT_EQ(run["stdin"], "");
  EXPECT_EQ(runs("cursor-agent").size(), 1u);
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts")) << "no request id, no receipt";

  // `agent` comes first when both are there.
  FakeAgent::install(home.path(), "agent");
  await(prompt("next"));
  ASSERT_TRUE(ended(key));
  EXPECT_EQ(runs("agent").size(), 1u);
}

TEST_F(SideRuns, CursorDeliveryRefusals) {
  FakeAgent::install(home.path(), "agent");
  const fs::path dir = cursorChat();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> request;
    std::string id = kSideRunChat;
  };
  const Case cases[] = {
      {"empty", " \n\t", std::nullopt},
      {"over 32000 characters", std::string(32001, 'x'), std::nullopt},
      {"an unknown chat", "hi", std::nullopt, kNewChat},
      {"a request id that is no UUID", "hi", "not-a-uuid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error(sessions->cursorPrompt(c.id, c.text, c.request, {})), ServiceError::badRequest()) << c.name;
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts"));
  EXPECT_TRUE(FakeAgent::log(home.path()).empty());

  // The agent wrote the chat's store 5 seconds ago: still busy; 8 seconds ago: free.
  const std::string key = std::string("cursor|") + kSideRunChat;
  test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-5));
  EXPECT_EQ(error(prompt("hi")), ServiceError::busy());
  test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-8));
  await(prompt(std::string(32000, 'x')));
  ASSERT_TRUE(ended(key));
  EXPECT_EQ(runs("agent").size(), 1u);
}

TEST_F(SideRuns, CursorReceiptsAreWrittenOnceTheMessageWentOut) {
  FakeAgent::install(home.path(), "agent");
  const fs::path dir = cursorChat();
  const fs::path receipt = home.state() / "chat-receipts" / (std::string(kRequest) + ".json");
  const std::string key = std::string("cursor|") + kSideRunChat;

  // A refused delivery leaves no receipt, so the same request may come again.
  test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-1));
  EXPECT_EQ(error(prompt("fix it", kRequest)), ServiceError::busy());
  EXPECT_FALSE(fs::exists(receipt));
  test::touchAt(dir / "store.db", Clock::system()->now().addingSeconds(-60));

  await(prompt(" fix it ", kRequest));
  ASSERT_TRUE(ended(key));
  EXPECT_EQ(files::read(receipt), Credentials::hash(key + "|fix it"));
  EXPECT_EQ(fs::status(receipt.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same request again is answered by its receipt; another message under its id is refused.
  await(prompt("fix it", kRequest));
  EXPECT_EQ(error(prompt("something else", kRequest)), ServiceError::badRequest());
  EXPECT_EQ(runs("agent").size(), 1u);
}

TEST_F(SideRuns, ACursorChatInALiveTerminalIsNeverRunHeadless) {
  FakeAgent::install(home.path(), "agent");
  cursorChat();
  // A running wrapper (this test's own process) whose record names the chat.
  const int32_t pid = ::getpid();
  const fs::path live = home.state() / "live";
  test::FakeTerminal terminal(live / (std::to_string(pid) + ".sock"));
  LiveRecord record;
  record.pid = pid;
  record.agent = "agent";
  record.cwd = work.string();
  record.startedAt = Clock::system()->now().floored();
  record.sessionID = kSideRunChat;
  record.socket = (live / (std::to_string(pid) + ".sock")).string();
  files::atomicWrite(live / (std::to_string(pid) + ".json"), json::encode(record));

  const fs::path receipt = home.state() / "chat-receipts" / (std::string(kRequest) + ".json");
  struct Case {
    const char* name;
    std::string answer;
    std::optional<ServiceError> error;
  } cases[] = {
      {"a permission prompt shows", R"({"error":"permission"})", ServiceError::permissionPrompt()},
      {"no usable answer", "gone",
       ServiceError::startFailed("Tarnwick couldn't reach this chat's Cursor window. Check "
                                 "it on your Mac before sending again.")},
      {"typed", R"({"ok":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    terminal.answer(c.answer);
    EXPECT_EQ(error(prompt("run the tests", kRequest)), c.error) << c.name;
    EXPECT_EQ(fs::exists(receipt), !c.error) << c.name;
  }
  bool typed = false;
  for (const auto& request : terminal.requests())
    typed = typed || json::tryParse(request) == json::Value{{"text", "run the tests"}};
  EXPECT_TRUE(typed);
  EXPECT_EQ(home.readFile(".tarnwick/live-sent.log").find('\n') + 1, home.readFile(".tarnwick/live-sent.log").size())
      << "one delivery noted";
  EXPECT_TRUE(FakeAgent::log(home.path()).empty()) << "no headless run";
}

// --- starting a Cursor chat ----------------------------------------------------------------------------

TEST_F(SideRuns, CursorStartFindsTheNewChatAndWaitsForItsMessage) {
  FakeAgent::install(home.path(), "agent");
  FakeAgent::answer(home.path(), "agent", {"create-chat"}, std::string("Cursor Agent v1\n\n  ") + kNewChat + "  \n");
  play(scenario({{{"sleep", 0.3}}, {{"cursor-chat", "Done."}}, {{"note", "answered"}}, {{"sleep", 2}}}));
  const std::string id = await(sessions->cursorStart(work.string(), "gpt-5", "-fix it", {"--force"}));
  EXPECT_EQ(id, kNewChat);
  // Answered once the chat showed the message, while its run still goes on.
  EXPECT_TRUE(noted("answered"));
  auto chat = CursorChats::find(home.path(), kNewChat);
  ASSERT_TRUE(chat);
  EXPECT_FALSE(CursorChats::messages(*chat).empty());
  EXPECT_TRUE(await(sessions->running(std::string("cursor|") + kNewChat)));

  auto all = runs("agent");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(strings(all[0]["args"]), std::vector<std::string>{"create-chat"});
  EXPECT_EQ(all[0]["cwd"], work.string());
  EXPECT_EQ(strings(all[1]["args"]),
            (std::vector<std::string>{"--print", "--output-format", "text", "--resume", kNewChat, "--workspace",
                                      work.string(), "--trust", "--model", "gpt-5", "--force", " -fix it"}));
  ASSERT_TRUE(ended(std::string("cursor|") + kNewChat));
}

TEST_F(SideRuns, CursorStartFailures) {
  FakeAgent::install(home.path(), "agent");
  EXPECT_EQ(error(sessions->cursorStart(work.string(), std::nullopt, "", {})), ServiceError::badRequest());

  struct Case {
    const char* name;
    std::string printed;
    int status;
  } cases[] = {
      {"a chat id but status 1", std::string(kNewChat) + "\n", 1},
      {"no chat id", "Please log in first.\nnot-a-uuid\n", 0},
  };
  for (const auto& c : cases) {
    FakeAgent::answer(home.path(), "agent", {"create-chat"}, c.printed, c.status);
    EXPECT_EQ(error(sessions->cursorStart(work.string(), std::nullopt, "hi", {})),
              ServiceError::startFailed(kCursorNotStarted))
        << c.name;
  }
  EXPECT_EQ(runs("agent").size(), 2u) << "no run after a failed create-chat";

  // The first run fails before the chat shows a message.
  FakeAgent::answer(home.path(), "agent", {"create-chat"}, std::string(kNewChat) + "\n");
  play(scenario({{{"stderr", "Model not available.\n"}}}, 1));
  EXPECT_EQ(error(sessions->cursorStart(work.string(), std::nullopt, "hi", {})),
            ServiceError::startFailed("Cursor: Model not available."));

  // A first run still going after the polls: the id all the same.
  sessions->useStartPolls({.cursorPolls = 4, .cursorPause = 0.05});
  play(scenario({{{"sleep", 2}}}));
  EXPECT_EQ(await(sessions->cursorStart(work.string(), std::nullopt, "hi", {})), kNewChat);
  EXPECT_TRUE(await(sessions->running(std::string("cursor|") + kNewChat)));
  ASSERT_TRUE(ended(std::string("cursor|") + kNewChat));
}

// --- stopping -----------------------------------------------------------------------------------------

TEST_F(SideRuns, AStoppedRunLeavesNoFailure) {
  FakeAgent::installAll(home.path());
  cursorChat();
  const fs::path transcript =
      home.path() / ".gemini/antigravity-cli/brain" / kNewChat / ".system_generated/logs/transcript.jsonl";
  home.writeFile(fs::relative(transcript, home.path()),
                 R"({"source":"USER_EXPLICIT","type":"USER_INPUT","content":"<USER_REQUEST>hi</USER_REQUEST>"})"
                 "\n");
  // The fake keeps going on an interrupt and ends on the termination that follows.
  play(scenario({{{"note", "busy"}}, {{"sleep", 30}}}));
  struct Case {
    Agent agent;
    std::string id;
    std::string program;
  } cases[] = {{Agent::cursor, kSideRunChat, "agent"}, {Agent::gemini, kNewChat, "agy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string key = chatKey(c.agent, c.id);
    if (c.agent == Agent::cursor)
      await(prompt("hi"));
    else
      await(sessions->agyRun(key, {"--conversation", c.id, "-p", "hi"}, work.string()));
    ASSERT_TRUE(noted("busy"));
    await(sessions->stop(c.agent, c.id));
    ASSERT_TRUE(ended(key));
    const int pid = runs(c.program).back()["pid"].get<int>();
    auto signals = FakeAgent::events(home.path(), "signal", pid);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0]["signal"], "INT");
    EXPECT_EQ(signals[1]["signal"], "TERM");
    EXPECT_EQ(failure(key), std::nullopt);
    fs::remove(home.path() / ".fake-agent" / "events.jsonl");
  }
  // The conversation's transcript as it was at the stop is its stop receipt: not working.
  auto receipt = files::read(TranscriptIndex::stopReceipt(home.path(), transcript));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(LogVersion::fromReceipt(*receipt), LogVersion::of(transcript));
  EXPECT_FALSE(await(sessions->working(Agent::gemini, transcript, Clock::system()->now())));

  // Without a run or a terminal there is nothing to stop; an unknown chat is not found.
  EXPECT_EQ(error(sessions->stop(Agent::cursor, kSideRunChat)), ServiceError::notWaiting());
  EXPECT_EQ(error(sessions->stop(Agent::cursor, kNewChat)), ServiceError::notFound());
  EXPECT_EQ(error(sessions->stop(Agent::gemini, kSideRunChat)), ServiceError::notFound());
}

TEST_F(SideRuns, ChatSummaryOfChatsThatDoNotExist) {
  EXPECT_EQ(error(sessions->chatSummary(Agent::cursor, kSideRunChat)), ServiceError::notFound());
  EXPECT_EQ(error(sessions->chatSummary(Agent::claude, kSideRunChat)), ServiceError::notFound());
  cursorChat();
  EXPECT_EQ(await(sessions->chatSummary(Agent::cursor, kSideRunChat)).id, kSideRunChat);
}

}  // namespace
}  // namespace tarnwick
