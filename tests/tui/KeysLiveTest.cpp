// Working the client by keyboard and mouse against the real `tarnwick serve`, in tmux as a developer
// does: moving through chats and tabs, searching, answering a waiting `tarnwick ask` from two clients,
// starting a chat with the fake Claude, choosing on a live terminal's numbered question and stopping
// its turn, sending a pasted picture with a message, changing the presence, and quitting with the
// terminal given back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "e2e/LiveHarness.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Images.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "support/Transcript.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The live terminal's numbered question: its second option declines, which needs nobody to confirm.
const std::string kDecline = "No, keep it as it is";
const std::string kLiveScenario = json::encode(json::Value{
    {"steps", json::Value::array({{{"screen", "claude-proceed"}, {"options", {"Yes", kDecline}}}})},
    {"on",
     json::Value::array({{{"input", "\x1b[B"}, {"steps", json::Value::array({{{"move", 1}}})}},
                         {{"input", "\r"},
                          {"once", true},
                          {"steps", json::Value::array({{{"note", "chose {choice}"}},
                                                        {{"screen", "claude-working"}, {"text", "Cleaning."}}})}}})}});

class TuiKeysLive : public ::testing::Test {
 protected:
  TuiKeysLive() {
    project = home.path() / "proj";
    fs::create_directories(project);
    fs::create_directories(home.path() / "web");
    test::FakeAgent::installAll(home.path());
    // A chat the service starts is played by the fake Claude that writes its transcript.
    service.setEnv("FAKE_AGENT_SCENARIO", R"({"programs":{"claude":"claude-start"}})");
  }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path().string()},
            {"PATH", test::FakeAgent::path(home.path())},
            {"LANG", "C.UTF-8"},
            {"TERM", "xterm-256color"}};
  }
  static std::string folderOf(const fs::path& p) {
    std::string folder = p.string();
    for (char& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return folder;
  }
  // A Claude chat in `cwd`: the developer's message `age` seconds ago and, unless working, a reply.
  void claudeChat(const std::string& id, const fs::path& cwd, const std::string& said, double age,
                  const std::string& reply) {
    const Date at = Clock::system()->now().floored().addingSeconds(-age);
    auto record = [&](const std::string& type, const json::Value& content) {
      return json::Value{{"type", type},
                         {"cwd", cwd.string()},
                         {"sessionId", id},
                         {"timestamp", at.iso()},
                         {"message", {{"role", type}, {"content", content}}}};
    };
    test::Transcript t;
    t.add(record("user", said));
    if (!reply.empty()) {
      json::Value answered = record("assistant", json::Value::array({{{"type", "text"}, {"text", reply}}}));
      answered["message"]["stop_reason"] = "end_turn";
      t.add(answered);
    }
    home.writeFile(".claude/projects/" + folderOf(cwd) + "/" + id + ".jsonl", t.bytes);
  }
  void codexChat(const std::string& id, const fs::path& cwd, const std::string& said, double age) {
    const std::string at = Clock::system()->now().floored().addingSeconds(-age).iso();
    json::Value meta = {{"timestamp", at},
                        {"type", "session_meta"},
                        {"payload", {{"id", id}, {"cwd", cwd.string()}, {"originator", "codex_cli_rs"}}}};
    json::Value message = {{"timestamp", at},
                           {"type", "response_item"},
                           {"payload",
                            {{"type", "message"},
                             {"role", "user"},
                             {"content", json::Value::array({{{"type", "input_text"}, {"text", said}}})}}}};
    json::Value ended = {{"timestamp", at}, {"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}};
    home.writeFile(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl",
                   json::encode(meta) + "\n" + json::encode(message) + "\n" + json::encode(ended) + "\n");
  }
  // The client in a shell that stays after it (tmux reads a dead pane's cursor as hidden).
  std::unique_ptr<test::Tmux> client(int cols = 150, int rows = 40) {
    const std::string line = "sh -c " + test::Tmux::quote("exec " + process::shellWord(TARNWICK_BIN) + " tui") +
                             "; echo \"status=$?\"; sleep 60";
    return std::make_unique<test::Tmux>(line, environment(), project.string(), cols, rows);
  }
  // Row (0-based) and column of the first line of the screen holding `text`, counted in characters.
  static std::optional<std::pair<int, int>> where(const std::string& screen, const std::string& text) {
    int row = 0;
    for (size_t start = 0; start < screen.size(); ++row) {
      size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      const std::string line = screen.substr(start, end - start);
      if (size_t at = line.find(text); at != std::string::npos)
        return std::make_pair(row, static_cast<int>(text::graphemeCount(line.substr(0, at))));
      start = end + 1;
    }
    return std::nullopt;
  }
  static size_t count(const std::string& screen, const std::string& text) {
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
    return n;
  }
  static void click(test::Tmux& tmux, int row, int column) {
    tmux.bytes("\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + "M");
    tmux.bytes("\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + "m");
  }
  static void quitsRestored(test::Tmux& tmux) {
    tmux.keys({"C-q"});
    ASSERT_TRUE(tmux.waitForScreen("status=", 15)) << tmux.screen();
    EXPECT_NE(tmux.screen().find("status=0"), std::string::npos) << tmux.screen();
    EXPECT_EQ(tmux.display("#{alternate_on} #{cursor_flag} #{mouse_sgr_flag}"), "0 1 0");
  }

  test::TempHome home;
  fs::path project;
  test::Service service{home};
};

TEST_F(TuiKeysLive, MovesThroughChatsAndTabsByKeysClicksAndSearch) {
  claudeChat("5a1f0c2e-0000-4000-8000-00000000000a", project, "alpha task", 100, "Reply to alpha.");
  claudeChat("5a1f0c2e-0000-4000-8000-00000000000b", project, "beta task", 200, "Reply to beta.");
  claudeChat("5a1f0c2e-0000-4000-8000-00000000000c", project, "gamma task", 300, "Reply to gamma.");
  codexChat("0191a1b2-c3d4-7e5f-8a9b-0000000000d4", home.path() / "web", "delta docs", 400);
  service.start();
  auto tmux = client();
  ASSERT_TRUE(tmux->waitForScreen("delta docs", 20)) << tmux->screen();

  // Down Down Enter: the third chat opens, and the composer has the focus (typed text shows there).
  tmux->keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Reply to gamma.", 15)) << tmux->screen();
  tmux->type("hey");
  ASSERT_TRUE(tmux->waitForScreen("hey", 5)) << tmux->screen();
  tmux->keys({"C-u", "Escape"});

  // A click on a chat's second row opens that chat in the open tab.
  auto beta = where(tmux->screen(), "beta task");
  ASSERT_TRUE(beta) << tmux->screen();
  click(*tmux, beta->first + 1, beta->second);
  ASSERT_TRUE(tmux->waitForScreen("Reply to beta.", 10)) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Reply to gamma."), std::string::npos) << tmux->screen();

  // ^K "codex" leaves only the Codex chat; Enter opens it. Then a second tab with ^T from the list.
  tmux->keys({"C-k"});
  ASSERT_TRUE(tmux->waitForScreen("Search chats", 5)) << tmux->screen();
  tmux->type("codex");
  // The panel lists the Codex chat beside the sidebar's row, and no Claude chat any more.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string s = tmux->screen();
        return s.find("› codex") != std::string::npos && count(s, "delta docs") == 2 && count(s, "alpha task") == 1;
      },
      5s))
      << tmux->screen();
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("› delta docs", 10)) << tmux->screen();
  tmux->keys({"Escape", "Up", "C-t"});
  ASSERT_TRUE(tmux->waitForScreen("⌥2", 10)) << tmux->screen();

  // A click on the first tab shows its chat; M-2 the second again.
  auto first = where(tmux->screen(), "⌥1");
  ASSERT_TRUE(first && first->first == 0) << tmux->screen();
  click(*tmux, 0, first->second - 4);
  ASSERT_TRUE(tmux->waitForScreen("› delta docs", 10)) << tmux->screen();
  tmux->keys({"M-2"});
  ASSERT_TRUE(tmux->waitForScreen("Reply to alpha.", 10)) << tmux->screen();
  quitsRestored(*tmux);
}

