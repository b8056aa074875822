#include <gtest/gtest.h>

#include <fstream>

#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;

// The client with its service actions recorded instead of started.
class RecordingApp : public App {
 public:
  using App::App;
  std::vector<std::string> log;
  std::vector<std::string> mentions;

  void send() override { log.push_back("send " + draft); }
  void attach(const std::string& path) override { log.push_back("attach " + path); }
  void runSlash() override { log.push_back("slash " + draft); }
  void cyclePresence() override { log.push_back("presence"); }
  void teamAct(const std::string& verb, std::map<std::string, std::string> fields) override {
    std::string line = "team " + verb;
    for (const auto& [k, v] : fields) line += " " + k + "=" + v;
    log.push_back(line);
  }
  void openSteps() override { log.push_back("steps"); }
  void openStep(const Entry& step) override { log.push_back("step " + step.text); }
  std::vector<std::string> mentionHits() const override { return mentions; }
  void completeMention() override { log.push_back("mention"); }
  void openRealCLI() override { log.push_back("cli"); }
  void answer(const Ask& ask, const std::string& text) override { log.push_back("answer " + ask.id + " " + text); }
  void choose(const std::string& key, int n, const std::string& label) override {
    log.push_back("choose " + key + " " + std::to_string(n) + " " + label);
  }
  void openNewChat() override { log.push_back("new"); }
  void startChat() override { log.push_back("start"); }
  void stopAgent(const std::string& key) override { log.push_back("stop " + key); }
};

Chat handlingChat(std::string agent, std::string id, std::string title, std::string project, bool working = false) {
  Chat c;
  c.agent = std::move(agent);
  c.id = std::move(id);
  c.title = std::move(title);
  c.project = std::move(project);
  c.path = "~/" + c.project;
  c.working = working;
  return c;
}

// A client on a manual clock in its own HOME, pointed at a port nothing listens on (opening a tab
// starts a feed fetch, which fails there and changes nothing).
class TuiHandling : public ::testing::Test {
 protected:
  TuiHandling() {
    Config c;
    c.token = std::string(64, 'a');
    c.port = static_cast<uint16_t>(noService.port());
    app = std::make_unique<RecordingApp>(ServiceClient(c), home.path(), clock, -1, -1);
    app->width = 150;
    app->height = 40;
    app->here = home.path().string();
    std::lock_guard g(app->state->lock);
    app->state->chats = {handlingChat("claude", "c1", "Fix the build", "api"),
                         handlingChat("codex", "x2", "Write docs", "web"),
                         handlingChat("claude", "c3", "Tidy up", "api")};
    app->state->teams = {Team{"r1", "Ship it", "running", 1, 3, false}};
  }
  ~TuiHandling() override {
    EXPECT_TRUE(test::eventually([&] { return app->running() == 0; }, 15s));
  }
  void press(std::vector<Key> keys) { app->handle(keys); }
  void type(std::string_view s) {
    for (char c : s) press({keys::Char{std::string(1, c)}});
  }

  test::TempHome home;
  test::ClosedPort noService;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<RecordingApp> app;
};

}  // namespace

TEST_F(TuiHandling, DownDownEnterOpensTheThirdChatAndFocusesTheComposer) {
  press({keys::Down{}, keys::Down{}, keys::Down{}, keys::Down{}, keys::Up{}, keys::Enter{}});
  // Four rows: three chats and a team run; the fourth Down stops at the run, Up goes back.
  EXPECT_EQ(app->selected, 2);
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"claude|c3"}));
  EXPECT_EQ(app->focus, Focus::composer);
  press({keys::Tab{}, keys::Down{}, keys::Right{}});
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"team|r1"}));
  press({keys::Tab{}, keys::Up{}, keys::Up{}, keys::Up{}, keys::Ctrl{'t'}});
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"team|r1", "claude|c1"}));
  EXPECT_EQ(app->active, 1);
}

