// The official MCP TypeScript SDK client (tests/mcp/mcp-client, installed by scripts/setup) drives
// `tarnwick mcp` and plays the phone over HTTP. The same script runs against the real service.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "FakeInbox.hpp"
#include "McpProcess.hpp"
#include "base/Process.hpp"

namespace tarnwick {
namespace {

TEST(MCPClient, TheSDKClientCompletesTheRoadOfAQuestion) {
  auto client = test::sdkClient();
  ASSERT_TRUE(client);

  test::TempHome home;
  test::FakeInbox fake;
  test::writeConfig(home, fake.port(), test::FakeInbox::kToken);
  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(fake.port());
  env["PHONE_KEY"] = test::FakeInbox::kPhoneKey;
  auto result = process::run(client->node, {client->script()},
                             {.environment = env, .timeout = 90, .cwd = client->folder.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("ok a blank question is refused as invalid params"), std::string::npos) << result.output;
  std::cout << result.output;
}

}  // namespace
}  // namespace tarnwick