TEST_F(TuiKeysLive, AWaitingAskIsAnsweredByOneClientAndTheOtherIsToldItMayBeAnswered) {
  claudeChat("5a1f0c2e-0000-4000-8000-00000000000a", project, "alpha task", 100, "Reply to alpha.");
  service.start();
  auto one = client();
  auto two = client();
  ASSERT_TRUE(one->waitForScreen("alpha task", 20)) << one->screen();
  ASSERT_TRUE(two->waitForScreen("alpha task", 20)) << two->screen();
  auto asked = std::async(std::launch::async, [&] {
    process::Options o;
    o.environment = environment();
    o.cwd = project.string();
    o.timeout = 90;
    return process::run(TARNWICK_BIN, {"ask", "Deploy now?", "--from", "claude"}, o);
  });
  for (auto* tmux : {one.get(), two.get()}) {
    ASSERT_TRUE(tmux->waitForScreen("● 1 question", 15)) << tmux->screen();
    tmux->keys({"a"});
    ASSERT_TRUE(tmux->waitForScreen("Claude needs you", 5)) << tmux->screen();
  }
  // Both answer at once: the service takes one answer, the other client hears it may be answered.
  one->keys({"1"});
  two->keys({"1"});
  const std::string sent = "Sent to Claude.", refused = "Couldn't answer. It may be answered already.";
  std::string a, b;
  ASSERT_TRUE(test::eventually(
      [&] {
        a = one->screen();
        b = two->screen();
        const bool oneSent = a.find(sent) != std::string::npos, twoSent = b.find(sent) != std::string::npos;
        const bool oneRefused = a.find(refused) != std::string::npos, twoRefused = b.find(refused) != std::string::npos;
        return (oneSent && twoRefused) || (twoSent && oneRefused);
      },
      20s))
      << a << "\n----\n"
      << b;
  ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
  auto r = asked.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Yes"), std::string::npos) << r.output;
  quitsRestored(*one);
  quitsRestored(*two);
}

