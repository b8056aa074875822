// Live terminals from the outside: the wrappers' record files, the control-socket exchange, and the
// chat service finding the terminal that runs a chat (by recorded id, else by what its screen shows).
// Each terminal is a fake control socket served by a thread of the test that counts the questions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/Sessions.hpp"
#include "support/Await.hpp"
#include "support/Children.hpp"
#include "support/FakeTerminal.hpp"
#include "support/TempHome.hpp"
#include "support/TextPieces.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::FakeTerminal;
using test::touchAt;
using Steady = std::chrono::steady_clock;
using test::deadPid;
using test::repeat;

class LiveMatch : public ::testing::Test {
 protected:
  fs::path live() const { return home.state() / "live"; }
  fs::path socketOf(int32_t pid) const { return live() / (std::to_string(pid) + ".sock"); }

  LiveRecord record(int32_t pid, std::string agent, std::optional<std::string> sessionID = std::nullopt,
                    std::string cwd = "") const {
    LiveRecord r;
    r.pid = pid;
    r.agent = std::move(agent);
    r.cwd = cwd.empty() ? (home.path() / "proj").string() : cwd;
    r.startedAt = clock->now().floored();
    r.sessionID = std::move(sessionID);
    r.socket = socketOf(pid).string();
    return r;
  }

  SessionSummary chat(Agent agent, std::string id, std::string path = "~/proj") const {
    SessionSummary s;
    s.id = std::move(id);
    s.agent = agent;
    s.project = "proj";
    s.path = std::move(path);
    s.title = "t";
    s.updatedAt = clock->now().addingSeconds(-10);
    return s;
  }

  // Transcript lines: each pair is (true for the developer, text).
  static std::string claudeLine(bool you, const std::string& text) {
    json::Value v;
    if (you) {
      v = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    } else {
      v = {{"type", "assistant"},
           {"message", {{"role", "assistant"}, {"content", json::Value::array({{{"type", "text"}, {"text", text}}})}}}};
    }
    return json::encode(v) + "\n";
  }
  static std::string codexLine(bool you, const std::string& text) {
    json::Value block = {{"type", you ? "input_text" : "output_text"}, {"text", text}};
    json::Value v = {
        {"type", "response_item"},
        {"payload",
         {{"type", "message"}, {"role", you ? "user" : "assistant"}, {"content", json::Value::array({block})}}}};
    return json::encode(v) + "\n";
  }
  fs::path transcript(Agent agent, const std::string& id, const std::string& bytes) {
    clock->advance(5);  // past the service's walk cache, so the new transcript is found
    fs::path relative = agent == Agent::claude
                            ? fs::path(".claude/projects/-proj") / (id + ".jsonl")
                            : fs::path(".codex/sessions/2026/12/01") / ("rollout-2026-12-01T10-00-00-" + id + ".jsonl");
    fs::create_directories((home.path() / relative).parent_path());
    home.writeFile(relative, bytes);
    touchAt(home.path() / relative, clock->now().addingSeconds(-60));
    return home.path() / relative;
  }

  std::optional<LiveRecord> match(const SessionSummary& c, std::vector<LiveRecord> running) {
    return test::await(io, sessions.liveRecord(c, std::move(running)));
  }
  std::optional<bool> shows(const SessionSummary& c, const LiveRecord& r) {
    return test::await(io, sessions.shows(c, r));
  }
  std::vector<std::string> snippets(const SessionSummary& c) { return test::await(io, sessions.recentSnippets(c)); }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sessions sessions{io.get_executor(), home.path(), 2, clock};
};

const std::string kLiveClaudeID = "5a1f0c2e-0000-4000-8000-000000000001";
const std::string kLiveCodexID = "0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kChatPrompt = "Please rename the parser module to reader";
const std::string kChatReply = "Renamed the parser module; all tests pass.";

// --- record files ---------------------------------------------------------------------------------

