// The official MCP SDK client drives `tarnwick mcp` through the agent tools: against the real
// service for seeing, waiting for and approving other agents (with real hook calls and a process the
// service's scan takes for Claude Code), and against a recording stand-in for commands run as the
// developer and team-run reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "FakeInbox.hpp"
#include "McpProcess.hpp"
#include "base/Process.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The scripts send an integer beyond 2^53 as written, which needs JSON.rawJSON.
const std::string kRawJson = "--harmony-json-parse-with-source";

TEST(MCPAgentTools, SeeingWaitingForAndApprovingAgentsThroughTheRealService) {
  auto client = test::sdkClient();
  ASSERT_TRUE(client);
  test::TempHome home;
  test::Service service(home);
  std::string phoneKey = service.seedPhone("Test Phone");
  service.start();

  // The scan sees every process of this user, other tests' too: the project's name is this test's own.
  const std::string shop = "shop-" + std::to_string(::getpid());
  fs::create_directories(home.path() / "work" / shop);
  fs::create_directories(home.path() / "bin");
  fs::path claude = home.path() / "bin" / "claude";
  fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", claude);

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(service.port());
  env["PHONE_KEY"] = phoneKey;
  env["FAKE_CLAUDE"] = claude.string();
  env["SHOP"] = fs::canonical(home.path() / "work" / shop).string();
  env.erase("MIRROW_PHONE_PROMPT");
  auto result = process::run(client->node, {kRawJson, (client->folder / "agents.mjs").string()},
                             {.environment = env, .timeout = 110, .cwd = client->folder.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output << "\nservice:\n" << service.err();
  EXPECT_NE(result.output.find("ok allowed with the input unchanged"), std::string::npos) << result.output;
}

TEST(MCPAgentTools, CommandRunsAndTeamReportsReachTheService) {
  auto client = test::sdkClient();
  ASSERT_TRUE(client);
  test::TempHome home;
  test::FakeInbox fake;
  test::writeConfig(home, fake.port(), test::FakeInbox::kToken);
  const std::string run = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string path = "/v1/vesk/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d/";
  fake.answer("POST", "/v1/runs",
              HTTPResponse(R"({"run":{"id":"r-1","command":"make test","cwd":"\/w\/shop"},"state":"finished",)"
                           R"("exitCode":2,"output":"FAIL: 1 test\n"})",
                           "application/json", 200));
  fake.answer("POST", path + "say", HTTPResponse("", "application/json", 200));
  fake.answer("POST", path + "done", HTTPResponse(R"({"error":"conflict"})", "application/json", 409));

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["RUN_ID"] = run;
  env["MIRROW_PHONE_PROMPT"] = "1";
  auto result = process::run(client->node, {(client->folder / "runs.mjs").string()},
                             {.environment = env, .timeout = 60, .cwd = client->folder.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output;

  std::vector<json::Value> runs;
  std::vector<std::pair<std::string, json::Value>> reports;
  for (const auto& r : fake.requests()) {
    if (r.target == "/v1/runs") runs.push_back(json::parse(r.body));
    if (r.target.starts_with("/v1/vesk/")) reports.emplace_back(r.target, json::parse(r.body));
    // A settled first answer is never followed up.
    EXPECT_FALSE(r.target.starts_with("/v1/runs/")) << r.target;
  }
  ASSERT_EQ(runs.size(), 2u);
  // The sender as the client named itself, with the project of the folder the command runs in.
  const json::Value from = {{"agent", "claude"}, {"name", "claude-code"}, {"project", "shop"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    json::Value expected = {{"command", "make test"}, {"why", "to check"},   {"cwd", "/w/shop"},
                            {"from", from},           {"delivery", "phone"}, {"timeoutSec", i == 0 ? 60 : 86'400}};
    EXPECT_EQ(runs[i], expected);
  }
  ASSERT_EQ(reports.size(), 2u) << "the report without a run id sends nothing";
  EXPECT_EQ(reports[0].first, path + "say");
  EXPECT_EQ(reports[0].second, json::parse(R"({"text":"Starting","to":"head","mood":"keen"})"));
  EXPECT_EQ(reports[1].first, path + "done");
  EXPECT_EQ(reports[1].second, json::parse(R"({"task":"t1","outcome":"done","summary":"ok"})"));
}

}  // namespace
}  // namespace tarnwick
