// `tarnwick mcp` on raw stdio as agents run it: blank lines are no messages, the real service's reason
// for refusing a request reaches the agent, and a notification too long for a title is sent as a
// short title with the rest as its detail.
#include <gtest/gtest.h>

#include <string>

#include "McpMode.hpp"
#include "McpProcess.hpp"
#include "base/Json.hpp"
#include "support/Service.hpp"

namespace tarnwick {
namespace {

using test::kInit;
using test::McpProcess;

std::string pingLine(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

std::string notifyLine(int id, const json::Value& arguments) {
  json::Value call{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"method", "tools/call"},
                   {"params", {{"name", "notify_developer"}, {"arguments", arguments}}}};
  return json::encode(call) + "\n";
}

struct ToolAnswer {
  std::string text;
  bool isError = true;
};

ToolAnswer toolAnswer(const std::optional<std::string>& line) {
  auto v = line ? json::tryParse(*line) : std::nullopt;
  if (!v || !v->contains("result")) return {"no tool result: " + line.value_or("(none)"), true};
  const auto& result = (*v)["result"];
  return {result["content"][0].value("text", ""), result.value("isError", true)};
}

class MCPInputTest : public test::McpModeFixture {};

TEST_F(MCPInputTest, BlankLinesAreSkippedNotAnswered) {
  McpProcess mcp;
  // A megabyte of empty lines, and lines of spaces, tabs and carriage returns.
  mcp.write(std::string(1 << 20, '\n'));
  for (int i = 0; i < 1000; ++i) mcp.write(" \t \r\n\r\n   \n");
  mcp.write(pingLine(7) + "\n");
  mcp.closeInput();
  EXPECT_EQ(mcp.readLine(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(mcp.readToEnd(), "");
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

class MCPRealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    service.start();
  }
  json::Value newestItem() {
    auto listing = service.get("/v1/items?limit=1").json();
    return listing["items"].empty() ? json::Value() : listing["items"][0];
  }
  test::TempHome home;
  test::Service service{home};
};

TEST_F(MCPRealServiceTest, TheServicesReasonReachesTheAgent) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n");
  ASSERT_TRUE(mcp.readLine());
  // A detail past the inbox's limit: the service refuses it and says which field and why.
  mcp.write(notifyLine(2, {{"message", "Built"}, {"details", std::string(300'000, 'd')}}));
  ToolAnswer refused = toolAnswer(mcp.readLine());
  EXPECT_TRUE(refused.isError);
  EXPECT_NE(refused.text.find("(HTTP 400): detail is longer than 262144 bytes"), std::string::npos) << refused.text;
  mcp.closeInput();
  EXPECT_TRUE(mcp.waitExit());
}

TEST_F(MCPRealServiceTest, ALongNotificationBecomesAShortTitleAndADetail) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n");
  ASSERT_TRUE(mcp.readLine());

  // A first line and a long report below it: the line is the title, the report the detail.
  std::string report;
  while (report.size() < 6000) report += "step " + std::to_string(report.size()) + " passed\n";
  mcp.write(notifyLine(2, {{"message", "Nightly build finished\n" + report}, {"details", "log: ~/build.log"}}));
  ToolAnswer saved = toolAnswer(mcp.readLine());
  EXPECT_FALSE(saved.isError) << saved.text;
  EXPECT_EQ(saved.text, "Saved to Tarnwick Inbox.");
  json::Value item = newestItem();
  EXPECT_EQ(item.value("title", ""), "Nightly build finished");
  std::string trimmedReport = report.substr(0, report.size() - 1);
  EXPECT_EQ(item.value("detail", ""), trimmedReport + "\n\nlog: ~/build.log");

  // One long line: its first 200 characters make the title, the rest follows in the detail.
  std::string line(5000, 'w');
  mcp.write(notifyLine(3, {{"message", line}}));
  saved = toolAnswer(mcp.readLine());
  EXPECT_FALSE(saved.isError) << saved.text;
  item = newestItem();
  EXPECT_EQ(item.value("title", ""), std::string(200, 'w') + "\u2026");
  EXPECT_EQ(item.value("detail", ""), "\u2026" + std::string(4800, 'w'));

  // Spaces ending the first line are no cut.
  mcp.write(notifyLine(5, {{"message", "Done.   \n" + std::string(5000, 'r')}}));
  saved = toolAnswer(mcp.readLine());
  EXPECT_FALSE(saved.isError) << saved.text;
  item = newestItem();
  EXPECT_EQ(item.value("title", ""), "Done.");
  EXPECT_EQ(item.value("detail", ""), std::string(5000, 'r'));

  // A message within the limit is sent as it is.
  mcp.write(notifyLine(4, {{"message", std::string(4096, 's')}}));
  saved = toolAnswer(mcp.readLine());
  EXPECT_FALSE(saved.isError) << saved.text;
  item = newestItem();
  EXPECT_EQ(item.value("title", ""), std::string(4096, 's'));
  EXPECT_FALSE(item.contains("detail"));
  mcp.closeInput();
  EXPECT_TRUE(mcp.waitExit());
}

}  // namespace
}  // namespace tarnwick
