#include <gtest/gtest.h>

#include "base/Text.hpp"
#include "tui/Readers.hpp"
#include "tui/Screens.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {
namespace {

using screens::expectScreen;
using screens::Scene;

Chat sceneChat(const Scene& s, std::string agent, std::string id, std::string title, std::string project,
               bool working = false, double ago = 180) {
  Chat c;
  c.agent = std::move(agent);
  c.id = std::move(id);
  c.title = std::move(title);
  c.project = std::move(project);
  c.path = "~/" + c.project;
  c.working = working;
  c.updated = Date::fromMicros(s.now().micros() - static_cast<int64_t>(ago * 1e6));
  return c;
}

std::string rowText(const Grid& g, int y) {
  std::string out;
  for (int x = 0; x < g.width(); ++x) out += g.at(x, y).ch;
  return out;
}

TEST(TuiScreen, SizesAroundTheSmallestFullScreen) {
  for (auto [w, h, name] : {std::tuple{60, 16, "full-60x16"}, std::tuple{59, 16, "small-59x16"},
                            std::tuple{60, 15, "small-60x15"}, std::tuple{60, 1, "small-60x1"}}) {
    Scene s(w, h);
    s.state().chats = {sceneChat(s, "claude", "c1", "Fix the build", "api", true)};
    s.at(5);
    expectScreen(name, s.render());
  }
  Scene s(60, 16);
  s.at(5);
  const Grid& g = s.render();
  // The footer stops before "^O real CLI" at this width.
  EXPECT_NE(rowText(g, 15).find("^J answer"), std::string::npos);
  EXPECT_EQ(rowText(g, 15).find("^O"), std::string::npos);
  EXPECT_NE(rowText(g, 15).find("^D Automatic"), std::string::npos);
}

TEST(TuiScreen, SidebarWidthsByScreenWidth) {
  for (auto [w, side] :
       {std::pair{139, 28}, std::pair{140, 28}, std::pair{150, 30}, std::pair{170, 34}, std::pair{400, 34}}) {
    Scene s(w, 40);
    s.at(5);
    s.render();
    EXPECT_EQ(s.app->sideWidth, side) << w;
    if (w == 150) expectScreen("empty-150x40", s.app->grid);
  }
  Scene off(150, 40);
  off.app->sidebar = false;
  off.at(5);
  off.render();
  EXPECT_EQ(off.app->sideWidth, 0);
}

TEST(TuiScreen, WelcomeBoxWhileStartingOrUntilLoaded) {
  Scene s(100, 32);
  {
    std::lock_guard g(s.state().lock);
    s.state().loaded = false;
  }
  s.at(0.5);
  const Grid& g = s.render();
  EXPECT_EQ(g.at(21, 11).ch, "╭");
  EXPECT_EQ(g.at(21 + 57, 11).ch, "╮");
  EXPECT_EQ(g.at(21, 17).ch, "╰");
  expectScreen("welcome-100x32", g);
  s.at(100);  // still not loaded: the box stays, the mascot working
  s.render();
  EXPECT_NE(rowText(s.app->grid, 12).find("Welcome to Tarnwick"), std::string::npos);
  for (int w : {5, 4, 1}) {
    Scene narrow(w, 10);
    narrow.at(0.1);
    narrow.render();  // no frame below 6 columns, and nothing outside the grid
  }
}

TEST(TuiScreen, AToastShowsForFourSeconds) {
  Scene s(150, 40);
  s.at(5);
  s.app->toast("Sent to Claude.");
  s.clock->advance(3.9);
  expectScreen("toast-3.9s", s.render());
  s.clock->advance(0.1);
  EXPECT_EQ(rowText(s.render(), 37).find("Sent to"), std::string::npos);
}

TEST(TuiScreen, TenChatsOnFortyRows) {
  Scene s(150, 40);
  for (int i = 0; i < 10; ++i)
    s.state().chats.push_back(sceneChat(s, i % 2 ? "codex" : "claude", "c" + std::to_string(i),
                                        "Chat number " + std::to_string(i), "api", i == 3, 60.0 * i));
  s.at(5);
  expectScreen("ten-chats-150x40", s.render());
  std::vector<std::pair<int, int>> hits;
  for (int i = 0; i < 10; ++i) hits.emplace_back(6 + 2 * i, i);
  EXPECT_EQ(s.app->sidebarHits, hits);
}

TEST(TuiScreen, ThirtyChatsScrollToTheSelectedOne) {
  Scene s(150, 24);  // 24 rows: 17 free, room for 8 chats
  for (int i = 0; i < 30; ++i)
    s.state().chats.push_back(sceneChat(s, "claude", "c" + std::to_string(i), "Chat " + std::to_string(i), "web"));
  s.app->selected = 12;
  s.at(5);
  expectScreen("thirty-chats-selected-12", s.render());
  ASSERT_EQ(s.app->sidebarHits.size(), 8u);
  EXPECT_EQ(s.app->sidebarHits.front(), (std::pair{6, 5}));
  EXPECT_EQ(s.app->sidebarHits.back(), (std::pair{20, 12}));
}

TEST(TuiScreen, RunsAfterSevenChatsAndFiveMeters) {
  Scene s(150, 40);
  for (int i = 0; i < 7; ++i)
    s.state().chats.push_back(sceneChat(s, "codex", "c" + std::to_string(i), "Chat " + std::to_string(i), "api"));
  s.state().teams = {Team{"r1", "Ship the login page", "review", 2, 4, false},
                     Team{"r2", "Clean the logs", "merged", 3, 3, false}};
  s.state().meters = {Meter{"Claude 5h", 0.79, false}, Meter{"Codex Week", 0.8, false}, Meter{"Gemini Day", 0.2, true},
                      Meter{"Odd", -5, false}, Meter{"Fifth", 0.5, false}};
  s.app->selected = 8;
  s.at(5);
  expectScreen("runs-and-meters-150x40", s.render());
  EXPECT_EQ(s.app->teamHits, (std::vector<std::pair<int, int>>{{31, 7}, {32, 8}}));
}

TEST(TuiScreen, TeamsAndLimitsStartAfterTheChatsOnSixteenRows) {
  Scene s(100, 16);
  for (int i = 0; i < 3; ++i)
    s.state().chats.push_back(sceneChat(s, "codex", "c" + std::to_string(i), "Chat " + std::to_string(i), "api"));
  s.state().teams = {Team{"r1", "Ship the login page", "review", 2, 4, false},
                     Team{"r2", "Clean the logs", "merged", 3, 3, false}};
  s.state().meters = {Meter{"Claude 5h", 0.4, false}};
  s.at(5);
  expectScreen("sections-100x16", s.render());
  // No chat row (two rows each) shares a row with a team, and nothing lands on the footer.
  ASSERT_FALSE(s.app->sidebarHits.empty());
  ASSERT_FALSE(s.app->teamHits.empty());
  const int lastChatRow = s.app->sidebarHits.back().first + 1;
  EXPECT_LT(lastChatRow, s.app->teamHits.front().first - 1);  // the TEAMS header is between
  EXPECT_LT(s.app->teamHits.back().first, 15);
}

TEST(TuiScreen, AskingMoodAndANeedsYouChat) {
  Scene s(150, 30);
  s.state().chats = {sceneChat(s, "claude", "c1", "Login flow", "api", true),
                     sceneChat(s, "codex", "c2", "Same project", "api")};
  s.state().asks = {Ask{"q1", "Deploy now?", "Claude", "api", {"Yes", "No"}, false}};
  s.at(5);
  const Grid& g = s.render();
  EXPECT_EQ(g.at(4, 1).ch, "!");
  EXPECT_EQ(rowText(g, 1).find("Tarnwick"), rowText(g, 1).find("! ") + 2);
  expectScreen("asking-150x30", g);
}

TEST(TuiScreen, TabsThatDoNotFitEndInAnEllipsis) {
  Scene s(100, 20);
  for (int i = 0; i < 6; ++i) {
    s.state().chats.push_back(sceneChat(s, "claude", "c" + std::to_string(i),
                                        "A rather long title number " + std::to_string(i), "api", i == 0));
    s.app->tabs.push_back("claude|c" + std::to_string(i));
  }
  s.app->tabs.push_back("team|gone");
  s.at(5);
  expectScreen("tabs-ellipsis-100x20", s.render());
}

TEST(TuiScreen, WideTitlesTakeTwoColumnsInTheSidebarAndTabs) {
  Scene s(150, 20);
  s.state().chats = {sceneChat(s, "claude", "c1", "数据库迁移计划和回滚步骤的详细说明", "api", true),
                     sceneChat(s, "codex", "c2", "🚀 Launch 🎉 party", "web"),
                     sceneChat(s, "claude", "c3", "Plain", "api")};
  s.app->tabs = {"claude|c1", "codex|c2", "claude|c3"};
  s.at(5);
  const Grid& g = s.render();
  expectScreen("wide-titles-150x20", g);
  // The hit zones follow the columns drawn: each tab starts one column after the one before.
  ASSERT_EQ(s.app->tabHits.size(), 3u);
  for (size_t i = 1; i < s.app->tabHits.size(); ++i)
    EXPECT_EQ(std::get<0>(s.app->tabHits[i]), std::get<1>(s.app->tabHits[i - 1]) + 1);
  EXPECT_NE(rowText(g, 0).find("Plain"), std::string::npos);
}

TEST(TuiScreen, GroupedStepsAndMessages) {
  Scene s(150, 30);
  s.state().chats = {sceneChat(s, "claude", "c1", "Fix the build", "api")};
  s.app->tabs = {"claude|c1"};
  s.state().feeds["claude|c1"] = {
      Entry{1, 0, "you", "Please fix the build", {}, "", ""},
      Entry{2, 0, "did", "Ran make", {}, "run", "make"},
      Entry{3, 0, "did", "Ran make test", {}, "run", "make test"},
      Entry{4, 0, "did", "Edited main.cpp", {"src/main.cpp"}, "edit", ""},
      Entry{5, 0, "did", "Read notes", {}, "", ""},
      Entry{6, 0, "agent", "The build is **green** again.\n- one\n- two", {}, "", ""},
  };
  s.state().feedVersions["claude|c1"] = 1;
  s.app->focus = Focus::composer;
  s.at(5);
  const Grid& g = s.render();
  expectScreen("grouped-steps-150x30", g);
  bool found = false;
  for (int y = 0; y < g.height(); ++y)
    found |= rowText(g, y).find("⎿ Ran 2 commands, edited a file, 1 more step") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(TuiScreen, AnEditOfAnEarlierEntryShowsAtOnce) {
  Scene s(150, 30);
  s.state().chats = {sceneChat(s, "claude", "c1", "Fix", "api")};
  s.app->tabs = {"claude|c1"};
  s.state().feeds["claude|c1"] = {Entry{1, 0, "agent", "first version", {}, "", ""},
                                  Entry{2, 0, "agent", "last", {}, "", ""}};
  s.state().feedVersions["claude|c1"] = 1;
  s.at(5);
  EXPECT_NE(rowText(s.render(), 3).find("first version"), std::string::npos);
  // Same length, earlier entry: a feed that changed has a new version, and the lines follow.
  s.state().feeds["claude|c1"][0].text = "other version";
  s.state().feedVersions["claude|c1"] = 2;
  EXPECT_NE(rowText(s.render(), 3).find("other version"), std::string::npos);
}

TEST(TuiScreen, PromptWithSevenOptionsAndAScrolledFeed) {
  Scene s(150, 40);
  s.state().chats = {sceneChat(s, "codex", "c1", "Pick one", "api", true)};
  s.app->tabs = {"codex|c1"};
  for (int i = 0; i < 60; ++i)
    s.state().feeds["codex|c1"].push_back(
        Entry{i, 0, i % 2 ? "agent" : "you", "Line " + std::to_string(i), {}, "", ""});
  s.state().feeds["codex|c1"].push_back(Entry{61, 0, "did", "Ran ls", {}, "run", "ls"});
  s.state().feedVersions["codex|c1"] = 1;
  ScreenPrompt p{"Allow this?", "It edits the config", {}};
  for (int i = 1; i <= 7; ++i) p.options.push_back({i + 10, "Option " + std::to_string(i)});
  s.state().prompts["codex|c1"] = p;
  s.app->scroll = 3;
  s.at(5);
  expectScreen("prompt-seven-options-150x40", s.render());
  // At the bottom of the feed the newest lines and the working line stay above the box.
  s.app->scroll = 0;
  const Grid& bottom = s.render();
  int newest = -1, working = -1, box = -1;
  for (int y = 0; y < bottom.height(); ++y) {
    const std::string row = rowText(bottom, y);
    if (row.find("Ran a command") != std::string::npos) newest = y;
    if (row.find("✻ Working") != std::string::npos) working = y;
    if (row.find("Allow this?") != std::string::npos) box = y;
  }
  ASSERT_GE(newest, 0);
  ASSERT_GE(working, 0);
  EXPECT_LT(newest, working);
  EXPECT_LT(working, box);
  s.app->scroll = 100000;
  s.render();
  EXPECT_GT(s.app->scroll, 0);
  EXPECT_LT(s.app->scroll, 200);
}

TEST(TuiScreen, AWaitingQuestionOfTheOpenChat) {
  Scene s(150, 30);
  s.state().chats = {sceneChat(s, "claude", "c1", "Deploy", "api")};
  s.state().asks = {Ask{"q7", "Deploy to production?", "claude", "api", {"Yes", "No", "Later"}, false}};
  s.app->tabs = {"claude|c1"};
  s.state().feeds["claude|c1"] = {Entry{1, 0, "agent", "Ready.", {}, "", ""}};
  s.state().feedVersions["claude|c1"] = 1;
  s.at(5);
  expectScreen("question-box-150x30", s.render());
  EXPECT_EQ(s.app->askShown, "q7");
}

TEST(TuiScreen, AChatThatLoadedEmptyIsNotLoading) {
  Scene s(150, 30);
  s.state().chats = {sceneChat(s, "claude", "c1", "Fresh", "api")};
  s.app->tabs = {"claude|c1"};
  s.at(5);
  const auto loading = [&] {
    const Grid& g = s.render();
    for (int y = 0; y < g.height(); ++y)
      if (rowText(g, y).find("Loading the chat") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(loading());
  s.state().feeds["claude|c1"] = {};
  s.state().feedVersions["claude|c1"] = 1;
  EXPECT_FALSE(loading());
}

TEST(TuiScreen, ComposerDraftsChipsPlaceholdersAndSlashHits) {
  struct Case {
    const char* name;
    std::string draft;
    int cursor;
    Focus focus;
    std::vector<std::pair<std::string, std::string>> attachments;
  };
  std::string tenLines;
  for (int i = 1; i <= 10; ++i) tenLines += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const Case cases[] = {
      {"composer-ten-lines", tenLines, 0, Focus::composer, {}},
      {"composer-ten-lines-end", tenLines, static_cast<int>(tenLines.size()), Focus::composer, {}},
      {"composer-chips",
       "",
       0,
       Focus::composer,
       {{"screenshot.png", "/a"}, {"a-very-long-name-for-an-attachment.txt", "/b"}, {"c.txt", "/c"}, {"d.txt", "/d"}}},
      {"composer-unfocused", "", 0, Focus::sidebar, {}},
      {"composer-slash-s", "/s", 2, Focus::composer, {}},
  };
  for (const auto& c : cases) {
    Scene s(150, 30);
    s.state().chats = {sceneChat(s, "claude", "c1", "Draft", "api")};
    s.app->tabs = {"claude|c1"};
    s.app->draft = c.draft;
    s.app->cursor = c.cursor;
    s.app->focus = c.focus;
    s.app->attachments = c.attachments;
    s.at(5);
    expectScreen(c.name, s.render());
  }
}

TEST(TuiText, LayoutDraftAndWordMotions) {
  auto empty = veskText::layoutDraft("", 0, 10);
  EXPECT_EQ(empty.lines, std::vector<std::string>{""});
  EXPECT_EQ(std::pair(empty.column, empty.row), std::pair(0, 0));
  auto full = veskText::layoutDraft("abcdefghij", 10, 10);
  EXPECT_EQ(full.lines, (std::vector<std::string>{"abcdefghij", ""}));
  EXPECT_EQ(std::pair(full.column, full.row), std::pair(0, 1));
  auto before = veskText::layoutDraft("abcdefghijk", 10, 10);
  EXPECT_EQ(std::pair(before.column, before.row), std::pair(10, 0));
  EXPECT_EQ(veskText::layoutDraft("a\n\nb", 4, 10).lines, (std::vector<std::string>{"a", "", "b"}));
  auto cs = text::graphemes("abc  def");
  EXPECT_EQ(veskText::wordStart(cs, 5), 0);
  EXPECT_EQ(veskText::wordStart(cs, 8), 5);
  EXPECT_EQ(veskText::wordStart(cs, 40), 5);  // beyond the end reads as the end
  EXPECT_EQ(veskText::wordStart(cs, -3), 0);
  EXPECT_EQ(veskText::wordEnd(cs, 3), 8);
  EXPECT_EQ(veskText::wordEnd(cs, 0), 3);
  auto nl = text::graphemes("abc\ndef");
  EXPECT_EQ(veskText::wordStart(nl, 4), 4);
  EXPECT_EQ(veskText::wordStart(nl, 7), 4);
  std::vector<std::string> names;
  for (auto& [n, d] : veskText::slashHits("/s")) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"/search", "/stop", "/steps", "/sidebar"}));
  names.clear();
  for (auto& [n, d] : veskText::slashHits("/mode")) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"/mode", "/model"}));
  EXPECT_EQ(veskText::slashHits("/").size(), 20u);
  EXPECT_TRUE(veskText::slashHits("/a b").empty());
  EXPECT_TRUE(veskText::slashHits("/usr/bin").empty());
}

