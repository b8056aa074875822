// Copying a Codex chat into a new thread through the chat service, with the fake agent programs in a
// temporary home: adoption of the copy's thread, the request receipt, the run's own failure, the wait
// that gives up; a developer-defined agent's start and what the options offer of it; and the rules of
// model names and folders that starts and copies share.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/Files.hpp"
#include "base/Uuid.hpp"
#include "chats/Sessions.hpp"
#include "chats/StartRules.hpp"
#include "core/Credentials.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::ScopedEnv;
using test::strings;

// The thread the fake's Codex runs report, and the chat that is copied.
constexpr const char* kForkedChat = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kNoCopy = "Codex didn't make the copy. Check it's signed in and has usage left on your Mac.";

class Forks : public ::testing::Test {
 protected:
  Forks() {
    FakeAgent::install(home.path(), "codex");
    fs::create_directories(work);
    // The chat to copy: a Codex rollout working in ~/work.
    json::Value meta = {{"timestamp", Clock::system()->now().iso()},
                        {"type", "session_meta"},
                        {"payload", {{"id", kForkedChat}, {"cwd", "~/work"}, {"originator", "codex_cli_rs"}}}};
    home.writeFile(std::string(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-") + kForkedChat + ".jsonl",
                   json::encode(meta) + "\n");
  }
  ~Forks() override { pool.join(); }

  template <class T>
  T await(asio::awaitable<T> call) {
    return test::await(pool.get_executor(), std::move(call));
  }
  std::optional<ServiceError> error(asio::awaitable<std::string> call) {
    try {
      await(std::move(call));
    } catch (const ServiceError& e) {
      return e;
    }
    return std::nullopt;
  }
  void play(const std::string& value) {
    env.reset();
    env = std::make_unique<ScopedEnv>("FAKE_AGENT_SCENARIO", value);
  }
  asio::awaitable<std::string> fork(std::string text, std::optional<std::string> request,
                                    std::optional<std::string> model = std::nullopt) {
    ForkRequest r;
    r.id = kForkedChat;
    r.text = std::move(text);
    r.requestID = std::move(request);
    r.model = std::move(model);
    return sessions->forkCodex(std::move(r));
  }
  size_t codexRuns() const { return FakeAgent::log(home.path()).size(); }
  fs::path receipt(const std::string& request) const { return home.state() / "chat-receipts" / (request + ".json"); }

  test::TempHome home;
  fs::path work = home.path() / "work";
  std::unique_ptr<ScopedEnv> env;
  asio::thread_pool pool{4};
  std::shared_ptr<Sessions> sessions =
      std::make_shared<Sessions>(pool.get_executor(), home.path(), 0, Clock::system(), nullptr,
                                 Sessions::Options{.chatPolls = {.forkPolls = 300, .forkPause = 0.05}});
};

TEST_F(Forks, TheCopysThreadIsAdoptedAndTheReceiptAnswersARepeat) {
  play("codex-exec");
  const std::string request = uuid::make();
  EXPECT_EQ(await(fork("  try it another way\n", request, "gpt-5")), FakeAgent::kHeadlessThread);

  auto runs = FakeAgent::log(home.path());
  ASSERT_EQ(runs.size(), 1u);
  auto args = strings(runs[0]["args"]);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"exec", "fork", kForkedChat, "--json", "--skip-git-repo-check"}));
  EXPECT_EQ(args.back(), "try it another way");
  EXPECT_EQ(runs[0]["cwd"], work.string());
  EXPECT_EQ(files::read(receipt(request)),
            Credentials::hash(std::string("fork|codex|") + kForkedChat + "|try it another way|") + "\n" +
                FakeAgent::kHeadlessThread);
  EXPECT_TRUE(await(sessions->startedInBackground(Agent::codex, FakeAgent::kHeadlessThread)));

  // Again with the same request: the same copy, and nothing runs.
  EXPECT_EQ(await(fork("try it another way", request, "gpt-5")), FakeAgent::kHeadlessThread);
  EXPECT_EQ(codexRuns(), 1u);
  // Another message under that request id is refused.
  EXPECT_EQ(error(fork("something else", request)), ServiceError::badRequest());
  EXPECT_EQ(codexRuns(), 1u);
}

TEST_F(Forks, TheSameRequestWhileTheFirstWaitsIsRefused) {
  play(json::encode(json::Value{{"tty", "any"},
                                {"steps",
                                 {{{"sleep", 1.5}},
                                  {{"write", std::string(R"({"type":"thread.started","thread_id":")") +
                                                 FakeAgent::kHeadlessThread + "\"}\n"}}}}}));
  const std::string request = uuid::make();
  auto first = test::start(pool.get_executor(), fork("copy it", request));
  test::eventually([&] { return fs::exists(receipt(request)); }, std::chrono::seconds(5));
  ASSERT_TRUE(fs::exists(receipt(request)));
  EXPECT_EQ(error(fork("copy it", request)), ServiceError::badRequest());
  EXPECT_EQ(first.get(), FakeAgent::kHeadlessThread);
  EXPECT_EQ(codexRuns(), 1u);
}