TEST_F(TuiHandling, TabsOpenCloseAndMoveWithinTheirEnds) {
  for (int i = 0; i < 9; ++i) app->open("claude|t" + std::to_string(i), true);
  // The ninth drops the first; the new one is the eighth and open.
  ASSERT_EQ(app->tabs.size(), 8u);
  EXPECT_EQ(app->tabs.front(), "claude|t1");
  EXPECT_EQ(app->tabs.back(), "claude|t8");
  EXPECT_EQ(app->active, 7);
  // An open key only switches.
  app->open("claude|t3", false);
  EXPECT_EQ(app->active, 2);
  EXPECT_EQ(app->tabs.size(), 8u);
  // Without the new-tab flag the open tab's key is replaced.
  app->open("codex|x2", false);
  EXPECT_EQ(app->tabs[2], "codex|x2");
  app->tabs = {"a|1", "b|2", "c|3"};
  app->active = 2;
  press({keys::Char{"]"}});
  EXPECT_EQ(app->active, 2);
  app->closeTab();
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"a|1", "b|2"}));
  EXPECT_EQ(app->active, 1);
  press({keys::Char{"["}, keys::Char{"["}, keys::Left{}});
  EXPECT_EQ(app->active, 0);
  press({keys::Ctrl{'x'}, keys::Ctrl{'w'}});
  EXPECT_TRUE(app->tabs.empty());
  EXPECT_EQ(app->active, 0);
  app->closeTab();  // no open tab: nothing
  app->tabs = {"a|1", "b|2"};
  // Tab numbers beyond the tabs do nothing; a valid one opens and focuses the composer.
  press({keys::TabNumber{5}});
  EXPECT_EQ(app->active, 0);
  EXPECT_EQ(app->focus, Focus::sidebar);
  press({keys::TabNumber{1}});
  EXPECT_EQ(app->active, 1);
  EXPECT_EQ(app->focus, Focus::composer);
}

TEST_F(TuiHandling, TheTwoEscStopIsArmedForOneChat) {
  app->tabs = {"claude|c1", "codex|x2"};
  {
    std::lock_guard g(app->state->lock);
    for (auto& c : app->state->chats) c.working = true;
  }
  app->focus = Focus::composer;
  struct Row {
    double after;
    bool stops;
  };
  for (auto [after, stops] : {Row{1.2, true}, Row{1.5, false}}) {
    app->log.clear();
    app->stopArmed.reset();
    press({keys::Esc{}});
    {
      std::lock_guard g(app->state->lock);
      ASSERT_TRUE(app->state->toast);
      EXPECT_EQ(app->state->toast->text, "Press Esc again to stop it.");
    }
    clock->advance(after);
    press({keys::Esc{}});
    EXPECT_EQ(app->log, stops ? std::vector<std::string>{"stop claude|c1"} : std::vector<std::string>{}) << after;
    clock->advance(5);
  }
  // Armed on the first chat, an Esc on the second arms again instead of stopping it.
  app->log.clear();
  app->stopArmed.reset();
  press({keys::Esc{}, keys::TabNumber{1}, keys::Esc{}});
  EXPECT_TRUE(app->log.empty());
  press({keys::Esc{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"stop codex|x2"}));
  // On an idle chat: a slash draft is cleared, any other draft stays and the focus moves.
  {
    std::lock_guard g(app->state->lock);
    for (auto& c : app->state->chats) c.working = false;
  }
  app->draft = "/mod";
  press({keys::Esc{}});
  EXPECT_EQ(app->draft, "");
  EXPECT_EQ(app->focus, Focus::composer);
  app->draft = "hello";
  press({keys::Esc{}});
  EXPECT_EQ(app->draft, "hello");
  EXPECT_EQ(app->focus, Focus::sidebar);
}

TEST_F(TuiHandling, TheComposerEditsItsDraft) {
  app->focus = Focus::composer;
  type("one two");
  press({keys::WordLeft{}, keys::Char{"x"}, keys::End{}, keys::Backspace{}, keys::Newline{}, keys::Char{"é"}});
  EXPECT_EQ(app->draft, "one xtw\né");
  EXPECT_EQ(app->cursor, 9);
  press({keys::Home{}, keys::Delete{}, keys::Left{}, keys::Left{}, keys::Ctrl{'e'}});
  EXPECT_EQ(app->draft, "one xtw\n");
  EXPECT_EQ(app->cursor, 7);
  press({keys::Ctrl{'w'}});
  EXPECT_EQ(app->draft, "one \n");
  press({keys::Right{}, keys::Char{"\x07"}, keys::Char{"\xC2\x9B"}});
  EXPECT_EQ(app->draft, "one \n");  // control characters go into no draft
  press({keys::Left{}, keys::Ctrl{'u'}});
  EXPECT_EQ(app->draft, "\n");
  EXPECT_EQ(app->cursor, 0);
  // Backspace at the start removes the newest attachment.
  app->draft.clear();
  app->attachments = {{"a", "/a"}, {"b", "/b"}};
  press({keys::Backspace{}});
  EXPECT_EQ(app->attachments.size(), 1u);
}

