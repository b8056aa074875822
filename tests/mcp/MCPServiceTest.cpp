// The whole road of a question against the real service: the official MCP SDK client drives
// `tarnwick mcp`, which reaches `tarnwick serve` with the master key; the test answers as a paired
// phone over the HTTP API.
#include <gtest/gtest.h>

#include <filesystem>

#include "McpProcess.hpp"
#include "base/Process.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

TEST(MCPService, TheSDKClientReachesThePhoneThroughTheRealService) {
  auto client = test::sdkClient();
  ASSERT_TRUE(client);

  test::TempHome home;
  test::Service service(home);
  std::string phoneKey = service.seedPhone("Test Phone");
  service.start();

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(service.port());
  env["PHONE_KEY"] = phoneKey;
  auto result = process::run(client->node, {client->script()},
                             {.environment = env, .timeout = 90, .cwd = client->folder.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output << "\nservice:\n" << service.err();
  EXPECT_NE(result.output.find("ok a blank question is refused as invalid params"), std::string::npos) << result.output;
}

TEST(MCPService, UnderUltraHarmlessCommandsRunAndDangerousOnesReachThePhone) {
  auto client = test::sdkClient();
  ASSERT_TRUE(client);

  test::TempHome home;
  test::Service service(home);
  std::string phoneKey = service.seedPhone("Test Phone");
  service.start();

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(service.port());
  env["PHONE_KEY"] = phoneKey;
  auto result = process::run(client->node, {(client->folder / "ultra.mjs").string()},
                             {.environment = env, .timeout = 90, .cwd = client->folder.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output << "\nservice:\n" << service.err();
  EXPECT_NE(result.output.find("ok rm -rf /home/me follows the phone's Allow"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tarnwick
