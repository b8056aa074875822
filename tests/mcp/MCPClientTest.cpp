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

const std::filesystem::path kClient = std::filesystem::path(TARNWICK_TEST_DATA) / "mcp" / "mcp-client";

TEST(MCPClient, TheSDKClientCompletesTheRoadOfAQuestion) {
  auto node = process::find("node");
  // Both are part of the test setup: their absence is a failure, never a skip.
  ASSERT_TRUE(node) << "node is missing; scripts/setup installs it";
  ASSERT_TRUE(std::filesystem::exists(kClient / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK client is not installed in " << kClient << "; scripts/setup installs it";

  test::TempHome home;
  test::FakeInbox fake;
  test::writeConfig(home, fake.port(), test::FakeInbox::kToken);
  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(fake.port());
  env["PHONE_KEY"] = test::FakeInbox::kPhoneKey;
  auto result = process::run(*node, {(kClient / "client.mjs").string()},
                             {.environment = env, .timeout = 90, .cwd = kClient.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("ok a blank question is refused as invalid params"), std::string::npos) << result.output;
  std::cout << result.output;
}

}  // namespace
}  // namespace tarnwick
