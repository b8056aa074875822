// The open chat's steps in the client against the real `tarnwick serve`, in tmux: ^R lists what the
// agent did, Enter on a command shows the command, its output and its exit line in red, and q closes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "support/Transcript.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kChat = "0199c0de-0000-4000-8000-0000000000d1";

json::Value codexRecord(const std::string& type, const json::Value& payload) {
  return {
      {"timestamp", Clock::system()->now().floored().addingSeconds(-60).iso()}, {"type", type}, {"payload", payload}};
}

json::Value message(const std::string& role, const std::string& text) {
  return codexRecord(
      "response_item",
      {{"type", "message"},
       {"role", role},
       {"content", json::Value::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}});
}

TEST(TuiStepsLive, ACommandStepShowsItsOutputAndItsExitLineInRed) {
  test::TempHome home;
  const fs::path project = home.path() / "proj";
  fs::create_directories(project);
  test::Transcript t;
  t.add(codexRecord("session_meta", {{"id", kChat}, {"cwd", project.string()}, {"originator", "codex_cli_rs"}}));
  t.add(message("user", "run the tests"));
  t.add(codexRecord("response_item", {{"type", "function_call"},
                                      {"name", "exec_command"},
                                      {"arguments", json::encode(json::Value{{"cmd", "go test"}})},
                                      {"call_id", "call_1"}}));
  t.add(codexRecord(
      "response_item",
      {{"type", "function_call_output"},
       {"call_id", "call_1"},
       {"output", "Chunk ID: 1a\nProcess exited with code 1\nOutput:\n--- FAIL: TestSum (0.00s)\nFAIL\n"}}));
  t.add(message("assistant", "The sum test fails."));
  const std::string day = Clock::system()->now().iso().substr(0, 10);
  home.writeFile(".codex/sessions/" + day.substr(0, 4) + "/" + day.substr(5, 2) + "/" + day.substr(8, 2) + "/rollout-" +
                     day + "T10-00-00-" + kChat + ".jsonl",
                 t.bytes);
  home.writeFile(".config/dev.mirrow.vesk/defaults.json", R"({"tabs":["codex|)" + kChat + R"("]})");
  test::Service service{home};
  service.start();

  test::Tmux tmux(
      "exec " + process::shellWord(TARNWICK_BIN) + " tui",
      {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}},
      project.string(), 150, 40);
  ASSERT_TRUE(tmux.waitForScreen("The sum test fails.", 20)) << tmux.screen();
  tmux.keys({"C-r"});
  ASSERT_TRUE(tmux.waitForScreen("Steps · ↑↓ ⏎ opens · Esc closes", 10)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.waitForScreen("$ go test", 15)) << tmux.screen();
  ASSERT_TRUE(tmux.waitForScreen("exit 1", 15)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("Step · "), std::string::npos) << screen;
  EXPECT_NE(screen.find("--- FAIL: TestSum (0.00s)"), std::string::npos) << screen;
  // The command in lime, the exit line in red.
  const std::string coloured = tmux.everything(true);
  EXPECT_NE(coloured.find("38;2;185;243;106m$ go test"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("38;2;224;108;90mexit 1"), std::string::npos) << coloured;
  tmux.type("q");
  EXPECT_TRUE(test::eventually([&] { return tmux.screen().find("exit 1") == std::string::npos; }, 10s))
      << tmux.screen();
  tmux.keys({"C-q"});
  EXPECT_TRUE(test::eventually([&] { return tmux.ended(); }, 15s)) << tmux.screen();
}

}  // namespace
}  // namespace tarnwick
