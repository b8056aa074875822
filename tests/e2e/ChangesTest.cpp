// A project's uncommitted changes, commit and pull request through the real `tarnwick serve` over
// HTTP: chats in real git repositories offer their folders, a bare repository is the origin and the
// fake gh stands for GitHub's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/FakeAgent.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// A Claude chat working in `cwd`, so the phone is offered that folder.
void changesChat(const TempHome& home, const std::string& id, const fs::path& cwd) {
  json::Value line = {{"type", "user"},
                      {"cwd", cwd.string()},
                      {"sessionId", id},
                      {"timestamp", Clock::system()->now().iso()},
                      {"message", {{"role", "user"}, {"content", "change things"}}}};
  home.writeFile(".claude/projects/-c/" + id + ".jsonl", json::encode(line) + "\n");
}

std::string changesGitRun(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"-c", "user.name=Dev", "-c", "user.email=dev@example.com"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.cwd = folder.string();
  options.timeout = 30;
  auto ran = process::run("/usr/bin/git", args, options);
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.output;
}

class ChangesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
    home.writeFile(".gitconfig", "[user]\n\tname = Dev\n\temail = dev@example.com\n");
    repo = home.path() / "work" / "app";
    fs::create_directories(repo);
    changesGitRun(repo, {"init", "-q", "-b", "main"});
    home.writeFile("work/app/README.md", "hello\n");
    changesGitRun(repo, {"add", "-A"});
    changesGitRun(repo, {"commit", "-q", "-m", "first"});
    origin = home.path() / "origin.git";
    changesGitRun(home.path(), {"init", "-q", "--bare", origin.string()});
    changesGitRun(repo, {"remote", "add", "origin", origin.string()});
    changesGitRun(repo, {"checkout", "-q", "-b", "feature"});
    plain = home.path() / "work" / "plain";
    fs::create_directories(plain);
    changesChat(home, "5d1e0000-0000-4000-8000-000000000001", repo);
    changesChat(home, "5d1e0000-0000-4000-8000-000000000002", plain);
    FakeAgent::install(home.path(), FakeAgent::kGitHub);
    service.setEnv("TARNWICK_GH_PATHS", (FakeAgent::bin(home.path()) / "gh").string());
  }
  std::string query(const fs::path& folder) const { return "path=" + folder.string(); }
  std::string body(const fs::path& folder, const std::string& more = "") const {
    return R"({"path":")" + folder.string() + "\"" + more + "}";
  }

  TempHome home;
  Service service{home};
  fs::path repo, origin, plain;
};

TEST_F(ChangesE2E, ReadCommitAndOpenAPullRequestFromThePhone) {
  home.writeFile("work/app/README.md", "hello\nworld\n");
  home.writeFile("work/app/new.txt", "one\ntwo\n");
  std::string phone = service.seedPhone("Phone");
  service.start();

  // The changes, with the folder written as the phone may write it.
  auto read = service.get("/v1/changes?path=" + repo.string() + "/sub/..", phone);
  ASSERT_EQ(read.status, 200) << read.body;
  auto changes = read.json();
  EXPECT_EQ(changes["path"], repo.string());
  EXPECT_EQ(changes["branch"], "feature");
  EXPECT_EQ(changes["canOpenPR"], true);
  EXPECT_EQ(changes["truncated"], false);
  EXPECT_EQ(changes["files"], json::parse(R"([{"added":1,"path":"README.md","removed":0,"status":"modified"},)"
                                          R"({"added":2,"path":"new.txt","removed":0,"status":"new"}])"));
  EXPECT_NE(changes["diff"].get<std::string>().find("+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"), std::string::npos);

  // Commit: the query's folder wins over the body's, which must still be there.
  auto committed =
      service.post("/v1/changes/commit?" + query(repo), body(plain, R"(,"message":"-m from the phone")"), phone);
  ASSERT_EQ(committed.status, 200) << committed.body;
  std::string hash = committed.json()["commit"];
  EXPECT_EQ(changesGitRun(repo, {"rev-parse", "--short", "HEAD"}), hash + "\n");
  EXPECT_EQ(changesGitRun(repo, {"log", "-1", "--format=%s"}), "-m from the phone\n");

  // The pull request: pushed to the origin, made once, then found.
  auto opened = service.post("/v1/changes/pr", body(repo, R"(,"message":"ignored")"), phone);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, R"({"url":"https:\/\/github.com\/someone\/project\/pull\/1"})");
  EXPECT_EQ(changesGitRun(origin, {"rev-parse", "feature"}), changesGitRun(repo, {"rev-parse", "HEAD"}));
  auto again = service.post("/v1/changes/pr", body(repo), phone);
  EXPECT_EQ(again.body, opened.body);
  size_t creates = 0;
  for (auto& run : FakeAgent::log(home.path()))
    if (run["program"] == "gh" && run["args"][1] == "create") ++creates;
  EXPECT_EQ(creates, 1u);
}

TEST_F(ChangesE2E, RefusalsAndFailures) {
  service.start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string bad = R"({"error":"bad_request"})";
  const std::string failed = R"({"error":"internal_error"})";
  std::vector<Case> cases{
      {"GET", "/v1/changes", "", 400, bad},
      {"GET", "/v1/changes?path=/tmp", "", 400, bad},
      {"GET", "/v1/changes?path=" + repo.string() + "/.", "", 200, ""},
      {"GET", "/v1/changes?path=" + repo.string() + "/", "", 200, ""},
      {"GET", "/v1/changes?path=" + repo.string() + "/../app", "", 200, ""},
      {"GET", "/v1/changes?path=" + repo.string() + "/..", "", 400, bad},
      // Offered but no repository: git's refusal is no message for the phone.
      {"GET", "/v1/changes?" + query(plain), "", 500, failed},
      {"POST", "/v1/changes/commit", "", 400, bad},
      {"POST", "/v1/changes/commit?" + query(repo), R"({"message":"m"})", 400, bad},
      {"POST", "/v1/changes/commit", body(home.path() / "elsewhere", R"(,"message":"m")"), 400, bad},
      // No message at all is an empty one; nothing to commit.
      {"POST", "/v1/changes/commit", body(repo), 500, failed},
      {"POST", "/v1/changes/commit", body(repo, R"(,"message":"clean tree")"), 500, failed},
      {"POST", "/v1/changes/pr", body(plain), 500, failed},
      {"POST", "/v1/changes/pr", "{}", 400, bad},
  };
  for (const auto& c : cases) {
    auto r = service.client().request(c.method, c.target, c.method == "POST" ? std::optional(c.body) : std::nullopt,
                                      service.masterKey());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.target;
  }
  // Nothing was staged or committed by the refused calls.
  EXPECT_EQ(changesGitRun(repo, {"rev-list", "--count", "HEAD"}), "1\n");
  // Without a key: 401.
  EXPECT_EQ(service.client().get("/v1/changes?" + query(repo), std::nullopt).status, 401);
}

}  // namespace
}  // namespace tarnwick::test
