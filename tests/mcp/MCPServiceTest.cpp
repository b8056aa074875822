// The whole road of a question against the real service: the official MCP SDK client drives
// `tarnwick mcp`, which reaches `tarnwick serve` with the master key; the test answers as a paired
// phone over the HTTP API.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "McpProcess.hpp"
#include "base/Process.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

// Runs the SDK client script `script` against a real service with a paired phone; its exit status and
// output, with the service's errors after them.
std::pair<int, std::string> runAgainstTheService(const std::string& script) {
  auto client = test::sdkClient();
  if (!client) return {-1, "no SDK client"};
  test::TempHome home;
  test::Service service(home);
  std::string phoneKey = service.seedPhone("Test Phone");
  service.start();

  auto env = process::currentEnvironment();
  env["TARNWICK_BIN"] = TARNWICK_BIN;
  env["SERVICE_PORT"] = std::to_string(service.port());
  env["PHONE_KEY"] = phoneKey;
  auto result = process::run(client->node, {(client->folder / script).string()},
                             {.environment = env, .timeout = 90, .cwd = client->folder.string(), .input = ""});
  return {result.status, result.output + "\nservice:\n" + service.err()};
}

TEST(MCPService, TheSDKClientReachesThePhoneThroughTheRealService) {
  auto [status, output] = runAgainstTheService("client.mjs");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("ok a blank question is refused as invalid params"), std::string::npos) << output;
}

TEST(MCPService, UnderUltraHarmlessCommandsRunAndDangerousOnesReachThePhone) {
  auto [status, output] = runAgainstTheService("ultra.mjs");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("ok rm -rf /home/me follows the phone's Allow"), std::string::npos) << output;
}

}  // namespace
}  // namespace tarnwick
