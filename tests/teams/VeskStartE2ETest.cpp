// Starting team runs through the real `tarnwick serve` in a temporary HOME with the fake agent
// programs in ~/.local/bin: the head's start and its prompt, the unattended Codex arguments, a head
// that cannot start, the warning about a head near its 5-hour limit, the guessed project and the
// home-folder note, and an undecodable run file replaced by the first start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Uuid.hpp"
#include "support/FakeAgent.hpp"
#include "support/JsonStrings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/Service.hpp"
#include "teams/Vesk.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kNearLimitInput =
    R"({"session_id":"abc","model":{"display_name":"Opus"},"workspace":{"current_dir":"/w"},)"
    R"("rate_limits":{"five_hour":{"used_percentage":PCT,"resets_at":4102444800},)"
    R"("seven_day":{"used_percentage":10,"resets_at":4102444800}}})";

class VeskStartE2E : public ::testing::Test {
 protected:
  VeskStartE2E() {
    fs::create_directories(work);
    play(json::Value{{"programs", {{"claude", "claude-start"}, {"codex", "codex-exec"}}}});
    FakeAgent::install(home.path(), "claude");
    FakeAgent::install(home.path(), "codex");
    // Codex knows our tool server, so unattended chats pre-approve its tools.
    home.writeFile(".codex/config.toml", "[mcp_servers.tarnwick]\ncommand = \"tarnwick\"\nargs = [\"mcp\"]\n");
  }
  void play(const json::Value& scenario) const { files::atomicWrite(scenarioFile, json::encode(scenario)); }

