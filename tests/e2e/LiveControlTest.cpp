// The live-terminal wrapper's control socket, asked by a client that is no code of ours (socat), with
// the fake agent drawing Claude Code's screens in a tmux window: every kind of request, what the
// agent receives when the wrapper types, and requests that are malformed, huge, unfinished, from
// two clients at once or from another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/Text.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"

namespace tarnwick::test {
namespace {

using namespace std::string_literals;

// A wrapper around the fake agent playing `scenario`, its socket ready and its first screen drawn.
struct Steered {
  explicit Steered(const std::string& scenario, const std::string& drawn, std::vector<std::string> args = {"claude"}) {
    run.start(args, scenario);
    run.ready();
    run.recordJson();
    socket = run.socket();
    EXPECT_TRUE(run.tmux().waitForScreen(drawn)) << run.tmux().screen();
  }
  json::Value operator()(const json::Value& request) { return askJson(socket, request); }
  std::string raw(const std::string& bytes, bool shutDown = true) { return ask(socket, bytes, shutDown).answer; }
  size_t count(const std::string& bytes) {
    std::string all = run.typed();
    size_t n = 0;
    for (size_t at = all.find(bytes); at != std::string::npos; at = all.find(bytes, at + bytes.size())) ++n;
    return n;
  }

  LiveRun run;
  fs::path socket;
};

const json::Value kOk = json::Value::parse(R"({"ok":true})");
const json::Value kBadLine = json::Value::parse(R"({"error":"bad"})");
const json::Value kChanged = json::Value::parse(R"({"error":"changed"})");
const json::Value kPermission = json::Value::parse(R"({"error":"permission"})");

// The question of the fake's permission screen, its choices, and one that stays on the screen
// whatever is typed.
const std::string kProceedLabel2 = "Yes, and don't ask again for this command";
const std::string kStayingQuestion = R"({"steps":[{"screen":"claude-proceed"}]})";

TEST(LiveControlTest, AnswersFromTheScreenAndItsScrollback) {
  // A terminal filled by a long conversation: the reply and the input box at its bottom.
  std::string bottom = "> what now\r\n\r\n⏺ Here is the reply of the agent\r\n\r\n";
  for (const char* line : {"RULE\r\n", "❯ \r\n", "RULE\r\n", "  ? for shortcuts"}) bottom += line;
  std::string box;
  for (int i = 0; i < 120; ++i) box += "─";
  for (size_t at = bottom.find("RULE"); at != std::string::npos; at = bottom.find("RULE")) bottom.replace(at, 4, box);
  Steered ask(R"({"steps":[{"lines":100,"line":"Scrolled away long ago"},{"write":)" +
                  json::encode(json::Value(bottom)) + "}]}",
              "? for shortcuts");
  const std::string sep = "\x1f";
  struct Case {
    json::Value request, answer;
  } cases[] = {
      // Snippets come squashed; the screen is squashed the same way, its scrollback included.
      {{{"shows", "scrolledawaylongago7"}}, {{"shows", true}}},
      {{{"shows", "nothingofthesortisshown"}}, {{"shows", false}}},
      {{{"shows", "nothingofthesortisshown" + sep + "hereisthereplyoftheagent"}}, {{"shows", true}}},
      {{{"shows", sep + sep}}, {{"shows", false}}},
      {{{"reply", "get"}}, {{"reply", "Here is the reply of the agent"}}},
      {{{"prompt", "get"}}, {{"prompt", nullptr}}},
      // A member whose value no rule takes passes on, and alone it is bad.
      {{{"reply", "now"}}, kBadLine},
      {{{"prompt", 1}}, kBadLine},
      {{{"panel", "/cost"}}, kBadLine},
      {{{"key", "enter"}}, kBadLine},
      {{{"text", ""}}, kBadLine},
      {{{"text", "\x1b\x03"}}, kBadLine},
      {json::Value::object(), kBadLine},
      {json::Value::array(), kBadLine},
      {{{"key", "escape"}}, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(ask(c.request), c.answer);
  }
  EXPECT_TRUE(ask.run.agentGot("\x1b"));
  EXPECT_EQ(ask.raw("not json\n"), kBadLine.dump());
  // Cut at the first chunk boundary past 200,000 bytes: no longer JSON.
  std::string huge = R"({"text":")" + std::string(300'000, 'a') + R"("})";
  auto a = ::tarnwick::test::ask(ask.socket, huge);
  EXPECT_EQ(a.answer, kBadLine.dump());
  EXPECT_LT(a.seconds, 2.5);
}

TEST(LiveControlTest, ChoosesAnOptionWithArrowsAndRefusesToTypeIntoAQuestion) {
  Steered ask("claude-proceed", "Esc to cancel");
  json::Value prompt = ask({{"prompt", "get"}})["prompt"];
  EXPECT_EQ(prompt.value("question", ""), "Do you want to proceed?") << prompt.dump();
  EXPECT_EQ(prompt.value("selected", 0), 1);
  ASSERT_EQ(prompt["options"].size(), 3u) << prompt.dump();
  EXPECT_EQ(prompt["options"][1], json::Value({{"n", 2}, {"label", kProceedLabel2}}));
  // Nothing is typed into an open question.
  EXPECT_EQ(ask({{"text", "hello"}}), kPermission);
  EXPECT_EQ(ask({{"panel", "/usage"}}), kPermission);
  EXPECT_EQ(ask({{"reply", "get"}}), json::Value({{"reply", nullptr}}));
  // A label that is only the beginning of the option's, or another number's, is a changed question;
  // a number that is no number is no choice at all.
  EXPECT_EQ(ask({{"choose", "2"}, {"label", "Yes, and"}}), kChanged);
  EXPECT_EQ(ask({{"choose", "3"}, {"label", kProceedLabel2}}), kChanged);
  EXPECT_EQ(ask({{"choose", "two"}, {"label", kProceedLabel2}}), kBadLine);
  EXPECT_EQ(ask({{"choose", "2"}}), kBadLine);
  EXPECT_EQ(ask.run.typed(), "");
  // One arrow down from the first, then Enter.
  EXPECT_EQ(ask({{"choose", "2"}, {"label", kProceedLabel2}}), kOk);
  EXPECT_TRUE(ask.run.agentGot("\r"));
  EXPECT_EQ(ask.run.typed(), "\x1b[B\r");
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& e : FakeAgent::events(ask.run.home().path(), "note"))
          if (e.value("text", "") == "chose 2") return true;
        return false;
      },
      std::chrono::seconds(10)));
  // With no question left there is nothing to choose.
  EXPECT_TRUE(ask.run.tmux().waitForScreen("Chose 2."));
  EXPECT_EQ(ask({{"choose", "1"}, {"label", "Yes"}}), kChanged);
}

