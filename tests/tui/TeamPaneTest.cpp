// The team pane: golden screens of runs in their states, with the progress, chips and log checked
// cell by cell where the figures matter.
#include <gtest/gtest.h>

#include "base/Text.hpp"
#include "tui/Screens.hpp"

namespace tarnwick::tui {
namespace {

using screens::expectScreen;
using screens::Scene;

std::string rowOf(const Grid& g, int y) {
  std::string out;
  for (int x = 0; x < g.width(); ++x) out += g.at(x, y).ch;
  return out;
}

int cellsOf(const Grid& g, int y, std::string_view ch, RGB fg) {
  int n = 0;
  for (int x = 0; x < g.width(); ++x)
    if (g.at(x, y).ch == ch && g.at(x, y).fg == fg) ++n;
  return n;
}

// The first column of row y where `text` begins, or -1.
int columnOf(const Grid& g, int y, std::string_view text) {
  const auto glyphs = text::graphemes(text);
  for (int x = 0; x + static_cast<int>(glyphs.size()) <= g.width(); ++x) {
    bool all = true;
    for (size_t k = 0; k < glyphs.size() && all; ++k) all = g.at(x + static_cast<int>(k), y).ch == glyphs[k];
    if (all) return x;
  }
  return -1;
}

// A team tab without the sidebar, so the pane starts at column 0.
void teamTab(Scene& s) {
  s.app->sidebar = false;
  s.app->tabs = {"team|r1"};
  s.app->active = 0;
  s.at(3);
}

TeamTask task(std::string title, std::string status, std::string agent = "claude") {
  return TeamTask{std::move(title), std::move(agent), std::move(status)};
}

TEST(TuiTeamPane, ARunNotFetchedYetShowsOnlyLoading) {
  Scene s(60, 16);
  teamTab(s);
  const Grid& g = s.render();
  EXPECT_EQ(columnOf(g, 2, "Loading the team…"), 2);
  expectScreen("team-loading-60x16", g);
}

TEST(TuiTeamPane, ProgressCountsDoneAndMergedTasksAndLabelsTheRun) {
  struct Row {
    std::string name, status;
    std::vector<TeamTask> tasks;
    int filled;
    std::string figures, label;
    RGB labelColour;
  } rows[] = {
      {"five",
       "finished",
       {task("Parser", "done"), task("Lexer", "merged"), task("Docs", "done", "codex"), task("Tests", "finished"),
        task("Bench", "working")},
       24,
       "3 of 5 done",
       "Done",
       colour::secondary},
      {"none", "review", {}, 0, "0 of 0 done", "Plan ready", colour::amber},
      {"stopped", "stopped", {task("A", "failed")}, 0, "0 of 1 done", "Stopped", colour::secondary},
      {"unknown", "", {task("A", "done"), task("B", "todo")}, 20, "1 of 2 done", "Working", colour::lime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s(60, 24);
    teamTab(s);
    TeamRun run;
    run.goal = "Make the build fast";
    run.status = row.status;
    run.tasks = row.tasks;
    s.state().storeTeam("r1", run);
    const Grid& g = s.render();
    EXPECT_EQ(cellsOf(g, 2, "━", colour::lime), row.filled);
    EXPECT_EQ(cellsOf(g, 2, "━", colour::divider), 40 - row.filled);
    EXPECT_EQ(columnOf(g, 2, row.figures), 4 + 40);
    EXPECT_EQ(columnOf(g, 1, row.label), 60 - static_cast<int>(text::graphemeCount(row.label)) - 3);
    EXPECT_EQ(g.at(60 - static_cast<int>(text::graphemeCount(row.label)) - 3, 1).fg, row.labelColour);
    EXPECT_TRUE(g.at(60 - static_cast<int>(text::graphemeCount(row.label)) - 3, 1).bold);
    if (row.name == "five") {
      // "finished" is neither counted nor marked done; chips that do not fit end the row, no "…".
      EXPECT_NE(columnOf(g, 3, " ✓ Parser · claude "), -1);
      EXPECT_EQ(columnOf(g, 3, "◌ Tests"), -1);
      EXPECT_EQ(columnOf(g, 3, "…"), -1);
      expectScreen("team-five-tasks-60x24", g);
    }
    if (row.name == "unknown") expectScreen("team-working-unknown-status-60x24", g);
  }
}

TEST(TuiTeamPane, ChipsMarkEachTaskAndTheLogShowsEveryKindOfMessage) {
  Scene s(150, 40);
  teamTab(s);
  TeamRun run;
  run.goal = "Ship the release notes";
  run.status = "running";
  run.tasks = {task("Write the changelog for the release", "working"), task("Finished one", "finished", "codex"),
               task("Broke", "failed", "gemini"), task("Waiting", "todo")};
  run.messages = {
      {"e1", "vesk", "", "event", "Plan approved", {}, {}},
      {"y1", "you", "", "message", "Please keep it short and mention the new flags in a list.", {}, {}},
      {"a1", "lead", "claude", "message", "I'll do that. **First** the `changelog`.\n- flags\n- fixes", {}, {}},
      {"s1", "system", "", "message", "Member started", {}, {}},
      {"q1", "codex", "codex", "question", "Which version?", {"1.2", "2.0"}, std::string("2.0")},
      {"n1", "helper bot", "", "message", "No agent name here.", {}, {}},
      {"q2", "lead", "claude", "question", "Publish now?", {"Yes", "Later", "Never"}, {}},
  };
  s.state().storeTeam("r1", run);
  const Grid& g = s.render();
  std::string all;
  for (int y = 0; y < g.height(); ++y) all += rowOf(g, y) + "\n";
  EXPECT_NE(all.find(" ◐ Write the changelog f… · claude "), std::string::npos);
  EXPECT_NE(all.find(" ◌ Finished one · codex "), std::string::npos);
  EXPECT_NE(all.find(" ✕ Broke · gemini "), std::string::npos);
  EXPECT_NE(all.find("   — Plan approved —"), std::string::npos);
  EXPECT_NE(all.find("  You answered: 2.0"), std::string::npos);
  EXPECT_NE(all.find("⏺ Helper Bot"), std::string::npos);
  EXPECT_NE(all.find("    1  Yes"), std::string::npos);
  EXPECT_NE(all.find("    3  Never"), std::string::npos);
  EXPECT_NE(all.find("a number answers · !text answers in words"), std::string::npos);
  // The event lines sit right after the line before them, with no blank line around them.
  int event = -1;
  for (int y = 0; y < g.height(); ++y)
    if (rowOf(g, y).find("— Plan approved —") != std::string::npos) event = y;
  ASSERT_GE(event, 5);
  EXPECT_EQ(event, 5);
  expectScreen("team-log-150x40", g);

  // Answered, the hint moves on; the log keeps every unchanged message's lines.
  run.messages.back().answer = "Later";
  run.status = "review";
  s.state().storeTeam("r1", run);
  const Grid& again = s.render();
  all.clear();
  for (int y = 0; y < again.height(); ++y) all += rowOf(again, y) + "\n";
  EXPECT_NE(all.find("  You answered: Later"), std::string::npos);
  EXPECT_NE(all.find("/approve starts it · or write what to change"), std::string::npos);
  EXPECT_NE(all.find("Plan ready"), std::string::npos);
}

TEST(TuiTeamPane, ALongLogScrollsAndKeepsItsNewestLinesAtTheBottom) {
  Scene s(100, 30);
  teamTab(s);
  TeamRun run;
  run.goal = "Big run";
  run.status = "done";
  for (int i = 0; i < 10000; ++i)
    run.messages.push_back({"m" + std::to_string(i), "lead", "claude", "message", "Note " + std::to_string(i), {}, {}});
  s.state().storeTeam("r1", run);
  s.app->scroll = 1 << 30;
  const Grid& g = s.render();
  // Scrolled as far as it goes: the first message at the top of the log.
  EXPECT_EQ(s.app->scroll, 30000 - (30 - s.app->composerHeight(std::min(94 + 2, 96)) - 7));
  // Its blank line first, then the name.
  EXPECT_NE(rowOf(g, 6).find("⏺ Claude"), std::string::npos);
  EXPECT_NE(rowOf(g, 7).find("Note 0 "), std::string::npos);
  s.app->scroll = 0;
  const Grid& bottom = s.render();
  bool newest = false;
  for (int y = 5; y < s.app->composerTop; ++y) newest |= rowOf(bottom, y).find("Note 9999") != std::string::npos;
  EXPECT_TRUE(newest);
  EXPECT_NE(rowOf(bottom, 1).find("Done"), std::string::npos);
  EXPECT_NE(rowOf(bottom, 2).find("0 of 0 done"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::tui