TEST_F(LiveMatch, RecordsListRunningWrappersAndClearOnlyDeadOnes) {
  const std::string me = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());  // running for as long as this test
  const std::string gone = std::to_string(deadPid());
  const std::string when = R"("startedAt":"2026-12-01T10:00:00Z")";
  auto sock = [this](const std::string& pid) { return json::encode(json::Value((live() / (pid + ".sock")).string())); };
  struct Case {
    std::string name;
    std::string bytes;
    bool listed;
    bool kept = true;  // false: a dead wrapper's record, removed
  } cases[] = {
      {me + ".json",
       R"({"account":"work2","agent":"claude","cwd":"/w","pid":)" + me + R"(,"sessionID":"abc12345","socket":)" +
           sock(me) + "," + when + "}",
       true},
      {parent + ".json",
       R"({"agent":"codex","cwd":"/w","pid":)" + parent + R"(,"socket":)" + sock(parent) + "," + when +
           R"(,"sessionID":null})",
       true},
      {"nocwd.json", R"({"agent":"codex","pid":)" + me + R"(,"socket":)" + sock(me) + "," + when + "}", false},
      {"fraction.json",
       R"({"agent":"codex","cwd":"/w","pid":)" + me + R"(,"socket":)" + sock(me) +
           R"(,"startedAt":"2026-12-01T10:00:00.5Z"})",
       false},
      {"pidtext.json", R"({"agent":"codex","cwd":"/w","pid":")" + me + R"(","socket":)" + sock(me) + "," + when + "}",
       false},
      {gone + ".json", R"({"agent":"codex","cwd":"/w","pid":)" + gone + R"(,"socket":)" + sock(gone) + "," + when + "}",
       false, false},
      {"0.json", R"({"agent":"codex","cwd":"/w","pid":0,"socket":)" + sock("0") + "," + when + "}", false, false},
      // Records that disagree with their own name: another pid's file, a socket elsewhere.
      {"12345.json", R"({"agent":"codex","cwd":"/w","pid":)" + me + R"(,"socket":)" + sock(me) + "," + when + "}",
       false},
      {"x" + me + ".json",
       R"({"agent":"codex","cwd":"/w","pid":)" + me + R"(,"socket":"/etc/elsewhere.sock",)" + when + "}", false},
      {"corrupt.json", R"({"agent":"codex","cwd":)", false},
      {"array.json", "[1,2]", false},
      {me + ".txt", R"({"agent":"codex","cwd":"/w","pid":)" + me + R"(,"socket":)" + sock(me) + "," + when + "}",
       false},
  };
  for (const auto& c : cases) home.writeFile(fs::path(".tarnwick/live") / c.name, c.bytes);

  auto records = LiveTerminals::records(home.path());
  std::set<std::string> sockets;
  for (const auto& r : records) sockets.insert(r.socket);
  EXPECT_EQ(sockets,
            (std::set<std::string>{(live() / (me + ".sock")).string(), (live() / (parent + ".sock")).string()}));
  for (const auto& r : records) {
    if (r.agent == "claude") {
      EXPECT_EQ(r.cwd, "/w");
      EXPECT_EQ(std::to_string(r.pid), me);
      EXPECT_EQ(r.startedAt, *Date::parseIso("2026-12-01T10:00:00Z"));
      EXPECT_EQ(r.sessionID, "abc12345");
      EXPECT_EQ(r.account, "work2");
    } else {
      EXPECT_EQ(r.sessionID, std::nullopt);
      EXPECT_EQ(r.account, std::nullopt);
    }
  }
  for (const auto& c : cases) EXPECT_EQ(fs::exists(live() / c.name), c.kept) << c.name;
}

TEST_F(LiveMatch, RecordsOfAMissingFolderAreNone) { EXPECT_TRUE(LiveTerminals::records(home.path()).empty()); }

TEST_F(LiveMatch, ARecordWritesAsTheWrapperWritesIt) {
  LiveRecord r = record(4242, "codex", kLiveCodexID);
  json::Value v = json::toValue(r);
  EXPECT_EQ(v.size(), 6u);  // no account: left out, not null
  EXPECT_EQ(v["startedAt"], r.startedAt.iso());
  EXPECT_EQ(json::fromValue<LiveRecord>(v), r);
  r.account = "main";
  r.sessionID.reset();
  EXPECT_EQ(json::fromValue<LiveRecord>(json::parse(json::encode(r))), r);
}

// --- the control socket ---------------------------------------------------------------------------

