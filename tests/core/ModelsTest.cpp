#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "core/Models.hpp"

namespace tarnwick {
namespace {

const char* kMinimalItem =
    R"({"createdAt":"2026-12-16T03:24:31Z","from":{"agent":"claude","name":"Claude","project":"web"},)"
    R"("id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","kind":"ask","status":"waiting","title":"Deploy?"})";

TEST(Models, MinimalItemReadsWithEverythingOptionalEmptyAndWritesBackTheSameBytes) {
  Item item = json::decode<Item>(kMinimalItem);
  EXPECT_EQ(item.from.agent, Agent::claude);
  EXPECT_EQ(item.kind, Item::Kind::ask);
  EXPECT_EQ(item.status, Item::Status::waiting);
  EXPECT_FALSE(item.detail || item.options || item.answer || item.answeredAt || item.expiresAt || item.build ||
               item.actionRunID || item.run || item.icon || item.delivery || item.phoneAlertedAt || item.approval ||
               item.input || item.from.session);
  EXPECT_EQ(json::encode(item), kMinimalItem);
}

TEST(Models, FullItemHasSortedKeysAndNestedRecords) {
  Item item = json::decode<Item>(kMinimalItem);
  item.detail = "a/b";
  item.options = std::vector<std::string>{"Yes", "No"};
  item.expiresAt = Date::parseIso("2026-12-16T03:54:31Z");
  item.build = BuildInfo{"App", "1.2", "https://x/i", std::nullopt};
  item.run = RunInfo{"r1", "make", "~", "tests"};
  item.input = InputAsk{"t1", "Password:", true};
  item.approval = false;
  item.phoneAlertedAt = item.createdAt;
  std::string expected =
      R"({"approval":false,"build":{"app":"App","installUrl":"https:\/\/x\/i","version":"1.2"},)"
      R"("createdAt":"2026-12-16T03:24:31Z","detail":"a\/b","expiresAt":"2026-12-16T03:54:31Z",)"
      R"("from":{"agent":"claude","name":"Claude","project":"web"},"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
      R"("input":{"prompt":"Password:","secret":true,"terminalID":"t1"},"kind":"ask","options":["Yes","No"],)"
      R"("phoneAlertedAt":"2026-12-16T03:24:31Z","run":{"command":"make","cwd":"~","id":"r1","why":"tests"},)"
      R"("status":"waiting","title":"Deploy?"})";
  EXPECT_EQ(json::encode(item), expected);
  EXPECT_EQ(json::decode<Item>(expected), item);
}

TEST(Models, NullOptionalsAndUnknownKeysAreDroppedOnRewrite) {
  json::Value v = json::parse(kMinimalItem);
  v["detail"] = nullptr;
  v["expiresAt"] = nullptr;
  v["options"] = nullptr;
  v["mood"] = "cheerful";
  v["from"]["session"] = nullptr;
  Item item = json::fromValue<Item>(v);
  EXPECT_FALSE(item.detail || item.expiresAt || item.options || item.from.session);
  EXPECT_EQ(json::encode(item), kMinimalItem);
}

TEST(Models, EmptyOptionListIsWrittenAsEmptyArray) {
  Item item = json::decode<Item>(kMinimalItem);
  item.options = std::vector<std::string>{};
  EXPECT_NE(json::encode(item).find(R"("options":[])"), std::string::npos);
}

struct Broken {
  const char* what;
  const char* pointer;  // field to change, as a JSON pointer
  json::Value value;    // null pointer value means "remove"
  bool remove;
};

TEST(Models, ItemsThatFailToRead) {
  const Broken cases[] = {
      {"missing createdAt", "/createdAt", nullptr, true},
      {"null createdAt", "/createdAt", nullptr, false},
      {"missing from", "/from", nullptr, true},
      {"status in other letter case", "/status", "Waiting", false},
      {"unknown kind", "/kind", "question", false},
      {"agent with a capital", "/from/agent", "Claude", false},
      {"missing project", "/from/project", nullptr, true},
      {"fractional date", "/createdAt", "2026-12-16T03:24:31.5Z", false},
      {"date with offset", "/createdAt", "2026-12-16T03:24:31+01:00", false},
      {"title a number", "/title", 3, false},
      {"approval as text", "/approval", "true", false},
      {"options not a list", "/options", "Yes", false},
      {"option not text", "/options", json::Value::array({1}), false},
      {"input without secret", "/input", json::Value{{"terminalID", "t"}, {"prompt", "p"}}, false},
      {"build without installUrl", "/build", json::Value{{"app", "a"}, {"version", "1"}}, false},
      {"run without cwd", "/run", json::Value{{"id", "r"}, {"command", "ls"}}, false},
  };
  for (const auto& c : cases) {
    json::Value v = json::parse(kMinimalItem);
    json::Value::json_pointer ptr(c.pointer);
    if (c.remove)
      v[ptr.parent_pointer()].erase(ptr.back());
    else
      v[ptr] = c.value;
    EXPECT_THROW(json::fromValue<Item>(v), DecodeError) << c.what;
  }
}

TEST(Models, CreateRequestNeedsOnlyTitleAndFrom) {
  auto r = json::decode<CreateRequest>(R"({"title":"t","from":{"agent":"codex","name":"Codex","project":""}})");
  EXPECT_EQ(r.title, "t");
  EXPECT_EQ(r.from.agent, Agent::codex);
  EXPECT_FALSE(r.timeoutSec || r.options || r.run || r.delivery || r.approval || r.input);
  EXPECT_THROW(json::decode<CreateRequest>(R"({"title":"t"})"), DecodeError);
  EXPECT_THROW(json::decode<CreateRequest>(R"({"from":{"agent":"codex","name":"C","project":""}})"), DecodeError);
  auto timed = json::decode<CreateRequest>(
      R"({"title":"t","timeoutSec":1.5,"from":{"agent":"script","name":"S","project":"p"}})");
  EXPECT_EQ(timed.timeoutSec, 1.5);
}

TEST(Models, RunApprovalOffersExactlyRunAndDecline) {
  RunInfo run{"r1", "rm -rf build", "~/p", std::nullopt};
  auto r = CreateRequest::runApproval("Run?", std::nullopt, From{Agent::claude, "Claude", "p", std::nullopt}, 60, run);
  ASSERT_TRUE(r.options);
  EXPECT_EQ(*r.options, (std::vector<std::string>{"Run on my Mac", "Decline"}));
  EXPECT_EQ(r.run, run);
  EXPECT_FALSE(r.approval || r.build || r.actionRunID || r.delivery || r.input);

  auto plain = CreateRequest::make("t", "d", std::nullopt, From{Agent::script, "S", "", std::nullopt}, 5);
  EXPECT_FALSE(plain.run || plain.delivery || plain.approval || plain.input || plain.options);
}

TEST(Models, FromWithoutProjectTakesTheWorkingFolders) {
  auto explicitProject = From::make(Agent::script, "Script", "given");
  EXPECT_EQ(explicitProject.project, "given");
  auto derived = From::make(Agent::script, "Script");
  EXPECT_FALSE(derived.project.empty());
}

TEST(Models, AgentForClientName) {
  const std::pair<const char*, Agent> cases[] = {
      {"Antigravity", Agent::gemini},
      {"ANTIGRAVITY IDE", Agent::gemini},
      {"agy", Agent::gemini},
      {"AGY", Agent::gemini},
      {"agy-cli", Agent::gemini},
      {"agy something", Agent::gemini},
      {"agyx", Agent::script},
      {"claude-code", Agent::claude},
      {"Codex CLI", Agent::codex},
      {"cursor-agent", Agent::cursor},
      {"gemini-cli", Agent::gemini},
      {"codex and claude", Agent::claude},
      {"", Agent::script},
      {"Script", Agent::script},
      {"vim", Agent::script},
  };
  for (const auto& [name, agent] : cases) EXPECT_EQ(agentForClient(name), agent) << name;
}

TEST(Models, EnumSpellingsAreExact) {
  EXPECT_EQ(agentFromName("gemini"), Agent::gemini);
  EXPECT_EQ(agentFromName("Gemini"), std::nullopt);
  EXPECT_EQ(agentFromName("claude "), std::nullopt);
  EXPECT_EQ(json::decode<PresenceMode>(R"("away")"), PresenceMode::away);
  EXPECT_THROW(json::decode<PresenceMode>(R"("Away")"), DecodeError);
  EXPECT_EQ(json::encode(PresenceMode::desk), R"("desk")");
  std::vector<std::string> names;
  for (Agent a : kAllAgents) names.emplace_back(agentName(a));
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "script"}));
}

