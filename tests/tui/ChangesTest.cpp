// "/diff", a file's change and file mentions over repositories made here with the real git, and git
// stand-ins that flood, hang or print for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "core/Config.hpp"
#include "support/Eventually.hpp"
#include "support/TempHome.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using ViewerLines = std::vector<std::pair<std::string, RGB>>;

const RGB kAdded{185, 243, 106}, kRemoved{224, 108, 90}, kHeading{243, 245, 239}, kGrey{142, 149, 138};

// A repository made with the real git.
class Repo {
 public:
  explicit Repo(fs::path dir, bool init = true) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (init) git({"init", "-q", "-b", "main"});
  }
  void git(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-C", dir_.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = process::run("/usr/bin/git", all, {.timeout = 60, .input = std::string()});
    EXPECT_EQ(r.status, 0) << "git " << args[0] << ": " << r.output;
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  void commit(const std::string& message = "work") const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A shell script standing in for git.
std::string standIn(const fs::path& at, const std::string& body) {
  std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(at, fs::perms::owner_all);
  return at.string();
}

class TuiChanges : public ::testing::Test {
 protected:
  std::unique_ptr<App> client(const fs::path& folder, std::string git = App::kGit) {
    Config c;
    c.token = std::string(64, 'a');
    c.port = static_cast<uint16_t>(noService.port());
    auto app = std::make_unique<App>(ServiceClient(c), home.path(), Clock::system(), -1, -1, std::move(git));
    app->width = 150;
    app->height = 40;
    Chat chat;
    chat.agent = "claude";
    chat.id = "c1";
    chat.title = "Work";
    chat.project = folder.filename().string();
    chat.path = files::tilde(folder.string(), home.path());
    {
      std::lock_guard g(app->state->lock);
      app->state->chats = {chat};
    }
    app->tabs = {"claude|c1"};
    app->active = 0;
    return app;
  }
  static std::optional<ViewerText> viewer(App& app) {
    std::lock_guard g(app.state->lock);
    return app.state->viewer;
  }
  static std::string toast(App& app) {
    std::lock_guard g(app.state->lock);
    return app.state->toast ? app.state->toast->text : "";
  }
  static std::vector<std::string> texts(const ViewerLines& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.first);
    return out;
  }

  test::TempHome home;
  test::ClosedPort noService;
};

TEST_F(TuiChanges, DiffShowsTheEditsAndTheNewFiles) {
  Repo repo(home.path() / "proj");
  repo.write("a.txt", "one\ntwo\nthree\n");
  repo.write("gone.txt", "bye\n");
  repo.commit();
  repo.write("a.txt", "one\ndeux\nthree\n");
  fs::remove(repo.dir() / "gone.txt");
  repo.write("b.txt", "new\n");
  repo.write("c dir/say \"hi\".txt", "new\n");
  // The developer's own settings change nothing of what is read.
  std::ofstream(home.path() / ".gitconfig")
      << "[diff]\n\tnoprefix = true\n\texternal = /bin/false\n[color]\n\tui = always\n";
  auto app = client(repo.dir());
  app->openDiff();
  auto v = viewer(*app);
  ASSERT_TRUE(v) << toast(*app);
  EXPECT_EQ(v->title, "Changes · proj");
  EXPECT_EQ(app->overlay, Overlay::viewer);
  const ViewerLines expected = {{"", kGrey},
                                {"▸ a.txt", kHeading},
                                {"@@ -1,3 +1,3 @@", RGB{122, 156, 216}},
                                {" one", kGrey},
                                {"-two", kRemoved},
                                {"+deux", kAdded},
                                {" three", kGrey},
                                {"", kGrey},
                                {"▸ gone.txt (deleted)", kHeading},
                                {"@@ -1 +0,0 @@", RGB{122, 156, 216}},
                                {"-bye", kRemoved},
                                {"", kGrey},
                                {"", kGrey},
                                {"New files", kHeading},
                                {"+ b.txt", kAdded},
                                {"+ c dir/say \"hi\".txt", kAdded}};
  EXPECT_EQ(v->lines, expected);
}

