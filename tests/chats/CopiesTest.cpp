// Chats that continue elsewhere, driven through the chat service in a private HOME on a manual clock:
// where a moved chat continues, a newer transcript that continues a Claude chat, copies linked without
// a recorded move, and a transcript that two running copies of the agent write at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <functional>

#include "base/Json.hpp"
#include "chats/MovedChats.hpp"
#include "chats/Sessions.hpp"
#include "platform/FileTree.hpp"
#include "support/Await.hpp"
#include "support/TempHome.hpp"
#include "transcripts/ChatCopies.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using test::touchAt;
using Map = MovedChats::Map;

std::string uuid(const std::string& tag, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(std::hash<std::string>{}(tag)), n);
  return buf;
}

// A transcript whose records carry the given uuids.
std::string records(const std::string& tag, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += R"({"type":"user","uuid":")" + uuid(tag, i) + R"(","message":{"content":"hello"}})" + "\n";
  return out;
}

class Copies : public ::testing::Test {
 protected:
  // A Claude transcript under ~/.claude/projects/<folder>, last written `age` seconds before now.
  fs::path transcript(const std::string& folder, const std::string& id, double age, const std::string& bytes = "{}\n") {
    fs::path relative = fs::path(".claude/projects") / folder / (id + ".jsonl");
    home.writeFile(relative, bytes);
    touchAt(home.path() / relative, clock->now().addingSeconds(-age));
    return home.path() / relative;
  }
  void writeMoves(const Map& map, double age = 30) {
    json::Value v = json::Value::object();
    for (const auto& [k, to] : map) v[k] = to;
    home.writeFile(".tarnwick/moved-chats.json", json::encode(v));
    touchAt(home.state() / "moved-chats.json", clock->now().addingSeconds(-age));
  }
  Map moves() { return MovedChats::read(home.path()); }
  std::optional<std::string> movedTo(Agent agent, const std::string& id) {
    return test::await(io, sessions->movedTo(agent, id));
  }

  test::TempHome home;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Sessions> sessions = std::make_unique<Sessions>(io.get_executor(), home.path(), 2, clock);
};

// --- where a moved chat continues ----------------------------------------------------------------

TEST_F(Copies, MovedToFollowsTheChainUnlessAnEarlierMemberWasWrittenLater) {
  writeMoves({{"claude|chat-aaaa", "chat-bbbb"}, {"claude|chat-bbbb", "chat-cccc"}, {"claude|chat-zzzz", "chat-yyyy"}});
  struct Case {
    const char* name;
    double ageA, ageB, ageC;
    std::optional<std::string> a, b, c;
  } cases[] = {
      {"C written last", 600, 500, 400, "chat-cccc", "chat-cccc", std::nullopt},
      {"B written 121 s after C", 600, 279, 400, "chat-bbbb", std::nullopt, "chat-bbbb"},
      {"B written 120 s after C", 600, 280, 400, "chat-cccc", "chat-cccc", std::nullopt},
  };
  for (const auto& c : cases) {
    transcript("p", "chat-aaaa", c.ageA);
    transcript("p", "chat-bbbb", c.ageB);
    transcript("p", "chat-cccc", c.ageC);
    EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), c.a) << c.name;
    EXPECT_EQ(movedTo(Agent::claude, "chat-bbbb"), c.b) << c.name;
    EXPECT_EQ(movedTo(Agent::claude, "chat-cccc"), c.c) << c.name;
  }
  EXPECT_EQ(movedTo(Agent::claude, "chat-never"), std::nullopt);
  EXPECT_EQ(movedTo(Agent::codex, "chat-aaaa"), std::nullopt);
}

TEST_F(Copies, MovedToReadsTheFileAgainWhenAnotherProcessRewritesIt) {
  writeMoves({{"claude|chat-aaaa", "chat-bbbb"}}, 60);
  EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), "chat-bbbb");
  writeMoves({{"claude|chat-aaaa", "chat-dddd"}}, 10);
  EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), "chat-dddd");
  fs::remove(home.state() / "moved-chats.json");
  EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), std::nullopt);
}

