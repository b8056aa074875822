// Preview tools through the real service over HTTP: listing for a previewed site, running a command
// tool under zsh, adding a page tool, and the project-folder check (with no chats yet, the one folder
// offered is the home folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Json.hpp"
#include "support/FileModes.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

class PreviewE2E : public ::testing::Test {
 protected:
  std::string homeQuery() const { return "path=" + home.path().string(); }
  TempHome home;
  Service service{home};
};

TEST_F(PreviewE2E, ToolsListedRunAndAddedInAnOfferedFolder) {
  home.writeFile(".tarnwick/tools.json",
                 R"({"tools":[)"
                 R"({"id":"login","name":"Log in","kind":"page","script":"return 1","site":"localhost:5173"},)"
                 R"({"id":"docs","name":"Docs","kind":"link","path":"/docs"},)"
                 R"({"id":"echo","name":"Echo","kind":"command","command":"printf '%s\\n' {{who}} {{other}}"},)"
                 R"({"id":"fail","name":"Fail","kind":"command","command":"echo bad >&2; exit 3"}]})");
  service.start();

  // In the home folder only tools with a site are offered, and only for that site.
  auto r = service.get("/v1/preview-tools?" + homeQuery() + "&site=http%3A%2F%2F127.0.0.1%3A5173%2F");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"tools":[{"id":"login","kind":"page","name":"Log in","script":"return 1","site":"localhost:5173"}]})");
  EXPECT_EQ(service.get("/v1/preview-tools?" + homeQuery()).body, R"({"tools":[]})");
  EXPECT_EQ(service.get("/v1/preview-tools?project=Home&site=localhost:5173").json()["tools"].size(), 1u);
  // A folder the phone is not offered, or a name that is not one, lists nothing.
  EXPECT_EQ(service.get("/v1/preview-tools?path=/tmp&site=localhost:5173").body, R"({"tools":[]})");
  EXPECT_EQ(service.get("/v1/preview-tools?project=Nope&site=localhost:5173").body, R"({"tools":[]})");
  EXPECT_EQ(service.get("/v1/preview-tools?path=/tmp&project=Home&site=localhost:5173").body, R"({"tools":[]})");

  // A command with answers: each one argument, filled once.
  std::string path = home.path().string();
  auto ran =
      service.post("/v1/preview-tools/run",
                   R"j({"path":")j" + path + R"j(/.","id":"echo","values":{"who":"it's $(id)","other":"{{who}}"}})j");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(ran.body, R"({"exitCode":0,"ok":true,"output":"it's $(id)\n{{who}}\n"})");
  ran = service.post("/v1/preview-tools/run?project=Home", R"({"id":"fail"})");
  EXPECT_EQ(ran.body, R"({"exitCode":3,"ok":false,"output":"bad\n"})");
  EXPECT_EQ(service.post("/v1/preview-tools/run", R"({"path":")" + path + R"(","id":"docs"})").status, 404);
  EXPECT_EQ(service.post("/v1/preview-tools/run", R"({"path":")" + path + R"(","id":"none"})").status, 404);
  EXPECT_EQ(service.post("/v1/preview-tools/run", R"({"path":"/tmp","id":"echo"})").status, 400);
  EXPECT_EQ(service.post("/v1/preview-tools/run", R"({"id":"echo"})").status, 400);
  EXPECT_EQ(service.post("/v1/preview-tools/run", "").status, 400);

  // Adding a page tool: 201, at the end of the file; other kinds and other folders refused.
  auto added =
      service.post("/v1/preview-tools/add",
                   R"({"path":")" + path + R"(/","tool":{"id":"new","name":"New","kind":"page","script":"x"}})");
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true})");
  auto file = json::parse(home.readFile(".tarnwick/tools.json"));
  ASSERT_EQ(file["tools"].size(), 5u);
  EXPECT_EQ(file["tools"][4]["id"], "new");
  EXPECT_EQ(service
                .post("/v1/preview-tools/add",
                      R"({"path":")" + path + R"(","tool":{"id":"c","name":"C","kind":"command","command":"x"}})")
                .status,
            400);
  EXPECT_EQ(
      service.post("/v1/preview-tools/add", R"({"path":"/tmp","tool":{"id":"p","name":"P","kind":"page"}})").status,
      400);
}

TEST_F(PreviewE2E, PageNotesAreWrittenForAnAgent) {
  service.start();
  std::string note =
      R"({"id":"n/1.","text":"Make it blue","tag":"a","selector":"#x","partText":"","picture":"SlBFRw=="})";
  auto r = service.post("/v1/page-notes", R"({"page":"http://localhost:3000/","notes":[)" + note + "]}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto written = r.json();
  std::string file = written["file"];
  std::string folder = written["folder"];
  EXPECT_EQ(fs::path(folder).parent_path(), home.state() / "page-notes");
  EXPECT_EQ(file, folder + "/notes.md");
  EXPECT_EQ(written["message"], "Page notes: 1 change on http://localhost:3000/. Read " + file +
                                    " (pictures are in the same folder), make the changes, then delete that folder.");
  EXPECT_EQ(home.readFile(fs::relative(fs::path(folder) / "n1.jpg", home.path())), "JPEG");
  EXPECT_NE(home.readFile(fs::relative(file, home.path())).find("- Picture: n1.jpg\n"), std::string::npos);
  EXPECT_EQ(modeOf(folder), 0700u);

  // Refused before anything is written: no notes, 51, an id of slashes and dots, a body without a page.
  EXPECT_EQ(service.post("/v1/page-notes", R"({"page":"p","notes":[]})").status, 400);
  std::string many;
  for (int i = 0; i < 51; ++i) many += (i ? "," : "") + note;
  EXPECT_EQ(service.post("/v1/page-notes", R"({"page":"p","notes":[)" + many + "]}").status, 400);
  std::string dots = R"({"id":"/./","text":"t","tag":"a","selector":"","partText":""})";
  EXPECT_EQ(service.post("/v1/page-notes", R"({"page":"p","notes":[)" + dots + "]}").status, 400);
  EXPECT_EQ(service.post("/v1/page-notes", R"({"notes":[]})").status, 400);
  size_t folders = 0;
  for (auto& entry : fs::directory_iterator(home.state() / "page-notes")) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u);
}

}  // namespace
}  // namespace tarnwick::test