TEST_F(TuiChanges, DiffCases) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    std::vector<std::string> lines;  // empty: a toast instead
    std::string toast;
  };
  const std::vector<Case> cases = {
      {"a clean tree",
       [](const fs::path& d) {
         Repo r(d);
         r.write("a.txt", "x\n");
         r.commit();
         return d;
       },
       {"Nothing changed since the last commit."},
       ""},
      {"no commit yet",
       [](const fs::path& d) {
         Repo r(d);
         r.write("a.txt", "x\n");
         return d;
       },
       {},
       "This folder isn't a git project."},
      {"no work tree",
       [](const fs::path& d) {
         fs::create_directories(d);
         return d;
       },
       {},
       "This folder isn't a git project."},
      {"a missing folder", [](const fs::path& d) { return d / "missing"; }, {}, "This folder isn't a git project."},
      {"a file as the folder",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "file") << "x";
         return d / "file";
       },
       {},
       "This folder isn't a git project."},
      {"a new file in the index",
       [](const fs::path& d) {
         Repo r(d);
         r.write("a.txt", "x\n");
         r.commit();
         r.write("n.txt", "hello\n");
         r.git({"add", "n.txt"});
         return d;
       },
       {"", "▸ n.txt", "@@ -0,0 +1 @@", "+hello", ""},
       ""},
      {"odd names: a line break and bytes that are no UTF-8",
       [](const fs::path& d) {
         Repo r(d);
         r.write("a.txt", "x\n");
         r.commit();
         r.write("two\nlines", "x\n");
         r.write("caf\xe9", "x\n");
         return d;
       },
       {"", "New files", "+ caf\uFFFD", "+ two\nlines"},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = c.make(home.path() / ("case" + std::to_string(n++)));
    auto app = client(folder);
    app->openDiff();
    auto v = viewer(*app);
    if (c.lines.empty()) {
      EXPECT_FALSE(v) << c.name;
      EXPECT_EQ(app->overlay, Overlay::none) << c.name;
      EXPECT_EQ(toast(*app), c.toast) << c.name;
    } else {
      ASSERT_TRUE(v) << c.name << ": " << toast(*app);
      EXPECT_EQ(texts(v->lines), c.lines) << c.name;
    }
  }
}

TEST_F(TuiChanges, DiffListsTheFirst200NewFilesAndWrapsToTheWidth) {
  Repo repo(home.path() / "proj");
  repo.write("a.txt", "x\n");
  repo.commit();
  for (int i = 0; i < 250; ++i) repo.write("new" + std::to_string(1000 + i) + ".txt", "x");
  repo.write("a.txt", std::string(60, 'y') + "\n");
  auto app = client(repo.dir());
  app->width = 24;  // lines wrap at 20 columns
  app->openDiff();
  auto v = viewer(*app);
  ASSERT_TRUE(v);
  size_t listed = 0;
  for (const auto& [t, ink] : v->lines)
    if (t.starts_with("+ new")) ++listed;
  EXPECT_EQ(listed, 200u);
  EXPECT_EQ(v->lines.back().first, "+ new1199.txt");
  // "+" and 60 letters: 20, then two continuations of "  " and 18.
  std::vector<std::string> added;
  for (const auto& [t, ink] : v->lines)
    if (ink == kAdded && !t.starts_with("+ new")) added.push_back(t);
  EXPECT_EQ(added, (std::vector<std::string>{"+" + std::string(19, 'y'), "  " + std::string(18, 'y'),
                                             "  " + std::string(18, 'y'), "  " + std::string(5, 'y')}));
}

TEST_F(TuiChanges, NoOpenChatOrNoUsableFolderShowsNothing) {
  Repo repo(home.path() / "proj");
  auto app = client(repo.dir());
  app->tabs.clear();
  app->openDiff();
  EXPECT_EQ(toast(*app), "Open a chat first.");
  EXPECT_EQ(app->overlay, Overlay::none);
  // A chat without a usable folder never reads the one the client runs in.
  for (const char* path : {"", "proj", "~nobody-here/proj"}) {
    app->tabs = {"claude|c1"};
    {
      std::lock_guard g(app->state->lock);
      app->state->chats[0].path = path;
    }
    app->openDiff();
    EXPECT_EQ(toast(*app), "This folder isn't a git project.") << path;
    EXPECT_EQ(app->overlay, Overlay::none) << path;
    app->focus = Focus::composer;
    app->draft = "@";
    app->cursor = 1;
    EXPECT_TRUE(app->mentionHits().empty()) << path;
  }
}

