// The open chat's steps and the viewer of one step against a loopback stand-in of the service: the
// command trace as lines and colours, every failure's fallback, and a late reply that leaves a newer
// viewer alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/Process.hpp"
#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/FakeService.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;
const std::string kStepsToken(64, 'c');
const std::string kKey = "claude|c1";
constexpr RGB kLime = colour::lime, kBody = colour::body, kGrey = colour::secondary, kRed = colour::red;
using ViewerLines = std::vector<std::pair<std::string, RGB>>;

class TuiSteps : public ::testing::Test {
 protected:
  TuiSteps()
      : routes(kStepsToken), service([this](const test::Seen& s) -> std::optional<std::string> {
          // A reply held back, to come after whatever the test does meanwhile.
          if (s.target.find(slowTarget.load() ? "/steps/1/0" : "\x01") != std::string::npos)
            std::this_thread::sleep_for(1500ms);
          return routes.reply()(s);
        }) {
    Config c;
    c.token = kStepsToken;
    c.port = service.port();
    app = std::make_unique<App>(ServiceClient(c), home.path(), clock, -1, -1);
    app->here = project().string();
    std::filesystem::create_directories(project());
    Chat chat;
    chat.agent = "claude";
    chat.id = "c1";
    chat.project = "proj";
    chat.path = "~/proj";
    chat.title = "Fix the build";
    std::lock_guard g(app->state->lock);
    app->state->chats = {chat};
    app->tabs = {kKey};
    app->active = 0;
  }
  ~TuiSteps() override { settle(); }
  std::filesystem::path project() const { return home.path() / "proj"; }
  void settle() {
    ASSERT_TRUE(test::eventually([&] { return app->running() == 0; }, 30s));
  }
  void feed(std::vector<Entry> entries) {
    std::lock_guard g(app->state->lock);
    app->state->feeds[kKey] = std::move(entries);
  }
  std::optional<std::string> toast() {
    std::lock_guard g(app->state->lock);
    if (!app->state->toast) return std::nullopt;
    return app->state->toast->text;
  }
  ViewerText viewer() {
    std::lock_guard g(app->state->lock);
    return app->state->viewer.value_or(ViewerText{"(none)", {}});
  }
  static Entry step(int n, std::string text, std::string detail = "", std::string tool = "run",
                    std::vector<std::string> files = {}) {
    Entry e;
    e.n = n;
    e.kind = "did";
    e.text = std::move(text);
    e.detail = std::move(detail);
    e.tool = std::move(tool);
    e.files = std::move(files);
    return e;
  }

  // git in the chat's folder, as the developer would run it; the test fails when it does not succeed.
  void git(const std::vector<std::string>& args) {
    process::Options o;
    o.cwd = project().string();
    o.timeout = 30;
    auto r = process::run("/usr/bin/git", args, o);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void write(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories((project() / relative).parent_path());
    std::ofstream(project() / relative, std::ios::binary) << text;
  }
  // A repository with one commit of a.txt and b.txt.
  void repository() {
    write("a.txt", "old\nsame\n");
    write("b.txt", "kept\n");
    git({"init", "-q"});
    git({"-c", "user.name=T", "-c", "user.email=t@example.com", "add", "a.txt", "b.txt"});
    git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& [text, ink] : viewer().lines) out.push_back(text);
    return out;
  }

