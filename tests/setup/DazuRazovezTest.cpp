// The shell shortcuts: the block, its removal and the start files it goes into, then the command
// through the real executable, and the block sourced by the real zsh and bash, whose functions reach
// the fake agents through the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Date.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "setup/DazuRazovez.hpp"
#include "setup/SetupSupport.hpp"
#include "support/FakeAgent.hpp"
#include "support/FileModes.hpp"
#include "support/Lines.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using test::splitLines;

const std::string B(DazuRazovez::kBegin);
const std::string E(DazuRazovez::kEnd);

TEST(DazuRazovez, TheBlockQuotesThePathForTheShell) {
  std::string block = DazuRazovez::block("/Applications/Tarnwick.app/Contents/MacOS/tarnwick");
  auto line = splitLines(block);
  ASSERT_EQ(line.size(), 11u);
  EXPECT_EQ(line[0], B);
  EXPECT_EQ(line[1], DazuRazovez::kComment);
  EXPECT_EQ(line[2], "claude() { '/Applications/Tarnwick.app/Contents/MacOS/tarnwick' claude \"$@\"; }");
  EXPECT_EQ(line[6], "agy() { '/Applications/Tarnwick.app/Contents/MacOS/tarnwick' agy \"$@\"; }");
  EXPECT_EQ(line[7], "tarnwick() { '/Applications/Tarnwick.app/Contents/MacOS/tarnwick' \"$@\"; }");
  EXPECT_EQ(line[8], "vesk() { '/Applications/Tarnwick.app/Contents/MacOS/tarnwick' tui \"$@\"; }");
  EXPECT_EQ(line[9], "mirrow() { '/Applications/Tarnwick.app/Contents/MacOS/tarnwick' \"$@\"; }");
  EXPECT_EQ(line[10], E);
  EXPECT_EQ(block.back(), '<');
  EXPECT_EQ(splitLines(DazuRazovez::block("/opt/it's here/tarnwick"))[3],
            "codex() { '/opt/it'\\''s here/tarnwick' codex \"$@\"; }");
}

TEST(DazuRazovez, RemovingTakesOutWholeMarkedBlocksOnly) {
  struct Case {
    const char* name;
    std::string text, expected;
  };
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"no block", "export A=1\nalias l=ls\n", "export A=1\nalias l=ls\n"},
      {"the empty line before a block stays", "a\n\n" + B + "\nx\n" + E + "\n", "a\n\n"},
      {"two blocks", "x\n" + B + "\n1\n" + E + "\ny\n" + B + "\n2\n" + E + "\n", "x\ny\n"},
      {"a begin marker with a carriage return", B + "\r\n1\n" + E + "\n", B + "\r\n1\n" + E + "\n"},
      {"a begin marker with spaces", B + "  \n1\n" + E + "\n", B + "  \n1\n" + E + "\n"},
      {"an end marker with a carriage return ends nothing", "a\n" + B + "\n1\n" + E + "\r\nb\n", "a"},
      {"a stray end marker", "a\n" + E + "\nb", "a\n" + E + "\nb"},
      {"a begin without end drops the rest", "a\n" + B + "\nb\nc\n", "a"},
      {"a marker inside a comment", "# see " + B + " here\n", "# see " + B + " here\n"},
      {"a block at the very end", "a\n" + B + "\n" + E, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DazuRazovez::removing(c.text), c.expected) << c.name;
}

