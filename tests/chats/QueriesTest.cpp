// Small questions about one chat's transcript: whether a typed message reached it (also when the
// bytes around it are torn or binary), when it was last active, and the usage figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "chats/Sessions.hpp"
#include "core/ProjectName.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::touchAt;
using namespace std::string_literals;

constexpr const char* kClaudeId = "abc12345-0000";
constexpr const char* kClaudeFile = ".claude/projects/p/abc12345-0000.jsonl";
constexpr const char* kCodexId = "0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kCodexFile =
    ".codex/sessions/2025/01/02/rollout-2025-01-02T10-11-12-0191a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
constexpr int64_t kWindow = 400'000;

// A transcript line holding `text` with the time `offset` seconds after `since`.
std::string said(const std::string& text, Date since, double offset, bool fraction = true) {
  std::string iso = since.addingSeconds(offset).iso();
  if (fraction) iso = iso.substr(0, iso.size() - 1) + ".250Z";
  return R"({"type":"user","timestamp":")" + iso + R"(","message":{"content":")" + text + "\"}}\n";
}

std::string unterminated(const std::string& line) { return line.substr(0, line.size() - 1); }

class Queries : public ::testing::Test {
 protected:
  fs::path write(const std::string& relative, const std::string& bytes) {
    home.writeFile(relative, bytes);
    fs::path p = home.path() / relative;
    touchAt(p, clock->now().addingSeconds(-60));
    return p;
  }
  bool recorded(Agent agent, const std::string& id, const std::string& marker) {
    return test::await(io, sessions.recorded(agent, id, marker, since));
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Date since = clock->now().addingSeconds(-120);
  Sessions sessions{io.get_executor(), home.path(), 0, clock};  // no walk cache: each case adds a chat
};

TEST_F(Queries, RecordedLooksForTheMarkerAndATimeNoEarlierThanFiveSecondsBefore) {
  const std::string older = said("earlier words", since, -600);
  struct Case {
    const char* label;
    std::string bytes;
    bool want;
  };
  const std::vector<Case> cases{
      {"4 s before", older + said("keep going [m1]", since, -4), true},
      {"6 s before", older + said("keep going [m1]", since, -6), false},
      {"whole seconds", said("keep going [m1]", since, 0, false), true},
      {"whole seconds 6 s before", said("keep going [m1]", since, -6, false), false},
      {"an older line with the marker, a newer one in time",
       said("keep going [m1]", since, 3) + said("keep going [m1] again", since, -3600), true},
      {"marker in a line without a time",
       older + "{\"type\":\"user\",\"message\":{\"content\":\"keep going [m1]\"}}\n" + said("other", since, 10), false},
      {"time that does not parse", "{\"timestamp\":\"just now\",\"text\":\"keep going [m1]\"}\n", false},
      {"empty time before a real one",
       "{\"timestamp\":\"\",\"x\":{\"timestamp\":\"" + since.iso() + "\"},\"text\":\"[m1]\"}\n", true},
      {"not JSON at all", "[m1] \"timestamp\":\"" + since.iso() + "\"\n", true},
      {"other marker", older + said("keep going [m2]", since, 10), false},
      {"torn last line", said("keep going [m1]", since, 1) + "{\"type\":\"assistant\",\"text\":\"caf\xC3", true},
      {"marker only in the unterminated last line", older + unterminated(said("keep going [m1]", since, 1)), false},
      {"binary output after it", said("keep going [m1]", since, 1) + "{\"out\":\"\xFF\xFE\x00\x01\xC0\xAF\"}\n"s, true},
      {"binary output in the same line",
       "{\"timestamp\":\"" + since.iso() + "\",\"bin\":\"\xFF\xC3\x28\",\"text\":\"keep going [m1]\"}\n", true},
      {"empty file", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "abc12345-1" + std::to_string(100 + n++);
    write(".claude/projects/p/" + id + ".jsonl", c.bytes);
    EXPECT_EQ(recorded(Agent::claude, id, "[m1]"), c.want) << c.label;
  }
}

TEST_F(Queries, RecordedReadsOnlyTheLastFourHundredThousandBytes) {
  // The marker line sits `before` bytes before the end.
  std::string marker = said("keep going [m1]", since, 1);
  std::string pad = "{\"type\":\"progress\",\"data\":\"" + std::string(990, 'x') + "\"}\n";
  struct Case {
    int64_t after;  // bytes after the marker line
    bool want;
  } cases[] = {{kWindow - static_cast<int64_t>(marker.size()), true},
               {kWindow - static_cast<int64_t>(marker.size()) + 10, true},  // the cut line's tail still holds it
               {kWindow, false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string tail;
    while (static_cast<int64_t>(tail.size() + pad.size()) < c.after) tail += pad;
    int64_t rest = c.after - static_cast<int64_t>(tail.size());
    ASSERT_GE(rest, 2);
    tail += std::string(rest - 1, ' ') + "\n";
    ASSERT_EQ(static_cast<int64_t>(tail.size()), c.after);
    std::string id = "abc12345-2" + std::to_string(100 + n++);
    write(".claude/projects/p/" + id + ".jsonl", pad + marker + tail);
    EXPECT_EQ(recorded(Agent::claude, id, "[m1]"), c.want) << c.after;
  }
}

TEST_F(Queries, AWindowStartingInsideACharacterStillFindsTheMarker) {
  // The first line is a run of one repeated unit of multi-byte characters; the window starts `into`
  // bytes into one unit.
  struct Case {
    const char* unit;
    int into;
  } cases[] = {
      {"\xF0\x9F\x98\x80", 1},     {"\xF0\x9F\x98\x80", 2},     {"\xF0\x9F\x98\x80", 3}, {"\xE2\x82\xAC", 1},
      {"\xE2\x82\xAC", 2},         {"\xC3\xA9\xE2\x82\xAC", 1},  // a two-byte tail followed by a three-byte character
      {"\xC3\xA9\xE2\x82\xAC", 3},
  };
  const std::string head = "{\"pad\":\"";
  int n = 0;
  for (const auto& c : cases) {
    std::string unit = c.unit;
    std::string run;
    while (run.size() < static_cast<size_t>(kWindow) + 100) run += unit;
    std::string first = head + run + "\"}\n";
    std::string last = said("keep going [m1]", since, 1);
    // Pad the last line so the window starts `into` bytes into a unit.
    int64_t start = static_cast<int64_t>(first.size() + last.size()) - kWindow - static_cast<int64_t>(head.size());
    int64_t u = static_cast<int64_t>(unit.size());
    int64_t shift = ((c.into - start) % u + u) % u;
    last = std::string(shift, ' ') + last;
    ASSERT_EQ((static_cast<int64_t>(first.size() + last.size()) - kWindow - static_cast<int64_t>(head.size())) % u,
              c.into);
    std::string id = "abc12345-3" + std::to_string(100 + n++);
    write(".claude/projects/p/" + id + ".jsonl", first + last);
    EXPECT_TRUE(recorded(Agent::claude, id, "[m1]")) << unit.size() << " " << c.into;
  }
}

TEST_F(Queries, TheSearchSkipsOnlyContinuationBytesOfACutCharacter) {
  // The cut first line is still searched: a marker right after the cut character is found.
  const std::string line = "\"timestamp\":\"" + since.iso() + "\" [m1]\n";
  struct Case {
    std::string tail;
    bool cut;
    bool want;
  } cases[] = {
      {"\x80\x80\x80" + line, true, true},
      {"\x80\x80\x80\x80" + line, true, true},  // a fourth byte is no part of the
                                                // character: replaced
      {"\xAC" + line, false, true},
      {unterminated(line), false, false},
      {"", true, false},
      {"\x80\x80", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcriptFiles::holdsMarker(c.tail, c.cut, "[m1]", since), c.want) << c.tail.size() << " " << c.cut;
}

TEST_F(Queries, OtherAgentsTranscriptsAnswerToo) {
  fs::path codex = write(kCodexFile, said("keep going [m1]", since, 0));
  EXPECT_TRUE(recorded(Agent::codex, kCodexId, "[m1]"));
  EXPECT_EQ(test::await(io, sessions.lastActivity(Agent::codex, kCodexId)), clock->now().addingSeconds(-60));
  // Context size is a Claude figure only.
  EXPECT_FALSE(test::await(io, sessions.contextSize(Agent::codex, kCodexId)));
  ASSERT_TRUE(fs::exists(codex));
}

TEST_F(Queries, LastActivityIsTheFileTime) {
  fs::path p = write(kClaudeFile, said("hello", since, 0));
  Date modified = clock->now().addingSeconds(-3600).addingMicros(123457);
  touchAt(p, modified);
  EXPECT_EQ(test::await(io, sessions.lastActivity(Agent::claude, kClaudeId)), modified);
}

TEST_F(Queries, SummaryProjectIsTheProjectOfTheChatsRow) {
  write(kClaudeFile, R"({"type":"user","cwd":"/w/shop-app","timestamp":"2026-01-02T03:04:05Z",)"
                     R"("message":{"role":"user","content":"fix the cart"}})"
                     "\n");
  EXPECT_EQ(test::await(io, sessions.summaryProject(Agent::claude, kClaudeId)), ProjectName::of("/w/shop-app"));
}

TEST_F(Queries, AChatWithoutATranscriptAnswersNothing) {
  write(kClaudeFile, said("keep going [m1]", since, 0));
  struct Case {
    Agent agent;
    std::string id;
  } cases[] = {
      {Agent::claude, "abc12345-9999"},  // no such chat
      {Agent::codex, kClaudeId},         // another agent's chat
      {Agent::claude, "../p/abc12345-0000"},
      {Agent::cursor, kClaudeId},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(test::await(io, sessions.recorded(c.agent, c.id, "[m1]", since))) << c.id;
    EXPECT_FALSE(test::await(io, sessions.lastActivity(c.agent, c.id))) << c.id;
    EXPECT_FALSE(test::await(io, sessions.contextSize(c.agent, c.id))) << c.id;
    EXPECT_FALSE(test::await(io, sessions.tokenUse(c.agent, c.id))) << c.id;
    EXPECT_FALSE(test::await(io, sessions.summaryProject(c.agent, c.id))) << c.id;
  }
  // The chat that exists answers.
  EXPECT_TRUE(recorded(Agent::claude, kClaudeId, "[m1]"));
}

}  // namespace
}  // namespace tarnwick
