// Reply previews from a headless run's output: line assembly, the events of both agents, the limits
// on lines, replies and text, and when a change is handed out.
#include <gtest/gtest.h>

#include <random>

#include "TranscriptLines.hpp"
#include "base/Json.hpp"
#include "chats/PromptStream.hpp"

namespace tarnwick {
namespace {

using test::line;

std::string event(const json::Value& e) { return line({{"type", "stream_event"}, {"event", e}}); }
std::string messageStart(const std::string& id) {
  return event({{"type", "message_start"}, {"message", {{"id", id}}}});
}
std::string blockStart(int index, const std::string& text) {
  return event(
      {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", text}}}});
}
std::string delta(int index, const std::string& text) {
  return event(
      {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
std::string assistant(const std::string& id, const json::Value& content) {
  return line({{"type", "assistant"}, {"message", {{"id", id}, {"content", content}}}});
}
std::string codexItem(const std::string& type, const std::string& id, const std::string& itemType,
                      const std::string& text) {
  return line({{"type", type}, {"item", {{"id", id}, {"type", itemType}, {"text", text}}}});
}

using Replies = std::vector<StreamedReply>;

Replies fed(const std::string& output) {
  PromptStream s;
  s.feed(output);
  return s.replies();
}

TEST(PromptStream, EventsOfBothAgents) {
  json::Value toolThenText = json::Value::array(
      {{{"type", "tool_use"}, {"id", "t1"}}, {{"type", "text"}, {"text", "after the tool"}}, {{"type", "text"}}});
  struct Case {
    const char* name;
    std::string output;
    Replies replies;
  };
  std::vector<Case> cases = {
      {"partial events build a reply",
       messageStart("m1") + blockStart(0, "") + delta(0, "Hel") + delta(0, "lo"),
       {{"m1:0", "Hello"}}},
      {"the whole record replaces the pieces",
       messageStart("m1") + blockStart(0, "") + delta(0, "Hel") +
           assistant("m1", json::Value::array({{{"type", "text"}, {"text", "Hello there"}}})),
       {{"m1:0", "Hello there"}}},
      {"a text block counts every position before it", assistant("m7", toolThenText), {{"m7:1", "after the tool"}}},
      {"a delta before any message start", delta(0, "lost"), {}},
      {"a delta for a new block makes a reply", messageStart("m2") + delta(3, "abc"), {{"m2:3", "abc"}}},
      {"a block index that is no integer counts as 0",
       messageStart("m3") +
           event({{"type", "content_block_delta"}, {"index", "2"}, {"delta", {{"type", "text_delta"}, {"text", "x"}}}}),
       {{"m3:0", "x"}}},
      {"other deltas and blocks are passed over",
       messageStart("m4") +
           event({{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", "{"}}}}) +
           event({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "tool_use"}}}}),
       {}},
      {"codex agent messages take the item's whole text",
       codexItem("item.started", "i0", "agent_message", "") + codexItem("item.updated", "i0", "agent_message", "Hel") +
           codexItem("item.completed", "i0", "agent_message", "Hello"),
       {{"i0", "Hello"}}},
      {"codex items of other types", codexItem("item.completed", "i1", "reasoning", "thinking"), {}},
      {"lines that are no JSON object", "not json\n[1,2]\n\"type\"\n{\"type\":\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fed(c.output), c.replies) << c.name;

  PromptStream noID;
  noID.feed(event({{"type", "message_start"}, {"message", {{"model", "x"}}}}) + delta(0, "hi"));
  ASSERT_EQ(noID.replies().size(), 1u);
  EXPECT_EQ(noID.replies()[0].id.size(), 38u);  // an upper-case UUID and ":0"
  EXPECT_EQ(noID.message().size(), 36u);
  for (char c : noID.message()) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

TEST(PromptStream, RunEventsMarkTheTurnBegun) {
  for (const char* type :
       {"thread.started", "turn.started", "turn.completed", "item.started", "item.updated", "item.completed"}) {
    PromptStream s;
    s.feed(line({{"type", type}}));
    EXPECT_TRUE(s.beganRun()) << type;
  }
  for (const char* type : {"error", "turn.failed", "stream_event", "assistant", "result"}) {
    PromptStream s;
    s.feed(line({{"type", type}}));
    EXPECT_FALSE(s.beganRun()) << type;
  }
}

TEST(PromptStream, RandomChunksGiveTheSameReplies) {
  std::string output = messageStart("m1") + blockStart(0, "") + "garbage \xff\xfe line\n";
  for (int i = 0; i < 200; ++i) output += delta(0, "é" + std::to_string(i) + "→");
  output += codexItem("item.updated", "c1", "agent_message", "ünïcode ✓") + messageStart("m2") + delta(1, "second");
  output += "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\"";  // never finished
  const Replies whole = fed(output);
  ASSERT_EQ(whole.size(), 3u);
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    PromptStream s;
    size_t at = 0;
    while (at < output.size()) {
      size_t n = std::uniform_int_distribution<size_t>(1, 97)(random);
      s.feed(std::string_view(output).substr(at, n));
      at += n;
    }
    EXPECT_EQ(s.replies(), whole) << round;
    EXPECT_GT(s.buffered(), 0u);  // the unfinished last line waits
  }
}

TEST(PromptStream, LinesUpToTheLimitAreRead) {
  // A line of exactly the limit, fed in pieces: read.
  std::string prefix = R"({"type":"item.updated","item":{"id":"big","type":"agent_message","text":")";
  std::string suffix = "\"}}";
  std::string exact = prefix + std::string(PromptStream::kLineLimit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), PromptStream::kLineLimit);
  PromptStream s(PromptStream::kLineLimit);
  for (size_t at = 0; at < exact.size(); at += 1 << 16) s.feed(std::string_view(exact).substr(at, 1 << 16));
  s.feed("\n");
  ASSERT_EQ(s.replies().size(), 1u);
  EXPECT_EQ(s.replies()[0].text.size(), PromptStream::kLineLimit - prefix.size() - suffix.size());

  // One byte more: the whole line goes, and the next line is read normally.
  std::string over = prefix + std::string(PromptStream::kLineLimit - prefix.size() - suffix.size() + 1, 'b') + suffix;
  PromptStream t;
  t.feed(over.substr(0, 100));
  t.feed(over.substr(100));
  EXPECT_TRUE(t.dropping());
  t.feed("\n" + codexItem("item.updated", "next", "agent_message", "fine"));
  EXPECT_EQ(t.replies(), (Replies{{"next", "fine"}}));
  EXPECT_FALSE(t.dropping());
  EXPECT_EQ(t.buffered(), 0u);
}

TEST(PromptStream, RepliesAndTextStayWithinTheirLimits) {
  PromptStream many;
  for (int i = 0; i < 70; ++i) many.put("r" + std::to_string(i), "x", false);
  EXPECT_EQ(many.replies().size(), PromptStream::kMaxReplies);
  EXPECT_EQ(many.replies().back().id, "r63");
  many.put("r63", "changed", false);  // a known reply still changes
  EXPECT_EQ(many.replies().back().text, "changed");

  // 524,000 bytes held elsewhere leave 288; a three-byte character across the cut is left out.
  PromptStream full;
  full.put("a", std::string(524'000, 'a'), false);
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "€";  // 300 bytes
  full.put("b", euros, false);
  EXPECT_EQ(full.replies()[1].text.size(), 288u);
  full.put("b", "x", true);  // no room: unchanged
  EXPECT_EQ(full.replies()[1].text.size(), 288u);
  full.put("a", "short", false);  // room again for the delta
  full.put("b", "€", true);
  EXPECT_EQ(full.replies()[1].text.size(), 291u);

  // A growing reply stops at the limit on a character boundary.
  PromptStream small(10);
  small.put("a", "12345678", false);
  small.put("a", "é", true);
  small.put("a", "é", true);
  EXPECT_EQ(small.replies()[0].text, "12345678é");
}

TEST(PromptStream, BoundedCutsOnValidUtf8) {
  struct Case {
    std::string text;
    size_t bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"aé", 2, "a"},
      {"aé", 3, "aé"},
      {"€x", 2, ""},
      {"😀", 3, ""},
      {"😀a", 4, "😀"},
      {"ab\xff"
       "cd",
       5, "ab"},
      {"a\xc3", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptStream::bounded(c.text, c.bytes), c.want) << c.text << " " << c.bytes;
}

TEST(PromptStream, OnlyRealChangesAreHandedOut) {
  PromptStream s;
  EXPECT_EQ(s.changed(), nullptr);
  s.feed(messageStart("m1").substr(0, 20));  // completes no line
  EXPECT_EQ(s.changed(), nullptr);
  s.feed(messageStart("m1").substr(20) + blockStart(0, "Hi"));
  auto first = s.changed();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, (Replies{{"m1:0", "Hi"}}));
  EXPECT_EQ(s.revision(), 1);
  s.feed(delta(0, "") + blockStart(0, "Hi"));  // nothing differs
  EXPECT_EQ(s.changed(), nullptr);
  s.feed(delta(0, "!"));
  auto second = s.changed();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(s.revision(), 2);
  EXPECT_EQ(*first, (Replies{{"m1:0", "Hi"}}));  // a copy: what was handed out never changes
  EXPECT_EQ(*second, (Replies{{"m1:0", "Hi!"}}));
}

}  // namespace
}  // namespace tarnwick
