// Reading a diff into viewer lines: the kinds of git's lines, and a new file shown by its text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/TempHome.hpp"
#include "tui/App.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using veskText::DiffKind;
using Kinds = std::vector<std::pair<std::string, DiffKind>>;

const std::string kEdit =
    "diff --git a/a.txt b/a.txt\n"
    "index 3b18e51..a042389 100644\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1,3 +1,3 @@\n"
    " one\n"
    "-two\n"
    "+deux\n"
    " three\n";

TEST(ClassifyDiff, GivesEachLineItsKind) {
  struct Case {
    const char* name;
    std::string diff;
    Kinds lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"an edit: headers left out, git's last line break an empty line",
       kEdit,
       {{"", DiffKind::blank},
        {"▸ a.txt", DiffKind::file},
        {"@@ -1,3 +1,3 @@", DiffKind::hunk},
        {" one", DiffKind::context},
        {"-two", DiffKind::removed},
        {"+deux", DiffKind::added},
        {" three", DiffKind::context},
        {"", DiffKind::context}}},
      {"a new file in the index",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..ce01362\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1 @@\n+hello",
       {{"", DiffKind::blank},
        {"▸ n.txt", DiffKind::file},
        {"@@ -0,0 +1 @@", DiffKind::hunk},
        {"+hello", DiffKind::added}}},
      {"a deleted file is named by its old path",
       "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\nindex ce01362..0000000\n--- a/gone.txt\n"
       "+++ /dev/null\n@@ -1 +0,0 @@\n-hello",
       {{"", DiffKind::blank},
        {"▸ gone.txt (deleted)", DiffKind::file},
        {"@@ -1 +0,0 @@", DiffKind::hunk},
        {"-hello", DiffKind::removed}}},
      {"paths git quotes are read back",
       "diff --git \"a/say \\\"hi\\\"\" \"b/say \\\"hi\\\"\"\n--- \"a/say \\\"hi\\\"\"\n+++ \"b/say \\\"hi\\\"\"\n"
       "diff --git \"a/t\\tx\" \"b/t\\tx\"\n--- \"a/t\\tx\"\n+++ /dev/null\n"
       "diff --git \"a/\\303\\251t\\303\\251\" \"b/\\303\\251t\\303\\251\"\n+++ \"b/\\303\\251t\\303\\251\"\n"
       "diff --git a/my file b/my file\n--- a/my file\t\n+++ b/my file\t\n"
       "diff --git \"a/x y\\\"\" \"b/x y\\\"\"\n--- \"a/x y\\\"\"\t\n+++ /dev/null",
       {{"", DiffKind::blank},
        {"▸ say \"hi\"", DiffKind::file},
        {"", DiffKind::blank},
        {"▸ t\tx (deleted)", DiffKind::file},
        {"", DiffKind::blank},
        {"▸ été", DiffKind::file},
        {"", DiffKind::blank},
        {"▸ my file", DiffKind::file},
        {"", DiffKind::blank},
        {"▸ x y\" (deleted)", DiffKind::file}}},
      {"inside a hunk, header-like lines are changes",
       "--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,2 @@\n--- old comment\n+++ new comment\n-index 1\n+new file mode\n",
       {{"▸ q.sql", DiffKind::file},
        {"@@ -1,2 +1,2 @@", DiffKind::hunk},
        {"--- old comment", DiffKind::removed},
        {"+++ new comment", DiffKind::added},
        {"-index 1", DiffKind::removed},
        {"+new file mode", DiffKind::added},
        {"", DiffKind::context}}},
      {"other lines are context",
       "Binary files a/p.png and b/p.png differ\n\\ No newline at end of file\nsimilarity index 90%",
       {{"Binary files a/p.png and b/p.png differ", DiffKind::context},
        {"\\ No newline at end of file", DiffKind::context},
        {"similarity index 90%", DiffKind::context}}},
  };
  for (const auto& c : cases) EXPECT_EQ(veskText::classifyDiff(c.diff), c.lines) << c.name;
}

TEST(ClassifyDiff, KeepsTheFirst6000Lines) {
  std::string diff = "@@ -1 +1 @@\n";
  for (int i = 0; i < 7000; ++i) diff += "+line " + std::to_string(i) + "\n";
  auto lines = veskText::classifyDiff(diff);
  ASSERT_EQ(lines.size(), 6000u);
  EXPECT_EQ(lines.back().first, "+line 5998");
}

TEST(DiffColours, FollowTheKinds) {
  const std::vector<std::pair<DiffKind, RGB>> table = {
      {DiffKind::blank, {142, 149, 138}}, {DiffKind::file, {243, 245, 239}},   {DiffKind::hunk, {122, 156, 216}},
      {DiffKind::added, {185, 243, 106}}, {DiffKind::removed, {224, 108, 90}}, {DiffKind::context, {142, 149, 138}}};
  for (const auto& [kind, rgb] : table) EXPECT_EQ(diffColour(kind), rgb) << static_cast<int>(kind);
}

using ViewerLines = std::vector<std::pair<std::string, RGB>>;

ViewerLines newFile(std::vector<std::string> texts) {
  ViewerLines out = {{"New file", colour::bright}};
  for (auto& t : texts) out.emplace_back("+ " + t, colour::lime);
  return out;
}

TEST(DiffLines, ShowAnUntrackedFileByItsTextOnlyWhenItIsReadableText) {
  test::TempHome home;
  const fs::path dir = home.path();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const ViewerLines none = {{"No change to show.", colour::secondary}};
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zeros");
  // 2 GB that take no room: a hole after a line of text.
  const std::string sparse = write("sparse.bin", "text first\n");
  ASSERT_EQ(::truncate(sparse.c_str(), 2'000'000'000), 0);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + "\n";
  // Over a MiB of text whose cut falls inside a two-byte character.
  const std::string large = write("large.txt", std::string((1u << 20) - 1, 'a') + "é\nmore\n");

  struct Case {
    const char* name;
    std::string path;
    ViewerLines lines;
  };
  const std::vector<Case> cases = {
      {"three lines", write("three.txt", "one\ntwo\nthree"), newFile({"one", "two", "three"})},
      {"a last line break gives an empty line", write("ends.txt", "one\n"), newFile({"one", ""})},
      {"empty", write("empty.txt", ""), newFile({""})},
      {"escapes removed and tabs expanded", write("esc.txt", "\x1b]52;c;aGk=\x07x\x1b[31m\tred"),
       newFile({"x       red"})},
      {"missing", (dir / "missing.txt").string(), none},
      {"a folder", dir.string(), none},
      {"a FIFO is never opened", fifo, none},
      {"a link to the zero device", (dir / "zeros").string(), none},
      {"a sparse 2 GB file", sparse, none},
      {"invalid UTF-8", write("latin1.txt", "caf\xe9\n"), none},
  };
  for (const auto& c : cases) EXPECT_EQ(App::diffLines("", c.path), c.lines) << c.name;

  auto longOne = App::diffLines("", write("many.txt", many));
  ASSERT_EQ(longOne.size(), 3001u);
  EXPECT_EQ(longOne.back().first, "+ 2999");
  auto big = App::diffLines("", large);
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].first.size(), 2 + (1u << 20) - 1);

  // A diff that is not empty is read as a diff, whatever the path.
  auto edit = App::diffLines(kEdit, fifo);
  ASSERT_EQ(edit.size(), 8u);
  EXPECT_EQ(edit[1], std::make_pair(std::string("▸ a.txt"), RGB{243, 245, 239}));
  EXPECT_EQ(edit[4], std::make_pair(std::string("-two"), RGB{224, 108, 90}));
  EXPECT_EQ(edit[5], std::make_pair(std::string("+deux"), RGB{185, 243, 106}));
  // No path: an empty diff is no lines.
  EXPECT_TRUE(App::diffLines("", std::nullopt).empty());
}

}  // namespace
}  // namespace tarnwick::tui
