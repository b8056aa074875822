// The map of moved chats in ~/.tarnwick/moved-chats.json, the family and head of a chat, and whether
// one Claude transcript is a copy of another.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/Json.hpp"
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

}  // namespace
}  // namespace tarnwick