TEST(TuiScreen, HugeAndHostileTextsStayInTheirCells) {
  Scene s(150, 30);
  auto chats = readers::chatList(
      R"([{"agent":"claude","id":"c1","project":"api","title":"a\u001b]52;c;eA==\u0007b\u0000c\u0007d"},
      {"agent":"codex","id":"c2","project":"api","title":")" +
      std::string(1 << 20, 'x') + R"("}])");
  ASSERT_TRUE(chats);
  s.state().chats = *chats;
  s.app->tabs = {"claude|c1", "codex|c2"};
  s.at(5);
  const Grid& g = s.render();
  EXPECT_NE(rowText(g, 6).find("ab␀c␇d"), std::string::npos) << rowText(g, 6);
  EXPECT_NE(rowText(g, 8).find("xxxxxxxxxxxxxxxxxx…"), std::string::npos) << rowText(g, 8);
  std::vector<std::string> last;
  const std::string bytes = g.frame(last);
  EXPECT_EQ(bytes.find('\a'), std::string::npos);
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b]"), std::string::npos);
  EXPECT_EQ(veskText::clip(std::string(1 << 20, 'y'), 5), "yyyy…");
}

TEST(TuiScreen, TheMascotAndMarks) {
  EXPECT_EQ(agentMark("claude"), "✳");
  EXPECT_EQ(agentMark("codex"), "›");
  EXPECT_EQ(agentMark("cursor"), "◆");
  EXPECT_EQ(agentMark("Claude"), "●");
  Scene s(150, 40);
  {
    std::lock_guard g(s.state().lock);
    s.state().online = false;
  }
  s.at(5);
  const Grid& g = s.render();
  EXPECT_NE(rowText(g, 3).find("Not running"), std::string::npos);
  // Offline: halfway between lime and the sidebar.
  EXPECT_EQ(g.at(2, 1).fg, (RGB{(16 - 185) * 0.5 + 185, (17 - 243) * 0.5 + 243, (15 - 106) * 0.5 + 106}));
}