TEST_F(TuiHandling, HistoryRecallAndScrolling) {
  app->focus = Focus::composer;
  app->history = {"first", "second"};
  press({keys::Up{}});
  EXPECT_EQ(app->draft, "second");
  press({keys::Up{}, keys::Up{}});
  EXPECT_EQ(app->draft, "first");
  EXPECT_EQ(app->historyIndex, 0);
  press({keys::Down{}});
  EXPECT_EQ(app->draft, "second");
  press({keys::Down{}});
  EXPECT_EQ(app->draft, "");
  EXPECT_FALSE(app->historyIndex);
  type("typed");
  press({keys::Up{}});
  EXPECT_EQ(app->draft, "typed");
  EXPECT_EQ(app->scroll, 1);
  press({keys::Down{}, keys::Down{}});
  EXPECT_EQ(app->scroll, 0);
  press({keys::PageUp{}});
  EXPECT_EQ(app->scroll, 20);
  press({keys::Wheel{3}, keys::PageDown{}});
  EXPECT_EQ(app->scroll, 0);
}

TEST_F(TuiHandling, EnterRules) {
  app->tabs = {"claude|c1"};
  app->focus = Focus::composer;
  {
    std::lock_guard g(app->state->lock);
    app->state->prompts["claude|c1"] = ScreenPrompt{"Go?", "", {{1, "Yes"}, {2, "No"}, {4, "Later"}}};
    app->state->asks = {Ask{"q1", "Deploy?", "Claude", "api", {"Yes", "No", "Wait"}, false}};
  }
  // A prompt option by its number.
  app->draft = "4";
  press({keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"choose claude|c1 4 Later"}));
  EXPECT_EQ(app->draft, "");
  // 3 is no option of the prompt: the question's third option, but only when its box drew it.
  app->log.clear();
  app->draft = "3";
  press({keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"send 3"}));
  app->askShown = "q1";
  app->draft = " 2 ";
  {
    std::lock_guard g(app->state->lock);
    app->state->prompts.clear();
  }
  app->log.clear();
  press({keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"answer q1 No"}));
  // A backslash before the cursor becomes a line break.
  app->log.clear();
  app->draft = "line\\";
  app->cursor = 5;
  press({keys::Enter{}});
  EXPECT_EQ(app->draft, "line\n");
  EXPECT_TRUE(app->log.empty());
  // A slash command, and an absolute path that is no file going on as a message.
  app->draft = "/model";
  press({keys::Enter{}});
  app->draft = "/usr/no such/thing";
  press({keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"slash /model", "send /usr/no such/thing"}));
  // "/attach " and a path is a command, in any letter case, whatever the path holds.
  app->log.clear();
  for (const char* d : {"/attach /usr/no such/thing", "/Attach a/b.txt"}) {
    app->draft = d;
    press({keys::Enter{}});
  }
  EXPECT_EQ(app->log, (std::vector<std::string>{"slash /attach /usr/no such/thing", "slash /Attach a/b.txt"}));
  // A file's path is attached.
  const auto file = home.path() / "my notes.txt";
  std::ofstream(file) << "x";
  app->log.clear();
  app->draft = "'" + file.string() + "'";
  press({keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"attach " + file.string()}));
  EXPECT_EQ(app->draft, "");
  // Mention hits take Enter and Tab.
  app->log.clear();
  app->mentions = {"src/a.cpp"};
  app->draft = "see @sr";
  press({keys::Enter{}, keys::Tab{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"mention", "mention"}));
}

TEST_F(TuiHandling, EnterOnATeamTab) {
  app->tabs = {"team|r1"};
  app->focus = Focus::composer;
  {
    std::lock_guard g(app->state->lock);
    TeamRun run;
    run.goal = "Ship it";
    run.messages = {TeamMessage{"m1", "lead", "claude", "question", "Which?", {"A", "B"}, std::nullopt}};
    app->state->teamRuns["r1"] = run;
  }
  for (const char* typed : {"2", "!both of them", "hello there", "   "}) {
    app->draft = typed;
    press({keys::Enter{}});
  }
  EXPECT_EQ(app->log,
            (std::vector<std::string>{"team answer message=m1 text=B", "team answer message=m1 text=both of them",
                                      "team message text=hello there"}));
  EXPECT_EQ(app->draft, "   ");
  EXPECT_EQ(app->history, (std::vector<std::string>{"2", "!both of them", "hello there"}));
}