  test::TempHome home;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  test::ScopedEnv gitConfig{"GIT_CONFIG_GLOBAL", "/dev/null"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Routes routes;
  std::atomic<bool> slowTarget{false};
  test::FakeService service;
  std::unique_ptr<App> app;
};

TEST_F(TuiSteps, TheListIsTheLast60StepsOldestFirst) {
  std::vector<Entry> entries;
  for (int i = 1; i <= 75; ++i) {
    entries.push_back(step(i, "Ran step " + std::to_string(i)));
    // Other kinds, and "Did" in another letter case, are no steps.
    Entry other = step(1000 + i, "said " + std::to_string(i));
    other.kind = i % 2 ? "said" : "Did";
    entries.push_back(other);
  }
  feed(entries);
  auto steps = app->recentSteps();
  ASSERT_EQ(steps.size(), 60u);
  EXPECT_EQ(steps.front().text, "Ran step 16");
  EXPECT_EQ(steps.back().text, "Ran step 75");
}

TEST_F(TuiSteps, TheListOpensOnlyOnAChatWithSteps) {
  struct Row {
    std::vector<std::string> tabs;
    std::vector<Entry> feed;
    std::optional<std::string> toast;
    Overlay overlay;
  } rows[] = {
      {{}, {step(1, "Ran make")}, "Open a chat first.", Overlay::none},
      // A team run's tab is no chat.
      {{"team|r1"}, {}, "Open a chat first.", Overlay::none},
      {{kKey}, {}, "No steps in this chat yet.", Overlay::none},
      {{kKey}, {step(1, "Ran make"), step(2, "Ran make test")}, std::nullopt, Overlay::steps},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tabs.empty() ? "(no tab)" : row.tabs[0]);
    {
      std::lock_guard g(app->state->lock);
      app->state->toast.reset();
    }
    app->tabs = row.tabs;
    app->overlay = Overlay::none;
    app->stepPick = 5;
    feed(row.feed);
    app->openSteps();
    EXPECT_EQ(toast(), row.toast);
    EXPECT_EQ(app->overlay, row.overlay);
    if (row.overlay == Overlay::steps) {
      EXPECT_EQ(app->stepPick, 0);
    }
  }
}

TEST_F(TuiSteps, ACommandStepShowsItsTraceOrSaysItsOutputIsNotKept) {
  const std::string target = "/v1/sessions/claude/c1/steps/4/2";
  std::string tooMany;
  for (int i = 1; i <= 4500; ++i) tooMany += "line " + std::to_string(i) + "\n";
  const ViewerLines notKept = {
      {"$ go test ./...", kLime}, {"", kGrey}, {"Its output isn't kept for this step.", kGrey}};
  struct Row {
    std::string name;
    int status;
    std::string body;
    ViewerLines lines;
  } rows[] = {
      {"a failing command",
       200,
       R"({"command":"go test","output":"--- FAIL: TestSum\nFAIL","exitCode":1,"running":false})",
       {{"$ go test", kLime},
        {"", kGrey},
        {"--- FAIL: TestSum", kBody},
        {"FAIL", kBody},
        {"", kGrey},
        {"exit 1", kRed}}},
      {"exit 0 is grey",
       200,
       R"({"command":"go test","output":"ok","exitCode":0})",
       {{"$ go test", kLime}, {"", kGrey}, {"ok", kBody}, {"", kGrey}, {"exit 0", kGrey}}},
      {"exit 2 is red", 200, R"({"command":"go vet","output":"x","exitCode":2})",
       ViewerLines{{"$ go vet", kLime}, {"", kGrey}, {"x", kBody}, {"", kGrey}, {"exit 2", kRed}}},
      // A last line break gives a last empty line; two in a row an empty line between.
      {"no exit code",
       200,
       R"({"command":"ls","output":"a\n\nb\n"})",
       {{"$ ls", kLime}, {"", kGrey}, {"a", kBody}, {"", kBody}, {"b", kBody}, {"", kBody}}},
      {"an empty command", 200, R"({"command":"","output":"only output","exitCode":0})",
       ViewerLines{{"only output", kBody}, {"", kGrey}, {"exit 0", kGrey}}},
      {"no output kept", 200, R"({"command":"make","exitCode":2,"limited":false})",
       ViewerLines{{"$ make", kLime}, {"", kGrey}, {"No output was captured.", kBody}, {"", kGrey}, {"exit 2", kRed}}},
      {"a mistyped exit code", 200, R"({"command":"make","output":"x","exitCode":"1"})",
       ViewerLines{{"$ make", kLime}, {"", kGrey}, {"x", kBody}}},
      // Colours and cursor moves of the output never reach the terminal.
      {"escape sequences", 200, "{\"output\":\"\\u001b[31mred\\u001b[0m\\u001b]52;c;eA==\\u0007 done\"}",
       ViewerLines{{"red done", kBody}}},
      {"a 500", 500, R"({"error":"internal"})", notKept},
      {"a 404", 404, R"({"error":"not_found"})", notKept},
      {"no JSON", 200, "<html>oops</html>", notKept},
      {"JSON but no object", 200, R"(["go test"])", notKept},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    routes.answer("GET", target, row.status, row.body);
    app->overlay = Overlay::steps;
    app->viewerScroll = 9;
    Entry ran = step(4, "Ran go test", "go test ./...", "run");
    ran.part = 2;
    app->openStep(ran);
    // At once, before the reply: the viewer waits on its title.
    EXPECT_EQ(app->overlay, Overlay::viewer);
    EXPECT_EQ(app->viewerScroll, 0);
    settle();
    EXPECT_EQ(viewer().title, "Step · Ran go test");
    EXPECT_EQ(viewer().lines, row.lines);
  }
  EXPECT_EQ(routes.requests().back(), "GET " + target);

  // At most 4,000 lines of output.
  routes.answer("GET", target, 200, json::encode(json::Value{{"command", "seq"}, {"output", tooMany}}));
  Entry seq = step(4, "Ran seq", "seq", "run");
  seq.part = 2;
  app->openStep(seq);
  settle();
  auto lines = viewer().lines;
  ASSERT_EQ(lines.size(), 4002u);
  EXPECT_EQ(lines.back().first, "line 4000");

  // Without a detail the step's own text stands for the command.
  routes.answer("GET", target, 500, "{}");
  Entry tests = step(4, "Ran the tests");
  tests.part = 2;
  app->openStep(tests);
  settle();
  EXPECT_EQ(viewer().lines.front(), std::make_pair(std::string("$ Ran the tests"), kLime));
}