class ShellFiles : public ::testing::Test {
 protected:
  void set(bool on, const fs::path& binary = "/opt/tarnwick/tarnwick") {
    DazuRazovez::set(on, binary, home.path(), clock, [] { return std::string("abcdef12-0000"); });
  }
  std::string zshrc() const { return files::read(home.path() / ".zshrc").value_or("(none)"); }
  ino_t inode(const fs::path& file) const {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  test::TempHome home;
  ManualClock clock{*Date::parseIso("2026-12-19T09:30:00Z")};
  const std::string block = DazuRazovez::block("/opt/tarnwick/tarnwick");
};

TEST_F(ShellFiles, OnAndOffOverTheStartFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<bool> steps;  // on / off, in order
    std::string after;
  };
  const std::string b = block;
  const std::vector<Case> cases{
      {"missing: on creates it", std::nullopt, {true}, "\n" + b + "\n"},
      {"missing: off writes nothing", std::nullopt, {false}, "(none)"},
      {"no final line break", "export A=1", {true}, "export A=1\n\n" + b + "\n"},
      {"on again: one more empty line", "x\n", {true, true}, "x\n\n\n" + b + "\n"},
      {"off after on leaves the empty line", "x\n", {true, false}, "x\n\n"},
      {"two blocks become one at the end",
       "a\n" + B + "\nold\n" + E + "\nb\n" + B + "\nolder\n" + E + "\n",
       {true},
       "a\nb\n\n" + b + "\n"},
      {"off removes every block and nothing else", "a\n" + B + "\nold\n" + E + "\nb\n", {false}, "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / ".zshrc");
    if (c.before) home.writeFile(".zshrc", *c.before);
    for (bool on : c.steps) set(on);
    EXPECT_EQ(zshrc(), c.after);
  }
  // Never created by any of them.
  EXPECT_FALSE(fs::exists(home.path() / ".bashrc"));
}

TEST_F(ShellFiles, AnExistingBashrcIsTreatedLikeZshrc) {
  home.writeFile(".bashrc", "# bash\n");
  EXPECT_EQ(DazuRazovez::files(home.path()), (std::vector<fs::path>{home.path() / ".zshrc", home.path() / ".bashrc"}));
  set(true);
  EXPECT_EQ(home.readFile(".bashrc"), "# bash\n\n" + block + "\n");
  EXPECT_EQ(zshrc(), "\n" + block + "\n");
  set(false);
  EXPECT_EQ(home.readFile(".bashrc"), "# bash\n\n");
}

TEST_F(ShellFiles, EqualTextIsNotRewrittenNorBackedUp) {
  home.writeFile(".zshrc", "export A=1\n");
  ino_t before = inode(home.path() / ".zshrc");
  set(false);
  EXPECT_EQ(inode(home.path() / ".zshrc"), before);
  EXPECT_TRUE(test::backupNames(home).empty());
  // A change copies the file as it was first, named by the time and the tag.
  set(true);
  EXPECT_EQ(test::backupNames(home), std::vector<std::string>{".zshrc-2026-12-19T09-30-00Z-ABCDEF12"});
  EXPECT_EQ(files::read(home.state() / "backups" / ".zshrc-2026-12-19T09-30-00Z-ABCDEF12"), "export A=1\n");
  EXPECT_EQ(test::modeOf(home.state() / "backups"), 0700);
}

TEST_F(ShellFiles, IsOnAndIsStaleFollowTheExecutable) {
  EXPECT_FALSE(DazuRazovez::isOn(home.path()));
  EXPECT_FALSE(DazuRazovez::isStale("/opt/tarnwick/tarnwick", home.path()));
  set(true);
  EXPECT_TRUE(DazuRazovez::isOn(home.path()));
  EXPECT_FALSE(DazuRazovez::isStale("/opt/tarnwick/tarnwick", home.path()));
  // After a move the block names the old path.
  EXPECT_TRUE(DazuRazovez::isStale("/opt/moved/tarnwick", home.path()));
  set(true, "/opt/moved/tarnwick");
  EXPECT_FALSE(DazuRazovez::isStale("/opt/moved/tarnwick", home.path()));
  // A marker in a comment counts as on, though no block is there to remove.
  set(false);
  EXPECT_FALSE(DazuRazovez::isOn(home.path()));
  home.writeFile(".zshrc", "# " + B + " was here\n");
  EXPECT_TRUE(DazuRazovez::isOn(home.path()));
  // Text that is not UTF-8 holds no block for the checks, and they never fail on it.
  home.writeFile(".zshrc", B + "\n\xff\xfe\n");
  EXPECT_FALSE(DazuRazovez::isOn(home.path()));
  EXPECT_FALSE(DazuRazovez::isStale("/opt/x", home.path()));
}

// --- through the real executable -------------------------------------------------------------------

const std::string kSelf = fs::canonical(TARNWICK_BIN).string();
const std::string kOnText =
    "Talk anytime is on: claude, codex and gemini typed in a new Terminal window start through Tarnwick.\n";

TEST(DazuRazovezCommand, OnOffOtherWordsAndJson) {
  test::TempHome home;
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Step> steps{
      {{"dazu-razovez"}, "Talk anytime is off.\n"},
      {{"dazu-razovez", "--json"}, "{\"on\":false}\n"},
      {{"dazu-razovez", "on"}, kOnText},
      {{"dazu-razovez", "status"}, kOnText},
      {{"dazu-razovez", "ON"}, kOnText},
      {{"dazu-razovez", "--json", "status"}, "{\"on\":true}\n"},
      {{"dazu-razovez", "off", "--json"}, "{\"on\":false}\n"},
      // Only the word right after the command switches; "--json" there leaves the block off.
      {{"dazu-razovez", "--json", "on"}, "{\"on\":false}\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(text::join(step.args, " "));
    auto r = test::runIn(home, step.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, "");
  }
  // On from a missing file, then off: the empty line that stood before the block stays.
  EXPECT_EQ(home.readFile(".zshrc"), "\n");
}

TEST(DazuRazovezCommand, ALinkedStartFileKeepsItsLinkAndItsTargetsMode) {
  test::TempHome home;
  home.writeFile("dotfiles/zshrc", "export EDITOR=vi\n");
  fs::permissions(home.path() / "dotfiles" / "zshrc", fs::perms(0640), fs::perm_options::replace);
  fs::create_symlink("dotfiles/zshrc", home.path() / ".zshrc");
  auto r = test::runIn(home, {"dazu-razovez", "on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(home.path() / ".zshrc"));
  EXPECT_EQ(fs::read_symlink(home.path() / ".zshrc"), "dotfiles/zshrc");
  EXPECT_EQ(home.readFile("dotfiles/zshrc"), "export EDITOR=vi\n\n" + DazuRazovez::block(kSelf) + "\n");
  EXPECT_EQ(test::modeOf(home.path() / "dotfiles" / "zshrc"), 0640);
  // The copy is of the content as it was, under the start file's own name.
  auto names = test::backupNames(home);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("zshrc-")) << names[0];
  EXPECT_EQ(files::read(home.state() / "backups" / names[0]), "export EDITOR=vi\n");
  EXPECT_EQ(test::modeOf(home.state() / "backups" / names[0]), 0600);
  // Nothing was left beside the target.
  EXPECT_EQ(test::filesUnder(home.path() / "dotfiles").size(), 1u);
}

TEST(DazuRazovezCommand, AStartFileThatIsNotUtf8IsLeftAsItIs) {
  test::TempHome home;
  home.writeFile(".zshrc", "export A=1\n");
  home.writeFile(".bashrc", "export B='\xe9t\xe9'\n");  // Latin-1
  auto before = test::filesUnder(home.path());
  auto r = test::runIn(home, {"dazu-razovez", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Couldn't change your shell settings: " + (home.path() / ".bashrc").string() +
                       " is not UTF-8 text; it was left as it is.\n");
  // Neither file changed: the valid one is not written either.
  EXPECT_EQ(test::filesUnder(home.path()), before);
}

TEST(DazuRazovezCommand, AStartFileThatCannotBeReadGivesTheSystemsReason) {
  test::TempHome home;
  // A link through a plain file: no user, root included, can read or write there.
  home.writeFile("plain", "x\n");
  fs::create_symlink("plain/zshrc", home.path() / ".zshrc");
  auto r = test::runIn(home, {"dazu-razovez", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Couldn't change your shell settings: could not open " + (home.path() / ".zshrc").string() +
                       ": Not a directory\n");
  EXPECT_EQ(home.readFile("plain"), "x\n");
}

// The real shells read the block as their start file and run its functions.
TEST(DazuRazovezShells, ZshAndBashRunTheAgentsThroughTheExecutable) {
  test::TempHome home;
  // A moved install whose path needs the quoting: a space and a single quote.
  const fs::path program = test::placeProgram(home.path() / "Dev's Apps" / "tarnwick");
  test::FakeAgent::install(home.path(), "claude");
  test::FakeAgent::answer(home.path(), "claude", {"--version"}, "2.1.328 (Claude Code)");
  home.writeFile(".bashrc", "# mine\n");
  auto on = test::runIn(home, {"dazu-razovez", "on"}, program.string());
  ASSERT_EQ(on.status, 0) << on.err;
  ASSERT_EQ(home.readFile(".zshrc"), "\n" + DazuRazovez::block(program) + "\n");

  const std::string script =
      "type claude; claude --version; type tarnwick; tarnwick live-status; mirrow live-status; type vesk; "
      "vesk </dev/null";
  for (const std::string shell : {"/usr/bin/zsh", "/usr/bin/bash"}) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(fs::exists(shell)) << shell << " is missing; scripts/setup installs it";
    fs::remove(home.path() / ".fake-agent" / "log.jsonl");
    process::Options o;
    o.environment = {{"HOME", home.path().string()},
                     {"PATH", test::FakeAgent::bin(home.path()).string() + ":/usr/bin:/bin"},
                     {"TERM", "dumb"}};
    o.timeout = 60;
    o.input = std::string();
    auto r = process::run(shell, {"-ic", script}, o);
    EXPECT_EQ(r.status, 0) << r.output;
    // zsh: "claude is a shell function from …/.zshrc"; bash: "claude is a function".
    EXPECT_TRUE(text::contains(r.output, "claude is a shell function") ||
                text::contains(r.output, "claude is a function"))
        << r.output;
    EXPECT_TRUE(text::contains(r.output, "tarnwick is a shell function") ||
                text::contains(r.output, "tarnwick is a function"))
        << r.output;
    EXPECT_TRUE(text::contains(r.output, "vesk is a shell function") || text::contains(r.output, "vesk is a function"))
        << r.output;
    EXPECT_TRUE(text::contains(r.output, "2.1.328 (Claude Code)")) << r.output;
    // `tarnwick` and `mirrow` are the executable itself.
    size_t first = r.output.find("{\"running\":0,\"phoneMessages\":0}");
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("{\"running\":0,\"phoneMessages\":0}", first + 1), std::string::npos) << r.output;
    // `vesk` is the terminal client, which takes the screen and gives it back as its input ends.
    EXPECT_TRUE(text::contains(r.output, "\x1b[?1049h")) << r.output;
    // The fake claude was started by the executable with the argument as typed.
    auto log = test::FakeAgent::log(home.path());
    ASSERT_EQ(log.size(), 1u) << r.output;
    EXPECT_EQ(log[0]["program"], "claude");
    EXPECT_EQ(log[0]["args"], json::Value::array({"--version"}));
    // The shells name the program they start in its environment, and the executable passed it on.
    EXPECT_EQ(log[0]["environment"]["_"], program.string()) << log[0].dump();
  }
}

}  // namespace
}  // namespace tarnwick