TEST_F(TuiHandling, APasteOfPathsAttachesThemAndAnyOtherTextIsInserted) {
  app->focus = Focus::composer;
  const auto one = home.path() / "one.txt";
  const auto two = home.path() / "two words.txt";
  std::ofstream(one) << "1";
  std::ofstream(two) << "2";
  std::string escaped = two.string();
  escaped.replace(escaped.find(' '), 1, "\\ ");
  press({keys::Paste{one.string() + " " + escaped}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"attach " + one.string(), "attach " + two.string()}));
  EXPECT_EQ(app->draft, "");
  app->log.clear();
  press({keys::Paste{"look " + one.string()}});
  EXPECT_TRUE(app->log.empty());
  EXPECT_EQ(app->draft, "look " + one.string());
  EXPECT_EQ(app->cursor, static_cast<int>(app->draft.size()));
}

TEST_F(TuiHandling, OverlaysTakeEveryKeyWhileOpen) {
  // Help: any key closes; ctrl-q in an overlay does not quit.
  press({keys::Char{"?"}});
  EXPECT_EQ(app->overlay, Overlay::help);
  press({keys::Click{3, 3}});
  EXPECT_EQ(app->overlay, Overlay::none);
  press({keys::Ctrl{'k'}, keys::Ctrl{'q'}});
  EXPECT_FALSE(app->quit);
  // Search: "CODEX" matches the codex chat through its name; Enter opens it in the open tab.
  for (char c : std::string("CODEX")) press({keys::Char{std::string(1, c)}});
  EXPECT_EQ(app->query, "CODEX");
  ASSERT_EQ(app->searchHits().size(), 1u);
  press({keys::Down{}, keys::Enter{}});
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"codex|x2"}));
  EXPECT_EQ(app->focus, Focus::composer);
  EXPECT_EQ(app->overlay, Overlay::none);
  // Ctrl-c closes and does not quit.
  press({keys::Ctrl{'k'}, keys::Char{"a"}, keys::Backspace{}, keys::Backspace{}, keys::Ctrl{'c'}});
  EXPECT_EQ(app->overlay, Overlay::none);
  EXPECT_FALSE(app->quit);
  // The model picker: Enter with no models closes without a toast.
  app->overlay = Overlay::model;
  press({keys::Down{}, keys::Enter{}});
  EXPECT_EQ(app->overlay, Overlay::none);
  std::lock_guard g(app->state->lock);
  EXPECT_FALSE(app->state->toast);
}

TEST_F(TuiHandling, TheAnswerOverlayAnswersOnlyTheQuestionItOpenedOn) {
  {
    std::lock_guard g(app->state->lock);
    app->state->asks = {Ask{"q1", "Deploy?", "Claude", "api", {"Yes", "No"}, false}};
  }
  press({keys::Char{"a"}});
  ASSERT_EQ(app->overlay, Overlay::answer);
  // A newer question arrives first in the list before the key: the pinned one is still answered.
  {
    std::lock_guard g(app->state->lock);
    app->state->asks.insert(app->state->asks.begin(), Ask{"q2", "Delete?", "Claude", "api", {"Yes", "No"}, true});
  }
  press({keys::Char{"1"}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"answer q1 Yes"}));
  EXPECT_EQ(app->overlay, Overlay::none);
  // A run request takes digits only.
  app->log.clear();
  press({keys::Ctrl{'j'}, keys::Char{"o"}, keys::Char{"k"}, keys::Enter{}});
  EXPECT_EQ(app->draft, "");
  EXPECT_TRUE(app->log.empty());
  // Its question answered elsewhere: any key closes.
  {
    std::lock_guard g(app->state->lock);
    app->state->asks.erase(app->state->asks.begin());
  }
  press({keys::Char{"1"}});
  EXPECT_EQ(app->overlay, Overlay::none);
  EXPECT_TRUE(app->log.empty());
  // A typed reply to a plain question.
  press({keys::Char{"a"}, keys::Char{"o"}, keys::Char{"k"}, keys::Backspace{}, keys::Char{"n"}, keys::Enter{}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"answer q1 on"}));
  EXPECT_EQ(app->draft, "");
}

