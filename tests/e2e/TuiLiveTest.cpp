// The client's screens kept live against the real `tarnwick serve`: a chat's feed in its tab, a
// waiting question in the sidebar, the service stopping and coming back, and a resize, in tmux.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Children.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "support/Transcript.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLiveChat = "5a1f0c2e-0000-4000-8000-0000000000a7";

class TuiLive : public ::testing::Test {
 protected:
  TuiLive() {
    project = home.path() / "proj";
    fs::create_directories(project);
    const Date at = Clock::system()->now().floored().addingSeconds(-120);
    auto record = [&](const std::string& type, const json::Value& content) {
      return json::Value{{"type", type},
                         {"cwd", project.string()},
                         {"sessionId", kLiveChat},
                         {"timestamp", at.iso()},
                         {"message", {{"role", type}, {"content", content}}}};
    };
    auto bash = [&](const std::string& id, const std::string& command) {
      return record("assistant",
                    json::Value::array(
                        {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}}}));
    };
    test::Transcript t;
    t.add(record("user", "fix the build please"));
    t.add(bash("toolu_1", "make"));
    t.add(bash("toolu_2", "make test"));
    t.add(record("assistant", json::Value::array({{{"type", "text"}, {"text", "The build passes again."}}})));
    std::string folder = project.string();
    for (char& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    transcript = ".claude/projects/" + folder + "/" + kLiveChat + ".jsonl";
    home.writeFile(transcript, t.bytes);
    later = record("assistant", json::Value::array({{{"type", "text"}, {"text", "Appended while watching."}}}));
    home.writeFile(".config/dev.mirrow.vesk/defaults.json", R"({"tabs":["claude|)" + kLiveChat + R"("]})");
    service.start();
  }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}};
  }

  test::TempHome home;
  fs::path project;
  std::string transcript;  // under home
  json::Value later;       // a record the chat gains while the client shows it
  test::Service service{home};
};

TEST_F(TuiLive, TheFeedAQuestionTheServiceGoingAwayAndAResize) {
  test::Tmux tmux("exec " + process::shellWord(TARNWICK_BIN) + " tui", environment(), project.string(), 150, 40);
  ASSERT_TRUE(tmux.waitForScreen("⎿ Ran 2 commands", 15)) << tmux.screen();
  const std::string first = tmux.screen();
  EXPECT_NE(first.find("› fix the build please"), std::string::npos) << first;
  EXPECT_NE(first.find("⏺ The build passes again."), std::string::npos) << first;
  EXPECT_NE(first.find("here · "), std::string::npos) << first;

  test::Child ask(TARNWICK_BIN, {"tarnwick", "ask", "Deploy now?", "--from", "claude"}, project);
  ASSERT_TRUE(tmux.waitForScreen("● 1 question", 10)) << tmux.screen();
  EXPECT_TRUE(tmux.waitForScreen("needs you", 5)) << tmux.screen();
  EXPECT_TRUE(tmux.waitForScreen("● Deploy now?", 5)) << tmux.screen();
  EXPECT_NE(tmux.everything(true).find("38;2;245;181;74"), std::string::npos);

  service.stop();
  const auto stopped = std::chrono::steady_clock::now();
  // The client notices within a couple of refreshes; the margin holds on a loaded machine.
  ASSERT_TRUE(tmux.waitForScreen("Not running", 10)) << tmux.screen();
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 8000ms);
  EXPECT_NE(tmux.screen().find("fix the build please"), std::string::npos) << "the chats are kept";
  service.start();
  ASSERT_TRUE(test::eventually([&] { return tmux.screen().find("Not running") == std::string::npos; }, 10s))
      << tmux.screen();

  tmux.resize(59, 40);
  ASSERT_TRUE(tmux.waitForScreen("Make the window a little bigger for vesk.", 5)) << tmux.screen();
  tmux.resize(150, 40);
  EXPECT_TRUE(tmux.waitForScreen("⎿ Ran 2 commands", 5)) << tmux.screen();
  tmux.keys({"C-q"});
}

TEST_F(TuiLive, ARecordTheChatGainsShowsWhileItIsOpen) {
  test::Tmux tmux("exec " + process::shellWord(TARNWICK_BIN) + " tui", environment(), project.string(), 150, 40);
  ASSERT_TRUE(tmux.waitForScreen("⏺ The build passes again.", 15)) << tmux.screen();
  // The whole page is in; a quiet chat is fetched again every few seconds.
  {
    std::ofstream out(home.path() / transcript, std::ios::app | std::ios::binary);
    out << json::encode(later) << "\n";
  }
  EXPECT_TRUE(tmux.waitForScreen("⏺ Appended while watching.", 15)) << tmux.screen();
  tmux.keys({"C-q"});
}

}  // namespace
}  // namespace tarnwick
