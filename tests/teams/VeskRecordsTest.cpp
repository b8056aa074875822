// The team-run records: what the shared encoder writes of them, what strict decoding refuses, and
// the list row a run makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "teams/Vesk.hpp"
#include "teams/VeskRecords.hpp"

namespace tarnwick::test {
namespace {

VeskRun bareRun() {
  VeskRun run;
  run.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  run.goal = "Add payments";
  run.project = "~/code/shop";
  run.head = Agent::codex;
  run.arms = {Agent::claude, Agent::gemini};
  run.status = "planning";
  run.createdAt = Date::fromSeconds(1'800'000'000);
  run.updatedAt = Date::fromSeconds(1'800'000'060);
  return run;
}

VeskTask task(std::string id, Agent agent, std::string status) {
  VeskTask t;
  t.id = std::move(id);
  t.title = "title " + t.id;
  t.brief = "brief";
  t.agent = agent;
  t.status = std::move(status);
  return t;
}

VeskMessage message(std::string kind, std::optional<std::string> answer = std::nullopt) {
  VeskMessage m;
  m.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  m.at = Date::fromSeconds(1'800'000'030);
  m.from = "t1";
  m.kind = std::move(kind);
  m.text = "which database?";
  m.answer = std::move(answer);
  return m;
}

TEST(VeskRecords, ARunWithoutOptionalFieldsIsWrittenWithoutThemAndReadsBackEqual) {
  VeskRun run = bareRun();
  std::string bytes = json::encode(run);
  EXPECT_EQ(
      bytes,
      R"({"arms":["claude","gemini"],"createdAt":"2027-01-15T08:00:00Z","goal":"Add payments","head":"codex",)"
      R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","messages":[],"project":"~\/code\/shop","status":"planning",)"
      R"("tasks":[],"updatedAt":"2027-01-15T08:01:00Z"})");
  EXPECT_EQ(json::decode<VeskRun>(bytes), run);

  // Every field set survives the trip too.
  run.model = "gpt-5";
  run.headSession = "chat-1";
  run.plan = "two steps";
  run.mergeFolder = "/tmp/m";
  run.mergeBranch = "vesk/0f8fad";
  run.mergedInto = "main";
  run.headHeard = 12;
  VeskTask full = task("t1", Agent::cursor, "working");
  full.why = "fast";
  full.files = "src/";
  full.after = {"t0"};
  full.folder = "/f";
  full.branch = "vesk/0f8fad-t1";
  full.sessionID = "chat-2";
  full.summary = "did it";
  full.changed = std::vector<std::string>{"a.c"};
  full.role = "tester";
  full.model = "m";
  run.tasks = {full};
  VeskMessage asked = message("question", "Postgres");
  asked.agent = Agent::cursor;
  asked.to = "you";
  asked.task = "t1";
  asked.options = std::vector<std::string>{"Postgres", "SQLite"};
  run.messages = {asked};
  EXPECT_EQ(json::decode<VeskRun>(json::encode(run)), run);

  VeskPlanTask proposed{"t", "Codex", "builder", std::nullopt, std::nullopt, std::nullopt, "do", std::nullopt};
  EXPECT_EQ(json::encode(proposed), R"({"agent":"Codex","brief":"do","role":"builder","title":"t"})");
  EXPECT_EQ(json::decode<VeskPlanTask>(json::encode(proposed)), proposed);
  Vesk::MemberUse use{"head", Agent::claude, TokenUse{1, 2, 3, 4}};
  EXPECT_EQ(json::encode(use),
            R"({"agent":"claude","member":"head","use":{"cached":3,"fresh":2,"output":4,"replies":1}})");
  EXPECT_EQ(json::decode<Vesk::MemberUse>(json::encode(use)), use);
}

// Each case changes the encoded run; a strict read refuses all but the "reads" ones.
TEST(VeskRecords, DecodingIsStrict) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"as written", [](json::Value&) {}, true},
      {"unknown keys ignored", [](json::Value& v) { v["extra"] = 1; }, true},
      {"optional null reads as absent", [](json::Value& v) { v["model"] = nullptr; }, true},
      {"no tasks", [](json::Value& v) { v.erase("tasks"); }, false},
      {"no messages", [](json::Value& v) { v.erase("messages"); }, false},
      {"tasks null", [](json::Value& v) { v["tasks"] = nullptr; }, false},
      {"unknown head", [](json::Value& v) { v["head"] = "gpt"; }, false},
      {"head with a trailing space", [](json::Value& v) { v["head"] = "claude "; }, false},
      {"head by display name", [](json::Value& v) { v["head"] = "Claude"; }, false},
      {"unknown arm",
       [](json::Value& v) {
         v["arms"] = json::Value::array({"claude", "gpt"});
       },
       false},
      {"unknown task agent", [](json::Value& v) { v["tasks"][0]["agent"] = "gemini2"; }, false},
      {"task without after", [](json::Value& v) { v["tasks"][0].erase("after"); }, false},
      {"fractional seconds", [](json::Value& v) { v["createdAt"] = "2027-01-15T08:00:00.5Z"; }, false},
      {"zone offset", [](json::Value& v) { v["updatedAt"] = "2027-01-15T09:01:00+01:00"; }, false},
      {"zero offset", [](json::Value& v) { v["updatedAt"] = "2027-01-15T08:01:00+00:00"; }, false},
      {"message date fraction", [](json::Value& v) { v["messages"][0]["at"] = "2027-01-15T08:00:30.000Z"; }, false},
      {"fractional headHeard", [](json::Value& v) { v["headHeard"] = 1.5; }, false},
      {"goal a number", [](json::Value& v) { v["goal"] = 3; }, false},
      {"status missing", [](json::Value& v) { v.erase("status"); }, false},
      {"messages an object", [](json::Value& v) { v["messages"] = json::Value::object(); }, false},
      {"message without text", [](json::Value& v) { v["messages"][0].erase("text"); }, false},
      {"message a string", [](json::Value& v) { v["messages"][0] = "hi"; }, false},
  };
  VeskRun run = bareRun();
  run.tasks = {task("t1", Agent::codex, "waiting")};
  run.messages = {message("text")};
  json::Value encoded = json::Value::parse(json::encode(run));
  for (const auto& c : cases) {
    json::Value v = encoded;
    c.change(v);
    bool read = true;
    try {
      json::decode<VeskRun>(v.dump());
    } catch (const std::exception&) {
      read = false;
    }
    EXPECT_EQ(read, c.reads) << c.name;
  }
  // The same instant with whole seconds and Z reads.
  json::Value v = encoded;
  v["createdAt"] = "2027-01-15T08:00:00Z";
  EXPECT_EQ(json::decode<VeskRun>(v.dump()).createdAt, Date::fromSeconds(1'800'000'000));
}

TEST(VeskRecords, TheTeamChatIsHeldEncodedAndReadsAsAList) {
  std::vector<VeskMessage> plain;
  for (int i = 0; i < 5; ++i) {
    VeskMessage m = message(i == 2 ? "question" : "text");
    m.id = "m" + std::to_string(i);
    m.text = i == 3 ? "quote \" and \"id\":\"m1\" inside" : "line " + std::to_string(i);
    if (i == 4) m.options = std::vector<std::string>{"a", "b"};
    plain.push_back(m);
  }
  VeskRun run = bareRun();
  for (const auto& m : plain) run.messages.push_back(m);
  ASSERT_EQ(run.messages.size(), 5u);
  EXPECT_EQ(run.messages.back(), plain.back());
  EXPECT_EQ(std::vector<VeskMessage>(run.messages.begin(), run.messages.end()), plain);
  // Written exactly as a list of the records would be, and read back equal.
  json::Value expected = json::toValue(bareRun());
  expected["messages"] = json::toValue(plain);
  EXPECT_EQ(json::encode(run), json::encode(expected));
  EXPECT_EQ(json::decode<VeskRun>(json::encode(run)), run);
  EXPECT_EQ(run.jsonEncoded(), json::encode(run));
  VeskRun tricky = run;
  tricky.goal = R"("messages":[] in the goal)";
  tricky.plan = "the plan";
  EXPECT_EQ(tricky.jsonEncoded(), json::encode(tricky));
  EXPECT_EQ(bareRun().jsonEncoded(), json::encode(bareRun()));

  EXPECT_TRUE(run.messages.asking());
  EXPECT_EQ(run.messages.find("m1"), std::optional<size_t>(1)) << "not the text that quotes its id";
  EXPECT_EQ(run.messages.find("m9"), std::nullopt);
  VeskMessage answered = run.messages[2];
  answered.answer = "Postgres, a longer answer than the question had room for";
  run.messages.set(2, answered);
  EXPECT_FALSE(run.messages.asking());
  EXPECT_EQ(run.messages[2], answered);
  EXPECT_EQ(run.messages[3], plain[3]) << "the later ones move along";
  EXPECT_EQ(run.messages.back(), plain[4]);

  run.messages.dropOldest(3);
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages.front(), plain[3]);
  run.messages.push_back(plain[2]);
  EXPECT_TRUE(run.messages.asking()) << "an open question again";
  run.messages.dropOldest(10);
  EXPECT_TRUE(run.messages.empty());
  EXPECT_FALSE(run.messages.asking());
  EXPECT_EQ(run.messages, VeskMessages{});
}

TEST(VeskRecords, SummaryRows) {
  VeskRun run = bareRun();
  VeskSummary empty = VeskSummary::of(run);
  EXPECT_EQ(empty.agents, std::vector<Agent>{Agent::codex}) << "the arms are not listed";
  EXPECT_EQ(empty.done, 0);
  EXPECT_EQ(empty.total, 0);
  EXPECT_FALSE(empty.asking);

  run.head = Agent::claude;
  run.tasks = {task("t1", Agent::codex, "done"), task("t2", Agent::claude, "done"), task("t3", Agent::codex, "failed"),
               task("t4", Agent::gemini, "working")};
  run.messages = {message("question", "yes"), message("question")};
  struct Case {
    const char* status;
    bool asking;
  };
  for (const Case& c : {Case{"planning", true}, Case{"review", true}, Case{"running", true}, Case{"merging", true},
                        Case{"done", false}, Case{"failed", false}, Case{"stopped", false}}) {
    run.status = c.status;
    VeskSummary row = VeskSummary::of(run);
    EXPECT_EQ(row.asking, c.asking) << c.status;
    EXPECT_EQ(row.done, 2);
    EXPECT_EQ(row.total, 4);
    EXPECT_EQ(row.agents, (std::vector<Agent>{Agent::claude, Agent::codex, Agent::gemini}));
    EXPECT_EQ(row.updatedAt, run.updatedAt);
    EXPECT_EQ(row.status, c.status);
  }
  // An answered question is not waiting.
  run.status = "running";
  run.messages = {message("question", "yes"), message("text")};
  EXPECT_FALSE(VeskSummary::of(run).asking);
  EXPECT_EQ(json::encode(VeskSummary::of(bareRun())),
            R"({"agents":["codex"],"asking":false,"done":0,"goal":"Add payments","head":"codex",)"
            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","project":"~\/code\/shop","status":"planning","total":0,)"
            R"("updatedAt":"2027-01-15T08:01:00Z"})");
}

}  // namespace
}  // namespace tarnwick::test