TEST_F(TuiHandling, EveryKeyInEveryOverlayWithEmptyListsKeepsEveryIndexInItsList) {
  {
    std::lock_guard g(app->state->lock);
    app->state->chats.clear();
    app->state->teams.clear();
  }
  app->newChat.folders.clear();
  const std::vector<Key> every = {
      keys::Char{"x"}, keys::Char{"1"}, keys::Char{" "},   keys::Char{"q"},   keys::Ctrl{'q'},    keys::Ctrl{'n'},
      keys::Wheel{3},  keys::Wheel{-3}, keys::Paste{"p"},  keys::Click{0, 0}, keys::TabNumber{3}, keys::Enter{},
      keys::Newline{}, keys::Tab{},     keys::Backspace{}, keys::Delete{},    keys::Up{},         keys::Down{},
      keys::Left{},    keys::Right{},   keys::WordLeft{},  keys::WordRight{}, keys::Home{},       keys::End{},
      keys::PageUp{},  keys::PageDown{}};
  for (Overlay o : {Overlay::help, Overlay::search, Overlay::answer, Overlay::newChat, Overlay::model, Overlay::steps,
                    Overlay::viewer}) {
    for (const Key& k : every) {
      SCOPED_TRACE(describe(k));
      app->overlay = o;
      press({k});
      EXPECT_FALSE(app->quit);
      EXPECT_EQ(app->selected, 0);
      EXPECT_EQ(app->newChat.folder, 0);
      EXPECT_EQ(app->newChat.agent, std::holds_alternative<keys::Right>(k) && o == Overlay::newChat ? 1 : 0);
      app->newChat.agent = 0;
      EXPECT_EQ(app->modelPick, 0);
      EXPECT_EQ(app->stepPick, 0);
      EXPECT_EQ(app->viewerScroll, 0);
      EXPECT_TRUE(app->tabs.empty());
    }
  }
  // Only the form's Enter reaches an action (which starts nothing without a folder, in the app itself).
  for (const auto& line : app->log) EXPECT_EQ(line, "start");
  // Clicks far off the screen open nothing.
  app->overlay = Overlay::none;
  press({keys::Click{100000, 100000}, keys::Click{100000, 0}, keys::Click{0, 100000}});
  EXPECT_TRUE(app->tabs.empty());
}

TEST_F(TuiHandling, ClicksGoThroughTheLastFramesHits) {
  app->sideWidth = 30;
  app->composerTop = 30;
  app->sidebarHits = {{4, 0}, {6, 1}, {8, 2}};
  app->teamHits = {{12, 3}};
  app->tabs = {"claude|c1"};
  app->tabHits = {{31, 50, 0}, {51, 70, 1}};
  // A chat's second row opens it in the open tab.
  press({keys::Click{5, 7}});
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"codex|x2"}));
  EXPECT_EQ(app->selected, 1);
  EXPECT_EQ(app->focus, Focus::composer);
  // A team row opens the run through the selection.
  press({keys::Click{5, 12}});
  EXPECT_EQ(app->tabs, (std::vector<std::string>{"team|r1"}));
  EXPECT_EQ(app->selected, 3);
  // A stale tab hit does nothing.
  app->focus = Focus::sidebar;
  press({keys::Click{60, 0}});
  EXPECT_EQ(app->active, 0);
  EXPECT_EQ(app->focus, Focus::sidebar);
  // Below the composer's top edge: the composer takes the focus; elsewhere nothing.
  press({keys::Click{100, 20}});
  EXPECT_EQ(app->focus, Focus::sidebar);
  press({keys::Click{100, 31}});
  EXPECT_EQ(app->focus, Focus::composer);
}

TEST_F(TuiHandling, GlobalBindings) {
  press({keys::Ctrl{'n'}, keys::Ctrl{'d'}, keys::Ctrl{'o'}, keys::Ctrl{'r'}, keys::Char{"n"}});
  EXPECT_EQ(app->log, (std::vector<std::string>{"new", "presence", "cli", "steps", "new"}));
  app->lastFrame = {"x"};
  press({keys::Ctrl{'b'}});
  EXPECT_FALSE(app->sidebar);
  EXPECT_TRUE(app->lastFrame.empty());
  app->lastFrame = {"x"};
  press({keys::Ctrl{'l'}});
  EXPECT_TRUE(app->lastFrame.empty());
  // "/" in the sidebar starts a slash command; ctrl-j without questions does nothing.
  press({keys::Ctrl{'j'}, keys::Char{"/"}});
  EXPECT_EQ(app->overlay, Overlay::none);
  EXPECT_EQ(app->draft, "/");
  EXPECT_EQ(app->cursor, 1);
  EXPECT_EQ(app->focus, Focus::composer);
  press({keys::Tab{}, keys::Char{"q"}});
  EXPECT_TRUE(app->quit);
}

}  // namespace tarnwick::tui
