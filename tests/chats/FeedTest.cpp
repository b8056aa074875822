// One chat's feed over generated transcripts: which records a page holds (the prompt rule, the
// windows from the end, what was appended since the last read), the cursors, the streamed previews of
// a headless run, a forked Codex chat's parent, the cache of read chats, Cursor and developer-defined
// chats, and what a live terminal shows, through a fake control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TranscriptLines.hpp"
#include "base/Json.hpp"
#include "chats/Sessions.hpp"
#include "core/ServiceError.hpp"
#include "support/Await.hpp"
#include "support/FakeTerminal.hpp"
#include "support/TempHome.hpp"
#include "transcripts/FeedReplies.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::kMiB;
using test::touchAt;

const std::string kFeedChat = "5a1f0c2e-0000-4000-8000-000000000001";

// Claude Code records: the developer's prompt, a reply (one text item after `before` other items),
// and a record that shows nothing (its size padded to `bytes`, line feed included).
std::string you(const std::string& text, const std::string& extra = "") {
  return R"({"type":"user","cwd":"/w/app")" + extra + R"(,"message":{"role":"user","content":)" +
         json::encode(json::Value(text)) + "}}\n";
}
std::string said(const std::string& text, const std::string& id = "", int itemsBefore = 0) {
  json::Value content = json::Value::array();
  for (int i = 0; i < itemsBefore; ++i) content.push_back({{"type", "thinking"}, {"thinking", "hmm"}});
  content.push_back({{"type", "text"}, {"text", text}});
  json::Value message = {{"role", "assistant"}, {"content", content}};
  if (!id.empty()) message["id"] = id;
  return json::encode(json::Value{{"type", "assistant"}, {"cwd", "/w/app"}, {"message", message}}) + "\n";
}
std::string quiet(int64_t bytes) {
  std::string head = R"({"type":"progress","cwd":"/w/app","data":")";
  std::string tail = "\"}\n";
  return head + std::string(static_cast<size_t>(std::max<int64_t>(0, bytes - 45)), 'x') + tail;
}

std::vector<std::string> texts(const SessionFeed& f) {
  std::vector<std::string> out;
  for (const auto& e : f.entries) out.push_back(e.text);
  return out;
}

// "r<from>" ... "r<to - 1>", with "p<i>" for the indices in `prompts`.
std::vector<std::string> named(int from, int to, const std::set<int>& prompts = {}) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back((prompts.count(i) ? "p" : "r") + std::to_string(i));
  return out;
}

class Feed : public ::testing::Test {
 protected:
  fs::path claudeFile(const std::string& id) const { return home.path() / ".claude/projects/-w-app" / (id + ".jsonl"); }
  // Writes a transcript the service finds at its next lookup.
  fs::path write(const fs::path& file, const std::string& bytes) {
    clock->advance(5);  // past the walk cache
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    touchAt(file, clock->now().addingSeconds(-60));
    return file;
  }
  fs::path claude(const std::string& bytes, const std::string& id = kFeedChat) { return write(claudeFile(id), bytes); }
  static void append(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
  }
  // Overwrites bytes in place, the size unchanged.
  static void overwrite(const fs::path& file, int64_t at, const std::string& bytes) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f << bytes;
  }

  SessionFeed feed(std::optional<int64_t> after = std::nullopt, std::optional<int64_t> before = std::nullopt,
                   const std::string& id = kFeedChat, Agent agent = Agent::claude) {
    return test::await(io, sessions.feed(agent, id, after, before, clock->now()));
  }
  // The failure of a feed that must fail.
  ServiceError::Kind failure(Agent agent, const std::string& id, std::optional<int64_t> after,
                             std::optional<int64_t> before) {
    try {
      test::await(io, sessions.feed(agent, id, after, before, clock->now()));
    } catch (const ServiceError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "the feed did not fail";
    return ServiceError::Kind::startFailed;
  }

  // 3,000 records "r<i>" (replies), the prompts among them "p<i>", each record's offset kept.
  std::string numbered(int count, const std::set<int>& prompts) {
    std::string bytes;
    offsets.clear();
    for (int i = 0; i < count; ++i) {
      offsets.push_back(static_cast<int64_t>(bytes.size()));
      bytes += prompts.count(i) ? you("p" + std::to_string(i)) : said("r" + std::to_string(i));
    }
    return bytes;
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Sessions sessions{io.get_executor(), home.path(), 2, clock};
  std::vector<int64_t> offsets;
};

// --- what a watcher reads of a chat ------------------------------------------------------------------

TEST_F(Feed, AChatsStateIsWhatItsNewestPageTells) {
  struct Case {
    std::string name;
    double promptAge;  // seconds before now of the last prompt
    bool answered;
  };
  const std::vector<Case> cases = {
      {"asked a minute ago, still at work", 60, false},
      {"answered an hour ago", 3600, true},
      {"asked an hour ago, never answered", 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stamp = clock->now().addingSeconds(-c.promptAge).iso();
    std::string bytes = you("Rename the parser", R"(,"timestamp":")" + stamp + "\"");
    if (c.answered) bytes += said("Renamed.");
    claude(bytes);
    const SessionFeed page = feed();
    const auto state = test::await(io, sessions.chatState(Agent::claude, kFeedChat, clock->now()));
    EXPECT_EQ(state.sending, page.sending);
    EXPECT_EQ(state.working, page.session.working);
    EXPECT_EQ(state.updatedAt, page.session.updatedAt);
  }
  try {
    test::await(io, sessions.chatState(Agent::claude, "00000000-0000-4000-8000-00000000dead", clock->now()));
    ADD_FAILURE() << "no such chat";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceError::Kind::notFound);
  }
}

// --- which records a page holds ---------------------------------------------------------------------

TEST_F(Feed, APageOpensAtTheSecondToLastPromptWithAtLeast80AndAtMost600Records) {
  struct Case {
    std::string name;
    std::set<int> prompts;
    int first;  // the page's first record; it runs to the last (2,999)
  };
  const std::vector<Case> cases = {
      {"one prompt close to the end: the last 80", {2990}, 2920},
      {"prompts at 100 and 2,000: the last 600", {100, 2000}, 2400},
      {"no prompt: the last 80", {}, 2920},
      {"the second-to-last of two prompts", {2500, 2990}, 2500},
      {"the second-to-last of three prompts", {2600, 2700, 2900}, 2700},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "5a1f0c2e-0000-4000-8000-00000000010" + std::to_string(k++);
    claude(numbered(3000, c.prompts), id);
    auto page = feed(std::nullopt, std::nullopt, id);
    EXPECT_EQ(texts(page), named(c.first, 3000, c.prompts));
    EXPECT_EQ(page.earlierCursor, offsets[c.first]);
    EXPECT_EQ(page.nextCursor, offsets[2999]);
    // A poll with nothing new gives the same page from what was kept.
    EXPECT_EQ(feed(std::nullopt, std::nullopt, id), page);
  }
}

TEST_F(Feed, WindowsWidenFromTheEndUntilTheyHoldTwoPrompts) {
  // Prompt A lies 10 MiB before the end: the 4 and 8 MiB windows hold only prompt B, the 16 MiB one
  // holds both without reaching the start of the file.
  std::string bytes = you("first") + quiet(20 * kMiB);
  const int64_t a = static_cast<int64_t>(bytes.size());
  bytes += you("A") + quiet(10 * kMiB) + you("B");
  for (int i = 0; i < 5; ++i) bytes += said("r" + std::to_string(i));
  const auto file = claude(bytes);

  auto page = feed();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"A", "B", "r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(page.earlierCursor, a);

  // What was kept serves the next poll: only the appended reply is new.
  append(file, said("r5"));
  EXPECT_EQ(texts(feed()), (std::vector<std::string>{"A", "B", "r0", "r1", "r2", "r3", "r4", "r5"}));

  // The earlier page: the records before A, from the window that reaches the start.
  auto earlier = feed(std::nullopt, a);
  EXPECT_EQ(texts(earlier), (std::vector<std::string>{"first"}));
  EXPECT_EQ(earlier.earlierCursor, std::nullopt) << "the page starts at offset 0";
  EXPECT_EQ(earlier.nextCursor, static_cast<int64_t>(you("first").size()));
}

TEST_F(Feed, AHalfWrittenLastLineWaitsForItsLineFeed) {
  const auto file = claude(you("go") + said("one"));
  EXPECT_EQ(texts(feed()), (std::vector<std::string>{"go", "one"}));
  std::string line = said("two");
  append(file, line.substr(0, 20));
  auto page = feed();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"go", "one"}));
  append(file, line.substr(20));
  page = feed();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"go", "one", "two"}));
  EXPECT_EQ(page.nextCursor, static_cast<int64_t>((you("go") + said("one")).size()));
}

TEST_F(Feed, AShorterOrReplacedTranscriptIsReadAfresh) {
  const auto file = claude(you("old prompt") + said("old reply") + said("more"));
  EXPECT_EQ(texts(feed()), (std::vector<std::string>{"old prompt", "old reply", "more"}));
  // The same offsets now start other records: none of the old lines may show.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << you("new prompt") + said("new");
  EXPECT_EQ(texts(feed()), (std::vector<std::string>{"new prompt", "new"}));
  append(file, said("later"));
  EXPECT_EQ(texts(feed()), (std::vector<std::string>{"new prompt", "new", "later"}));
}

TEST_F(Feed, MoreThan64MiBAppendedIsReadInWindowsFromTheEnd) {
  // Two prompts early on and 1,998 replies. The first read sees both prompts: the newest 600
  // records. A later read of the appended part holds only the newest 1,500 records, no prompt among
  // them, so its page is the last 80; a read in windows from the end sees the prompts again.
  for (int64_t appended : {64 * kMiB, 64 * kMiB + 1}) {
    SCOPED_TRACE(appended);
    const auto file = claude(numbered(2000, {100, 200}));
    EXPECT_EQ(texts(feed()), named(1400, 2000));
    append(file, quiet(appended));
    EXPECT_EQ(texts(feed()), appended == 64 * kMiB ? named(1921, 2000) : named(1401, 2000));
  }
}

TEST_F(Feed, CursorsAtTheEdges) {
  const auto file = claude(numbered(3000, {100, 2000}));
  const int64_t size = static_cast<int64_t>(fs::file_size(file));

  auto after = feed(offsets[10]);
  EXPECT_EQ(texts(after), named(11, 91));
  EXPECT_EQ(after.nextCursor, offsets[90]);
  EXPECT_EQ(after.earlierCursor, offsets[11]);
  // A cursor inside a record: the records that start after it.
  EXPECT_EQ(texts(feed(offsets[10] + 3)), named(11, 91));

  auto before = feed(std::nullopt, offsets[2400]);
  EXPECT_EQ(texts(before), named(1800, 2400, {2000}));
  EXPECT_EQ(before.earlierCursor, offsets[1800]);

  auto atEnd = feed(size);
  EXPECT_TRUE(atEnd.entries.empty());
  EXPECT_EQ(atEnd.nextCursor, size);
  EXPECT_EQ(atEnd.earlierCursor, std::nullopt);

  auto none = feed(std::nullopt, 0);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.nextCursor, std::nullopt);
  EXPECT_EQ(none.earlierCursor, std::nullopt);

  // A "before" past the end is the end.
  EXPECT_EQ(texts(feed(std::nullopt, size + 100)), named(2400, 3000, {}));

  EXPECT_EQ(failure(Agent::claude, kFeedChat, 1, 2), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure(Agent::claude, kFeedChat, size + 1, std::nullopt), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure(Agent::claude, kFeedChat, -1, std::nullopt), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure(Agent::claude, kFeedChat, std::nullopt, -1), ServiceError::Kind::badRequest);
  EXPECT_EQ(failure(Agent::claude, "5a1f0c2e-0000-4000-8000-00000000ffff", std::nullopt, std::nullopt),
            ServiceError::Kind::notFound);
}

TEST_F(Feed, APageFromTheStartHasNoEarlierCursor) {
  claude(you("hello") + said("hi"));
  auto page = feed();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"hello", "hi"}));
  EXPECT_EQ(page.earlierCursor, std::nullopt);
  EXPECT_EQ(page.nextCursor, static_cast<int64_t>(you("hello").size()));
  EXPECT_EQ(page.streaming, std::vector<StreamedReply>{});
  EXPECT_EQ(page.session.id, kFeedChat);
  EXPECT_EQ(page.session.startedByMirrow, false);
}

// --- cache of read chats ----------------------------------------------------------------------------

TEST_F(Feed, AThirteenthChatDropsWhatWasKeptOfExactlyOneOther) {
  // Thirteen chats are read in turn; then each is rewritten in place (same size, other words). A chat
  // whose parsed lines were kept still shows them; only a dropped one is read again.
  std::vector<std::string> ids;
  for (int k = 0; k < 13; ++k) {
    char id[40];
    std::snprintf(id, sizeof id, "5a1f0c2e-0000-4000-8000-0000000001%02d", k);
    ids.push_back(id);
    claude(you("old words " + std::to_string(k + 10)), ids.back());
  }
  for (const auto& id : ids) ASSERT_EQ(feed(std::nullopt, std::nullopt, id).entries.size(), 1u);
  for (int k = 0; k < 13; ++k) overwrite(claudeFile(ids[k]), 0, you("new words " + std::to_string(k + 10)));
  int fresh = 0;
  for (int k = 12; k >= 0; --k) {
    auto text = feed(std::nullopt, std::nullopt, ids[k]).entries.at(0).text;
    if (text.starts_with("new")) ++fresh;
    if (k > 0) EXPECT_EQ(text, "old words " + std::to_string(k + 10)) << "chat " << k;
  }
  EXPECT_EQ(fresh, 1) << "the chat read longest ago made room for the thirteenth";
}

// --- streamed previews ------------------------------------------------------------------------------

TEST_F(Feed, PreviewsStreamOnlyWhatTheTranscriptDoesNotHoldYet) {
  const std::string head = you("fix it") + said("Earlier words about the parser") + said("older", "msg_0");
  const int64_t start = static_cast<int64_t>(head.size());
  claude(head + you("go on") + said("Renamed the reader.", "msg_1", 1) + said("Tests pass now", ""));

  RunPreview preview;
  preview.run = "3f1c2d4e-0000-4000-8000-00000000a001";
  preview.start = start;
  preview.persisted = {"kept from before"};
  preview.replies = {
      {"msg_0:0", "Streamed before the run, still shown"},  // the record is older than the run
      {"msg_1:1", "Renamed the reader. And more"},          // acknowledged by id and position
      {"r3", "Renamed the rea"},                            // starts a saved reply
      {"r4", "Tests pass now, all of them"},                // a saved reply starts it
      {"r5", "Earlier words"},                              // saved, but before the run
      {"r6", ""},                                           // empty
      {"r7", "Working on"},                                 // continued by r8
      {"r8", "Working on the docs"},
      {"r9", "Working on the docs"},  // repeats r8
  };
  test::await(io, sessions.setPreview(Agent::claude, kFeedChat, preview));

  auto page = feed();
  ASSERT_TRUE(page.streaming);
  EXPECT_EQ(*page.streaming, (std::vector<StreamedReply>{{"msg_0:0", "Streamed before the run, still shown"},
                                                         {"r5", "Earlier words"},
                                                         {"r8", "Working on the docs"}}));
  auto after = test::await(io, sessions.preview(Agent::claude, kFeedChat));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->acknowledged, (std::set<std::string>{"msg_1:1"}));
  EXPECT_EQ(after->persisted, (std::vector<std::string>{"kept from before", "Renamed the reader.", "Tests pass now"}));

  // Read again through what was kept: the same answer, nothing persisted twice.
  EXPECT_EQ(feed().streaming, page.streaming);
  EXPECT_EQ(test::await(io, sessions.preview(Agent::claude, kFeedChat))->persisted, after->persisted);
}

TEST_F(Feed, PersistedRepliesAreCutTo1024CharactersAndTheNewest64) {
  std::string bytes = you("go");
  for (int i = 0; i < 70; ++i) bytes += said("reply " + std::to_string(i));
  bytes += said(std::string(1500, 'a'));
  claude(bytes);
  RunPreview preview;
  preview.replies = {{"x", std::string(1024, 'a') + "b"}};
  test::await(io, sessions.setPreview(Agent::claude, kFeedChat, preview));
  auto page = feed();
  auto kept = test::await(io, sessions.preview(Agent::claude, kFeedChat))->persisted;
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "reply 7");
  EXPECT_EQ(kept.back(), std::string(1024, 'a'));
  // The preview starts with the first 1,024 characters of a saved reply: it is in the transcript.
  EXPECT_EQ(page.streaming, std::vector<StreamedReply>{});
}

TEST_F(Feed, DistinctRepliesDropRepeatsAndRepliesThatALongerOneContinues) {
  using R = std::vector<StreamedReply>;
  struct Case {
    std::string name;
    R in, out;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"a longer later reply continues the first", {{"1", "Work"}, {"2", "Working"}}, {{"2", "Working"}}},
      {"a longer earlier reply continues the second", {{"1", "Working"}, {"2", "Work"}}, {{"1", "Working"}}},
      {"equal replies keep the first", {{"1", "same"}, {"2", "same"}}, {{"1", "same"}}},
      {"unrelated replies stay in order", {{"1", "b"}, {"2", "a"}}, {{"1", "b"}, {"2", "a"}}},
      // "e" is not the start of "é" written as e and a combining accent.
      {"a letter without its accent", {{"1", "e"}, {"2", "e\u0301"}}, {{"1", "e"}, {"2", "e\u0301"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(feedReplies::distinctReplies(c.in), c.out) << c.name;
}

TEST_F(Feed, AScreenReplyIsUnsavedUnlessALineSinceTheLastPromptStartsWithIt) {
  auto entry = [](FeedEntry::Kind kind, std::string text) {
    FeedEntry e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  using K = FeedEntry::Kind;
  const std::vector<FeedEntry> lines = {entry(K::said, "Renamed the parser module."), entry(K::you, "thanks"),
                                        entry(K::did, "Edited reader.ts"), entry(K::said, "All TESTS pass: 12/12")};
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: no reply
  };
  const std::vector<Case> cases = {
      {"All tests pass", std::nullopt},  // a reply since the prompt starts with its letters and digits
      {"Renamed the parser module.", "screen-renamedtheparsermodule"},  // saved only before the prompt
      {"abc-defg", std::nullopt},                                       // 7 letters and digits
      {"abcd efgh", "screen-abcdefgh"},                                 // 8
      {"Ünïcode wörds stay letters, 2 digits", "screen-ünïcodewördsstayletters2"},
  };
  for (const auto& c : cases) {
    auto reply = feedReplies::unsaved(c.text, lines);
    ASSERT_EQ(reply.has_value(), c.id.has_value()) << c.text;
    if (!reply) continue;
    EXPECT_EQ(reply->id, *c.id);
    EXPECT_EQ(reply->text, c.text);
  }
  // Without a prompt every saved reply counts.
  EXPECT_FALSE(feedReplies::unsaved("Renamed the parser module", {lines[0]}));
}

// --- forked Codex chats -----------------------------------------------------------------------------

class CodexFeed : public Feed {
 protected:
  static std::string meta(const std::string& id, const std::string& parent) {
    json::Value payload = {{"id", id}, {"cwd", "/w/api"}, {"originator", "codex_cli_rs"}};
    if (!parent.empty()) payload["forked_from_id"] = parent;
    return json::encode(json::Value{{"type", "session_meta"}, {"payload", payload}}) + "\n";
  }
  static std::string message(const std::string& role, const std::string& text, bool image = false) {
    json::Value content = json::Value::array();
    content.push_back({{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}});
    if (image) content.push_back({{"type", "input_image"}, {"image_url", "data:image/png;base64,iVBORw0KGgo="}});
    return json::encode(json::Value{{"type", "response_item"},
                                    {"payload", {{"type", "message"}, {"role", role}, {"content", content}}}}) +
           "\n";
  }
  fs::path rollout(const std::string& id, const std::string& bytes) {
    return write(home.path() / ".codex/sessions/2026/12/01" / ("rollout-2026-12-01T10-00-00-" + id + ".jsonl"), bytes);
  }
};

const std::string kParent = "0191a1b2-c3d4-7e5f-8a9b-00000000000a";
const std::string kChild = "0191a1b2-c3d4-7e5f-8a9b-00000000000b";

TEST_F(CodexFeed, AForkWithOnePromptShowsItsParentsPageFirstWithLoweredOffsets) {
  const std::string parentHead = meta(kParent, "") + message("user", "parent asks");
  const int64_t imageAt = static_cast<int64_t>(parentHead.size());
  rollout(kParent, parentHead + message("user", "with a picture", true) + message("assistant", "parent answers"));
  const std::string childHead = meta(kChild, kParent);
  rollout(kChild, childHead + message("user", "child asks") + message("assistant", "child answers"));

  auto page = feed(std::nullopt, std::nullopt, kChild, Agent::codex);
  EXPECT_EQ(texts(page), (std::vector<std::string>{"parent asks", "with a picture", "parent answers", "child asks",
                                                   "child answers"}));
  ASSERT_EQ(page.entries.size(), 5u);
  const int64_t shift = transcriptFiles::kForkShift;
  EXPECT_EQ(page.entries[1].n, imageAt - shift);
  ASSERT_EQ(page.entries[1].images.size(), 1u);
  EXPECT_EQ(page.entries[1].images[0].id, std::to_string(imageAt - shift) + "/0");
  EXPECT_EQ(page.entries[3].n, static_cast<int64_t>(childHead.size()));
  // The cursors are the child's own: its page starts at its first record.
  EXPECT_EQ(page.earlierCursor, std::nullopt);
  EXPECT_EQ(page.nextCursor, static_cast<int64_t>((childHead + message("user", "child asks")).size()));

  // With a cursor the parent is not shown.
  EXPECT_EQ(texts(feed(0, std::nullopt, kChild, Agent::codex)),
            (std::vector<std::string>{"child asks", "child answers"}));
}

TEST_F(CodexFeed, ForksThatNameEachOtherShowEachOtherOneLevelDeep) {
  rollout(kParent, meta(kParent, kChild) + message("user", "in A"));
  rollout(kChild, meta(kChild, kParent) + message("user", "in B"));
  EXPECT_EQ(texts(feed(std::nullopt, std::nullopt, kParent, Agent::codex)), (std::vector<std::string>{"in B", "in A"}));
  EXPECT_EQ(texts(feed(std::nullopt, std::nullopt, kChild, Agent::codex)), (std::vector<std::string>{"in A", "in B"}));
  // A fork of a chat that does not exist shows its own lines.
  const std::string orphan = "0191a1b2-c3d4-7e5f-8a9b-00000000000c";
  rollout(orphan, meta(orphan, "0191a1b2-c3d4-7e5f-8a9b-0000000000ff") + message("user", "alone"));
  EXPECT_EQ(texts(feed(std::nullopt, std::nullopt, orphan, Agent::codex)), (std::vector<std::string>{"alone"}));
}

// --- Cursor and developer-defined chats -------------------------------------------------------------

TEST_F(Feed, CursorAndDeveloperDefinedChatsAnswerThroughTheirOwnSources) {
  EXPECT_EQ(failure(Agent::cursor, "c0ffee00-0000-4000-8000-000000000001", std::nullopt, std::nullopt),
            ServiceError::Kind::notFound);
  EXPECT_EQ(failure(Agent::cursor, "c0ffee00-0000-4000-8000-000000000001", 1, 2), ServiceError::Kind::badRequest);
  EXPECT_THROW(test::await(io, sessions.cursorFeed("c0ffee00-0000-4000-8000-000000000001", std::nullopt, std::nullopt,
                                                   clock->now())),
               ServiceError);
  EXPECT_EQ(failure(Agent::script, "c0ffee00-0000-4000-8000-000000000001", std::nullopt, std::nullopt),
            ServiceError::Kind::notFound);

  struct Custom : CustomChats {
    mutable std::vector<std::optional<int64_t>> asked;
    SessionFeed feed(const std::string& id, std::optional<int64_t> after) const override {
      asked.push_back(after);
      SessionFeed f;
      f.session.id = id;
      f.session.agent = Agent::script;
      return f;
    }
  };
  auto custom = std::make_shared<Custom>();
  Sessions withCustom{io.get_executor(), home.path(), 2, clock, nullptr, {.custom = custom}};
  auto page = test::await(
      io, withCustom.feed(Agent::script, "c0ffee00-0000-4000-8000-000000000001", 7, std::nullopt, clock->now()));
  EXPECT_EQ(page.session.id, "c0ffee00-0000-4000-8000-000000000001");
  test::await(io,
              withCustom.feed(Agent::script, "c0ffee00-0000-4000-8000-000000000001", std::nullopt, 9, clock->now()));
  EXPECT_EQ(custom->asked, (std::vector<std::optional<int64_t>>{7, std::nullopt}));
}

// --- live terminals ---------------------------------------------------------------------------------

class LiveFeed : public Feed {
 protected:
  void SetUp() override {
    // This process stands for the wrapper: its record names the chat.
    const std::string pid = std::to_string(::getpid());
    LiveRecord r;
    r.pid = ::getpid();
    r.agent = "claude";
    r.cwd = "/w/app";
    r.startedAt = clock->now().floored();
    r.sessionID = kFeedChat;
    r.socket = (home.state() / "live" / (pid + ".sock")).string();
    terminal = std::make_unique<test::FakeTerminal>(r.socket, "{}");
    home.writeFile(".tarnwick/live/" + pid + ".json", json::encode(r));
  }
  // A chat whose last prompt is a minute old: its agent is at work.
  void working() {
    std::string stamp = clock->now().addingSeconds(-60).iso();
    claude(you("Rename the parser module", R"(,"timestamp":")" + stamp + "\"") + said("Renamed the parser module."));
  }
  std::unique_ptr<test::FakeTerminal> terminal;
};

TEST_F(LiveFeed, ANumberedPromptOnTheScreenIsShownAndTheChatIsSending) {
  working();
  terminal->answer(R"({"prompt":{"question":"Allow the edit?","options":[{"n":1,"label":"Yes"},)"
                   R"({"n":2,"label":"No"}],"selected":1},"reply":"never asked"})");
  auto page = feed();
  ASSERT_TRUE(page.prompt);
  EXPECT_EQ(page.prompt->question, "Allow the edit?");
  ASSERT_EQ(page.prompt->options.size(), 2u);
  EXPECT_EQ(page.prompt->options[1].label, "No");
  EXPECT_TRUE(page.sending);
  EXPECT_EQ(page.streaming, std::vector<StreamedReply>{}) << "no screen reply while a prompt is shown";
  for (const auto& request : terminal->requests())
    EXPECT_EQ(json::tryParse(request), json::tryParse(R"({"prompt":"get"})"));
}

TEST_F(LiveFeed, ANumberedPromptOnTheScreenMakesTheChatsStateSending) {
  working();
  terminal->answer(R"({"prompt":{"question":"Allow the edit?","options":[{"n":1,"label":"Yes"}],"selected":1}})");
  const auto state = test::await(io, sessions.chatState(Agent::claude, kFeedChat, clock->now()));
  EXPECT_TRUE(state.sending);
  const SessionFeed page = feed();
  EXPECT_EQ(state.working, page.session.working);
  EXPECT_EQ(state.updatedAt, page.session.updatedAt);
}

TEST_F(LiveFeed, TheReplyOnTheScreenStreamsUntilTheTranscriptHoldsIt) {
  working();
  terminal->answer(R"({"prompt":null,"reply":"Now the tests: all 40 pass"})");
  auto page = feed();
  EXPECT_EQ(page.prompt, std::nullopt);
  EXPECT_TRUE(page.sending);
  EXPECT_EQ(page.streaming,
            (std::vector<StreamedReply>{{"screen-nowthetestsall40pass", "Now the tests: all 40 pass"}}));
  auto asked = terminal->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(json::tryParse(asked[0]), json::tryParse(R"({"prompt":"get"})"));
  EXPECT_EQ(json::tryParse(asked[1]), json::tryParse(R"({"reply":"get"})"));

  // The screen shows what the transcript already holds: nothing streams. A terminal that answers
  // nonsense gives neither a prompt nor a reply.
  terminal->answer(R"({"prompt":{"question":1},"reply":"Renamed the parser module."})");
  page = feed();
  EXPECT_EQ(page.prompt, std::nullopt);
  EXPECT_EQ(page.streaming, std::vector<StreamedReply>{});
  // An earlier page never asks for the screen's reply.
  terminal->answer(R"({"reply":"Now the tests: all 40 pass"})");
  EXPECT_EQ(feed(std::nullopt, 1'000'000).streaming, std::vector<StreamedReply>{});
}

TEST_F(LiveFeed, ASlowTerminalHoldsOnlyTheFeedThatAsksIt) {
  // The terminal takes its time over each question; the list asked after the feed is answered first,
  // the strand being free while the feed waits for the terminal on the blocking pool.
  working();
  asio::thread_pool pool(2);
  Sessions served{io.get_executor(), home.path(), 2, clock, nullptr, {.blocking = pool.get_executor()}};
  terminal->answer(R"({"prompt":null,"reply":"Now the tests: all 40 pass"})", 0.4);
  std::vector<std::string> order;
  std::optional<SessionFeed> page;
  asio::co_spawn(io, served.feed(Agent::claude, kFeedChat, std::nullopt, std::nullopt, clock->now()),
                 [&](std::exception_ptr e, SessionFeed f) {
                   order.push_back(e ? "feed failed" : "feed");
                   if (!e) page = std::move(f);
                 });
  asio::co_spawn(io, served.list(86'400, clock->now(), 50, false),
                 [&](std::exception_ptr e, std::vector<SessionSummary> rows) {
                   order.push_back(e ? "list failed" : "list");
                   EXPECT_EQ(rows.size(), 1u);
                 });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"list", "feed"}));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->streaming,
            (std::vector<StreamedReply>{{"screen-nowthetestsall40pass", "Now the tests: all 40 pass"}}));
  EXPECT_EQ(terminal->questions(), 2);
}

}  // namespace
}  // namespace tarnwick