TEST_F(TuiKeysLive, StartsAChatChoosesOnALiveTerminalAndStopsItsTurn) {
  service.start();
  // The live terminal: `tarnwick claude` in another window, showing a numbered question.
  auto env = environment();
  env["FAKE_AGENT_SCENARIO"] = kLiveScenario;
  test::Tmux live("exec " + process::shellWord(TARNWICK_BIN) + " claude; sleep 60", env, project.string(), 120, 40);
  ASSERT_TRUE(test::eventually([&] { return !test::FakeAgent::log(home.path()).empty(); }, 15s)) << live.screen();
  json::Value agent;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& run : test::FakeAgent::log(home.path()))
          if (run.value("tty", false)) agent = run;
        return agent.is_object() && agent["args"].size() == 2;
      },
      15s))
      << live.screen();
  const std::string chat = agent["args"][1].get<std::string>();
  ASSERT_TRUE(live.waitForScreen("Do you want to proceed?", 10)) << live.screen();
  // Its chat: the developer's message a moment ago, still being worked on.
  claudeChat(chat, project, "run the cleanup", 5, "");

  auto tmux = client();
  ASSERT_TRUE(tmux->waitForScreen("run the cleanup", 20)) << tmux->screen();

  // ^N, a task and Enter start the fake Claude; its tab opens with the composer focused once listed.
  tmux->keys({"C-n"});
  ASSERT_TRUE(tmux->waitForScreen("proj  (here)", 10)) << tmux->screen();
  tmux->type("tidy the styles");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Started.", 45)) << tmux->screen();
  ASSERT_TRUE(tmux->waitForScreen("› first message", 20)) << tmux->screen();
  tmux->type("hello");
  EXPECT_TRUE(tmux->waitForScreen("hello", 5)) << tmux->screen();
  tmux->keys({"C-u"});
  bool started = false;
  for (const auto& run : test::FakeAgent::work(home.path()))
    if (run.value("program", "") == "claude" && !run.value("tty", false) &&
        run.value("stdin", "").find("tidy the styles") != std::string::npos)
      started = true;
  EXPECT_TRUE(started);

  // The live chat through the search; its question shows; "2" and Enter choose the second option.
  tmux->keys({"C-k"});
  tmux->type("cleanup");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("● Do you want to proceed?", 20)) << tmux->screen();
  tmux->type("2");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Chose: " + kDecline, 20)) << tmux->screen();
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& e : test::FakeAgent::events(home.path(), "note"))
          if (e.value("text", "") == "chose 2") return true;
        return false;
      },
      10s))
      << test::FakeAgent::typed(home.path());
  EXPECT_EQ(test::FakeAgent::typed(home.path()), "\x1b[B\r");

  // Two Escapes on the working chat stop its turn: the terminal gets Escape.
  tmux->keys({"Escape", "Escape"});
  ASSERT_TRUE(tmux->waitForScreen("Stopped.", 25)) << tmux->screen();
  EXPECT_TRUE(
      test::eventually([&] { return test::FakeAgent::typed(home.path()).find("\r\x1b") != std::string::npos; }, 10s))
      << test::FakeAgent::typed(home.path());
  quitsRestored(*tmux);
}

