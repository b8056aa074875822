// Leading a team run from the client against the real `tarnwick serve`, in tmux: the run opens in its
// tab with its plan ready, "/approve" starts it, and a member's question is answered by its number.
#include <gtest/gtest.h>

#include <chrono>

#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/Tmux.hpp"
#include "support/VeskTeam.hpp"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

class TuiTeamLive : public VeskTeamFixture {
 protected:
  TuiTeamLive() : VeskTeamFixture(json::Value{{"programs", {{"claude", "claude-start"}, {"codex", "codex-exec"}}}}) {}
  std::unique_ptr<Tmux> client() {
    const std::string line =
        "sh -c " + Tmux::quote("exec " + process::shellWord(TARNWICK_BIN) + " tui") + "; echo \"status=$?\"; sleep 60";
    return std::make_unique<Tmux>(line,
                                  std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                     {"PATH", FakeAgent::path(home.path())},
                                                                     {"LANG", "C.UTF-8"},
                                                                     {"TERM", "xterm-256color"}},
                                  repo.string(), 150, 40);
  }
};

TEST_F(TuiTeamLive, ARunOpensWithItsPlanIsApprovedAndAQuestionIsAnsweredByNumber) {
  const VeskRun run = startRun("Add dark mode");
  ASSERT_EQ(verb(run.id, "plan",
                 {{"summary", "Two parts."}, {"tasks", {teamTask("Toggle", "codex"), teamTask("Tests", "claude")}}})
                .status,
            200);
  auto tmux = client();
  ASSERT_TRUE(tmux->waitForScreen("Add dark mode", 20)) << tmux->screen();
  // A click on the run's row in the sidebar opens its tab.
  const std::string screen = tmux->screen();
  int row = 0;
  size_t start = 0, found = std::string::npos;
  for (; start < screen.size(); ++row) {
    const size_t end = screen.find('\n', start);
    if (screen.substr(start, end - start).find("Add dark mode") != std::string::npos) {
      found = start;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_NE(found, std::string::npos) << screen;
  tmux->bytes("\x1b[<0;5;" + std::to_string(row + 1) + "M\x1b[<0;5;" + std::to_string(row + 1) + "m");
  ASSERT_TRUE(tmux->waitForScreen("◐ Add dark mode", 10)) << tmux->screen();
  ASSERT_TRUE(tmux->waitForScreen("Plan ready", 15)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("/approve starts it · or write what to change", 5)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("0 of 2 done", 5)) << tmux->screen();

  tmux->keys({"Tab"});
  tmux->type("/approve");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Approve: done.", 60)) << tmux->screen();
  ASSERT_TRUE(eventually([&] { return read(run.id).status == "running"; }, 30s)) << service.err();

  auto asked = verb(run.id, "ask", {{"task", "t1"}, {"text", "Which colour?"}, {"options", {"Blue", "Green", "Red"}}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  ASSERT_TRUE(tmux->waitForScreen("2  Green", 20)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("a number answers · !text answers in words", 5)) << tmux->screen();
  tmux->type("2");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Answered.", 30)) << tmux->screen();
  EXPECT_TRUE(tmux->waitForScreen("You answered: Green", 10)) << tmux->screen();
  std::optional<std::string> answer;
  for (const auto& m : read(run.id).messages)
    if (m.kind == "question") answer = m.answer;
  EXPECT_EQ(answer, "Green");

  tmux->keys({"C-q"});
  ASSERT_TRUE(tmux->waitForScreen("status=0", 15)) << tmux->screen();
}

}  // namespace
}  // namespace tarnwick::test