TEST_F(Forks, ARunThatFailsAtOnceEndsTheForkWithItsText) {
  // Real pauses: the failure is answered within one of them, long before the wait would give up.
  sessions->useChatPolls({});
  play("codex-refused");
  const std::string request = uuid::make();
  auto began = std::chrono::steady_clock::now();
  auto failed = error(fork("copy it", request));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, ServiceError::startFailed("The agent stopped with code 1. Not signed in. Run codex login."));
  EXPECT_LT(seconds, 6.0);
  // The failure was handed to the caller, not left for the provisional run.
  EXPECT_EQ(await(sessions->failure("codex|new-" + request)), std::nullopt);
}

TEST_F(Forks, NoThreadInTimeGivesUpButTheRunGoesOn) {
  sessions->useChatPolls({.forkPolls = 80, .forkPause = 0.01});
  play("start-silent");
  const std::string request = uuid::make();
  EXPECT_EQ(error(fork("copy it", request)), ServiceError::startFailed(kNoCopy));
  EXPECT_TRUE(await(sessions->running("codex|new-" + request)));
}

TEST_F(Forks, ChecksComeBeforeAnythingRuns) {
  play("codex-exec");
  EXPECT_EQ(error(fork(" \n", std::nullopt)), ServiceError::badRequest());
  EXPECT_EQ(error(fork(std::string(32'001, 'a'), std::nullopt)), ServiceError::badRequest());
  EXPECT_EQ(error(fork("copy it", std::nullopt, ".hidden")), ServiceError::badRequest());
  EXPECT_EQ(error(fork("copy it", std::string("not-a-uuid"))), ServiceError::badRequest());
  EXPECT_EQ(error(sessions->forkCodex({.id = kForkedChat, .text = "copy it", .imageIDs = {"a", "b", "c", "d", "e"}})),
            ServiceError::badRequest());
  EXPECT_EQ(error(sessions->forkCodex({.id = kForkedChat, .text = "copy it", .mode = std::string("turbo")})),
            ServiceError::badRequest());
  EXPECT_EQ(error(sessions->forkCodex({.id = "0191a1b2-c3d4-7e5f-8a9b-0000000000ff", .text = "copy it"})),
            ServiceError::badRequest());
  EXPECT_EQ(codexRuns(), 0u);
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts"));
}

// A developer-defined agent's source that records the starts it is asked for.
struct RecordingAgents : CustomChats {
  std::vector<Definition> definitions() const override { return {{"reviewer", "Reviewer", {"rev", "{prompt}"}}}; }
  std::string start(const std::string& agentID, const std::string& folder, const std::string& text) override {
    started.push_back({agentID, folder, text});
    return "5e6f7a8b-0000-4000-8000-000000000001";
  }
  std::vector<std::vector<std::string>> started;
};

TEST_F(Forks, DeveloperDefinedAgentsStartThroughTheirSource) {
  auto agents = std::make_shared<RecordingAgents>();
  sessions = std::make_shared<Sessions>(pool.get_executor(), home.path(), 0, Clock::system(), nullptr,
                                        Sessions::Options{.custom = agents});
  // The folder expanded, the text exactly as sent; no request id, receipt or message checks.
  auto id = await(sessions->start(
      {.agent = Agent::script, .folder = "~/work/../work", .text = "  look \n", .custom = std::string("reviewer")}));
  EXPECT_EQ(id, "5e6f7a8b-0000-4000-8000-000000000001");
  ASSERT_EQ(agents->started.size(), 1u);
  EXPECT_EQ(agents->started[0], (std::vector<std::string>{"reviewer", work.string(), "  look \n"}));
  EXPECT_FALSE(fs::exists(home.state() / "chat-receipts"));

  auto options = await(sessions->startOptions());
  EXPECT_EQ(json::encode(json::toValue(options.custom)),
            R"([{"command":["rev","{prompt}"],"id":"reviewer","name":"Reviewer"}])");
  auto folders = await(sessions->projectFolders());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], (Sessions::StartOptions::Folder{home.path().string(), "Home"}));
}

TEST(StartRules, ModelNames) {
  struct Case {
    std::string model;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"gpt-5", true},
      {"claude-sonnet-4.5", true},
      {"o3", true},
      {"sonnet[1m]", true},
      {"claude_opus-4-1[1m]", true},
      {"9", true},
      {"m" + std::string(79, 'x'), true},
      {"m" + std::string(80, 'x'), false},
      {"", false},
      {"-gpt", false},
      {".gpt", false},
      {"[1m]", false},
      {"gpt 5", false},
      {"gpt/5", false},
      {"gpt:5", false},
      {"gpt\u00e9", false},
      {"opus\n", false},
      {"opus\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(startRules::isModelName(c.model), c.ok) << c.model;
}

TEST(StartRules, FoldersAreExpandedAndStandardised) {
  const fs::path home = "/home/dev";
  EXPECT_EQ(startRules::expandFolder("~", home), "/home/dev");
  EXPECT_EQ(startRules::expandFolder("~/", home), "/home/dev");
  EXPECT_EQ(startRules::expandFolder("~/src/./app/../shop/", home), "/home/dev/src/shop");
  EXPECT_EQ(startRules::expandFolder("/srv//site/..", home), "/srv");
  // "~name" is that user's home folder; a name the system does not know is a relative folder.
  EXPECT_EQ(startRules::expandFolder("~no-such-user-here", home),
            files::standardize(fs::current_path().string() + "/~no-such-user-here"));
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(startRules::expandFolder("~" + std::string(me->pw_name) + "/x", home),
            files::standardize(std::string(me->pw_dir) + "/x"));
}

}  // namespace
}  // namespace tarnwick
