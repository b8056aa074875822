// Preview tools: which tools a file lists and offers for a site, the one-pass fill, adding page tools,
// and command tools run under the real zsh (output cap, stderr, status, a tool that never ends).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/Json.hpp"
#include "core/ServiceError.hpp"
#include "projects/PreviewTools.hpp"
#include "support/Await.hpp"
#include "support/FileModes.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string toolJson(const std::string& id, const std::string& kind = "page", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"Tool )" + id + R"(","kind":")" + kind + R"(")" + extra + "}";
}

std::vector<std::string> idsOf(const std::vector<PreviewTool>& tools) {
  std::vector<std::string> ids;
  for (const auto& t : tools) ids.push_back(t.id);
  return ids;
}

class PreviewToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project / ".tarnwick"); }
  void writeTools(const std::string& contents) const { home.writeFile("shop/.tarnwick/tools.json", contents); }
  PreviewToolRan runCommand(const std::string& command, std::map<std::string, std::string> answers = {},
                            previewTools::RunLimits limits = {}) {
    PreviewTool tool;
    tool.id = "t";
    tool.name = "T";
    tool.kind = "command";
    tool.command = command;
    asio::io_context io;
    return await(io, previewTools::run(io.get_executor(), tool, project, std::move(answers), limits));
  }

  TempHome home;
  const fs::path project = home.path() / "shop";
};

