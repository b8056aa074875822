// The live-terminal wrapper in front of an agent that stops reading what is typed (the fake agent
// sleeping without reading its terminal), in a tmux window, with the real service sending the phone's
// messages: the developer's keys all arrive once the agent reads again, a long message arrives whole
// with the end of its paste or is refused and the phone told, the chat list answers meanwhile, and
// the wrapper still ends on TERM and when its terminal closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Service.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const std::string kStalledChat = "5a7d3c1e-0000-4000-8000-00000000057a";
const std::string kPasteStart = "\x1b[200~";
const std::string kPasteEnd = "\x1b[201~";

// A Claude chat of the run's project that the wrapper resumes.
void stalledChat(const LiveRun& run) {
  json::Value asked = {{"type", "user"},
                       {"cwd", run.project().string()},
                       {"sessionId", kStalledChat},
                       {"timestamp", Clock::system()->now().addingSeconds(-3600).iso()},
                       {"message", {{"role", "user"}, {"content", "hello"}}}};
  run.home().writeFile(".claude/projects/-project/" + kStalledChat + ".jsonl", json::encode(asked) + "\n");
}

// About 150 KB within the service's limit on characters: flags are one character of eight bytes.
std::string longMessage(int n) {
  const std::vector<std::string> flags = {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",
                                          "\xF0\x9F\x87\xA7\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB9"};
  std::string out = "message " + std::to_string(n) + ":";
  for (int i = 0; i < 18'750; ++i) out += flags[static_cast<size_t>(n) % flags.size()];
  return out;
}

// Whether the process runs (a zombie has ended).
bool runs(int pid) {
  auto stat = files::read("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// An agent left running by a test that ends its wrapper is ended with the test.
struct Ended {
  int pid = 0;
  ~Ended() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(LiveStallTest, KeysAndMessagesTypedWhileTheAgentStallsAllArriveOnceItReads) {
  LiveRun run;
  stalledChat(run);
  // The agent reads nothing for its first fifteen seconds.
  run.start({"claude", "--resume", kStalledChat}, R"({"steps":[{"sleep":15}]})");
  Ended agent{run.ready().value("pid", 0)};
  run.recordJson();
  Service service{run.home()};
  service.start();
  auto nothingRead = [&] { return FakeAgent::events(run.home().path(), "input").empty(); };

  std::string keysBefore, keysAfter;
  auto typeKeys = [&](int from, int to, std::string& into) {
    for (int i = from; i <= to; ++i) {
      std::string key = "<k" + std::to_string(i) + ">";
      run.tmux().type(key);
      into += key;
    }
  };
  typeKeys(1, 10, keysBefore);
  // tmux has written the keys; the wrapper takes them a moment later, and they are to come first.
  std::this_thread::sleep_for(300ms);

  // Messages until one is refused: each is taken whole or refused whole, and the phone is told.
  const std::string target = "/v1/sessions/claude/" + kStalledChat + "/prompt";
  std::vector<std::string> accepted;
  bool refused = false;
  for (int n = 1; n <= 4 && !refused; ++n) {
    std::string text = longMessage(n);
    auto r = service.post(target, json::encode(json::Value{{"text", text}}));
    EXPECT_TRUE(nothingRead()) << "answered only once the agent read";
    if (r.status == 202) {
      accepted.push_back(text);
    } else {
      refused = true;
      EXPECT_EQ(r.status, 422) << r.body;
      auto body = json::tryParse(r.body).value_or(json::Value());
      EXPECT_EQ(body.value("message", ""), std::string(LiveTerminals::kInputFull)) << r.body;
    }
    // The developer types on meanwhile.
    typeKeys(10 * n + 1, 10 * n + 10, keysAfter);
  }
  EXPECT_FALSE(accepted.empty());
  EXPECT_TRUE(refused) << "the terminal took " << accepted.size() << " long messages";

  // The chat list answers while the agent still reads nothing.
  auto list = service.get("/v1/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(kStalledChat), std::string::npos);
  EXPECT_TRUE(nothingRead());

  // Once the agent reads: the keys typed before the first message, that message and its Enter, the
  // keys typed since (never behind a message not yet begun), then the other messages.
  std::string expected = keysBefore;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (i == 1) expected += keysAfter;
    expected += kPasteStart + accepted[i] + kPasteEnd + "\r";
  }
  if (accepted.size() == 1) expected += keysAfter;
  EXPECT_TRUE(test::eventually([&] { return run.typed().size() >= expected.size(); }, 30s));
  std::string typed = run.typed();
  EXPECT_EQ(typed.size(), expected.size());
  EXPECT_TRUE(typed == expected) << "typed differs from byte " << [&] {
    size_t i = 0;
    while (i < typed.size() && i < expected.size() && typed[i] == expected[i]) ++i;
    return i;
  }();
}

TEST(LiveStallTest, AWrapperWhoseAgentNeverReadsEndsOnTermAndWhenItsTerminalCloses) {
  // The agent reads nothing and ignores the hang-up and TERM.
  const std::string deaf = R"({"steps":[{"sleep":600}],"signals":{"HUP":"ignore","TERM":"ignore"}})";
  for (bool term : {true, false}) {
    SCOPED_TRACE(term ? "TERM" : "the terminal closes");
    LiveRun run;
    run.start({"claude"}, deaf);
    Ended agent{run.ready().value("pid", 0)};
    int wrapper = run.wrapperPid();
    run.recordJson();
    // Its terminal full of what it does not read: keys, and a long message through the socket.
    for (int i = 0; i < 30; ++i) run.tmux().type("key " + std::to_string(i) + " ");
    auto answer = askJson(run.socket(), {{"text", std::string(150'000, 'x')}});
    EXPECT_EQ(answer, json::Value({{"ok", true}}));
    if (term) {
      ASSERT_EQ(::kill(wrapper, SIGTERM), 0);
      EXPECT_EQ(run.status(5), 128 + SIGTERM);
    } else {
      run.tmux().killPane();
    }
    EXPECT_TRUE(test::eventually([&] { return !runs(wrapper); }, 5s)) << "the wrapper still runs";
    EXPECT_FALSE(fs::exists(run.socket()));
    EXPECT_TRUE(runs(agent.pid)) << "the agent ignores it all";
  }
}

}  // namespace
}  // namespace tarnwick::test