TEST_F(TuiSteps, AStepIsAskedForAtItsRecordsOffsetWhereverThatIs) {
  // Past 2 GiB into a transcript, and in the part a forked chat shares with its parent.
  routes.json("/v1/sessions/claude/c1", R"({"entries":[
      {"n":4294967296,"part":1,"kind":"did","text":"Ran far"},
      {"n":-1125899906842000,"part":0,"kind":"did","text":"Ran in the parent"},
      {"n":1e300,"part":0,"kind":"did","text":"Ran nowhere"}]})");
  app->fetchFeed(kKey);
  settle();
  auto steps = app->recentSteps();
  ASSERT_EQ(steps.size(), 3u);
  const std::string targets[] = {"/v1/sessions/claude/c1/steps/4294967296/1",
                                 "/v1/sessions/claude/c1/steps/-1125899906842000/0",
                                 "/v1/sessions/claude/c1/steps/0/0"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(targets[i]);
    routes.answer("GET", targets[i], 200, R"({"output":"found"})");
    app->openStep(steps[i]);
    settle();
    EXPECT_EQ(routes.requests().back(), "GET " + targets[i]);
    EXPECT_EQ(viewer().lines, (ViewerLines{{"found", kBody}}));
  }
}

TEST_F(TuiSteps, WhileTheTraceComesTheViewerSaysLoading) {
  slowTarget = true;
  routes.answer("GET", "/v1/sessions/claude/c1/steps/1/0", 200, R"({"command":"make","output":"done"})");
  app->openStep(step(1, "Ran make", "make"));
  EXPECT_EQ(viewer().title, "Step · Ran make");
  EXPECT_EQ(viewer().lines, (ViewerLines{{"Loading…", kGrey}}));
  settle();
  EXPECT_EQ(viewer().lines, (ViewerLines{{"$ make", kLime}, {"", kGrey}, {"done", kBody}}));
}

TEST_F(TuiSteps, ALateReplyLeavesTheViewerOpenedSinceAlone) {
  slowTarget = true;
  routes.answer("GET", "/v1/sessions/claude/c1/steps/1/0", 200, R"({"command":"make","output":"slow"})");
  routes.answer("GET", "/v1/sessions/claude/c1/steps/2/0", 200, R"({"command":"ls","output":"quick"})");
  app->openStep(step(1, "Ran make", "make"));
  app->openStep(step(2, "Ran ls", "ls"));
  settle();
  EXPECT_EQ(viewer().title, "Step · Ran ls");
  EXPECT_EQ(viewer().lines, (ViewerLines{{"$ ls", kLime}, {"", kGrey}, {"quick", kBody}}));
}

TEST_F(TuiSteps, AFileChangeWithoutFilesIsShownAsACommand) {
  routes.answer("GET", "/v1/sessions/claude/c1/steps/3/1", 200, R"({"output":"patched"})");
  Entry edit = step(3, "Edited something", "", "edit");
  edit.part = 1;
  app->openStep(edit);
  settle();
  EXPECT_EQ(routes.requests().back(), "GET /v1/sessions/claude/c1/steps/3/1");
  EXPECT_EQ(viewer().lines, (ViewerLines{{"patched", kBody}}));
}