TEST_F(Copies, MovedToStopsOnACycleOfMoves) {
  writeMoves({{"claude|chat-aaaa", "chat-bbbb"}, {"claude|chat-bbbb", "chat-cccc"}, {"claude|chat-cccc", "chat-aaaa"}});
  EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), "chat-cccc");
  EXPECT_EQ(movedTo(Agent::claude, "chat-cccc"), "chat-bbbb");
}

TEST_F(Copies, ACorruptMovedChatsFileMovesNothingAndStaysAsItWas) {
  home.writeFile(".tarnwick/moved-chats.json", R"({"claude|chat-aaaa": ["chat-bbbb"]})");
  EXPECT_EQ(movedTo(Agent::claude, "chat-aaaa"), std::nullopt);
  EXPECT_EQ(home.readFile(".tarnwick/moved-chats.json"), R"({"claude|chat-aaaa": ["chat-bbbb"]})");
}

TEST_F(Copies, SetMovedIsSeenByTheNextMovedTo) {
  writeMoves({{"claude|chat-xxxx", "chat-yyyy"}});
  EXPECT_EQ(movedTo(Agent::codex, "chat-aaaa"), std::nullopt);
  test::await(io, sessions->setMoved(Agent::codex, "chat-aaaa", "chat-bbbb"));
  // Even when the rewritten file carries the time the old one had.
  touchAt(home.state() / "moved-chats.json", clock->now().addingSeconds(-30));
  EXPECT_EQ(movedTo(Agent::codex, "chat-aaaa"), "chat-bbbb");
  EXPECT_EQ(moves(), (Map{{"claude|chat-xxxx", "chat-yyyy"}, {"codex|chat-aaaa", "chat-bbbb"}}));
}

// --- continuation of a Claude chat ---------------------------------------------------------------

TEST_F(Copies, ContinuationIsACopyCreatedNoMoreThanAMinuteBeforeSince) {
  transcript("p", "chat-orig", 600, records("orig", 5));
  fs::path copy = transcript("p", "chat-copy", 5, records("orig", 5) + records("copy", 3));
  transcript("p", "chat-else", 1, records("else", 8));
  auto a = platform::attributesOf(copy);
  ASSERT_TRUE(a);
  // Where the file system keeps no birth time the modification time stands in for it.
  const Date born = a->createdAt.value_or(*a->modifiedAt);
  struct Case {
    double bornBeforeSince;
    std::optional<std::string> found;
  } cases[] = {{59, "chat-copy"}, {60, "chat-copy"}, {61, std::nullopt}, {-300, "chat-copy"}};
  for (const auto& c : cases) {
    auto got =
        test::await(io, sessions->continuation(Agent::claude, "chat-orig", born.addingSeconds(c.bornBeforeSince)));
    EXPECT_EQ(got, c.found) << c.bornBeforeSince;
  }
  auto codex = test::await(io, sessions->continuation(Agent::codex, "chat-orig", born));
  EXPECT_EQ(codex, std::nullopt);
  auto unknown = test::await(io, sessions->continuation(Agent::claude, "chat-none", born));
  EXPECT_EQ(unknown, std::nullopt);
}

TEST_F(Copies, ContinuationPrefersTheCopyWrittenLast) {
  transcript("p", "chat-orig", 600, records("orig", 5));
  fs::path first = transcript("p", "chat-cpy1", 5, records("orig", 5));
  fs::path second = transcript("p", "chat-cpy2", 50, records("orig", 5));
  home.writeFile(".claude/projects/p/chat-cpy3.txt", records("orig", 5));
  auto a = platform::attributesOf(first);
  const Date born = a->createdAt.value_or(*a->modifiedAt);
  // Birth times stay where the files were made; only their modification times move.
  const Date since = born.addingSeconds(-3600);
  auto got = test::await(io, sessions->continuation(Agent::claude, "chat-orig", since));
  EXPECT_EQ(got, "chat-cpy1");
  touchAt(second, clock->now().addingSeconds(-1));
  touchAt(first, clock->now().addingSeconds(-2));
  got = test::await(io, sessions->continuation(Agent::claude, "chat-orig", since));
  EXPECT_EQ(got, "chat-cpy2");
}