TEST_F(PreviewToolsFixture, UsableToolsOfAFile) {
  EXPECT_TRUE(previewTools::list(project).empty());
  writeTools(R"({"tools":[)" + toolJson("a") + "," + toolJson("b", "Page") + "," + toolJson("c", "link") + "," +
             R"({"id":"d","name":"","kind":"command"},)" + toolJson("", "command") + "," + toolJson("e", "command") +
             R"(],"extra":1})");
  EXPECT_EQ(idsOf(previewTools::list(project)), (std::vector<std::string>{"a", "c", "e"}));
  // A tool without a name key spoils the whole file.
  writeTools(R"({"tools":[)" + toolJson("a") + R"(,{"id":"x","kind":"page"}]})");
  EXPECT_TRUE(previewTools::list(project).empty());
  writeTools(R"({"tools":[)" + toolJson("a", "page", R"(,"confirm":"yes")") + "]}");
  EXPECT_TRUE(previewTools::list(project).empty());

  // 512,000 bytes are read, one more is not.
  std::string file = R"({"tools":[)" + toolJson("a") + "]}";
  writeTools(file + std::string(512'000 - file.size(), ' '));
  EXPECT_EQ(previewTools::list(project).size(), 1u);
  writeTools(file + std::string(512'001 - file.size(), ' '));
  EXPECT_TRUE(previewTools::list(project).empty());

  // At most the first 100 usable tools.
  std::string many = R"({"tools":[)";
  for (int i = 0; i < 150; ++i) many += (i ? "," : "") + toolJson("t" + std::to_string(i));
  writeTools(many + "]}");
  auto tools = previewTools::list(project);
  ASSERT_EQ(tools.size(), 100u);
  EXPECT_EQ(tools.back().id, "t99");

  // A FIFO or a link to a device lists nothing, without waiting for a writer.
  fs::remove(previewTools::file(project));
  ASSERT_EQ(::mkfifo(previewTools::file(project).c_str(), 0600), 0);
  EXPECT_TRUE(previewTools::list(project).empty());
  fs::remove(previewTools::file(project));
  fs::create_symlink("/dev/zero", previewTools::file(project));
  EXPECT_TRUE(previewTools::list(project).empty());
}

TEST_F(PreviewToolsFixture, ToolsOfferedForASite) {
  writeTools(R"({"site":"localhost:5173","tools":[)" + toolJson("file-site") + "," +
             toolJson("own", "page", R"(,"site":"127.0.0.1:3000")") + "," +
             toolJson("everywhere", "page", R"(,"site":"")") + "]}");
  auto offered = [&](std::optional<std::string> site, const fs::path& h) {
    return idsOf(previewTools::list(project, site, h));
  };
  EXPECT_EQ(offered("http://127.0.0.1:5173/", home.path()), (std::vector<std::string>{"file-site", "everywhere"}));
  EXPECT_EQ(offered("http://localhost:3000", home.path()), (std::vector<std::string>{"own", "everywhere"}));
  EXPECT_EQ(offered(std::nullopt, home.path()), (std::vector<std::string>{"everywhere"}));
  // The home folder's own file: a tool without a site is never offered (its path written otherwise).
  EXPECT_EQ(offered("http://localhost:3000", project / "." / "sub" / ".."), (std::vector<std::string>{"own"}));
  EXPECT_EQ(offered(std::nullopt, project.string() + "/"), (std::vector<std::string>{}));

  EXPECT_EQ(previewTools::siteKey("HTTP://LocalHost:5173/x"), "localhost:5173");
  EXPECT_EQ(previewTools::siteKey("https://example.com/"), "example.com");
  EXPECT_FALSE(previewTools::siteKey("no url"));
  EXPECT_FALSE(previewTools::siteKey(std::nullopt));
  EXPECT_TRUE(previewTools::sitesMatch("127.0.0.1:5173", "http://localhost:5173/"));
  EXPECT_FALSE(previewTools::sitesMatch("127.0.0.1:5173", "localhost:3000"));
  EXPECT_FALSE(previewTools::sitesMatch("localhost", "http://localhost:80"));
  EXPECT_TRUE(previewTools::sitesMatch("[::1]:8080", "localhost:8080"));
  EXPECT_TRUE(previewTools::sitesMatch("Example.com", "https://example.com/page"));
}

TEST(PreviewToolsFill, OnePassLeftToRight) {
  std::map<std::string, std::string> answers = {{"a", "{{b}}"}, {"b", "B"}, {"q", "it's"}};
  // Text put in is never scanned again.
  EXPECT_EQ(previewTools::fill("x {{a}} {{b}}", answers, false), "x {{b}} B");
  EXPECT_EQ(previewTools::fill("{{a}}", answers, true), "'{{b}}'");
  EXPECT_EQ(previewTools::fill("say {{q}}", answers, true), "say 'it'\\''s'");
  EXPECT_EQ(previewTools::fill("{{missing}} {{ b}} {{b}}", answers, true), "{{missing}} {{ b}} 'B'");
  EXPECT_EQ(previewTools::fill("{{x{{b}}", answers, false), "{{xB");
  EXPECT_EQ(previewTools::fill("{{b", answers, false), "{{b");
}

TEST_F(PreviewToolsFixture, AddingPageTools) {
  fs::remove_all(project / ".tarnwick");
  fs::create_directories(project);
  PreviewTool tool;
  tool.id = "p";
  tool.name = "Fill form";
  tool.kind = "page";
  tool.script = "return document.title";
  tool.path = "/login";
  previewTools::add(tool, project, home.path());
  EXPECT_EQ(
      home.readFile("shop/.tarnwick/tools.json"),
      "{\n  \"tools\": [\n    {\n      \"id\": \"p\",\n      \"kind\": \"page\",\n      \"name\": \"Fill form\",\n"
      "      \"path\": \"/login\",\n      \"script\": \"return document.title\"\n    }\n  ]\n}");

  // Replaced and moved to the end; the file's site and unusable tools stay.
  writeTools(R"({"site":"localhost:1","tools":[)" + toolJson("p") + "," + toolJson("c", "command") + "," +
             toolJson("x", "Other") + "]}");
  tool.name = "Again";
  previewTools::add(tool, project, home.path());
  auto file = json::parse(home.readFile("shop/.tarnwick/tools.json"));
  EXPECT_EQ(file["site"], "localhost:1");
  ASSERT_EQ(file["tools"].size(), 3u);
  EXPECT_EQ(file["tools"][2]["name"], "Again");
  EXPECT_EQ(file["tools"][1]["kind"], "Other");

  // Keys and tool fields the service does not know are kept as the developer wrote them.
  writeTools(R"({"note":{"by":"dev"},"site":"localhost:1","tools":[)" + toolJson("k", "link", R"(,"colour":"red")") +
             "," + toolJson("p") + "]}");
  previewTools::add(tool, project, home.path());
  file = json::parse(home.readFile("shop/.tarnwick/tools.json"));
  EXPECT_EQ(file["note"]["by"], "dev");
  ASSERT_EQ(file["tools"].size(), 2u);
  EXPECT_EQ(file["tools"][0]["colour"], "red");
  EXPECT_EQ(file["tools"][1]["id"], "p");
  EXPECT_EQ(file["tools"][1]["name"], "Again");

  auto refused = [&](const PreviewTool& t) {
    try {
      previewTools::add(t, project, home.path());
    } catch (const ServiceError& e) {
      return e.kind() == ServiceError::Kind::badRequest;
    }
    return false;
  };
  PreviewTool command = tool;
  command.kind = "command";
  EXPECT_TRUE(refused(command));
  PreviewTool big = tool;
  big.script = std::string(200'001, 'x');
  EXPECT_TRUE(refused(big));
  big.script = std::string(200'000, 'x');
  EXPECT_FALSE(refused(big));

  // A file that does not decode is refused and stays as it was.
  writeTools("{not json");
  EXPECT_TRUE(refused(tool));
  EXPECT_EQ(home.readFile("shop/.tarnwick/tools.json"), "{not json");

  // In the home folder the state folder is made 0700.
  previewTools::add(tool, home.path(), home.path());
  EXPECT_EQ(modeOf(home.state()), 0700u);
  EXPECT_EQ(idsOf(previewTools::list(home.path())), (std::vector<std::string>{"p"}));
}

TEST_F(PreviewToolsFixture, CommandsRunUnderZsh) {
  ASSERT_EQ(previewTools::shell(), "/bin/zsh") << "zsh is needed (scripts/setup installs it)";
  // Each answer is one argument, whatever it holds.
  std::map<std::string, std::string> answers = {
      {"a", "it's \"quoted\""}, {"b", "$(touch hacked) `id`"}, {"c", "two\nlines"}, {"d", "{{a}}"}};
  auto ran = runCommand("printf '%s\\n' {{a}} {{b}} {{c}} {{d}} {{none}}", answers);
  EXPECT_TRUE(ran.ok);
  EXPECT_EQ(ran.exitCode, 0);
  EXPECT_EQ(ran.output, "it's \"quoted\"\n$(touch hacked) `id`\ntwo\nlines\n{{a}}\n{{none}}\n");
  EXPECT_FALSE(fs::exists(project / "hacked"));

  ran = runCommand("pwd; echo oops >&2");
  EXPECT_EQ(ran.output, project.string() + "\noops\n");
  ran = runCommand("echo only-error >&2");
  EXPECT_EQ(ran.output, "only-error\n");
  ran = runCommand("exit 3");
  EXPECT_FALSE(ran.ok);
  EXPECT_EQ(ran.exitCode, 3);

  ran = runCommand("head -c 100000 /dev/zero | tr '\\0' 'x'");
  EXPECT_TRUE(ran.ok);
  EXPECT_EQ(ran.output, std::string(64'000, 'x'));

  PreviewTool link;
  link.id = "l";
  link.name = "L";
  link.kind = "link";
  link.path = "/x";
  asio::io_context io;
  auto notCommand = await(io, previewTools::run(io.get_executor(), link, project, {}));
  EXPECT_FALSE(notCommand.ok);
  EXPECT_EQ(notCommand.exitCode, -1);
  EXPECT_EQ(notCommand.output, "Not a command tool.");
}

TEST_F(PreviewToolsFixture, ACommandThatNeverEndsStillAnswers) {
  previewTools::RunLimits limits;
  limits.seconds = 1;
  limits.grace = 1;
  // The shell ignores the request to end and a grandchild holds the pipe: the group is killed.
  auto started = std::chrono::steady_clock::now();
  auto ran = runCommand("trap '' TERM; echo begun; sleep 100 & sleep 100; wait", {}, limits);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, limits.seconds + 6);
  EXPECT_FALSE(ran.ok);
  EXPECT_EQ(ran.exitCode, 9);
  EXPECT_EQ(ran.output, "begun\n");

  // A single program that does not catch the request ends with its number.
  ran = runCommand("exec sleep 100", {}, limits);
  EXPECT_EQ(ran.exitCode, 15);

  // The shell ends at once but leaves something holding the pipe: read on for a moment, then closed.
  started = std::chrono::steady_clock::now();
  ran = runCommand("(sleep 5; echo late) & echo now", {}, limits);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(seconds, 4.0);
  EXPECT_TRUE(ran.ok);
  EXPECT_EQ(ran.output, "now\n");
}

}  // namespace
}  // namespace tarnwick::test
