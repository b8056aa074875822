// `tarnwick mcp` as agents run it: a child process on pipes, talking to a stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "FakeInbox.hpp"
#include "McpMode.hpp"
#include "McpProcess.hpp"
#include "base/Json.hpp"

namespace tarnwick {
namespace {

using test::ask;
using test::FakeInbox;
using test::kInit;
using test::McpProcess;

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pong(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }
std::string answered(int id, const std::string& answer) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"text":"The developer answered: )" + answer +
         R"(","type":"text"}],"isError":false}})";
}

class MCPModeTest : public test::McpModeFixture {};

TEST_F(MCPModeTest, ReadsLinesAsSentAndEndsWithTheInput) {
  McpProcess mcp;
  // CRLF endings, an empty line (no message, so no answer), invalid UTF-8 and a last line without a
  // line feed.
  mcp.write(ping("1") + "\r\n");
  mcp.write("\n");
  mcp.write(R"({"jsonrpc":"2.0","id":"a)"
            "\xff"
            R"(b","method":"nope"})"
            "\n");
  mcp.write(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":"x)"
            "\xC3"
            R"("}}})"
            "\r\n");
  mcp.write(ping("3"));
  mcp.closeInput();
  EXPECT_EQ(mcp.readLine(), pong("1"));
  EXPECT_EQ(mcp.readLine(), R"({"error":{"code":-32601,"message":"Method not found"},"id":"a)"
                            "\xEF\xBF\xBD"
                            R"(b","jsonrpc":"2.0"})");
  EXPECT_THAT(mcp.readLine().value_or(""),
              ::testing::StartsWith(R"({"id":2,"jsonrpc":"2.0","result":{"capabilities")"));
  EXPECT_EQ(mcp.readLine(), pong("3"));
  EXPECT_EQ(mcp.readToEnd(), "");
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

TEST_F(MCPModeTest, OtherLinesAreAnsweredWhileToolCallsWait) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n" + ask(5, "one") + "\n" + ask(6, "two") + "\n");
  // Handled in the loop, in order: a batch holding a call and a method that differs only in case.
  mcp.write(R"([{"jsonrpc":"2.0","id":7,"method":"tools/call"}])"
            "\n");
  mcp.write(R"({"jsonrpc":"2.0","id":8,"method":"Tools/Call"})"
            "\n");
  mcp.write(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"
            "\n");
  EXPECT_THAT(mcp.readLine().value_or(""), ::testing::StartsWith(R"({"id":1,)"));
  EXPECT_EQ(mcp.readLine(), R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(mcp.readLine(), R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})");
  EXPECT_THAT(mcp.readLine().value_or(""), ::testing::StartsWith(R"({"id":9,"jsonrpc":"2.0","result":{"tools":[)"));

  // Two calls answered in the opposite order come back to their own ids, in the order answered.
  auto items = fake.awaitItems(2);
  std::string two = items[0].title == "two" ? items[0].id : items[1].id;
  std::string one = items[0].title == "one" ? items[0].id : items[1].id;
  fake.answerItem(two, "second");
  EXPECT_EQ(mcp.readLine(), answered(6, "second"));
  fake.answerItem(one, "first");
  EXPECT_EQ(mcp.readLine(), answered(5, "first"));
  mcp.closeInput();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

TEST_F(MCPModeTest, EndOfInputWaitsForThePendingCall) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n" + ask(5, "still there?") + "\n");
  mcp.closeInput();
  EXPECT_THAT(mcp.readLine().value_or(""), ::testing::StartsWith(R"({"id":1,)"));
  auto items = fake.awaitItems(1);
  fake.awaitWaiters(1);
  EXPECT_TRUE(mcp.running());
  fake.answerItem(items[0].id, "Yes");
  EXPECT_EQ(mcp.readLine(), answered(5, "Yes"));
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

TEST_F(MCPModeTest, AReplyOfOneMebibyteArrivesWholeBesideAnother) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n" + ask(5, "q") + "\n");
  EXPECT_THAT(mcp.readLine().value_or(""), ::testing::StartsWith(R"({"id":1,)"));
  auto items = fake.awaitItems(1);
  // The id comes back in the reply: 1 MiB, far more than a pipe holds, while the test reads nothing.
  std::string big(1 << 20, 'x');
  mcp.write(R"({"jsonrpc":"2.0","id":")" + big +
            R"(","method":"nope"})"
            "\n");
  fake.answerItem(items[0].id, "Yes");
  mcp.write(ping("2") + "\n");
  mcp.closeInput();
  std::string all = mcp.readToEnd();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();

  std::vector<std::string> lines;
  for (size_t from = 0, at; (at = all.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(all.substr(from, at - from));
  ASSERT_EQ(lines.size(), 3u);
  std::string bigReply =
      R"({"error":{"code":-32601,"message":"Method not found"},"id":")" + big + R"(","jsonrpc":"2.0"})";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), bigReply), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), answered(5, "Yes")), 1);
  EXPECT_EQ(lines.back(), pong("2"));
}

TEST_F(MCPModeTest, AReaderThatWentAwayDoesNotEndTheMode) {
  McpProcess mcp;
  mcp.closeOutput();
  mcp.write(ping("1") + "\n" + ping("2") + "\n");
  mcp.closeInput();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

TEST_F(MCPModeTest, ATerminationSignalCancelsTheWaitAndEndsTheProcessByThatSignal) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n" + ask(5, "q") + "\n");
  EXPECT_THAT(mcp.readLine().value_or(""), ::testing::StartsWith(R"({"id":1,)"));
  fake.awaitItems(1);
  fake.awaitWaiters(1);
  mcp.signal(SIGTERM);
  EXPECT_EQ(
      mcp.readLine(),
      R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"The Tarnwick request failed. Check the service and try again.","type":"text"}],"isError":true}})");
  auto st = mcp.waitExit();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
}

}  // namespace
}  // namespace tarnwick