TEST(LiveControlTest, AnAnsweredQuestionIsNotAskedAgainWhileItShows) {
  {
    // Answered by a choice: the same question on the screen is no longer reported, and text goes in.
    Steered ask(kStayingQuestion, "Esc to cancel");
    EXPECT_EQ(ask({{"choose", "2"}, {"label", kProceedLabel2}}), kOk);
    EXPECT_TRUE(ask.run.agentGot("\r"));
    EXPECT_EQ(ask.run.typed(), "\x1b[B\r");
    EXPECT_EQ(ask({{"prompt", "get"}}), json::Value({{"prompt", nullptr}}));
    EXPECT_EQ(ask({{"text", "go on"}}), kOk);
    EXPECT_TRUE(ask.run.agentGot("\x1b[B\r\x1b[200~go on\x1b[201~\r"));
  }
  {
    // Answered at the keyboard.
    Steered ask(kStayingQuestion, "Esc to cancel");
    EXPECT_EQ(ask({{"text", "go on"}}), kPermission);
    ask.run.tmux().type("1");
    EXPECT_TRUE(ask.run.agentGot("1"));
    EXPECT_EQ(ask({{"text", "go on"}}), kOk);
    EXPECT_TRUE(ask.run.agentGot("1\x1b[200~go on\x1b[201~\r"));
  }
}

TEST(LiveControlTest, KeysTypedMeanwhileWaitForTheChoicesEnter) {
  std::string options;
  for (int i = 1; i <= 9; ++i) options += (i > 1 ? "," : "") + ("\"Option "s + std::to_string(i) + "\"");
  Steered ask(R"({"steps":[{"screen":"claude-proceed","options":[)" + options + "]}]}", "Option 9");
  // Eight arrows 40 ms apart and a pause: the key typed during them lands after the Enter.
  auto choice = std::async(std::launch::async, [&] { return ask({{"choose", "9"}, {"label", "Option 9"}}); });
  EXPECT_TRUE(ask.run.agentGot("\x1b[B\x1b[B"));
  ask.run.tmux().type("z");
  EXPECT_EQ(choice.get(), kOk);
  EXPECT_TRUE(ask.run.agentGot("z"));
  std::string arrows;
  for (int i = 0; i < 8; ++i) arrows += "\x1b[B";
  EXPECT_EQ(ask.run.typed(), arrows + "\rz");
}

TEST(LiveControlTest, TypesTextAsAPasteWithoutItsControlCharacters) {
  Steered ask("claude", "? for shortcuts");
  // An end-of-paste marker, Enter, Ctrl-C and a C1 control inside the text cannot act as keys.
  EXPECT_EQ(ask({{"text", "hello\x1b[201~\r\x03world\nnext\u009b1m\ttab"}}), kOk);
  EXPECT_TRUE(ask.run.agentGot("\r"));
  EXPECT_EQ(ask.run.typed(), "\x1b[200~hello[201~world\nnext1m\ttab\x1b[201~\r");
  EXPECT_EQ(ask.count("\x1b[201~"), 1u);
  EXPECT_TRUE(ask.run.tmux().waitForScreen("You said:"));
}