// --- copies linked without a recorded move -------------------------------------------------------

struct Chat {
  std::string id;
  std::string title;
  double age;  // updatedAt, seconds before now
  std::string bytes;
  std::string folder = "p";
};

class Linking : public Copies {
 protected:
  std::vector<std::pair<SessionSummary, fs::path>> rows(const std::vector<Chat>& chats, Agent agent = Agent::claude) {
    std::vector<std::pair<SessionSummary, fs::path>> out;
    for (const auto& c : chats) {
      SessionSummary s;
      s.id = c.id;
      s.agent = agent;
      s.title = c.title;
      s.updatedAt = clock->now().addingSeconds(-c.age);
      out.emplace_back(s, transcript(c.folder, c.id, c.age, c.bytes));
    }
    return out;
  }
  void link(const std::vector<std::pair<SessionSummary, fs::path>>& list) {
    test::await(io, sessions->linkUnrecordedCopies(list));
  }
};

TEST_F(Linking, ACopyTitledWithANumberMovesTheOlderChatOnceAndIsNotTestedAgain) {
  auto list = rows({{"chat-0002", "Fix the build", 300, records("a", 6)},
                    {"chat-0001", "Fix the build (2)", 30, records("a", 6) + records("b", 2)}});
  link(list);
  EXPECT_EQ(moves(), (Map{{"claude|chat-0002", "chat-0001"}}));
  EXPECT_EQ(movedTo(Agent::claude, "chat-0002"), "chat-0001");
  fs::remove(home.state() / "moved-chats.json");
  link(list);
  EXPECT_FALSE(fs::exists(home.state() / "moved-chats.json"));
}

TEST_F(Linking, EqualTimesMoveFromTheSmallerID) {
  link(rows({{"chat-0009", "Same", 100, records("a", 6)}, {"chat-0003", "Same", 100, records("a", 6)}}));
  EXPECT_EQ(moves(), (Map{{"claude|chat-0003", "chat-0009"}}));
}