TEST(TuiScreen, OverlaysOverTheScreen) {
  Scene s(150, 40);
  {
    std::lock_guard g(s.state().lock);
    s.state().chats = {sceneChat(s, "claude", "c1", "Fix the build", "api"),
                       sceneChat(s, "codex", "x2", "Write docs", "web"),
                       sceneChat(s, "claude", "c3", "Codex review notes", "tools"),
                       sceneChat(s, "claude", "c4", "Tidy up", "codex-site")};
    s.state().asks = {Ask{"q1",
                          "Deploy the site now? It has waited since the morning.",
                          "Claude",
                          "api",
                          {"Yes", "No", "Only staging", "Ask me later"},
                          false},
                      Ask{"q2", "Run make install?", "Codex", "web", {"Run it", "Skip"}, true}};
  }
  s.at(5);
  s.app->overlay = Overlay::help;
  expectScreen("overlay-help-150x40", s.render());
  s.app->overlay = Overlay::search;
  s.app->query = "CODEX";
  s.app->selected = 1;
  expectScreen("overlay-search-codex-150x40", s.render());
  EXPECT_EQ(s.app->searchHits().size(), 3u);
  s.app->overlay = Overlay::answer;
  s.app->answerPinned = "q1";
  s.app->draft = "soon";
  const Grid& g = s.render();
  expectScreen("overlay-answer-four-options-150x40", g);
  // Thirteen rows: the options on rows 6 to 9 of the panel and the reply line on row 11.
  int top = -1;
  for (int y = 0; y < g.height() && top < 0; ++y)
    if (rowText(g, y).find("Claude needs you · api") != std::string::npos) top = y - 1;
  ASSERT_GE(top, 0);
  EXPECT_NE(rowText(g, top + 6).find("1  Yes"), std::string::npos);
  EXPECT_NE(rowText(g, top + 9).find("4  Ask me later"), std::string::npos);
  EXPECT_NE(rowText(g, top + 11).find("or type a reply: soon"), std::string::npos);
  s.app->answerPinned = "q2";
  expectScreen("overlay-answer-run-150x40", s.render());
  s.app->overlay = Overlay::newChat;
  s.app->draft = "Write the release notes for the next version, with every change since the last";
  for (int i = 0; i < 12; ++i) s.app->newChat.folders.emplace_back("folder-" + std::to_string(i), "/f");
  s.app->newChat.folder = 7;
  expectScreen("overlay-new-chat-folder-7-150x40", s.render());
  s.app->newChat.folder = 1;
  s.app->newChat.agent = 1;
  expectScreen("overlay-new-chat-folder-1-150x40", s.render());
}

TEST(TuiScreen, TheModelPicker) {
  Scene s(150, 40);
  {
    std::lock_guard g(s.state().lock);
    s.state().chats = {sceneChat(s, "claude", "c1", "Fix the build", "api")};
    s.state().models["claude"] = {ModelChoice{std::nullopt, "Default"}, ModelChoice{"opus", "Opus"},
                                  ModelChoice{"sonnet", "Sonnet"}};
  }
  s.app->tabs = {"claude|c1"};
  s.app->overlay = Overlay::model;
  s.app->modelPick = 1;
  s.at(5);
  expectScreen("overlay-model-150x40", s.render());
}

}  // namespace
}  // namespace tarnwick::tui