TEST_F(LiveMatch, TheScreenQuestionAndItsAnswers) {
  FakeTerminal terminal(socketOf(7001));
  const LiveRecord r = record(7001, "codex");
  const std::string exact = [] {
    // One JSON object of exactly 262,144 bytes.
    std::string head = R"({"shows":true,"pad":")";
    std::string tail = R"("})";
    return head + std::string(262'144 - head.size() - tail.size(), 'x') + tail;
  }();
  struct Case {
    const char* what;
    std::string answer;
    std::optional<bool> shows;
  } cases[] = {
      {"yes", R"({"shows":true})", true},
      {"no", R"({"ok":true,"shows":false})", false},
      {"text instead of a boolean", R"({"shows":"true"})", std::nullopt},
      {"no member", R"({"ok":true})", std::nullopt},
      {"not an object", "[true]", std::nullopt},
      {"not JSON", "shows: yes", std::nullopt},
      {"nothing", "", std::nullopt},
      {"exactly 256 KiB", exact, true},
      {"300 KB", R"({"shows":true,"pad":")" + std::string(300'000, 'x') + R"("})", std::nullopt},
      {"256 KiB and one byte", exact.substr(0, exact.size() - 2) + "x\"}", std::nullopt},
  };
  int asked = 0;
  for (const auto& c : cases) {
    terminal.answer(c.answer);
    EXPECT_EQ(LiveTerminals::shows({kChatPrompt, kChatReply}, r), c.shows) << c.what;
    EXPECT_EQ(terminal.questions(), ++asked) << c.what;
  }
  // The request: one line, the squashed snippets joined by U+001F.
  auto request = terminal.requests().front();
  ASSERT_TRUE(request.ends_with("\n"));
  auto sent = json::parse(request.substr(0, request.size() - 1));
  EXPECT_EQ(sent,
            json::Value({{"shows", "pleaserenametheparsermoduletoreader\x1frenamedtheparsermodulealltestspass"}}));
}

TEST_F(LiveMatch, SnippetsAreSquashedAndShortOnesDropped) {
  FakeTerminal terminal(socketOf(7002));
  const LiveRecord r = record(7002, "codex");
  struct Case {
    std::vector<std::string> texts;
    std::string sent;  // empty: no connection is made
  } cases[] = {
      {{"ok!", "Fix it, now?!", "a b c d e f g h i j k"}, ""},  // 11 letters after squashing
      {{"a b c d e f g h i j k l"}, "abcdefghijkl"},
      {{"Über-Größe: ÄÖÜ 12345"}, "übergrößeäöü12345"},
      {{"short", repeat("0123456789", 6)}, repeat("0123456789", 4)},
      {{"日本語のテキストをここに書きます"}, "日本語のテキストをここに書きます"},
      {{}, ""},
  };
  int asked = 0;
  for (const auto& c : cases) {
    auto answer = LiveTerminals::shows(c.texts, r);
    if (c.sent.empty()) {
      EXPECT_EQ(answer, std::nullopt);
      EXPECT_EQ(terminal.questions(), asked) << "asked about " << c.texts.size() << " short texts";
      continue;
    }
    EXPECT_EQ(answer, true) << c.sent;
    ASSERT_EQ(terminal.questions(), ++asked) << c.sent;
    EXPECT_EQ(json::parse(terminal.requests().back())["shows"], c.sent);
  }
}

TEST_F(LiveMatch, SocketPathsOfMoreThan103BytesAreNotTried) {
  for (size_t length : {103u, 104u, 107u}) {
    // A real socket at a path of exactly `length` bytes.
    std::string base = (home.path() / "s").string() + "/";
    std::string name = std::string(length - base.size() - 5, 'n') + ".sock";
    fs::path path = base + name;
    ASSERT_EQ(path.string().size(), length);
    FakeTerminal terminal(path);
    LiveRecord r = record(7003, "codex");
    r.socket = path.string();
    auto answer = LiveTerminals::shows({kChatPrompt}, r);
    EXPECT_EQ(answer, length <= 103 ? std::optional<bool>(true) : std::nullopt) << length;
    EXPECT_EQ(terminal.questions(), length <= 103 ? 1 : 0) << length;
  }
}