TEST(Models, ItemsDifferingOnlyInPhoneAlertAreNotEqual) {
  Item a = json::decode<Item>(kMinimalItem);
  Item b = a;
  EXPECT_EQ(a, b);
  b.phoneAlertedAt = a.createdAt;
  EXPECT_NE(a, b);
  b = a;
  b.createdAt = a.createdAt.addingMicros(1);  // dates compare by exact time
  EXPECT_NE(a, b);
}

TEST(Models, LogEntryLineKeysAndStats) {
  LogEntry e{*Date::parseIso("2026-01-02T03:04:05Z"), "answer", "i1", Agent::cursor, 90.5};
  EXPECT_EQ(json::encode(e),
            R"({"agent":"cursor","event":"answer","id":"i1","t":"2026-01-02T03:04:05Z","waitSec":90.5})");
  e.waitSec.reset();
  e.event = "ask";
  EXPECT_EQ(json::encode(e), R"({"agent":"cursor","event":"ask","id":"i1","t":"2026-01-02T03:04:05Z"})");
  EXPECT_THROW(json::decode<LogEntry>(R"({"event":"ask","id":"i","t":"2026-01-02T03:04:05Z"})"), DecodeError);

  Stats s{3, 2, 15, 7};
  EXPECT_EQ(json::encode(s), R"({"answered":2,"asks":3,"medianAnswerSec":15,"notifies":7})");
  EXPECT_EQ(json::decode<Stats>(json::encode(s)), s);
  EXPECT_THROW(json::decode<Stats>(R"({"answered":2,"asks":3,"notifies":7})"), DecodeError);
  EXPECT_THROW(json::decode<Stats>(R"({"answered":2.5,"asks":3,"medianAnswerSec":1,"notifies":7})"), DecodeError);
}

TEST(Models, RunStatusKeysAndStates) {
  RunStatus s{RunInfo{"r", "make", "~", "why"}, RunStatus::State::finished, "i", "t", 2, "out"};
  EXPECT_EQ(json::encode(s),
            R"({"exitCode":2,"itemID":"i","output":"out","run":{"command":"make","cwd":"~","id":"r","why":"why"},)"
            R"("state":"finished","terminalID":"t"})");
  EXPECT_EQ(json::decode<RunStatus>(json::encode(s)), s);
  EXPECT_THROW(json::decode<RunStatus>(R"({"run":{"id":"r","command":"c","cwd":"~"},"state":"Running"})"), DecodeError);
  EXPECT_THROW(
      json::decode<RunStatus>(R"({"run":{"id":"r","command":"c","cwd":"~"},"state":"running","exitCode":4294967296})"),
      DecodeError);
}

}  // namespace
}  // namespace tarnwick
