// The map of moved chats in ~/.tarnwick/moved-chats.json, the family and head of a chat, and whether
// one Claude transcript is a copy of another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "accounts/Accounts.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/MovedChats.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Map = MovedChats::Map;

Map onDisk(const test::TempHome& home) {
  auto decoded = MovedChats::decode(home.readFile(".tarnwick/moved-chats.json"));
  EXPECT_TRUE(decoded);
  return decoded.value_or(Map{});
}

TEST(MovedChats, RecordingBackReplacesTheOppositeMove) {
  test::TempHome home;
  MovedChats::record("claude", "A", "B", home.path());
  EXPECT_EQ(onDisk(home), (Map{{"claude|A", "B"}}));
  struct stat st {};
  ASSERT_EQ(::stat(home.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  MovedChats::record("claude", "B", "A", home.path());
  Map map = onDisk(home);
  EXPECT_EQ(map, (Map{{"claude|B", "A"}}));
  EXPECT_EQ(MovedChats::family("claude", "A", map), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(MovedChats::family("claude", "B", map), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(MovedChats::copies("claude", "A", home.path()), (std::set<std::string>{"A", "B"}));

  // Another agent's move with the same ids is kept apart.
  MovedChats::record("codex", "A", "B", home.path());
  EXPECT_EQ(onDisk(home), (Map{{"claude|B", "A"}, {"codex|A", "B"}}));
}

TEST(MovedChats, WritersInParallelLoseNoMove) {
  test::TempHome home;
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&home, i] {
      MovedChats::record("claude", "from" + std::to_string(i), "to" + std::to_string(i), home.path());
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(onDisk(home).size(), 16u);
}

TEST(MovedChats, AnUndecodableFileReadsAsEmptyAndIsKeptAsideByTheNextMove) {
  const char* bad[] = {"not json", "[]", R"({"claude|A": 3})", R"({"claude|A": "B")", "\"text\""};
  for (const char* bytes : bad) {
    SCOPED_TRACE(bytes);
    test::TempHome home;
    home.writeFile(".tarnwick/moved-chats.json", bytes);
    EXPECT_TRUE(MovedChats::read(home.path()).empty());
    EXPECT_TRUE(MovedChats::copies("claude", "A", home.path()) == std::set<std::string>{"A"});
    EXPECT_EQ(home.readFile(".tarnwick/moved-chats.json"), bytes);  // reading leaves it alone

    MovedChats::record("claude", "C", "D", home.path());
    EXPECT_EQ(onDisk(home), (Map{{"claude|C", "D"}}));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(home.state())) {
      if (e.path().filename().string().starts_with("moved-chats.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(home.readFile(fs::relative(e.path(), home.path())), bytes);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST(MovedChats, FamilyFollowsMovesBothWaysWithinOneAgent) {
  Map map{{"claude|A", "B"}, {"claude|C", "B"}, {"claude|D", "E"}, {"codex|B", "F"}, {"claudex|A", "G"}};
  struct Case {
    const char* id;
    std::set<std::string> family;
  } cases[] = {
      {"A", {"A", "B", "C"}}, {"C", {"A", "B", "C"}}, {"E", {"D", "E"}}, {"F", {"F"}}, {"Z", {"Z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MovedChats::family("claude", c.id, map), c.family) << c.id;
}

TEST(MovedChats, HeadFollowsTheChainUnlessAnotherMemberWasWrittenTwoMinutesLater) {
  const Date t0 = Date::fromSeconds(1'800'000'000);
  const Map chain{{"claude|A", "B"}, {"claude|B", "C"}};
  struct Case {
    const char* name;
    Map map;
    const char* id;
    std::map<std::string, double> modified;  // id to seconds after t0
    const char* head;
  } cases[] = {
      {"no dates: where the chain ends", chain, "A", {}, "C"},
      {"from the middle", chain, "B", {}, "C"},
      {"the end is its own head", chain, "C", {}, "C"},
      {"A written 121 s after C", chain, "A", {{"A", 121}, {"C", 0}}, "A"},
      {"A written 120 s after C", chain, "A", {{"A", 120}, {"C", 0}}, "C"},
      {"B written 121 s after C, asked for C", chain, "C", {{"B", 121}, {"C", 0}}, "B"},
      {"the end has no date", chain, "A", {{"B", 5}}, "B"},
      {"the end is the newest", chain, "A", {{"A", 0}, {"C", 500}}, "C"},
      {"a cycle of two ends where it closes", {{"claude|A", "B"}, {"claude|B", "A"}}, "A", {}, "B"},
      {"a cycle of three", {{"claude|A", "B"}, {"claude|B", "C"}, {"claude|C", "A"}}, "B", {}, "A"},
      {"a loop on itself", {{"claude|A", "A"}}, "A", {}, "A"},
      {"never moved", chain, "Q", {{"Q", 0}, {"C", 999}}, "Q"},
      {"another agent's moves", {{"codex|A", "B"}}, "A", {}, "A"},
  };
  for (const auto& c : cases) {
    auto modified = [&](const std::string& id) -> std::optional<Date> {
      auto it = c.modified.find(id);
      if (it == c.modified.end()) return std::nullopt;
      return t0.addingSeconds(it->second);
    };
    EXPECT_EQ(MovedChats::head("claude", c.id, c.map, modified), c.head) << c.name;
  }
}

// --- copies of a transcript ----------------------------------------------------------------------

std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string recordLine(const std::string& uuid) {
  return R"({"type":"user","uuid":")" + uuid + R"(","message":{"content":"hi"}})" + "\n";
}

std::string transcript(const std::vector<int>& ids) {
  std::string out;
  for (int n : ids) out += recordLine(id(n));
  return out;
}

TEST(IsFork, AtLeastHalfOfTheFirstTwelveIDsMustOccurInTheOther) {
  struct Case {
    const char* name;
    std::string copy;
    std::string of;
    bool fork;
  } cases[] = {
      {"2 of 3", transcript({1, 2, 90}), transcript({1, 2, 3}), true},
      {"1 of 3", transcript({1, 90, 91}), transcript({1, 2, 3}), false},
      {"6 of 12", transcript({1, 2, 3, 4, 5, 6, 90, 91, 92, 93, 94, 95}), transcript({1, 2, 3, 4, 5, 6}), true},
      {"5 of 12", transcript({1, 2, 3, 4, 5, 90, 91, 92, 93, 94, 95, 96}), transcript({1, 2, 3, 4, 5, 6}), false},
      {"ids past the twelfth are not looked at",
       transcript({90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 80, 81, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
       transcript({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), false},
      {"a repeated id counts each time", transcript({1, 1, 1, 90, 91, 92}), transcript({1}), true},
      {"no uuid member",
       R"({"type":"user","id":"x"})"
       "\n",
       transcript({1}), false},
      {"an empty copy", "", transcript({1}), false},
      {"an empty original", transcript({1}), "", false},
      {"ids found anywhere in the other", transcript({1, 2}),
       R"({"leafUuid":")" + id(1) + "\"}\n" + R"({"text":"see )" + id(2) + "\"}\n", true},
  };
  test::TempHome home;
  for (const auto& c : cases) {
    home.writeFile("copy.jsonl", c.copy);
    home.writeFile("of.jsonl", c.of);
    EXPECT_EQ(LiveTerminals::isFork(home.path() / "copy.jsonl", home.path() / "of.jsonl"), c.fork) << c.name;
  }
  EXPECT_FALSE(LiveTerminals::isFork(home.path() / "copy.jsonl", home.path() / "missing.jsonl"));
  EXPECT_FALSE(LiveTerminals::isFork(home.path() / "missing.jsonl", home.path() / "of.jsonl"));
}

TEST(IsFork, OnlyTheFirstTwoMegabytesOfTheCopyAreRead) {
  test::TempHome home;
  const size_t limit = 2'097'152;
  home.writeFile("of.jsonl", transcript({1, 2, 3}));
  struct Case {
    size_t idEndsAt;  // where the 36 bytes of the only id end in the copy
    bool fork;
  } cases[] = {{limit, true}, {limit + 1, false}};
  for (const auto& c : cases) {
    std::string tail = "\"uuid\":\"" + id(1);
    std::string copy(c.idEndsAt - tail.size(), ' ');
    copy += tail + "\"}\n";
    home.writeFile("copy.jsonl", copy);
    EXPECT_EQ(LiveTerminals::isFork(home.path() / "copy.jsonl", home.path() / "of.jsonl"), c.fork) << c.idEndsAt;
  }
}

TEST(IsFork, ByChatIDInTheFolderThatHoldsTheCopy) {
  test::TempHome home;
  home.writeFile(".claude/projects/a/unrelated.jsonl", "");
  home.writeFile(".claude/projects/b/orig0001.jsonl", transcript({1, 2, 3}));
  home.writeFile(".claude/projects/b/copy0001.jsonl", transcript({1, 2, 3, 4}));
  home.writeFile(".claude/projects/b/other001.jsonl", transcript({7, 8}));
  EXPECT_TRUE(LiveTerminals::isFork("orig0001", "copy0001", home.path()));
  EXPECT_FALSE(LiveTerminals::isFork("orig0001", "other001", home.path()));
  EXPECT_FALSE(LiveTerminals::isFork("orig0001", "missing1", home.path()));
  EXPECT_FALSE(LiveTerminals::isFork("../b/orig0001", "copy0001", home.path()));
  EXPECT_FALSE(LiveTerminals::isFork("orig0001", "../b/copy0001", home.path()));
  test::TempHome bare;
  EXPECT_FALSE(LiveTerminals::isFork("orig0001", "copy0001", bare.path()));
}

TEST(IsFork, TwelveIDsAtMostAndHalfOfThemSuffice) {
  // One pass over the other transcript finds ids anywhere, also across the reading's windows.
  test::TempHome home;
  std::vector<int> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  home.writeFile("copy.jsonl", transcript({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  struct Case {
    const char* name;
    std::vector<int> present;
    size_t padding;  // bytes before each id in the other transcript
    bool fork;
  } cases[] = {
      {"all twelve", twelve, 0, true},
      {"six of twelve", {7, 8, 9, 10, 11, 12}, 0, true},
      {"five of twelve and the two past the limit", {8, 9, 10, 11, 12, 13, 14}, 0, false},
      {"six, spread over megabytes", {1, 3, 5, 7, 9, 11}, 700'000, true},
  };
  for (const auto& c : cases) {
    std::string of;
    for (int n : c.present) of += std::string(c.padding, 'x') + recordLine(id(n));
    home.writeFile("of.jsonl", of);
    EXPECT_EQ(LiveTerminals::isFork(home.path() / "copy.jsonl", home.path() / "of.jsonl"), c.fork) << c.name;
  }
  // An id cut by every window boundary position in turn is still found.
  for (size_t at : {size_t(1 << 20) - 20, size_t(1 << 20) - 35, size_t(1 << 20) - 36, size_t(1 << 20)}) {
    home.writeFile("copy.jsonl", transcript({42}));
    home.writeFile("of.jsonl", std::string(at, 'y') + id(42) + "\n");
    EXPECT_TRUE(LiveTerminals::isFork(home.path() / "copy.jsonl", home.path() / "of.jsonl")) << at;
  }
}

TEST(MovedChats, TwoProcessesRecordingAtOnceLoseNoMove) {
  test::TempHome home;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 60; ++i)
        MovedChats::record("claude", "p" + std::to_string(p) + "-" + std::to_string(i), "to", home.path());
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(onDisk(home).size(), 120u);
}

TEST(MovedChats, ClaudeTranscriptDatesAndTheHeadTheyGive) {
  test::TempHome home;
  const Date t0 = Date::fromSeconds(1'800'000'000);
  EXPECT_FALSE(MovedChats::claudeModified(id(1), home.path()));  // no projects folder
  home.writeFile(".claude/projects/a/other.jsonl", "");
  home.writeFile(".claude/projects/b/" + id(1) + ".jsonl", transcript({1}));
  test::touchAt(home.path() / ".claude/projects/b" / (id(1) + ".jsonl"), t0);
  EXPECT_EQ(MovedChats::claudeModified(id(1), home.path()), t0);
  EXPECT_FALSE(MovedChats::claudeModified(id(2), home.path()));
  EXPECT_FALSE(MovedChats::claudeModified("../b/" + id(1), home.path()));

  // A → B → C recorded; which of them goes on depends on when their transcripts were written.
  MovedChats::record("claude", id(1), id(2), home.path());
  MovedChats::record("claude", id(2), id(3), home.path());
  EXPECT_EQ(MovedChats::claudeHead(id(1), home.path()), id(1));  // the end has no date: the newest dated one
  home.writeFile(".claude/projects/a/" + id(3) + ".jsonl", transcript({1}));
  struct Case {
    double aAfterC;
    int head;
  } cases[] = {{121, 1}, {120, 3}, {-5, 3}};
  for (const auto& c : cases) {
    test::touchAt(home.path() / ".claude/projects/a" / (id(3) + ".jsonl"), t0);
    test::touchAt(home.path() / ".claude/projects/b" / (id(1) + ".jsonl"), t0.addingSeconds(c.aAfterC));
    EXPECT_EQ(MovedChats::claudeHead(id(1), home.path()), id(c.head)) << c.aAfterC;
    EXPECT_EQ(MovedChats::claudeHead(id(2), home.path()), id(c.head)) << c.aAfterC;
  }
  EXPECT_EQ(MovedChats::claudeHead(id(9), home.path()), id(9));
}

// --- following the agent of a live terminal into a new chat -----------------------------------------

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    home.writeFile(".claude/projects/p/" + previous + ".jsonl", transcript({1, 2, 3}));
    home.writeFile(".claude/projects/p/" + copy + ".jsonl", transcript({1, 2, 3, 4}));
    home.writeFile(".claude/projects/p/" + other + ".jsonl", transcript({7, 8}));
    Accounts accounts(home.path());
    work = accounts.add("claude", std::string("work")).id;
    // The pin decides, whatever room the account has.
    accounts.settings(false, std::nullopt);
    accounts.pin("claude", previous, work);
    writeRecord("claude");
  }
  void writeRecord(const std::string& agent) {
    json::Value r = {{"pid", 4242},           {"agent", agent},
                     {"cwd", "/w"},           {"startedAt", "2026-03-10T13:00:00Z"},
                     {"sessionID", previous}, {"socket", (home.state() / "live/4242.sock").string()},
                     {"account", "main"}};
    home.writeFile(".tarnwick/live/4242.json", json::encode(r));
  }
  json::Value record() { return json::parse(home.readFile(".tarnwick/live/4242.json")); }
  fs::path recordPath() const { return home.state() / "live" / "4242.json"; }
  std::optional<std::string> pinOf(const std::string& chat) {
    auto pinned = Accounts(home.path()).snapshot().pinned;
    auto it = pinned.find("claude|" + chat);
    if (it == pinned.end()) return std::nullopt;
    return it->second;
  }

  test::TempHome home;
  const std::string previous = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string copy = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string other = "cccccccc-0000-4000-8000-000000000003";
  std::string work;
};

TEST_F(Follow, ACopyOfTheChatBeforeIsRecordedAsItsMoveAndStaysOnItsAccount) {
  json::Value before = record();
  LiveTerminals::follow(text::upper(copy), recordPath(), home.path());
  json::Value after = record();
  EXPECT_EQ(after["sessionID"], copy);
  after["sessionID"] = previous;
  EXPECT_EQ(after, before);  // every other member as it was
  EXPECT_EQ(MovedChats::read(home.path()), (Map{{"claude|" + previous, copy}}));
  EXPECT_EQ(pinOf(copy), work);

  // The same id again, in either case: nothing changes.
  std::string bytes = home.readFile(".tarnwick/live/4242.json");
  fs::remove(MovedChats::file(home.path()));
  LiveTerminals::follow(copy, recordPath(), home.path());
  LiveTerminals::follow(text::upper(copy), recordPath(), home.path());
  EXPECT_EQ(home.readFile(".tarnwick/live/4242.json"), bytes);
  EXPECT_FALSE(fs::exists(MovedChats::file(home.path())));
}

TEST_F(Follow, AChatThatIsNoCopyOrAnotherAgentsOnlyChangesTheRecord) {
  LiveTerminals::follow(other, recordPath(), home.path());
  EXPECT_EQ(record()["sessionID"], other);
  EXPECT_FALSE(fs::exists(MovedChats::file(home.path())));
  EXPECT_FALSE(pinOf(other));

  writeRecord("codex");
  LiveTerminals::follow(copy, recordPath(), home.path());
  EXPECT_EQ(record()["sessionID"], copy);
  EXPECT_FALSE(fs::exists(MovedChats::file(home.path())));
  EXPECT_FALSE(pinOf(copy));
}

TEST_F(Follow, WritesNothingOutsideTheLiveFolderOrForWhatIsNoChatID) {
  const fs::path live = home.state() / "live";
  home.writeFile(".tarnwick/4242.json", home.readFile(".tarnwick/live/4242.json"));
  home.writeFile(".tarnwick/live/4242.txt", home.readFile(".tarnwick/live/4242.json"));
  home.writeFile("elsewhere/.tarnwick/live/4242.json", home.readFile(".tarnwick/live/4242.json"));
  home.writeFile(".tarnwick/live/broken.json", "{not json");
  struct Case {
    const char* name;
    fs::path path;
    std::string id;
  } cases[] = {
      {"the state folder", home.state() / "4242.json", copy},
      {"a path through ..", live / ".." / "live" / "4242.json", copy},
      {"a path out through ..", live / ".." / "4242.json", copy},
      {"another extension", live / "4242.txt", copy},
      {"another home's live folder", home.path() / "elsewhere/.tarnwick/live/4242.json", copy},
      {"a relative path", fs::path(".tarnwick/live/4242.json"), copy},
      {"an id that is no UUID", live / "4242.json", "not-a-chat-id"},
      {"a UUID with more after it", live / "4242.json", copy + "0"},
      {"an empty id", live / "4242.json", ""},
      {"a record that is no JSON", live / "broken.json", copy},
      {"a record that is missing", live / "4243.json", copy},
  };
  std::map<fs::path, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(home.path()))
    if (e.is_regular_file()) files[e.path()] = home.readFile(fs::relative(e.path(), home.path()));
  for (const auto& c : cases) {
    LiveTerminals::follow(c.id, c.path, home.path());
    std::map<fs::path, std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
      if (e.is_regular_file()) now[e.path()] = home.readFile(fs::relative(e.path(), home.path()));
    EXPECT_EQ(now, files) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick
