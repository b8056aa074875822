// Token totals read on from where the last call stopped, and the context size from a transcript's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/Files.hpp"
#include "support/TempHome.hpp"
#include "usage/TokenUsage.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

std::string assistant(const std::string& id, int input, int creation, int read, int output,
                      const std::string& extra = "") {
  return R"({"type":"assistant")" + extra + R"(,"message":{"id":")" + id +
         R"(","model":"claude-opus-4","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_creation_input_tokens":)" + std::to_string(creation) + R"(,"cache_read_input_tokens":)" +
         std::to_string(read) + R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << bytes;
}

class TokenUsageTest : public ::testing::Test {
 protected:
  TempHome home;
  TokenUsage usage;
  fs::path file(const std::string& name) { return home.path() / name; }
};

TEST_F(TokenUsageTest, ClaudeTotalsGrowWithAppendsAndCountEachMessageOnce) {
  auto log = file("chat.jsonl");
  EXPECT_EQ(usage.of(Agent::claude, log), TokenUse{}) << "a missing file counts nothing";

  // The same message on three lines, split over two calls: only its first line counts.
  append(log, assistant("m1", 10, 5, 100, 7) +
                  R"({"type":"user","message":{"content":"hi"}})"
                  "\n" +
                  assistant("m1", 99, 99, 99, 99));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{1, 15, 100, 7}));
  append(log, assistant("m1", 50, 50, 50, 50));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{1, 15, 100, 7}));

  // A line without its line feed waits; once the feed is written it counts exactly once.
  std::string next = assistant("m2", 1, 2, 3, 4);
  append(log, next.substr(0, 20));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{1, 15, 100, 7}));
  append(log, next.substr(20));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{2, 18, 103, 11}));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{2, 18, 103, 11}));

  // Side conversations count in the totals; lines without an id count every time; broken lines and
  // lines of other kinds count nothing.
  append(log, assistant("m3", 1, 0, 0, 1, R"(,"isSidechain":true)") + "not json\n" +
                  R"({"type":"assistant","message":{"usage":{"input_tokens":2}}})"
                  "\n" +
                  R"({"type":"assistant","message":{"usage":{"input_tokens":2}}})"
                  "\n" +
                  R"({"type":"assistant","message":{"id":"m9"}})"
                  "\n" +
                  "[1,2]\n\n");
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{5, 23, 103, 12}));
  EXPECT_EQ(usage.of(Agent::claude, log).total(), 23 + 103 + 12);
}

TEST_F(TokenUsageTest, CodexTotalsReplaceAndTurnsCount) {
  auto log = file("rollout.jsonl");
  append(
      log,
      R"({"type":"event_msg","payload":{"type":"task_started"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":5,"reasoning_output_tokens":3}}}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":null}})"
      "\n");
  EXPECT_EQ(usage.of(Agent::codex, log), (TokenUse{1, 60, 40, 8}));
  append(
      log,
      R"({"payload":{"type":"task_started"}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":10,"cached_input_tokens":30,"output_tokens":1.9}}}})"
      "\n");
  // The second totals replace the first; cached input above the input leaves nothing fresh.
  EXPECT_EQ(usage.of(Agent::codex, log), (TokenUse{2, 0, 30, 1}));
}

TEST_F(TokenUsageTest, ACutOrReplacedFileIsCountedAfresh) {
  auto log = file("cut.jsonl");
  append(log, assistant("a", 1, 0, 0, 0) + assistant("b", 2, 0, 0, 0));
  EXPECT_EQ(usage.of(Agent::claude, log).replies, 2);

  // Cut below the stored offset: counted from the start, the seen ids forgotten.
  fs::resize_file(log, assistant("a", 1, 0, 0, 0).size());
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{1, 1, 0, 0}));
  fs::resize_file(log, 0);
  EXPECT_EQ(usage.of(Agent::claude, log), TokenUse{});

  // Replaced under the same path by a longer file (a new inode): read from 0, not on from the old offset.
  append(log, assistant("a", 1, 0, 0, 0));
  EXPECT_EQ(usage.of(Agent::claude, log).replies, 1);
  auto other = file("other.jsonl");
  append(other, assistant("x", 5, 0, 0, 0) + assistant("y", 6, 0, 0, 0) + assistant("a", 7, 0, 0, 0));
  fs::rename(other, log);
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{3, 18, 0, 0}));
}

// What the next count reads, as the usage answer weighs it: the whole file when nothing is kept for
// it or it was cut or replaced, else what came after the last whole line counted.
TEST_F(TokenUsageTest, UnreadIsWhatTheNextCountReads) {
  auto log = file("unread.jsonl");
  const std::string a = assistant("a", 1, 0, 0, 0), b = assistant("b", 2, 0, 0, 0);
  auto size = [&] { return static_cast<int64_t>(fs::file_size(log)); };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<int64_t()> unread;
  };
  const std::vector<Step> steps = {
      {"missing", [] {}, [] { return int64_t{0}; }},
      {"never counted", [&] { append(log, a + b); }, size},
      {"counted", [&] { usage.of(Agent::claude, log); }, [] { return int64_t{0}; }},
      {"appended", [&] { append(log, a); }, [&] { return static_cast<int64_t>(a.size()); }},
      {"a line without its feed",
       [&] {
         usage.of(Agent::claude, log);
         append(log, b.substr(0, 10));
       },
       [] { return int64_t{10}; }},
      {"cut", [&] { fs::resize_file(log, a.size()); }, size},
      {"replaced",
       [&] {
         usage.of(Agent::claude, log);
         append(file("new.jsonl"), a + b + a);
         fs::rename(file("new.jsonl"), log);
       },
       size},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(usage.unread(log), step.unread()) << step.what;
  }
}