TEST_F(Linking, OnlyTitlesThatDifferByAFinalNumberInParenthesesAreCompared) {
  struct Case {
    const char* other;
    bool linked;
  } cases[] = {
      {"Plan", true},          {"Plan (2)", true},    {"Plan (123)", true},  {"Plan (1234)", false},
      {"Plan\t(7)", true},     {"Plan(2)", false},    {"Plan (2) x", false}, {"Plan ()", false},
      {"Plan (\u0663)", true}, {"Plan (2)\n", false}, {"Plan  (2)", false},  {"Plan (x)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string folder = "f" + std::to_string(n++);
    std::string first = "chat-" + folder + "-a";
    std::string second = "chat-" + folder + "-b";
    link(rows({{first, "Plan", 200, records(folder, 4), folder}, {second, c.other, 100, records(folder, 4), folder}}));
    EXPECT_EQ(moves().contains("claude|" + first), c.linked) << c.other;
  }
}

TEST_F(Linking, GroupsOfTwoToEightInOneFolderAreExamined) {
  auto group = [&](const std::string& folder, int size) {
    std::vector<Chat> chats;
    for (int i = 0; i < size; ++i)
      chats.push_back({"chat-" + folder + "-" + std::to_string(i), "Same", 200.0 - i,
                       records(folder + std::to_string(i), 5), folder});
    // The last one copies the first.
    chats.back().bytes = records(folder + "0", 5) + records("more", 1);
    return chats;
  };
  auto eight = group("eight", 8);
  auto nine = group("nine", 9);
  link(rows(eight));
  link(rows(nine));
  EXPECT_EQ(moves(), (Map{{"claude|chat-eight-0", "chat-eight-7"}}));
}

TEST_F(Linking, TeamRunsOtherFoldersOtherAgentsAndKnownFamiliesAreLeftAlone) {
  const std::string same = records("same", 6);
  link(rows({{"chat-team-a", "You are the head of an Tarnwick Vesk run", 200, same, "t"},
             {"chat-team-b", "You are the head of an Tarnwick Vesk run (2)", 100, same, "t"},
             {"chat-work-a", "You are Ada, one of the agents in an Tarnwick Vesk", 200, same, "w"},
             {"chat-work-b", "You are Ada, one of the agents in an Tarnwick Vesk", 100, same, "w"},
             {"chat-far-a", "Far", 200, same, "x"},
             {"chat-far-b", "Far", 100, same, "y"}}));
  link(rows({{"chat-codex-a", "Codex", 200, same, "c"}, {"chat-codex-b", "Codex", 100, same, "c"}}, Agent::codex));
  EXPECT_TRUE(moves().empty());

  // Already one family through another chat: no direct move is added.
  writeMoves({{"claude|chat-fam-a", "chat-fam-c"}, {"claude|chat-fam-c", "chat-fam-b"}});
  link(rows({{"chat-fam-a", "Fam", 200, same, "f"}, {"chat-fam-b", "Fam", 100, same, "f"}}));
  EXPECT_EQ(moves(), (Map{{"claude|chat-fam-a", "chat-fam-c"}, {"claude|chat-fam-c", "chat-fam-b"}}));

  // A worker title without a name is no team chat.
  link(rows({{"chat-noname-a", "You are , one of the agents in an Tarnwick Vesk", 200, same, "n"},
             {"chat-noname-b", "You are , one of the agents in an Tarnwick Vesk", 100, same, "n"}}));
  EXPECT_TRUE(moves().contains("claude|chat-noname-a"));
}

// --- two live copies of one transcript -----------------------------------------------------------

// Records of a Claude transcript for the branch analysis, with times relative to a fixed now.
class Branches {
 public:
  explicit Branches(Date now) : now_(now) {}
  // Appends `count` records after `parent` (none: a root), the last `age` seconds before now; returns
  // the last uuid.
  std::string chain(const std::string& tag, int count, std::optional<std::string> parent, double age,
                    const std::string& text = "", const char* type = "assistant") {
    for (int i = 0; i < count; ++i) {
      std::string id = uuid(tag, i);
      json::Value r = {{"uuid", id},
                       {"type", type},
                       {"timestamp", stamp(age + (count - 1 - i))},
                       {"message", {{"content", text.empty() ? tag + " " + std::to_string(i) : text}}}};
      r["parentUuid"] = parent ? json::Value(*parent) : json::Value(nullptr);
      add(r);
      parent = id;
    }
    return *parent;
  }
  void add(json::Value r) {
    records_.push_back(transcriptRecords::Record{static_cast<int64_t>(records_.size()), std::move(r)});
  }
  std::string stamp(double age) const {
    // "…T…Z" with milliseconds, as the agent writes it.
    Date d = now_.addingSeconds(-age);
    std::string iso = d.iso();
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>((d.micros() / 1000) % 1000));
    return iso.substr(0, iso.size() - 1) + ms + "Z";
  }
  const std::vector<transcriptRecords::Record>& records() const { return records_; }
  std::string text() const {
    std::string out;
    for (const auto& r : records_) out += json::encode(r.value) + "\n";
    return out;
  }

 private:
  Date now_;
  std::vector<transcriptRecords::Record> records_;
};