TEST_F(TuiChanges, AFileChangeIsNewOnlyWhenGitDoesNotTrackIt) {
  Repo repo(home.path() / "proj");
  repo.write("a.txt", "one\n");
  repo.write("b.txt", "one\n");
  repo.write(":(top)say \"hi\".txt", "one\n");
  repo.commit();
  repo.write("a.txt", "two\n");
  repo.write("b.txt", "two\n");
  repo.commit("the edit committed afterwards");
  repo.write("b.txt", "three\n");
  repo.write(":(top)say \"hi\".txt", "two\n");
  repo.write("two\nlines.txt", "new\n");
  repo.write("new.txt", "fresh\n");
  const std::string fifo = (repo.dir() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", repo.dir() / "zeros");
  const std::string sparse = (repo.dir() / "sparse.bin").string();
  std::ofstream(sparse) << "text first\n";
  ASSERT_EQ(::truncate(sparse.c_str(), 2'000'000'000), 0);
  fs::create_directories(home.path() / "plain");
  std::ofstream(home.path() / "plain" / "notes.txt") << "kept\n";
  auto app = client(repo.dir());
  struct Case {
    const char* name;
    fs::path file;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"an edit committed afterwards", repo.dir() / "a.txt", {"No change to show."}},
      {"a tracked edit", repo.dir() / "b.txt", {"", "▸ b.txt", "@@ -1 +1 @@", "-two", "+three", ""}},
      {"an untracked file", repo.dir() / "new.txt", {"New file", "+ fresh", "+ "}},
      {"a FIFO is never read", fifo, {"No change to show."}},
      {"a link to the zero device", repo.dir() / "zeros", {"No change to show."}},
      {"a sparse 2 GB file", sparse, {"No change to show."}},
      {"a name with quotes that reads like a pathspec",
       repo.dir() / ":(top)say \"hi\".txt",
       {"", "▸ :(top)say \"hi\".txt", "@@ -1 +1 @@", "-one", "+two", ""}},
      {"a new file with a line break in its name", repo.dir() / "two\nlines.txt", {"New file", "+ new", "+ "}},
      {"outside any repository", home.path() / "plain" / "notes.txt", {"New file", "+ kept", "+ "}},
      {"a missing folder", home.path() / "missing" / "x.txt", {"No change to show."}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(app->fileChange(c.file.string())), c.lines) << c.name;
}

TEST_F(TuiChanges, GitStandInsCannotHoldTheClient) {
  Repo repo(home.path() / "proj");
  repo.write("a.txt", "one\n");
  repo.commit();
  repo.write("a.txt", "two\n");
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  // 1 MB of CRLF warnings on standard error before the real answer.
  const std::string flood =
      standIn(bin / "flood",
              "i=0; while [ $i -lt 25000 ]; do printf 'warning: LF will be replaced by CRLF in a.txt\\r\\n' >&2; "
              "i=$((i+1)); done; exec /usr/bin/git \"$@\"");
  {
    auto app = client(repo.dir(), flood);
    app->openDiff();
    auto v = viewer(*app);
    ASSERT_TRUE(v) << toast(*app);
    EXPECT_EQ(texts(v->lines), (std::vector<std::string>{"", "▸ a.txt", "@@ -1 +1 @@", "-one", "+two", ""}));
  }
  // One that hangs is killed at the limit, with what it started.
  const fs::path pidFile = home.path() / "sleeper.pid";
  const std::string hang = standIn(bin / "hang", "sleep 600 & echo $! > '" + pidFile.string() + "'; wait");
  {
    auto app = client(repo.dir(), hang);
    app->gitLimit = 1;
    const auto start = Steady::now();
    app->openDiff();
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 5.0);
    EXPECT_EQ(toast(*app), "This folder isn't a git project.");
    auto pid = files::read(pidFile);
    ASSERT_TRUE(pid);
    const auto sleeper = static_cast<pid_t>(std::stol(*pid));
    EXPECT_TRUE(test::eventually([&] { return ::kill(sleeper, 0) != 0; }, std::chrono::seconds(3)));
    // The mentions of a folder whose git hangs: none, asked once.
    app->focus = Focus::composer;
    app->draft = "@a";
    app->cursor = 2;
    EXPECT_TRUE(app->mentionHits().empty());
    const auto again = Steady::now();
    EXPECT_TRUE(app->mentionHits().empty());
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - again).count(), 0.5);
  }
  // One that prints for ever is read up to the caps: 6,000 diff lines, 200 new files.
  // Told apart by an argument that is -z, not one holding it: the temporary home's name can.
  const std::string endless = standIn(bin / "endless",
                                      "z=; for a; do [ \"$a\" = -z ] && z=1; done; "
                                      "if [ -n \"$z\" ]; then yes 'x' | tr '\\n' '\\0'; else yes '+more'; fi");
  {
    auto app = client(repo.dir(), endless);
    const auto start = Steady::now();
    app->openDiff();
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 10.0);
    auto v = viewer(*app);
    ASSERT_TRUE(v) << toast(*app);
    EXPECT_EQ(v->lines.size(), 6000u + 2 + 200);
  }
}

