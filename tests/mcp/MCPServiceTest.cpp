// The whole road of a question against the real service: the official MCP SDK client drives
// `tarnwick mcp`, which reaches `tarnwick serve` with the master key; the test answers as a paired
// phone over the HTTP API.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Process.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

const std::filesystem::path kClient = std::filesystem::path(TARNWICK_TEST_DATA) / "mcp" / "mcp-client";

TEST(MCPService, TheSDKClientReachesThePhoneThroughTheRealService) {
  auto node = process::find("node");
  // Both are part of the test setup: their absence is a failure, never a skip.
  ASSERT_TRUE(node) << "node is missing; scripts/setup installs it";
  ASSERT_TRUE(std::filesystem::exists(kClient / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP SDK client is not installed in " << kClient << "; scripts/setup installs it";

  test::TempHome home;
  test::Service service(home);
  std::string phoneKey = service.seedPhone("Test Phone");
  service.start();

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(service.port());
  env["PHONE_KEY"] = phoneKey;
  auto result = process::run(*node, {(kClient / "client.mjs").string()},
                             {.environment = env, .timeout = 90, .cwd = kClient.string(), .input = ""});
  EXPECT_EQ(result.status, 0) << result.output << "\nservice:\n" << service.err();
  EXPECT_NE(result.output.find("ok a blank question is refused as invalid params"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace tarnwick
