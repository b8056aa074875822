// The kept tree against a fresh enumeration: after each change to a folder tree, a walk of the tree
// kept from the walks before visits exactly what walkTree visits, in the same order, and counts a
// change; a walk with nothing changed counts none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileTree.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Visited {
  std::string path;
  std::optional<platform::FileAttributes> attributes;
  bool operator==(const Visited&) const = default;
};

void PrintTo(const Visited& v, std::ostream* out) {
  *out << v.path;
  if (v.attributes) *out << " size " << v.attributes->size << (v.attributes->directory ? " folder" : "");
}

bool keptTreeWanted(const std::string& path) { return path.ends_with(".jsonl"); }

std::vector<Visited> freshWalk(const fs::path& root) {
  std::vector<Visited> out;
  platform::walkTree(root, keptTreeWanted, [&out](const std::string& path, const auto& a) {
    out.push_back(Visited{path, a});
  });
  return out;
}

std::vector<Visited> keptWalk(platform::KeptTree& tree) {
  std::vector<Visited> out;
  tree.walk([&out](const std::string& path, const auto& a) { out.push_back(Visited{path, a}); });
  return out;
}

class KeptTreeWalk : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((root / relative).parent_path());
    home.writeFile(fs::path("root") / relative, bytes);
  }
  Date modified(const fs::path& path) { return *platform::attributesOf(path)->modifiedAt; }
  void changesShow(std::chrono::microseconds settle);

  test::TempHome home;
  fs::path root = home.path() / "root";
};

TEST_F(KeptTreeWalk, EveryChangeShowsInTheNextWalkAsAFreshWalkSeesIt) {
  // As kept for lists: folders changed shortly before they were listed are listed again; and with no
  // such wait, so that the folders' identities and change times alone must tell every change.
  for (auto settle : {std::chrono::microseconds(std::chrono::seconds(2)), std::chrono::microseconds(0)})
    changesShow(settle);
}

void KeptTreeWalk::changesShow(std::chrono::microseconds settle) {
  SCOPED_TRACE(settle.count());
  fs::remove_all(root);
  write("a/one.jsonl", "{}\n");
  write("a/two.jsonl", "{}\n");
  write("a/notes.txt", "not wanted\n");
  write("b/three.jsonl", "{}\n");
  write("c/d/four.jsonl", "{}\n");
  platform::KeptTree tree(root, keptTreeWanted, settle);
  ASSERT_EQ(keptWalk(tree), freshWalk(root));
  ASSERT_EQ(freshWalk(root).size(), 4u);

  struct Case {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"appended", [&] { write("a/one.jsonl", "{}\n{\"more\":1}\n"); }},
      {"rewritten at the same size",
       [&] {
         const Date was = modified(root / "a/two.jsonl");
         write("a/two.jsonl", "[]\n");
         test::touchAt(root / "a/two.jsonl", was.addingSeconds(7));
       }},
      {"re-timed", [&] { test::touchAt(root / "a/two.jsonl", modified(root / "a/two.jsonl").addingSeconds(-86400)); }},
      {"added beside others", [&] { write("a/five.jsonl", "{}\n"); }},
      {"removed", [&] { fs::remove(root / "a/one.jsonl"); }},
      {"renamed", [&] { fs::rename(root / "a/five.jsonl", root / "a/six.jsonl"); }},
      {"added in a new folder", [&] { write("a/new/seven.jsonl", "{}\n"); }},
      {"added in new nested folders", [&] { write("c/e/f/eight.jsonl", "{}\n"); }},
      {"folder replaced by another with the same time, its parent's time put back too",
       [&] {
         const Date folder = modified(root / "b"), parent = modified(root);
         fs::rename(root / "b", home.path() / "b-away");
         write("b/nine.jsonl", "{}\n");
         test::touchAt(root / "b", folder);
         test::touchAt(root, parent);
       }},
      {"file replaced by a link",
       [&] {
         fs::remove(root / "a/two.jsonl");
         fs::create_symlink(root / "b/nine.jsonl", root / "a/two.jsonl");
       }},
      {"folder replaced by a link to a folder",
       [&] {
         fs::remove_all(root / "c/d");
         fs::create_symlink(root / "a", root / "c/d");
       }},
      {"a wanted name that is a folder", [&] { write("x.jsonl/ten.jsonl", "{}\n"); }},
      {"a folder emptied", [&] { fs::remove(root / "a/new/seven.jsonl"); }},
      {"the root removed", [&] { fs::remove_all(root); }},
      {"the root back", [&] { write("z/eleven.jsonl", "{}\n"); }},
  };
  for (const auto& c : cases) {
    const uint64_t before = tree.changes();
    // Without the wait, the change must come after the folders' time stamps have stepped on from
    // when they were listed (the coarsest step is a scheduler tick) to be told by them at all.
    if (settle.count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.apply();
    EXPECT_EQ(keptWalk(tree), freshWalk(root)) << c.change;
    EXPECT_EQ(tree.changes(), before + 1) << c.change;
    // Straight after, with nothing changed: the same, and no change counted.
    EXPECT_EQ(keptWalk(tree), freshWalk(root)) << c.change << ", walked again";
    EXPECT_EQ(tree.changes(), before + 1) << c.change << ", walked again";
  }
  fs::remove_all(home.path() / "b-away");
}

TEST_F(KeptTreeWalk, ChangesRightAfterAWalkInTheSameFolderAreNeverMissed) {
  // Each file lands in the folder straight after a walk listed it, well within the coarse time
  // stamps' step: the folder's unchanged time must not hide the new names.
  write("a/0.jsonl", "{}\n");
  platform::KeptTree tree(root, keptTreeWanted);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(keptWalk(tree), freshWalk(root)) << i;
    write("a/" + std::to_string(i) + ".jsonl", "{}\n");
    fs::remove(root / ("a/" + std::to_string(i - 1) + ".jsonl"));
  }
  EXPECT_EQ(keptWalk(tree), freshWalk(root));
}

}  // namespace
}  // namespace tarnwick