TEST(BranchAnalysis, TwoLiveBranchesEachWithTwelveRecordsOfTheirOwn) {
  const Date now = Date::fromSeconds(1'800'000'000);
  struct Case {
    const char* name;
    int ownA, ownB;
    double ageA, ageB;
    size_t copies;  // 0 with `none`
    bool none;
  } cases[] = {
      {"12 and 11", 12, 11, 5, 10, 0, true},
      {"11 and 12", 11, 12, 5, 10, 0, true},
      {"12 and 12", 12, 12, 5, 10, 2, false},
      {"40 and 13", 40, 13, 5, 10, 2, false},
      {"one leaf 181 s old", 12, 12, 5, 181, 0, true},
      {"one leaf 179 s old", 12, 12, 5, 179, 2, false},
      {"a leaf written after now", 12, 12, -30, 10, 2, false},
  };
  for (const auto& c : cases) {
    Branches b(now);
    std::string root = b.chain("root", 3, std::nullopt, 900);
    b.chain("a", c.ownA, root, c.ageA);
    b.chain("b", c.ownB, root, c.ageB);
    auto got = chatCopies::copies(b.records(), now, 180);
    ASSERT_EQ(!got, c.none) << c.name;
    EXPECT_EQ(got ? got->size() : 0, c.copies) << c.name;
  }
}

TEST(BranchAnalysis, ReportsTheNewestReadableLineOfEachBranchNewestFirst) {
  const Date now = Date::fromSeconds(1'800'000'000);
  Branches b(now);
  std::string root = b.chain("root", 2, std::nullopt, 900);
  std::string a = b.chain("a", 12, root, 40, "older branch");
  b.chain("a-mark", 1, a, 30, "<command-name>/clear</command-name>", "user");
  std::string bb = b.chain("b", 11, root, 20, "");
  b.chain("b-you", 1, bb, 10, "  newer\nline  ", "user");
  auto got = chatCopies::copies(b.records(), now, 180);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].text, "newer\nline");
  EXPECT_TRUE((*got)[0].you);
  EXPECT_DOUBLE_EQ((*got)[0].at, now.addingSeconds(-10).seconds());
  EXPECT_EQ((*got)[1].text, "older branch");
  EXPECT_FALSE((*got)[1].you);

  // A branch of markup only says nothing.
  Branches m(now);
  // The walk goes on into the records both branches share, so those are markup too.
  root = m.chain("root", 2, std::nullopt, 900, "<local-command-stdout></local-command-stdout>");
  m.chain("a", 12, root, 40, "<system-reminder>x</system-reminder>");
  m.chain("b", 12, root, 20, "fine");
  got = chatCopies::copies(m.records(), now, 180);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].text, "fine");
}

TEST(BranchAnalysis, RecordsThatDoNotCountTowardsABranch) {
  const Date now = Date::fromSeconds(1'800'000'000);
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;  // applied to every record of branch b
    bool none;
  } cases[] = {
      {"unchanged", [](json::Value&) {}, false},
      {"side chains are passed over", [](json::Value& r) { r["isSidechain"] = true; }, true},
      {"a time without fractions is no time",
       [](json::Value& r) {
         std::string t = r["timestamp"];
         r["timestamp"] = t.substr(0, 19) + "Z";
       },
       true},
      {"the logical parent links when the parent is null",
       [](json::Value& r) {
         r["logicalParentUuid"] = r["parentUuid"];
         r["parentUuid"] = nullptr;
       },
       false},
      {"records without a uuid", [](json::Value& r) { r.erase("uuid"); }, true},
  };
  for (const auto& c : cases) {
    Branches a(now);
    std::string root = a.chain("root", 2, std::nullopt, 900);
    a.chain("a", 12, root, 40);
    Branches b(now);
    b.chain("b", 12, root, 20);
    for (auto r : b.records()) {
      c.change(r.value);
      a.add(r.value);
    }
    EXPECT_EQ(!chatCopies::copies(a.records(), now, 180), c.none) << c.name;
  }
}

