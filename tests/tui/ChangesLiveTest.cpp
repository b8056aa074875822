// The project's changes and file mentions from the client against the real `tarnwick serve`, in tmux:
// "/diff" on a repository made with git shows its edit in colour and its new files, `q` closes it, and
// "@" offers the project's files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"
#include "support/Tmux.hpp"
#include "support/Transcript.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TuiChangesLive : public ::testing::Test {
 protected:
  TuiChangesLive() {
    project = home.path() / "proj";
    fs::create_directories(project);
    test::FakeAgent::installAll(home.path());
  }
  void git(std::vector<std::string> args) {
    std::vector<std::string> all = {
        "-C", project.string(), "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = process::run("/usr/bin/git", all, {.timeout = 60, .input = std::string()});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name) << text;
  }
  // A finished Claude chat in the project.
  void chat(const std::string& id, const std::string& said) {
    const Date at = Clock::system()->now().floored().addingSeconds(-60);
    auto record = [&](const std::string& type, const json::Value& content) {
      return json::Value{{"type", type},
                         {"cwd", project.string()},
                         {"sessionId", id},
                         {"timestamp", at.iso()},
                         {"message", {{"role", type}, {"content", content}}}};
    };
    test::Transcript t;
    t.add(record("user", said));
    json::Value reply = record("assistant", json::Value::array({{{"type", "text"}, {"text", "Done."}}}));
    reply["message"]["stop_reason"] = "end_turn";
    t.add(reply);
    std::string folder = project.string();
    for (char& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    home.writeFile(".claude/projects/" + folder + "/" + id + ".jsonl", t.bytes);
  }
  std::unique_ptr<test::Tmux> client() {
    const std::string line = "sh -c " + test::Tmux::quote("exec " + process::shellWord(TARNWICK_BIN) + " tui") +
                             "; echo \"status=$?\"; sleep 60";
    return std::make_unique<test::Tmux>(line,
                                        std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                           {"PATH", test::FakeAgent::path(home.path())},
                                                                           {"LANG", "C.UTF-8"},
                                                                           {"TERM", "xterm-256color"}},
                                        project.string(), 150, 40);
  }
  // The line of `screen` that holds `text`.
  static std::string lineWith(const std::string& screen, const std::string& text) {
    const size_t at = screen.find(text);
    if (at == std::string::npos) return "";
    const size_t start = screen.rfind('\n', at);
    return screen.substr(start == std::string::npos ? 0 : start + 1, screen.find('\n', at) - start);
  }

  test::TempHome home;
  fs::path project;
  test::Service service{home};
};

TEST_F(TuiChangesLive, DiffShowsTheEditInColourAndTheNewFilesAndMentionsOfferTheFiles) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\ntwo\nthree\n");
  write("docs/manual.md", "# Manual\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  write("a.txt", "one\ndeux\nthree\n");
  write("main.txt", "new\n");
  write("src/format.txt", "new\n");
  chat("5a1f0c2e-0000-4000-8000-00000000000a", "tidy the files");
  service.start();
  auto tmux = client();
  ASSERT_TRUE(tmux->waitForScreen("tidy the files", 20)) << tmux->screen();
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Done.", 15)) << tmux->screen();
  tmux->type("/diff");
  tmux->keys({"Enter"});
  ASSERT_TRUE(tmux->waitForScreen("Changes · proj", 10)) << tmux->screen();
  ASSERT_TRUE(tmux->waitForScreen("New files", 5)) << tmux->screen();
  const std::string screen = tmux->screen();
  EXPECT_NE(screen.find("▸ a.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("@@ -1,3 +1,3 @@"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+ main.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("+ src/format.txt"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("index "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("+++ "), std::string::npos) << screen;
  const std::string coloured = tmux->everything(true);
  const std::string added = lineWith(coloured, "+deux"), removed = lineWith(coloured, "-two");
  EXPECT_NE(added.find("38;2;185;243;106"), std::string::npos) << added;
  EXPECT_LT(added.find("38;2;185;243;106"), added.find("+deux")) << added;
  EXPECT_NE(removed.find("38;2;224;108;90"), std::string::npos) << removed;
  EXPECT_LT(removed.find("38;2;224;108;90"), removed.find("-two")) << removed;

  tmux->keys({"q"});
  ASSERT_TRUE(test::eventually([&] { return tmux->screen().find("Changes · proj") == std::string::npos; }, 5s))
      << tmux->screen();

  // "@ma" lists the files whose names begin with it, then those whose path holds it; Tab puts the
  // first in.
  tmux->type("see @ma");
  ASSERT_TRUE(tmux->waitForScreen("Tab inserts", 10)) << tmux->screen();
  const std::string listed = tmux->screen();
  const size_t main = listed.find("@main.txt"), manual = listed.find("@docs/manual.md"),
               format = listed.find("@src/format.txt");
  ASSERT_NE(main, std::string::npos) << listed;
  ASSERT_NE(manual, std::string::npos) << listed;
  ASSERT_NE(format, std::string::npos) << listed;
  EXPECT_LT(std::max(main, manual), format) << listed;
  tmux->keys({"C-u"});
  tmux->type("see @mai");
  ASSERT_TRUE(tmux->waitForScreen("@main.txt", 5)) << tmux->screen();
  tmux->keys({"Tab"});
  ASSERT_TRUE(tmux->waitForScreen("see @main.txt ", 5)) << tmux->screen();
  EXPECT_TRUE(test::eventually([&] { return tmux->screen().find("Tab inserts") == std::string::npos; }, 5s))
      << tmux->screen();

  tmux->keys({"C-u", "C-q"});
  ASSERT_TRUE(tmux->waitForScreen("status=0", 15)) << tmux->screen();
}

}  // namespace
}  // namespace tarnwick
