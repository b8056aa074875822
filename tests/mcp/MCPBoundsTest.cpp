// `tarnwick mcp` against an agent that sends too much at once: a burst of tool calls, lines past the
// limit, and input far faster than it reads the replies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <thread>

#include "FakeInbox.hpp"
#include "McpMode.hpp"
#include "McpProcess.hpp"
#include "base/Json.hpp"
#include "mcp/MCP.hpp"
#include "support/ProcStatus.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::ask;
using test::FakeInbox;
using test::kInit;
using test::McpProcess;

constexpr const char* kParseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
// What the mode runs besides the pool: the loop, the input reader and the signal watcher.
constexpr long kFixedThreads = 3;

class MCPBoundsTest : public test::McpModeFixture {};

// Every call of a burst is answered with its own answer, while the threads never outnumber the pool
// and the mode's fixed ones.
TEST_F(MCPBoundsTest, ABurstOfToolCallsRunsOnTheBoundedPoolAndEachGetsItsAnswer) {
  constexpr int kCalls = 2000;
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n");
  ASSERT_TRUE(mcp.readLine().has_value());

  std::atomic<bool> done{false};
  std::atomic<long> mostThreads{0};
  std::thread sampler([&] {
    while (!done) {
      long n = test::procStatus(mcp.pid(), "Threads").value_or(0);
      if (n > mostThreads) mostThreads = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  // The developer answers every question as it appears, each with an answer of its own.
  std::thread developer([&] {
    size_t answered = 0;
    while (!done) {
      auto items = fake.items();
      for (; answered < items.size(); ++answered)
        fake.answerItem(items[answered].id, "answer to " + items[answered].title);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread agent([&] {
    std::string burst;
    for (int i = 0; i < kCalls; ++i) burst += ask(100 + i, "q" + std::to_string(i)) + "\n";
    mcp.write(burst);
  });

  std::map<int64_t, std::string> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto line = mcp.readLine(60s);
    if (!line) break;
    auto reply = json::parse(*line);
    answers[reply["id"].get<int64_t>()] = reply["result"]["content"][0]["text"].get<std::string>();
  }
  done = true;
  agent.join();
  developer.join();
  sampler.join();

  ASSERT_EQ(answers.size(), static_cast<size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(answers[100 + i], "The developer answered: answer to q" + std::to_string(i)) << i;
  EXPECT_LE(mostThreads.load(), static_cast<long>(mcp::kToolCallThreads) + kFixedThreads);
  EXPECT_GT(mostThreads.load(), kFixedThreads);
  mcp.closeInput();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

// A pool thread that has finished a call and two calls that arrive together: each call runs at
// once, so the later one can be answered first.
TEST_F(MCPBoundsTest, CallsArrivingTogetherAfterAnIdleThreadEachRunAtOnce) {
  McpProcess mcp;
  mcp.write(std::string(kInit) + "\n" + ask(2, "warm") + "\n");
  ASSERT_TRUE(mcp.readLine().has_value());
  fake.answerItem(fake.awaitItems(1)[0].id, "done");
  EXPECT_EQ(json::parse(mcp.readLine().value_or("{}")).value("id", 0), 2);

  mcp.write(ask(3, "first") + "\n" + ask(4, "second") + "\n");
  auto items = fake.awaitItems(3);
  fake.answerItem(items[2].title == "second" ? items[2].id : items[1].id, "two");
  EXPECT_EQ(json::parse(mcp.readLine().value_or("{}")).value("id", 0), 4);
  fake.answerItem(items[2].title == "first" ? items[2].id : items[1].id, "one");
  EXPECT_EQ(json::parse(mcp.readLine().value_or("{}")).value("id", 0), 3);
  mcp.closeInput();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

// A line many times the limit is read past without ever being held, and answered as the parse
// error; a line of the limit is taken whole, one byte more is the parse error.
TEST_F(MCPBoundsTest, LinesPastTheLimitAreParseErrorsAndNeverHeldWhole) {
  McpProcess mcp;
  std::thread longLine([&] {
    // Six times the limit, in pieces as a pipe carries it.
    std::string piece(1 << 20, 'z');
    for (size_t sent = 0; sent < 6 * mcp::kLineLimit; sent += piece.size()) mcp.write(piece);
    mcp.write("\n" + std::string(R"({"jsonrpc":"2.0","id":2,"method":"ping"})") + "\n");
  });
  EXPECT_EQ(mcp.readLine(60s), kParseError);
  EXPECT_EQ(mcp.readLine(60s), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  longLine.join();
  long peak = test::procStatus(mcp.pid(), "VmHWM").value_or(0);
  if (test::kMemoryFiguresHold) EXPECT_LT(peak, static_cast<long>(3 * mcp::kLineLimit / 1024)) << peak << " KiB";

  const std::string head = R"({"jsonrpc":"2.0","id":")";
  const std::string tail = R"(","method":"nope"})";
  std::string pad(mcp::kLineLimit - head.size() - tail.size(), 'x');
  std::string atLimit = head + pad + tail;
  ASSERT_EQ(atLimit.size(), mcp::kLineLimit);
  std::thread limits([&] {
    mcp.write(atLimit + "\n" + head + pad + "y" + tail + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  });
  EXPECT_EQ(mcp.readLine(60s),
            R"({"error":{"code":-32601,"message":"Method not found"},"id":")" + pad + R"(","jsonrpc":"2.0"})");
  EXPECT_EQ(mcp.readLine(60s), kParseError);
  EXPECT_EQ(mcp.readLine(60s), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  limits.join();
  mcp.closeInput();
  EXPECT_TRUE(exitedCleanly(mcp)) << mcp.err();
}

// An agent that writes without reading the replies is held back by the pipe: the mode stops reading
// once its queue is full, and every line it took is still answered. Blank lines cost nothing held.
TEST_F(MCPBoundsTest, InputIsReadOnlyAsFastAsRepliesAreTaken) {
  McpProcess mcp;
  // Lines that are no JSON, each answered with a parse error (blank lines get no answer at all).
  std::string lines;
  for (int i = 0; i < (1 << 15); ++i) lines += "x\n";
  size_t taken = mcp.feedUntilStalled(lines, size_t(256) << 20, 2s);
  EXPECT_LT(taken, size_t(8) << 20) << "the mode kept reading while nobody took its replies";

  std::atomic<size_t> replies{0};
  std::atomic<bool> allParseErrors{true};
  std::thread reader([&] {
    while (auto line = mcp.readLine(30s)) {
      if (*line != kParseError) allParseErrors = false;
      ++replies;
    }
  });
  mcp.closeInput();
  auto status = mcp.waitExit(60s);
  reader.join();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << mcp.err();
  // A line cut short by the stall still ends with the input.
  EXPECT_EQ(replies.load(), (taken + 1) / 2);
  EXPECT_TRUE(allParseErrors.load());
}

}  // namespace
}  // namespace tarnwick