TEST(BranchAnalysis, SaidJoinsTextBlocksAndCutsAt160Characters) {
  const std::string long200 = std::string(150, 'x') + "\u00e9\u0301" + std::string(49, 'y');
  const std::string cut160 = std::string(150, 'x') + "\u00e9\u0301" + std::string(9, 'y');
  struct Case {
    const char* name;
    json::Value record;
    std::optional<std::string> text;
  } cases[] = {
      {"blocks joined with spaces",
       {{"type", "assistant"},
        {"timestamp", "2027-01-15T08:00:00.500Z"},
        {"message",
         {{"content", json::Value::array({{{"type", "text"}, {"text", "one"}},
                                          {{"type", "tool_use"}, {"text", "skipped"}},
                                          {{"type", "text"}, {"text", "two"}}})}}}},
       "one two"},
      {"cut at 160 characters",
       {{"type", "user"}, {"timestamp", "2027-01-15T08:00:00.500Z"}, {"message", {{"content", long200}}}},
       cut160},
      {"no message", {{"type", "user"}, {"timestamp", "2027-01-15T08:00:00.500Z"}}, std::nullopt},
      {"blank text",
       {{"type", "user"}, {"timestamp", "2027-01-15T08:00:00.500Z"}, {"message", {{"content", " \n"}}}},
       std::nullopt},
      {"no time", {{"type", "user"}, {"message", {{"content", "hi"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, json::Value> byID;
    byID["x"] = c.record;
    auto got = chatCopies::said({"x"}, byID);
    EXPECT_EQ(got ? std::optional<std::string>(got->text) : std::nullopt, c.text) << c.name;
  }
  // Past unreadable records to the first readable one towards the root.
  std::map<std::string, json::Value> byID;
  byID["leaf"] = cases[3].record;
  byID["mid"] = cases[0].record;
  auto got = chatCopies::said({"leaf", "gone", "mid"}, byID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "one two");
  EXPECT_DOUBLE_EQ(got->at, Date::parseInternet("2027-01-15T08:00:00.500Z")->seconds());
}

TEST_F(Copies, CopiesReadTheLastThreeMegabytesAndAnswerAgainFor20Seconds) {
  Branches b(clock->now());
  std::string root = b.chain("root", 3, std::nullopt, 900);
  b.chain("a", 12, root, 40);
  b.chain("b", 12, root, 20);
  const std::string padding = R"({"type":"progress","data":")" + std::string(1 << 20, 'p') + "\"}\n";
  struct Case {
    const char* name;
    std::string bytes;
    size_t copies;  // 0: none
  } cases[] = {
      {"just the branches", b.text(), 2},
      {"after 4 MiB of other records", padding + padding + padding + padding + b.text(), 2},
      {"followed by 3 MiB of other records", b.text() + padding + padding + padding, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path file = transcript("p", "chat-" + std::to_string(n++) + "-live", 1, c.bytes);
    auto got = test::await(io, sessions->copies(file, clock->now()));
    EXPECT_EQ(got ? got->size() : 0, c.copies) << c.name;
  }

  fs::path file = transcript("p", "chat-cached", 1, b.text());
  auto first = test::await(io, sessions->copies(file, clock->now()));
  ASSERT_TRUE(first);
  home.writeFile(".claude/projects/p/chat-cached.jsonl", "");
  auto again = test::await(io, sessions->copies(file, clock->now().addingSeconds(19.9)));
  EXPECT_EQ(again, first);
  auto fresh = test::await(io, sessions->copies(file, clock->now().addingSeconds(20)));
  EXPECT_EQ(fresh, std::nullopt);
}

TEST_F(Copies, TheCopyChecksKeepTwentyFourPaths) {
  Branches b(clock->now());
  std::string root = b.chain("root", 3, std::nullopt, 900);
  b.chain("a", 12, root, 40);
  b.chain("b", 12, root, 20);
  std::vector<fs::path> files;
  for (int i = 0; i < 25; ++i) {
    files.push_back(transcript("p", "chat-many-" + std::to_string(i), 1, b.text()));
    auto got = test::await(io, sessions->copies(files.back(), clock->now().addingSeconds(i * 0.1)));
    ASSERT_TRUE(got);
  }
  // The 25th check pushed out the oldest: that file is read again, the others are answered as before.
  home.writeFile(fs::relative(files[0], home.path()), "");
  home.writeFile(fs::relative(files[1], home.path()), "");
  auto kept = test::await(io, sessions->copies(files[1], clock->now().addingSeconds(3)));
  auto evicted = test::await(io, sessions->copies(files[0], clock->now().addingSeconds(3)));
  EXPECT_EQ(evicted, std::nullopt);
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tarnwick
