#include <gtest/gtest.h>

#include <string>

#include "wrapper/AgentInput.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Unit = AgentInput::Unit;

// Writes what the queue offers, `most` bytes at a time, until it offers nothing: everything written,
// and the pauses met on the way.
struct Drained {
  std::string bytes;
  std::vector<std::chrono::milliseconds> pauses;
};
Drained drainInput(AgentInput& input, size_t most = 1 << 20) {
  Drained out;
  for (;;) {
    std::string_view next = input.next();
    if (next.empty()) return out;
    std::string_view taken = next.substr(0, most);
    out.bytes.append(taken);
    auto pause = input.wrote(taken.size());
    if (pause.count() > 0) out.pauses.push_back(pause);
  }
}

Unit pasteOf(const std::string& text) { return Unit{{"\x1b[200~" + text + "\x1b[201~", 80ms}, {"\r", 0ms}}; }

TEST(AgentInputTest, KeysGoAheadOfTypingNotYetBegun) {
  AgentInput input;
  ASSERT_TRUE(input.add(pasteOf("hello")));
  input.keys("ab");
  input.keys("c");
  EXPECT_EQ(input.keysWaiting(), 3u);
  auto out = drainInput(input);
  EXPECT_EQ(out.bytes, "abc\x1b[200~hello\x1b[201~\r");
  EXPECT_EQ(out.pauses, std::vector<std::chrono::milliseconds>{80ms});
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(input.unitBytes(), 0u);
}

TEST(AgentInputTest, KeysDuringAPartWayPasteFollowItsEnterWhole) {
  AgentInput input;
  const std::string text(100'000, 'm');
  ASSERT_TRUE(input.add(pasteOf(text)));
  // The agent takes a little of the paste, then stops reading; the developer types meanwhile.
  std::string written(input.next().substr(0, 4096));
  input.wrote(written.size());
  EXPECT_TRUE(input.typing());
  input.keys("xyz");
  auto out = drainInput(input, 4096);
  written += out.bytes;
  EXPECT_EQ(written, "\x1b[200~" + text + "\x1b[201~\rxyz");
  EXPECT_FALSE(input.typing());
}

TEST(AgentInputTest, TypingIsTakenWholeOrRefusedWhole) {
  AgentInput input(1000);
  ASSERT_TRUE(input.add(Unit{{std::string(600, 'a'), 0ms}}));
  EXPECT_EQ(input.unitBytes(), 600u);
  // Past the bound: nothing of it is taken.
  EXPECT_FALSE(input.add(Unit{{std::string(300, 'b'), 0ms}, {std::string(200, 'c'), 0ms}}));
  EXPECT_EQ(input.unitBytes(), 600u);
  // Keys are never refused.
  input.keys(std::string(5000, 'k'));
  // Room again once the agent has read.
  input.wrote(input.next().size());
  EXPECT_EQ(input.keysWaiting(), 0u);
  input.wrote(400);
  EXPECT_EQ(input.unitBytes(), 200u);
  EXPECT_TRUE(input.add(Unit{{std::string(800, 'd'), 0ms}}));
  auto out = drainInput(input);
  EXPECT_EQ(out.bytes, std::string(200, 'a') + std::string(800, 'd'));
}

TEST(AgentInputTest, EmptyStepsLendTheirPauseToTheStepBefore) {
  AgentInput input;
  ASSERT_TRUE(input.add(Unit{{"", 60ms}, {"\x1b[B", 40ms}, {"\x1b[B", 40ms}, {"", 60ms}, {"\r", 0ms}}));
  auto out = drainInput(input);
  EXPECT_EQ(out.bytes, "\x1b[B\x1b[B\r");
  EXPECT_EQ(out.pauses, (std::vector<std::chrono::milliseconds>{40ms, 100ms}));
  // Nothing to type at all is no refusal.
  EXPECT_TRUE(input.add(Unit{{"", 60ms}}));
  EXPECT_TRUE(input.empty());
}

TEST(AgentInputTest, ManyKeysArriveInOrderWhateverTheWrites) {
  AgentInput input;
  std::string all;
  for (int i = 0; i < 50'000; ++i) {
    std::string k = std::to_string(i) + ",";
    all += k;
    input.keys(k);
    if (i % 7 == 0) input.wrote(std::min<size_t>(input.next().size(), 3));
  }
  std::string head = all.substr(0, all.size() - input.keysWaiting());
  auto out = drainInput(input, 777);
  EXPECT_EQ(head + out.bytes, all);
}

}  // namespace
}  // namespace tarnwick