TEST_F(LiveMatch, TheExchangeEndsAtItsWait) {
  const json::Value question = {{"reply", "get"}};
  struct Case {
    const char* what;
    double stallBefore, stallAfter;
    bool answered;
  } cases[] = {
      {"silent until the wait is over", 3, 0, false},
      {"a whole answer, then the connection held open", 0, 3, true},
  };
  int32_t pid = 7010;
  for (const auto& c : cases) {
    FakeTerminal terminal(socketOf(++pid));
    const LiveRecord r = record(pid, "codex");
    terminal.answer(R"({"reply":"done"})", c.stallBefore, c.stallAfter);
    auto start = Steady::now();
    auto answer = LiveTerminals::exchange(question, r, 0.3);
    double took = std::chrono::duration<double>(Steady::now() - start).count();
    EXPECT_EQ(answer.has_value(), c.answered) << c.what;
    if (answer) {
      EXPECT_EQ((*answer)["reply"], "done");
    }
    EXPECT_LT(took, 2.0) << c.what;
    EXPECT_EQ(terminal.questions(), 1) << c.what;
  }
  LiveRecord nowhere = record(7005, "codex");
  EXPECT_EQ(LiveTerminals::exchange(question, nowhere, 0.3), std::nullopt);
}

// --- which terminal runs a chat -------------------------------------------------------------------

TEST_F(LiveMatch, WrapperNamesMapToAgents) {
  // Records naming the chat; none has a socket, so other agents' terminals do not answer and the
  // recorded id decides.
  struct Case {
    const char* wrapper;
    Agent agent;
    bool matches;
  } cases[] = {
      {"claude", Agent::claude, true},  {"codex", Agent::codex, true},   {"agy", Agent::gemini, true},
      {"agent", Agent::cursor, true},   {"gemini", Agent::gemini, true}, {"cursor", Agent::cursor, true},
      {"agy", Agent::cursor, false},    {"agent", Agent::gemini, false}, {"claude", Agent::codex, false},
      {"Claude", Agent::claude, false}, {"agy", Agent::claude, false},
  };
  for (const auto& c : cases) {
    auto found = match(chat(c.agent, kLiveCodexID), {record(7100, c.wrapper, kLiveCodexID)});
    EXPECT_EQ(found.has_value(), c.matches) << c.wrapper << " / " << agentName(c.agent);
  }
}

TEST_F(LiveMatch, TheClaudeTerminalWithTheChatsIDWinsWithoutAQuestion) {
  transcript(Agent::claude, kLiveClaudeID, claudeLine(true, kChatPrompt) + claudeLine(false, kChatReply));
  FakeTerminal other(socketOf(7201)), own(socketOf(7202));
  auto found =
      match(chat(Agent::claude, kLiveClaudeID), {record(7201, "claude"), record(7202, "claude", kLiveClaudeID)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, 7202);
  EXPECT_EQ(other.questions() + own.questions(), 0);
}

TEST_F(LiveMatch, AnotherRecordedIDExcludesAClaudeTerminalButNotACodexOne) {
  transcript(Agent::claude, kLiveClaudeID, claudeLine(true, kChatPrompt) + claudeLine(false, kChatReply));
  transcript(Agent::codex, kLiveCodexID, codexLine(true, kChatPrompt) + codexLine(false, kChatReply));
  FakeTerminal claude(socketOf(7301)), codex(socketOf(7302));  // both screens show the chat
  const std::string otherID = "99999999-0000-4000-8000-000000000009";

  EXPECT_FALSE(match(chat(Agent::claude, kLiveClaudeID), {record(7301, "claude", otherID)}));
  EXPECT_EQ(claude.questions(), 0);

  auto found = match(chat(Agent::codex, kLiveCodexID), {record(7302, "codex", otherID)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, 7302);
  EXPECT_EQ(codex.questions(), 1);
}

TEST_F(LiveMatch, ARecordedCodexIDYieldsOnlyToATerminalThatSaysNo) {
  transcript(Agent::codex, kLiveCodexID, codexLine(true, kChatPrompt) + codexLine(false, kChatReply));
  FakeTerminal named(socketOf(7401)), unnamed(socketOf(7402));
  struct Case {
    const char* namedAnswer;
    int32_t expected;
  } cases[] = {
      {R"({"shows":true})", 7401},
      {"garbage", 7401},  // no answer keeps the recorded id
      {R"({"shows":false})", 7402},
  };
  for (const auto& c : cases) {
    named.answer(c.namedAnswer);
    clock->advance(10);  // past the answers of the previous case
    auto found = match(chat(Agent::codex, kLiveCodexID), {record(7401, "codex", kLiveCodexID), record(7402, "codex")});
    ASSERT_TRUE(found) << c.namedAnswer;
    EXPECT_EQ(found->pid, c.expected) << c.namedAnswer;
  }
}

TEST_F(LiveMatch, OfTwoRecordsWithTheChatsIDTheOneInItsFolderIsTaken) {
  const std::string folder = (home.path() / "proj").string();
  const std::string dotted = home.path().string() + "/./proj/.";
  const std::string elsewhere = (home.path() / "other").string();
  struct Case {
    const char* what;
    std::string chatPath, firstCwd, secondCwd;
    int32_t expected;
  } cases[] = {
      {"second in the folder", "~/proj", elsewhere, dotted, 7502},
      {"first in the folder", "~/proj", folder, dotted, 7501},
      {"absolute chat path", folder, elsewhere, folder + "/", 7502},
      {"dot-dot in the chat path", "~/other/../proj", elsewhere, folder, 7502},
      {"neither in the folder", "~/proj", elsewhere, home.path().string(), 7501},
  };
  for (const auto& c : cases) {
    auto found =
        match(chat(Agent::claude, kLiveClaudeID, c.chatPath),
              {record(7501, "claude", kLiveClaudeID, c.firstCwd), record(7502, "claude", kLiveClaudeID, c.secondCwd)});
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->pid, c.expected) << c.what;
  }
}

TEST_F(LiveMatch, TheScreenCheckFindsTheTerminalShowingTheChat) {
  transcript(Agent::claude, kLiveClaudeID, claudeLine(true, kChatPrompt) + claudeLine(false, kChatReply));
  FakeTerminal first(socketOf(7601), R"({"shows":false})"), second(socketOf(7602)), third(socketOf(7603));
  auto found = match(chat(Agent::claude, kLiveClaudeID),
                     {record(7600, "codex"), record(7601, "claude"), record(7602, "claude"), record(7603, "claude")});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, 7602);
  EXPECT_EQ(first.questions(), 1);
  EXPECT_EQ(second.questions(), 1);
  EXPECT_EQ(third.questions(), 0);  // the first yes ends the search
  auto sent = json::parse(second.requests().front())["shows"];
  EXPECT_EQ(sent, "pleaserenametheparsermoduletoreader\x1frenamedtheparsermodulealltestspass");
}