TEST_F(TuiSteps, ViewerLinesWrapToTheWidthLessEightButAtLeast20) {
  const std::string longLine(100, 'x');
  routes.answer("GET", "/v1/sessions/claude/c1/steps/1/0", 200, json::encode(json::Value{{"output", longLine}}));
  for (auto [width, wrap] : {std::pair{24, 20}, std::pair{10, 20}, std::pair{48, 40}}) {
    SCOPED_TRACE(width);
    app->width = width;
    app->openStep(step(1, "Ran it"));
    settle();
    auto lines = viewer().lines;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, std::string(static_cast<size_t>(wrap), 'x'));
    EXPECT_EQ(lines[1].first, "  " + std::string(static_cast<size_t>(wrap - 2), 'x'));
  }
}

TEST_F(TuiSteps, ATenMegabyteLineIsShownWrappedWhileTheLoopGoesOn) {
  const std::string huge(10 << 20, 'y');
  routes.answer("GET", "/v1/sessions/claude/c1/steps/1/0", 200, json::encode(json::Value{{"output", huge}}));
  app->width = 108;
  app->openStep(step(1, "Ran yes"));
  // The loop's thread is free meanwhile: a frame draws while the task reads and wraps.
  app->renderOnly = true;
  app->render();
  settle();
  auto lines = viewer().lines;
  ASSERT_GT(lines.size(), 1u);
  size_t shown = 0;
  for (const auto& [text, ink] : lines) {
    EXPECT_LE(text.size(), 100u);
    shown += text.size() - (text.starts_with("  ") ? 2 : 0);
  }
  EXPECT_EQ(shown, huge.size());
}

TEST_F(TuiSteps, AFileChangeShowsTheFilesDiffUnderTheChatsFolder) {
  repository();
  write("b.txt", "changed\n");
  git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "b committed after its edit"});
  write("a.txt", "new\nsame\n");
  write("notes/idea.md", "one\ntwo\n");
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  struct Row {
    Entry step;
    std::string title;
    std::vector<std::string> lines;
  } rows[] = {
      {step(1, "Edited a.txt", "", "edit", {(project() / "a.txt").string()}),
       "Change · a.txt",
       {"", "▸ a.txt", "@@ -1,2 +1,2 @@", "-old", "+new", " same", ""}},
      // "Created" with a path relative to the chat's folder, which git does not know yet.
      {step(2, "Created notes/idea.md", "", "", {"notes/idea.md"}),
       "Change · idea.md",
       {"New file", "+ one", "+ two", "+ "}},
      {step(3, "Wrote b.txt", "", "write", {"b.txt"}), "Change · b.txt", {"No change to show."}},
      // A named pipe is never read: nothing would ever come from it.
      {step(4, "Wrote pipe", "", "write", {"pipe"}), "Change · pipe", {"No change to show."}},
      {step(5, "Edited gone.txt", "", "edit", {"gone/gone.txt"}), "Change · gone.txt", {"No change to show."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    app->overlay = Overlay::steps;
    app->openStep(row.step);
    // On the loop's thread: the viewer is filled before the call returns, no request made.
    EXPECT_EQ(app->overlay, Overlay::viewer);
    EXPECT_EQ(app->running(), 0u);
    EXPECT_EQ(viewer().title, row.title);
    EXPECT_EQ(texts(), row.lines);
  }
  EXPECT_TRUE(routes.requests().empty());
  app->openStep(rows[0].step);
  auto lines = viewer().lines;
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3].second, kRed);
  EXPECT_EQ(lines[4].second, kLime);
}

TEST_F(TuiSteps, ALateStepReplyLeavesTheChangesViewerAlone) {
  repository();
  write("a.txt", "new\nsame\n");
  slowTarget = true;
  routes.answer("GET", "/v1/sessions/claude/c1/steps/1/0", 200, R"({"command":"make","output":"slow"})");
  app->openStep(step(1, "Ran make", "make"));
  app->openDiff();
  EXPECT_EQ(viewer().title, "Changes · proj");
  const auto changes = viewer().lines;
  settle();
  EXPECT_EQ(viewer().title, "Changes · proj");
  EXPECT_EQ(viewer().lines, changes);
}

}  // namespace
}  // namespace tarnwick::tui
