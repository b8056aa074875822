// Page notes on disk: the exact notes.md of two notes, every cut, the limits, safe ids, pictures and
// the sweep of old folders (birth times cannot be set, so the sweep is given a later `now`).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Base64.hpp"
#include "core/ServiceError.hpp"
#include "projects/PageNotesFiles.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

PageNote noteOf(std::string id, std::string text = "Change it") {
  PageNote n;
  n.id = std::move(id);
  n.text = std::move(text);
  n.tag = "div";
  return n;
}

bool refusedNotes(const PageNotesRequest& request, const fs::path& home) {
  try {
    pageNotesFiles::write(request, home, Date::fromSeconds(1'800'000'000));
  } catch (const ServiceError& e) {
    return e.kind() == ServiceError::Kind::badRequest;
  }
  return false;
}

TEST(PageNotes, TheFileOfTwoNotes) {
  TempHome home;
  PageNotesRequest request;
  request.page = "http://localhost:3000/";
  PageNote first = noteOf("a/b.c-Note_1", "Make it blue");
  first.tag = "button";
  first.selector = "#go";
  first.partText = "Go";
  first.html = "<button>Go</button>";
  first.picture = base64::encode("JPEGDATA");
  PageNote second = noteOf("n2", "Bigger");
  second.picture = "data:image/jpeg;base64," + base64::encode("JPEGDATA");
  second.html = "";
  request.notes = {first, second};
  // 2026-12-15T05:30:12Z
  auto written = pageNotesFiles::write(request, home.path(), Date::fromSeconds(1'797'312'612));
  fs::path folder = written.folder;
  EXPECT_EQ(folder.parent_path(), home.state() / "page-notes");
  EXPECT_TRUE(folder.filename().string().starts_with("notes-2026-12-15T053012Z-")) << folder;
  EXPECT_EQ(folder.filename().string().size(), std::string("notes-2026-12-15T053012Z-").size() + 4);
  EXPECT_EQ(written.file, (folder / "notes.md").string());
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(home.state() / "page-notes"), 0700u);
  EXPECT_EQ(home.readFile(fs::relative(written.file, home.path())),
            "# Page notes\n\nPage: http://localhost:3000/\n\nEach note says what to change and which part of the page "
            "it is about. The pictures are next to this file, named by note id.\n"
            "\n## abc-Note1\n\n**Change:** Make it blue\n\n- Element: `<button>` with the text \u201cGo\u201d\n"
            "- Selector: `#go`\n- Picture: abc-Note1.jpg\n\n```html\n<button>Go</button>\n```\n"
            "\n## n2\n\n**Change:** Bigger\n\n- Element: `<div>`\n");
  EXPECT_EQ(home.readFile(fs::relative(folder / "abc-Note1.jpg", home.path())), "JPEGDATA");
  EXPECT_FALSE(fs::exists(folder / "n2.jpg"));
  EXPECT_EQ(written.message, "Page notes: 2 changes on http://localhost:3000/. Read " + written.file +
                                 " (pictures are in the same folder), make the changes, then delete that folder.");
  request.notes.pop_back();
  EXPECT_TRUE(pageNotesFiles::write(request, home.path(), Date::fromSeconds(1'797'312'612))
                  .message.starts_with("Page notes: 1 change on "));
}

TEST(PageNotes, CutsAndPictures) {
  TempHome home;
  PageNotesRequest request;
  request.page = "p";
  PageNote note = noteOf("x", std::string(4000, 'a') + "b");
  note.tag = std::string(40, 't') + "u";
  note.partText = std::string(299, 'q') + "\U0001F469\u200D\U0001F4BBz";
  note.selector = std::string(500, 's') + "!";
  note.html = std::string(1500, 'h') + "i";
  note.picture = base64::encode("AB") + "\n";
  request.notes = {note};
  auto written = pageNotesFiles::write(request, home.path(), Date::fromSeconds(1'800'000'000));
  std::string md = home.readFile(fs::relative(written.file, home.path()));
  EXPECT_NE(md.find("**Change:** " + std::string(4000, 'a') + "\n"), std::string::npos);
  EXPECT_NE(md.find("`<" + std::string(40, 't') + ">`"), std::string::npos);
  EXPECT_NE(md.find(std::string(299, 'q') + "\U0001F469\u200D\U0001F4BB\u201d"), std::string::npos);
  EXPECT_NE(md.find("`" + std::string(500, 's') + "`\n"), std::string::npos);
  EXPECT_NE(md.find(std::string(1500, 'h') + "\n```\n"), std::string::npos);
  EXPECT_EQ(md.find("Picture"), std::string::npos);

  // Two notes with one safe id share a picture: the later one stays. Over 8,000,000 bytes: left out.
  PageNote one = noteOf("same"), two = noteOf("s.a/m.e");
  one.picture = base64::encode("first");
  two.picture = base64::encode("second");
  PageNote big = noteOf("big");
  big.picture = base64::encode(std::string(8'000'001, 'x'));
  request.notes = {one, two, big};
  written = pageNotesFiles::write(request, home.path(), Date::fromSeconds(1'800'000'000));
  EXPECT_EQ(home.readFile(fs::relative(fs::path(written.folder) / "same.jpg", home.path())), "second");
  EXPECT_FALSE(fs::exists(fs::path(written.folder) / "big.jpg"));
}

TEST(PageNotes, LimitsAndIdsRefusedBeforeAnythingIsWritten) {
  TempHome home;
  EXPECT_EQ(pageNotesFiles::safeId("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(pageNotesFiles::safeId("caf\u00e9-\u0661\u0662-abcdefghijk"), "caf\u00e9-\u0661\u0662-abcd");
  EXPECT_EQ(pageNotesFiles::safeId("/./."), "");

  PageNotesRequest request;
  request.page = std::string(2000, 'p');
  EXPECT_TRUE(refusedNotes(request, home.path()));
  for (int i = 0; i < 51; ++i) request.notes.push_back(noteOf("n" + std::to_string(i)));
  EXPECT_TRUE(refusedNotes(request, home.path()));
  request.notes.pop_back();
  request.page += "\u00e9";
  EXPECT_TRUE(refusedNotes(request, home.path()));
  request.page.resize(2000);
  request.notes.push_back(noteOf("//.."));
  request.notes.front().picture = base64::encode("x");
  EXPECT_TRUE(refusedNotes(request, home.path()));
  EXPECT_FALSE(fs::exists(home.state() / "page-notes"));
  request.notes.pop_back();
  auto written = pageNotesFiles::write(request, home.path(), Date::fromSeconds(1'800'000'000));
  EXPECT_TRUE(fs::exists(written.file));
}

TEST(PageNotes, OldFoldersAreSwept) {
  TempHome home;
  fs::path root = home.state() / "page-notes";
  fs::create_directories(root / "notes-kept");
  fs::create_directories(root / "other-old");
  home.writeFile(".tarnwick/page-notes/notes-file", "x");
  Date now = Date::fromSeconds(static_cast<double>(::time(nullptr)));
  pageNotesFiles::sweep(root, now.addingSeconds(2 * 86'400));
  EXPECT_TRUE(fs::exists(root / "notes-kept"));
  pageNotesFiles::sweep(root, now.addingSeconds(4 * 86'400));
  EXPECT_FALSE(fs::exists(root / "notes-kept"));
  EXPECT_FALSE(fs::exists(root / "notes-file"));
  EXPECT_TRUE(fs::exists(root / "other-old"));
  pageNotesFiles::sweep(home.path() / "missing", now);
}

}  // namespace
}  // namespace tarnwick::test