TEST_F(TokenUsageTest, LinesLongerThanAChunkAreCarriedWhole) {
  auto log = file("long.jsonl");
  std::string padding(9 * 1024 * 1024, 'x');
  append(log, assistant("big", 3, 0, 0, 0, R"(,"pad":")" + padding + "\"") + assistant("small", 4, 0, 0, 0));
  EXPECT_EQ(usage.of(Agent::claude, log), (TokenUse{2, 7, 0, 0}));
}

TEST_F(TokenUsageTest, ContextTakesTheNewestMainChatLineWithARealModel) {
  auto t = file("context.jsonl");
  append(t, assistant("a", 100, 20, 3, 999) + assistant("b", 200, 0, 0, 0, R"(,"isSidechain":true)") +
                R"({"type":"assistant","message":{"model":"<synthetic>","usage":{"input_tokens":7}}})"
                "\n" +
                R"({"type":"assistant","message":{"usage":{"input_tokens":8}}})"
                "\n");
  EXPECT_EQ(TokenUsage::context(t), 123)
      << "output tokens do not count; side, synthetic and model-less lines are passed over";
  EXPECT_EQ(TokenUsage::context(file("missing.jsonl")), std::nullopt);

  // 17 MiB: the only qualifying line sits before the last 16 MiB, so there is no answer.
  auto big = file("big.jsonl");
  std::string filler = R"({"type":"user","message":{"content":")" + std::string(1024 * 1024, 'y') + "\"}}\n";
  append(big, assistant("old", 1, 1, 1, 1));
  for (int i = 0; i < 17; ++i) append(big, filler);
  EXPECT_EQ(TokenUsage::context(big), std::nullopt);
  append(big, assistant("new", 5, 0, 0, 0));
  EXPECT_EQ(TokenUsage::context(big), 5);
}

TEST_F(TokenUsageTest, AnotherFileIsNotHeldUpByALongFirstRead) {
  auto large = file("large.jsonl");
  {
    std::ofstream out(large, std::ios::binary);
    std::string line = assistant("id", 1, 1, 1, 1, R"(,"pad":")" + std::string(2000, 'p') + "\"");
    for (int i = 0; i < 60000; ++i) out << line;  // about 120 MB
  }
  auto small = file("small.jsonl");
  append(small, assistant("s", 1, 0, 0, 0));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    usage.of(Agent::claude, large);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool stillReading = !done;
  EXPECT_EQ(usage.of(Agent::claude, small).replies, 1);
  bool finishedFirst = done;
  reader.join();
  // Only meaningful when the large read was still going; the small call must not have waited for it.
  if (stillReading) EXPECT_FALSE(finishedFirst);
}

TEST_F(TokenUsageTest, AtMostTheBoundOfPathsAreKeptAndTheLeastRecentGoes) {
  TokenUsage bounded(2);
  auto a = file("a.jsonl");
  auto b = file("b.jsonl");
  auto c = file("c.jsonl");
  append(a, assistant("a1", 1, 0, 0, 0));
  append(b, assistant("b1", 2, 0, 0, 0));
  append(c, assistant("c1", 3, 0, 0, 0));
  EXPECT_EQ(bounded.of(Agent::claude, a), (TokenUse{1, 1, 0, 0}));
  EXPECT_EQ(bounded.of(Agent::claude, b), (TokenUse{1, 2, 0, 0}));
  EXPECT_EQ(bounded.of(Agent::claude, a), (TokenUse{1, 1, 0, 0}));
  EXPECT_EQ(bounded.of(Agent::claude, c), (TokenUse{1, 3, 0, 0}));
  EXPECT_EQ(bounded.paths(), 2u);
  EXPECT_TRUE(bounded.keeps(a)) << "asked for after b";
  EXPECT_FALSE(bounded.keeps(b)) << "the least recently asked for goes";
  EXPECT_TRUE(bounded.keeps(c));

  // A path that went is read from its start: the totals stay right, repeated message ids included.
  append(b, assistant("b1", 2, 0, 0, 0) + assistant("b2", 5, 0, 0, 1));
  EXPECT_EQ(bounded.of(Agent::claude, b), (TokenUse{2, 7, 0, 1}));
  EXPECT_FALSE(bounded.keeps(a));
  EXPECT_EQ(bounded.of(Agent::claude, a), (TokenUse{1, 1, 0, 0}));
  EXPECT_EQ(bounded.of(Agent::claude, c), (TokenUse{1, 3, 0, 0}));
  EXPECT_EQ(bounded.paths(), 2u);

  // Past the standard bound, the first paths go and the rest are kept.
  for (size_t i = 0; i < TokenUsage::kPaths + 3; ++i) usage.of(Agent::claude, file("none-" + std::to_string(i)));
  EXPECT_EQ(usage.paths(), TokenUsage::kPaths);
  EXPECT_FALSE(usage.keeps(file("none-2")));
  EXPECT_TRUE(usage.keeps(file("none-3")));
}

TEST(TokenUseJson, AllFourMembersAlwaysAndRequired) {
  EXPECT_EQ(json::encode(TokenUse{}), R"({"cached":0,"fresh":0,"output":0,"replies":0})");
  EXPECT_EQ(json::decode<TokenUse>(R"({"cached":1,"fresh":2,"output":3,"replies":4,"x":0})"), (TokenUse{4, 2, 1, 3}));
  EXPECT_THROW(json::decode<TokenUse>(R"({"cached":1,"fresh":2,"output":3})"), DecodeError);
}

}  // namespace
}  // namespace tarnwick::test
