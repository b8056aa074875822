// The CI watcher in the real `tarnwick serve`: started beside a memory of a running workflow run that
// the fake gh now reports failed, its first pass raises the item, and the answer hands the failure to
// the chat's agent (the fake claude) with the item's id as the message's request id.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "support/Eventually.hpp"
#include "support/FakeAgent.hpp"
#include "support/JsonStrings.hpp"
#include "support/Service.hpp"
#include "support/TempHome.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kWatchedChat = "c1e2e000-0000-4000-8000-000000000001";
const std::string kFailedRun = "https://github.com/someone/project/actions/runs/77";

void ciServeGit(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"-c", "user.name=Dev", "-c", "user.email=dev@example.com"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.cwd = folder.string();
  options.timeout = 30;
  auto ran = process::run("/usr/bin/git", args, options);
  ASSERT_EQ(ran.status, 0) << ran.output;
}

TEST(CIWatchE2E, TheFirstPassRaisesTheItemAndItsAnswerSendsTheFix) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  TempHome home;
  fs::path repo = home.path() / "work" / "app";
  fs::create_directories(repo);
  ciServeGit(repo, {"init", "-q", "-b", "fix/caf\xc3\xa9-page"});
  ciServeGit(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  json::Value line = {{"type", "user"},
                      {"cwd", repo.string()},
                      {"sessionId", kWatchedChat},
                      {"timestamp", Clock::system()->now().addingSeconds(-60).iso()},
                      {"message", {{"role", "user"}, {"content", "make the page"}}}};
  json::Value reply = {{"type", "assistant"},
                       {"cwd", repo.string()},
                       {"sessionId", kWatchedChat},
                       {"timestamp", Clock::system()->now().addingSeconds(-60).iso()},
                       {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", "Done."}}}};
  home.writeFile(".claude/projects/-w-app/" + kWatchedChat + ".jsonl",
                 json::encode(line) + "\n" + json::encode(reply) + "\n");
  FakeAgent::installAll(home.path());
  FakeAgent::install(home.path(), FakeAgent::kGitHub);
  home.writeFile(".tarnwick/ci-seen.json", R"({"states":{"77":"in_progress"},"alerted":[],"actions":{}})");
  json::Value failed = {{"status", "completed"}, {"conclusion", "failure"}, {"name", "Build"},
                        {"url", kFailedRun},     {"headSha", "abc"},        {"databaseId", 77}};
  home.writeFile(".fake-agent/gh-runs.json", json::encode(json::Value::array({failed})));

  Service service(home);
  service.start();
  json::Value item;
  ASSERT_TRUE(eventually(
      [&] {
        auto items = service.get("/v1/items").json()["items"];
        if (items.empty()) return false;
        item = items[0];
        return true;
      },
      std::chrono::seconds(30)))
      << "no item from the first pass";
  EXPECT_EQ(item["title"], "Build failed on fix/caf\xc3\xa9-page");
  EXPECT_EQ(item["detail"], kFailedRun);
  EXPECT_EQ(item["options"], json::Value({"Ask Claude to fix it"}));
  std::string id = item["id"];

  // Any other answer: 400, and the item still waits.
  auto other = service.post("/v1/items/" + id + "/answer", R"({"answer":"Not now"})");
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(service.get("/v1/items/" + id).json()["status"], "waiting");

  auto answered = service.post("/v1/items/" + id + "/answer", R"({"answer":"Ask Claude to fix it"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json()["status"], "answered");
  const std::string prompt = "CI failed: Build on fix/caf\xc3\xa9-page. Here is the failing run: " + kFailedRun +
                             ". Find the cause and fix it.";
  // The fake claude gets the message on its input, as a stream-json user message.
  auto carried = [&] {
    for (auto& run : FakeAgent::work(home.path())) {
      if (run["program"] != "claude") continue;
      std::string input = run.value("stdin", "");
      size_t start = 0;
      while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        auto message = json::tryParse(input.substr(start, end - start));
        if (message && message->dump().find(prompt) != std::string::npos) return true;
        start = end + 1;
      }
      for (const auto& arg : stringsOrJson(run["args"]))
        if (arg.find(prompt) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(carried, std::chrono::seconds(20))) << json::encode(FakeAgent::work(home.path()));
  EXPECT_TRUE(fs::exists(home.state() / "chat-receipts" / (id + ".json")));
  auto seen = json::parse(home.readFile(".tarnwick/ci-seen.json"));
  EXPECT_EQ(seen["states"]["77"], "failure");
  EXPECT_TRUE(seen["actions"].empty());
}

}  // namespace
}  // namespace tarnwick::test