TEST(LiveControlTest, OpensAPanelAndReadsItOnceItHoldsStill) {
  {
    Steered ask("claude", "? for shortcuts");
    struct Case {
      std::string name, marker;
    } cases[] = {{"/usage", "% used"}, {"/context", "Tokens"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string before = ask.run.typed();
      auto start = std::chrono::steady_clock::now();
      json::Value answer = ask({{"panel", c.name}});
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_NE(answer.value("panel", "").find(c.marker), std::string::npos) << answer.dump();
      EXPECT_GE(seconds, 1.0);
      EXPECT_LT(seconds, 4.0);
      // Pasted with its Enter, then closed with Escape.
      EXPECT_TRUE(ask.run.agentGot("\x1b[200~" + c.name + "\x1b[201~\r\x1b"));
      EXPECT_EQ(ask.run.typed().substr(before.size()), "\x1b[200~" + c.name + "\x1b[201~\r\x1b");
    }
  }
  {
    // A panel that never shows its marker: what the screen shows after about 9 seconds.
    Steered ask(R"({"steps":[{"screen":"claude-idle"}]})", "? for shortcuts");
    auto start = std::chrono::steady_clock::now();
    json::Value answer = ask({{"panel", "/usage"}});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(answer.value("panel", "").find("Welcome to Claude Code"), std::string::npos) << answer.dump();
    EXPECT_GE(seconds, 8.8);
    EXPECT_LT(seconds, 10.5);
  }
}

TEST(LiveControlTest, SwitchHangsUpTheAgentAndKillsItIfItStays) {
  {
    // The agent ignores the hang-up: SIGKILL five seconds later, and then the agent comes back.
    Steered ask("deaf", "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask({{"switch", R"({"CLAUDE_CONFIG_DIR":"/nowhere"})"}}), kOk);
    EXPECT_TRUE(ask.run.agentSignalled("HUP", 2));
    // The first run, its background stop, and the agent again.
    json::Value again = ask.run.agent(2);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 4.8);
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(again["args"].at(0), "--resume");
    EXPECT_FALSE(again["env"].contains("CLAUDE_CONFIG_DIR"));
    // This one ignores hang-ups too: it is ended here.
    ::kill(again.value("pid", 0), SIGKILL);
    EXPECT_EQ(ask.run.status(), 137);
  }
  {
    // Not an object of texts: no switch.
    Steered ask("deaf", "");
    EXPECT_EQ(ask({{"switch", R"({"CLAUDE_CONFIG_DIR":1})"}}), kBadLine);
    EXPECT_EQ(ask({{"switch", "not json"}}), kBadLine);
    // A wrapper that knows no chat (Codex starting a new one) does not switch either.
    Steered codex("deaf", "", {"codex"});
    EXPECT_EQ(codex({{"switch", "{}"}}), kBadLine);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ask.run.signals().empty());
    EXPECT_TRUE(codex.run.signals().empty());
  }
}

TEST(LiveControlTest, AnUnfinishedRequestGetsOneDeadlineAndHoldsUpNoOne) {
  Steered ask("claude", "? for shortcuts");
  // Never shut down: answered from what arrived once the deadline has passed.
  auto held =
      std::async(std::launch::async, [&] { return ::tarnwick::test::ask(ask.socket, R"({"key":"escape"})", false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile another client is answered at once.
  auto quick = ::tarnwick::test::ask(ask.socket, R"({"reply":"get"})");
  EXPECT_LT(quick.seconds, 1.5);
  EXPECT_EQ(json::tryParse(quick.answer).value_or(json::Value()).contains("reply"), true) << quick.answer;
  auto slow = held.get();
  EXPECT_EQ(slow.answer, kOk.dump());
  EXPECT_GE(slow.seconds, 2.8);
  EXPECT_LT(slow.seconds, 4.0);

  // A request that trickles in a byte a second is cut at the deadline, not after every read.
  process::Options o;
  o.timeout = 20;
  std::string trickle = "for c in '{' '\"' k e y; do printf %s \"$c\"; sleep 1; done; sleep 8";
  auto start = std::chrono::steady_clock::now();
  // socat ends shortly after the wrapper has answered and closed.
  auto r = process::run(
      "/bin/sh",
      {"-c", "(" + trickle + ") | /usr/bin/socat -lf /dev/null -t 0.2 - UNIX-CONNECT:" + ask.socket.string()}, o);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.output, kBadLine.dump());
  EXPECT_GE(seconds, 2.8);
  EXPECT_LT(seconds, 4.5);
}

TEST(LiveControlTest, AnotherUsersConnectionIsClosedUnanswered) {
  // Connecting as another user takes root; the suite runs as root, so anything else is a failure.
  ASSERT_EQ(::geteuid(), 0u) << "connecting as another user needs root";
  Steered ask("claude", "? for shortcuts");
  // Let the other user reach the socket at all: every folder on the way and the socket open to it.
  for (fs::path p = ask.socket.parent_path(); p != ask.run.home().path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0711);
  ::chmod(ask.socket.c_str(), 0777);
  auto other = ::tarnwick::test::ask(ask.socket, R"({"key":"escape"})", true,
                                     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(other.answer, "");
  EXPECT_LT(other.seconds, 2.0);
  EXPECT_EQ(ask({{"key", "escape"}}), kOk);
  EXPECT_TRUE(ask.run.agentGot("\x1b"));
  EXPECT_EQ(ask.count("\x1b"), 1u);
}

}  // namespace
}  // namespace tarnwick::test