TEST_F(TuiChanges, MentionsComeFromOneGitRunPerFolder) {
  Repo repo(home.path() / "proj");
  repo.write("main.txt", "x");
  repo.write("docs/manual.md", "x");
  repo.write("src/format.txt", "x");
  repo.write("src/main.txt", "x");
  repo.write("notes/two\nlines.txt", "x");
  repo.commit();
  repo.write("untracked/mark.txt", "x");
  repo.write(".gitignore", "*.log\n");
  repo.write("skip.log", "x");
  const fs::path log = home.path() / "git.log";
  const std::string logged =
      standIn(home.path() / "logged-git", "echo \"$*\" >> '" + log.string() + "'; exec /usr/bin/git \"$@\"");
  auto app = client(repo.dir(), logged);
  struct Case {
    const char* name;
    Focus focus;
    std::string draft;
    int cursor;
    std::vector<std::string> hits;
  };
  const std::vector<Case> cases = {
      // git lists the untracked files first.
      {"names first, then paths, each in git's order",
       Focus::composer,
       "see @ma",
       7,
       {"untracked/mark.txt", "docs/manual.md", "main.txt", "src/main.txt", "src/format.txt"}},
      {"letter case is ignored", Focus::composer, "@MAI", 4, {"main.txt", "src/main.txt"}},
      {"a path", Focus::composer, "fix @src/ma", 11, {"src/main.txt"}},
      {"right after the @: the first files",
       Focus::composer,
       "@",
       1,
       {".gitignore", "untracked/mark.txt", "docs/manual.md", "main.txt", "src/format.txt", "src/main.txt"}},
      {"the sidebar has the focus", Focus::sidebar, "@ma", 3, {}},
      {"no mention at the cursor", Focus::composer, "a@ma", 4, {}},
  };
  for (const auto& c : cases) {
    app->focus = c.focus;
    app->draft = c.draft;
    app->cursor = c.cursor;
    EXPECT_EQ(app->mentionHits(), c.hits) << c.name;
  }
  // A typed draft is looked at around the cursor only: the same query at every cursor position.
  app->focus = Focus::composer;
  app->draft.clear();
  app->cursor = 0;
  for (const char* typed : {"s",  "e", "e", " ", "👍🏽", "@", "m", "a", " ", "a", "@", "b",
                            "\n", "@", "s", "r", "c",        "/", "m", "a", "é", " ", "@"})
    app->handle({keys::Char{typed}});
  const auto& files = app->projectFiles.begin()->second;
  for (int k = 0; k <= 24; ++k) {
    app->cursor = k;
    const auto query = veskText::mentionQuery(app->draft, k);
    EXPECT_EQ(app->mentionHits(),
              query ? veskText::mentionMatches(files.paths, text::lower(*query)) : std::vector<std::string>{})
        << k;
  }
  // Tab puts the first hit in, in place of what was typed.
  app->focus = Focus::composer;
  app->draft = "see @mai";
  app->cursor = 8;
  app->handle({keys::Tab{}});
  EXPECT_EQ(app->draft, "see @main.txt ");
  EXPECT_EQ(app->cursor, 14);
  EXPECT_EQ(app->focus, Focus::composer);
  // With no hits Tab moves to the sidebar.
  app->draft = "@nothing-like-it";
  app->cursor = 16;
  app->handle({keys::Tab{}});
  EXPECT_EQ(app->focus, Focus::sidebar);
  auto calls = files::read(log);
  ASSERT_TRUE(calls);
  EXPECT_EQ(std::count(calls->begin(), calls->end(), '\n'), 1) << *calls;

  // A folder without a work tree is asked once and offers nothing.
  fs::create_directories(home.path() / "plain");
  std::ofstream(home.path() / "plain" / "main.txt") << "x";
  auto plain = client(home.path() / "plain", logged);
  plain->focus = Focus::composer;
  plain->draft = "@ma";
  plain->cursor = 3;
  EXPECT_TRUE(plain->mentionHits().empty());
  EXPECT_TRUE(plain->mentionHits().empty());
  calls = files::read(log);
  EXPECT_EQ(std::count(calls->begin(), calls->end(), '\n'), 2) << *calls;
}

}  // namespace
}  // namespace tarnwick::tui