TEST_F(LiveMatch, AChatWithoutRecordedIDOrSnippetsIsNotLive) {
  FakeTerminal terminal(socketOf(7701));
  struct Case {
    const char* what;
    std::string bytes;  // empty: no transcript at all
  } cases[] = {
      {"no transcript", ""},
      {"only short texts", claudeLine(true, "fix it!!") + claudeLine(false, "Done :)")},
      {"only tool noise", R"({"type":"system","subtype":"init"})"
                          "\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "5a1f0c2e-0000-4000-8000-00000000077" + std::to_string(n++);
    if (!c.bytes.empty()) transcript(Agent::claude, id, c.bytes);
    EXPECT_FALSE(match(chat(Agent::claude, id), {record(7701, "claude")})) << c.what;
    EXPECT_EQ(terminal.questions(), 0) << c.what;
  }
}

TEST_F(LiveMatch, AnAnswerServesForThreeSecondsWhileTheChatStays) {
  transcript(Agent::codex, kLiveCodexID, codexLine(true, kChatPrompt) + codexLine(false, kChatReply));
  FakeTerminal terminal(socketOf(7801));
  const LiveRecord r = record(7801, "codex");
  SessionSummary c = chat(Agent::codex, kLiveCodexID);
  struct Step {
    const char* what;
    double advance;
    double moveUpdate;
    int questions;
  } steps[] = {
      {"first question", 0, 0, 1},
      {"again at once", 0, 0, 1},
      {"2.9 s later", 2.9, 0, 1},
      {"3 s after the answer", 0.1, 0, 2},
      {"the chat moved by half a second", 0, 0.5, 3},
      {"same moment again", 1, 0, 3},
  };
  for (const auto& s : steps) {
    clock->advance(s.advance);
    c.updatedAt = c.updatedAt.addingSeconds(s.moveUpdate);
    EXPECT_EQ(shows(c, r), true) << s.what;
    EXPECT_EQ(terminal.questions(), s.questions) << s.what;
  }
  // Another terminal for the same chat is asked on its own.
  FakeTerminal second(socketOf(7802));
  EXPECT_EQ(shows(c, record(7802, "codex")), true);
  EXPECT_EQ(second.questions(), 1);
}

TEST_F(LiveMatch, TheAnswerCacheIsEmptiedWhenItGrowsPast400) {
  transcript(Agent::codex, kLiveCodexID, codexLine(true, kChatPrompt));
  const SessionSummary c = chat(Agent::codex, kLiveCodexID);
  // Others: terminals without sockets, each answering nothing at once.
  for (int others : {400, 401}) {
    Sessions fresh(io.get_executor(), home.path(), 2, clock);
    FakeTerminal terminal(socketOf(7900));
    const LiveRecord r = record(7900, "codex");
    EXPECT_EQ(test::await(io, fresh.shows(c, r)), true);
    for (int k = 0; k < others; ++k) {
      auto answer = test::await(io, fresh.shows(c, record(10000 + k, "codex")));
      ASSERT_EQ(answer, std::nullopt);
    }
    EXPECT_EQ(test::await(io, fresh.shows(c, r)), true);
    EXPECT_EQ(terminal.questions(), others == 400 ? 1 : 2) << others << " other answers";
  }
}

// --- recent texts of a chat -----------------------------------------------------------------------

TEST_F(LiveMatch, RecentSnippetsAreTheLastLongEnoughPromptAndReply) {
  struct Case {
    const char* what;
    Agent agent;
    std::vector<std::pair<bool, std::string>> turns;
    std::vector<std::string> expected;
  } cases[] = {
      {"prompt and reply", Agent::claude, {{true, kChatPrompt}, {false, kChatReply}}, {kChatPrompt, kChatReply}},
      {"a short last prompt gives way to the one before",
       Agent::claude,
       {{true, kChatPrompt}, {false, kChatReply}, {true, "fix!?."}, {false, "Sure."}},
       {kChatPrompt, kChatReply}},
      {"eleven letters are too few", Agent::claude, {{true, "abc def ghi jk!"}, {false, kChatReply}}, {kChatReply}},
      {"twelve letters are enough", Agent::claude, {{true, "abc def ghi jkl"}}, {"abc def ghi jkl"}},
      {"no reply yet", Agent::codex, {{true, kChatPrompt}}, {kChatPrompt}},
      {"codex turns", Agent::codex, {{false, kChatReply}, {true, kChatPrompt}}, {kChatPrompt, kChatReply}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id =
        (c.agent == Agent::claude ? "5a1f0c2e-0000-4000-8000-0000000008" : "0191a1b2-0000-4000-8000-0000000008") +
        std::to_string(10 + n++);
    std::string bytes;
    for (const auto& [you, text] : c.turns)
      bytes += c.agent == Agent::claude ? claudeLine(you, text) : codexLine(you, text);
    transcript(c.agent, id, bytes);
    EXPECT_EQ(snippets(chat(c.agent, id)), c.expected) << c.what;
  }
}

TEST_F(LiveMatch, RecentSnippetsComeFromTheLastMillionBytes) {
  const std::string early = "This early prompt lies outside the window";
  std::string bytes = claudeLine(true, early);
  while (bytes.size() < 1'000'100) bytes += claudeLine(false, kChatReply);
  transcript(Agent::claude, kLiveClaudeID, bytes);
  EXPECT_EQ(snippets(chat(Agent::claude, kLiveClaudeID)), std::vector<std::string>{kChatReply});

  const std::string id2 = "5a1f0c2e-0000-4000-8000-000000000002";
  std::string near = claudeLine(true, early);
  while (near.size() < 990'000) near += claudeLine(false, kChatReply);
  transcript(Agent::claude, id2, near);
  EXPECT_EQ(snippets(chat(Agent::claude, id2)), (std::vector<std::string>{early, kChatReply}));
}

TEST_F(LiveMatch, RecentSnippetsAreKeptWhileTheChatsUpdateTimeStays) {
  fs::path file = transcript(Agent::claude, kLiveClaudeID, claudeLine(true, kChatPrompt));
  SessionSummary c = chat(Agent::claude, kLiveClaudeID);
  EXPECT_EQ(snippets(c), std::vector<std::string>{kChatPrompt});
  home.writeFile(fs::relative(file, home.path()), claudeLine(true, kChatPrompt) + claudeLine(false, kChatReply));
  touchAt(file, clock->now().addingSeconds(-5));
  EXPECT_EQ(snippets(c), std::vector<std::string>{kChatPrompt});
  c.updatedAt = c.updatedAt.addingSeconds(1);
  EXPECT_EQ(snippets(c), (std::vector<std::string>{kChatPrompt, kChatReply}));
}

}  // namespace
}  // namespace tarnwick