  Reply startRun(const json::Value& body) const {
    return service.client().request("POST", "/v1/vesk", json::encode(body), service.masterKey(), 60);
  }
  static json::Value runBody(const std::string& goal, const std::string& project, const std::string& head,
                             const std::vector<std::string>& arms = {}) {
    json::Value list = json::Value::array();
    for (const auto& a : arms) list.push_back(a);
    return {{"goal", goal}, {"project", project}, {"head", head}, {"arms", list}};
  }
  std::vector<json::Value> runsOf(const std::string& program) const {
    std::vector<json::Value> out;
    for (auto& run : FakeAgent::work(home.path()))
      if (run.value("program", "") == program) out.push_back(run);
    return out;
  }
  // The model ids the service offers new chats, as the head prompt lists them.
  VeskText::Models offeredModels() const {
    auto options = service.get("/v1/sessions/options").json();
    VeskText::Models out;
    for (auto& [agent, models] : options["models"].items()) {
      auto& ids = out[agent];
      for (const auto& m : models)
        if (m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
    }
    return out;
  }
  // Claude's own line for its 5-hour share, as its status line hands it to `tarnwick statusline`.
  void claudeUsed(int percent) const {
    std::string input = kNearLimitInput;
    input.replace(input.find("PCT"), 3, std::to_string(percent));
    auto env = process::currentEnvironment();
    env["HOME"] = home.path().string();
    env.erase("CLAUDE_CONFIG_DIR");
    auto r = process::run(TARNWICK_BIN, {"statusline", "claude"}, {.environment = env, .timeout = 30, .input = input});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // A Claude chat working in `cwd`, titled by its first prompt, changed a day ago.
  void claudeChat(const fs::path& cwd, const std::string& prompt) const {
    const std::string id = uuid::make();
    json::Value line = {{"type", "user"},
                        {"cwd", cwd.string()},
                        {"sessionId", id},
                        {"message", {{"role", "user"}, {"content", prompt}}}};
    const fs::path file = home.path() / ".claude" / "projects" / "-w" / (id + ".jsonl");
    home.writeFile(fs::relative(file, home.path()), json::encode(line) + "\n");
    touchAt(file, Clock::system()->now().addingSeconds(-86'400).floored());
  }
  static std::vector<std::string> texts(const VeskRun& run) {
    std::vector<std::string> out;
    for (const auto& m : run.messages) out.push_back(m.text);
    return out;
  }

  TempHome home;
  fs::path work = home.path() / "work";
  fs::path scenarioFile = home.path() / "scenario.json";
  ScopedEnv scenarioVariable{"FAKE_AGENT_SCENARIO", scenarioFile.string()};
  Service service{home};
};

void veskGit(const fs::path& in, std::vector<std::string> args) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  args.insert(args.begin(), {"-C", in.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"});
  auto r = process::run("/usr/bin/git", args);
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST_F(VeskStartE2E, TheHeadStartsOnItsPromptAndTheRunIsKeptAcrossARestart) {
  service.start();
  auto reply = startRun(runBody("Make the importer resume after a crash", "~/work", "codex", {"claude", "codex"}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const VeskRun run = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(run.status, "planning");
  EXPECT_EQ(run.headSession, FakeAgent::kHeadlessThread);
  EXPECT_EQ(run.project, "~/work");
  EXPECT_EQ(run.arms, std::vector<Agent>{Agent::claude});
  EXPECT_EQ(texts(run), std::vector<std::string>{"Make the importer resume after a crash"});

  // The head's program got the planning prompt as its last argument, byte for byte, in the folder.
  auto codex = runsOf("codex");
  ASSERT_EQ(codex.size(), 1u);
  const auto args = strings(codex[0]["args"]);
  EXPECT_EQ(args.back(), VeskText::headPrompt(run, offeredModels(), {}, home.path()));
  EXPECT_EQ(codex[0]["cwd"], work.string());
  const std::vector<std::string> approve = {"-c", vesk::kApproveTools};
  EXPECT_NE(std::search(args.begin(), args.end(), approve.begin(), approve.end()), args.end());

  for (int round = 0; round < 2; ++round) {
    auto rows = service.get("/v1/vesk").json()["runs"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], run.id);
    EXPECT_EQ(rows[0]["status"], "planning");
    auto read = service.get("/v1/vesk/" + run.id);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(json::decode<VeskRun>(read.body), run);
    service.stop();
    if (round == 0) service.start();
  }
  EXPECT_EQ(fs::status(home.state() / "vesk.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VeskStartE2E, ACodexHeadInALinkedWorktreeMayWriteItsRepository) {
  const fs::path repo = home.path() / "repo";
  const fs::path tree = home.path() / "tree";
  fs::create_directories(repo);
  veskGit(repo, {"init", "-q", "-b", "main"});
  veskGit(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  veskGit(repo, {"worktree", "add", "-q", "-b", "feature", tree.string()});
  service.start();
  auto reply = startRun(runBody("Tidy the parser", tree.string(), "codex"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto codex = runsOf("codex");
  ASSERT_EQ(codex.size(), 1u);
  const auto args = strings(codex[0]["args"]);
  const std::vector<std::string> overrides = {
      "-c", vesk::kApproveTools, "-c", "sandbox_workspace_write.writable_roots=[\"" + (repo / ".git").string() + "\"]"};
  EXPECT_NE(std::search(args.begin(), args.end(), overrides.begin(), overrides.end()), args.end())
      << codex[0]["args"].dump();
}

TEST_F(VeskStartE2E, AHeadThatCannotStartLeavesTheRunFailedWithTheReason) {
  play(json::Value{{"programs", {{"codex", "codex-refused"}}}});
  service.start();
  auto reply = startRun(runBody("Tidy the parser", "~/work", "codex"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const VeskRun run = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.headSession, std::nullopt);
  EXPECT_EQ(texts(run), (std::vector<std::string>{
                            "Tidy the parser",
                            "Codex couldn't start: The agent stopped with code 1. Not signed in. Run codex login."}));
  EXPECT_EQ(run.messages.back().kind, "event");
  EXPECT_EQ(json::decode<VeskRun>(service.get("/v1/vesk/" + run.id).body), run);
}

TEST_F(VeskStartE2E, AHeadIsWarnedAboutOnlyFromNinetyPercentOfItsFiveHours) {
  for (int percent : {89, 90}) {
    SCOPED_TRACE(percent);
    claudeUsed(percent);
    service.start();  // a fresh service each time: the meters keep what they read for a while
    auto reply = startRun(runBody("Tidy the parser", "~/work", "claude"));
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto said = texts(json::decode<VeskRun>(reply.body));
    if (percent == 89) {
      EXPECT_EQ(said, std::vector<std::string>{"Tidy the parser"});
    } else {
      ASSERT_EQ(said.size(), 2u);
      EXPECT_EQ(said[1],
                "Claude has used 90% of its 5-hour limit and may stop soon. A head with more room left keeps "
                "the team moving.");
    }
    service.stop();
  }
}

TEST_F(VeskStartE2E, AProjectIsGuessedFromTheRecentChatsElseTheHomeFolderIsNoted) {
  const fs::path shop = home.path() / "code" / "shop-checkout";
  fs::create_directories(shop);
  claudeChat(shop, "Checkout flow");
  service.start();
  auto reply = startRun(runBody("Make the checkout faster", "~", "claude"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  VeskRun run = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(run.project, "~/code/shop-checkout");
  EXPECT_EQ(texts(run), (std::vector<std::string>{"Make the checkout faster",
                                                  "Working in ~/code/shop-checkout: where your recent chats about "
                                                  "this goal were. If it's the wrong place, say which project in a "
                                                  "message."}));
  auto claude = runsOf("claude");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0]["cwd"], shop.string());

  // Nothing matches: the run keeps the whole home folder and says so.
  reply = startRun(runBody("fix the UI", "", "claude"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  run = json::decode<VeskRun>(reply.body);
  EXPECT_EQ(run.project, "~");
  EXPECT_EQ(texts(run), (std::vector<std::string>{"fix the UI",
                                                  "This team works in your whole home folder, not one project. For a "
                                                  "better plan, start it from the project's folder."}));
}

TEST_F(VeskStartE2E, AnUndecodableRunFileIsMovedAsideByTheFirstStart) {
  home.writeFile(".tarnwick/vesk.json", R"({"4f1c2b7e-9a3d-4c5b-8e6f-0a1b2c3d4e5f":{"id":1}})");
  service.start();
  EXPECT_EQ(service.get("/v1/vesk").body, R"({"runs":[]})");
  EXPECT_TRUE(fs::exists(home.state() / "vesk.json")) << "nothing is written before a change";
  auto reply = startRun(runBody("Tidy the parser", "~/work", "claude"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.state()))
    if (e.path().filename().string().starts_with("vesk.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(files::read(aside[0]), R"({"4f1c2b7e-9a3d-4c5b-8e6f-0a1b2c3d4e5f":{"id":1}})");
  auto rows = service.get("/v1/vesk").json()["runs"];
  ASSERT_EQ(rows.size(), 1u);
  const std::string line = "Tarnwick could not read " + (home.state() / "vesk.json").string() + "; it was kept as " +
                           aside[0].string() + ".";
  service.stop();
  const std::string err = service.err();
  size_t count = 0;
  for (size_t at = err.find("could not read"); at != std::string::npos; at = err.find("could not read", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarnwick::test