TEST_F(TuiKeysLive, APastedPictureGoesWithTheMessageAndAwayReachesTheService) {
  const std::string chat = "5a1f0c2e-0000-4000-8000-0000000000e1";
  claudeChat(chat, project, "look at the layout", 100, "Send me a picture.");
  const fs::path shot = home.path() / "Screen Shot.PNG";
  test::magick({"-size", "2400x1800", "gradient:white-navy", shot.string()});
  service.start();
  auto tmux = client();
  ASSERT_TRUE(tmux->waitForScreen("look at the layout", 20)) << tmux->screen();
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Send me a picture.", 15)) << tmux->screen();

  // Dropped on the terminal: its path pasted, the space escaped as a file manager does.
  std::string escaped = shot.string();
  escaped.replace(escaped.find("Screen Shot"), 11, "Screen\\ Shot");
  tmux->paste(escaped);
  ASSERT_TRUE(tmux->waitForScreen("Image added. It goes with your next message.", 10)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("▣", 5)) << tmux->screen();
  tmux->type("what do you think of this?");
  tmux->keys({"Enter"});

  // The service stored the picture as a JPEG of 1600 × 1200 under an upper-case id.
  const fs::path media = home.state() / "chat-media";
  std::optional<fs::path> stored;
  ASSERT_TRUE(test::eventually(
      [&] {
        if (!fs::exists(media)) return false;
        for (const auto& e : fs::directory_iterator(media)) stored = e.path();
        return stored.has_value();
      },
      20s))
      << tmux->screen();
  auto looked = process::run(*process::find("identify"), {"-format", "%m %w %h", stored->string()});
  EXPECT_EQ(looked.output, "JPEG 1600 1200");
  const std::string id = stored->stem().string();
  EXPECT_EQ(id, text::upper(id));
  json::Value given;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& run : test::FakeAgent::work(home.path()))
          if (run.value("program", "") == "claude" &&
              run.dump().find("what do you think of this?") != std::string::npos)
            given = run;
        return given.is_object();
      },
      30s))
      << tmux->screen();
  // Claude is given the stored picture itself beside the text.
  auto input = json::tryParse(given.value("stdin", "")).value_or(json::Value());
  ASSERT_TRUE(input.is_object());
  const json::Value& content = input["message"]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["text"], "what do you think of this?");
  EXPECT_EQ(content[1]["source"]["media_type"], "image/jpeg");
  EXPECT_TRUE(content[1]["source"]["data"] == base64::encode(test::readBytes(*stored)));
  EXPECT_EQ(input["session_id"], chat);

  // "/away": the footer shows it at once and the service keeps it.
  tmux->type("/away");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Questions go straight to your iPhone.", 10)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("^D Away", 5)) << tmux->screen();
  EXPECT_TRUE(test::eventually([&] { return service.get("/v1/presence").json().value("mode", "") == "away"; }, 10s));
  quitsRestored(*tmux);
}

}  // namespace
}  // namespace tarnwick
