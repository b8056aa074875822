// The agent tool server one line at a time, against a stand-in service on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "FakeInbox.hpp"
#include "ToolLines.hpp"
#include "base/Json.hpp"
#include "core/ProjectName.hpp"
#include "mcp/MCP.hpp"
#include "support/TempHome.hpp"

namespace tarnwick {
namespace {

using test::FakeInbox;
using test::kInitClaude;
using test::toolCall;
using test::ToolReply;
using test::toolReply;

constexpr const char* kUnknownAgent =
    R"({"error":{"code":-32602,"message":"Tarnwick doesn't know this agent. Add agent_name: your product name as the developer should see it (for example \"Windsurf\" or \"Aider\"), then call again."},"id":2,"jsonrpc":"2.0"})";
constexpr const char* kChooseTool =
    R"({"error":{"code":-32602,"message":"Choose an Tarnwick tool and provide its arguments."},"id":2,"jsonrpc":"2.0"})";

class MCPServerTest : public ::testing::Test {
 protected:
  MCPServerTest() : server(ServiceClient(fake.config()), "proj", cancel, hooks()) {}

  virtual MCPServer::Hooks hooks() { return {}; }
  std::optional<std::string> send(const std::string& line) { return server.handle(line); }
  // Starts a line on a thread of its own, as the mode does for a tool call.
  std::future<std::optional<std::string>> start(const std::string& line) {
    return std::async(std::launch::async, [this, line] { return server.handle(line); });
  }
  CreateRequest lastCreate() const {
    auto all = fake.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->target == "/v1/ask" || it->target == "/v1/notify") return json::decode<CreateRequest>(it->body);
    throw std::runtime_error("nothing was created");
  }

  FakeInbox fake;
  CancelToken cancel;
  MCPServer server;
};

// --- the line protocol ----------------------------------------------------------------------------

TEST_F(MCPServerTest, AnswersEveryErrorRowWordForWord) {
  struct Row {
    std::string line;
    std::optional<std::string> reply;
  };
  const std::string parse = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  auto invalid = [](const std::string& id) {
    return R"({"error":{"code":-32600,"message":"Invalid request"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  auto notFound = [](const std::string& id) {
    return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  const Row rows[] = {
      {"not json", parse},
      {"", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize")", parse},
      // Nesting too deep to walk safely is refused as unreadable.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       parse},
      // A batch is not processed.
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", invalid("null")},
      {"5", invalid("null")},
      {R"("tools/list")", invalid("null")},
      {R"({"jsonrpc":"1.0","id":5,"method":"tools/list"})", invalid("5")},
      {R"({"jsonrpc":2.0,"id":5,"method":"tools/list"})", invalid("5")},
      {R"({"id":"a","method":"tools/list"})", invalid(R"("a")")},
      {R"({"jsonrpc":"2.0","id":"a","method":7})", invalid(R"("a")")},
      {R"({"jsonrpc":"2.0","id":"a"})", invalid(R"("a")")},
      {R"({"jsonrpc":"2.0","method":null})", invalid("null")},
      // The version is checked before the id, so a wrong id still comes back here.
      {R"({"jsonrpc":"1.0","id":{"x":1},"method":"tools/list"})", invalid(R"({"x":1})")},
      {R"({"jsonrpc":"2.0","id":true,"method":"tools/list"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":{},"method":"tools/list"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"tools/list"})", invalid("null")},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", notFound("7")},
      {R"({"jsonrpc":"2.0","id":7,"method":"Tools/List"})", notFound("7")},
      {R"({"jsonrpc":"2.0","id":"x/y","method":"nope"})", notFound(R"("x\/y")")},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})", notFound("null")},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"nope"})", notFound("7")},
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"nope"})", notFound("12345678901234567890")},
      // Clients ping to see that the server is alive: an empty result, not an error.
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", R"({"id":9,"jsonrpc":"2.0","result":{}})"},
      // Notifications get nothing, whatever their method.
      {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", std::nullopt},
      // An unidentified caller is stopped before the tool name is looked at.
      {toolCall("ask_developer", R"({"question":"Q"})"), kUnknownAgent},
      {toolCall("no_such_tool", "{}"), kUnknownAgent},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", kUnknownAgent},
      {toolCall("ask_developer", R"({"question":"Q","agent_name":" \n "})"), kUnknownAgent},
      {toolCall("ask_developer", R"({"question":"Q","agent_name":7})"), kUnknownAgent},
      {toolCall("no_such_tool", R"({"agent_name":"Aider"})"), kChooseTool},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5,"arguments":{"agent_name":"Aider"}}})",
       kChooseTool},
  };
  for (const auto& row : rows) {
    MCPServer fresh(ServiceClient(fake.config()), "proj");
    EXPECT_EQ(fresh.handle(row.line), row.reply) << row.line;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(MCPServerTest, ErrorRowsOfAnIdentifiedCaller) {
  ASSERT_TRUE(send(kInitClaude));
  struct Row {
    std::string line;
    std::string reply;
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", kChooseTool},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[]})", kChooseTool},
      {toolCall("Ask_Developer", R"({"question":"Q"})"), kChooseTool},
      {toolCall("ask_developer", R"(["Q"])"), kChooseTool},
      {toolCall("notify_developer", R"("M")"), kChooseTool},
  };
  for (const auto& row : rows) EXPECT_EQ(send(row.line), row.reply) << row.line;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(MCPServerTest, ANotificationCallRunsNothing) {
  EXPECT_EQ(
      send(
          R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"notify_developer","arguments":{"message":"M","agent_name":"Aider"}}})"),
      std::nullopt);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(server.from().agent, Agent::script);
}

TEST_F(MCPServerTest, InitializeAnswersOneVersionAndNamesTheCaller) {
  EXPECT_EQ(
      send(
          R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"claude-code"}}})"),
      R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarnwick","version":")" TARNWICK_VERSION
      R"("}}})");
  EXPECT_EQ(server.from(), (From{Agent::claude, "claude-code", "proj", std::nullopt}));

  struct Case {
    std::string params;
    From from;
  };
  const Case cases[] = {
      {"{}", {Agent::script, "Script", "proj", std::nullopt}},
      {R"({"clientInfo":{"name":7}})", {Agent::script, "Script", "proj", std::nullopt}},
      {R"({"clientInfo":{"name":" Cursor-Agent "}})", {Agent::cursor, " Cursor-Agent ", "proj", std::nullopt}},
      {R"({"clientInfo":{"name":"agy"}})", {Agent::gemini, "agy", "proj", std::nullopt}},
      {R"({"clientInfo":{"name":"Windsurf"}})", {Agent::script, "Windsurf", "proj", std::nullopt}},
      {R"("not an object")", {Agent::script, "Script", "proj", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Every initialize replaces the sender, also after an earlier identification.
    ASSERT_TRUE(send(kInitClaude));
    ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":)" + c.params + "}"));
    EXPECT_EQ(server.from(), c.from) << c.params;
  }
}

TEST_F(MCPServerTest, AgentNameIdentifiesAnUnknownCaller) {
  struct Case {
    std::string name;
    Agent agent;
    std::string shown;
  };
  const Case cases[] = {
      {"  Windsurf \n", Agent::script, "Windsurf"},
      {"My Codex helper", Agent::codex, "My Codex helper"},
      {std::string(60, 'x'), Agent::script, std::string(40, 'x')},
      // Forty characters as the reader sees them, not forty bytes.
      {std::string(30, 'x') +
           "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       Agent::script,
       std::string(30, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    MCPServer fresh(ServiceClient(fake.config()), "proj");
    auto reply = toolReply(fresh.handle(
        toolCall("notify_developer", R"({"message":"M","agent_name":)" + json::encode(json::Value(c.name)) + "}")));
    EXPECT_EQ(reply.text, "Saved to Tarnwick Inbox.");
    EXPECT_EQ(fresh.from(), (From{c.agent, c.shown, "proj", std::nullopt})) << c.name;
    EXPECT_EQ(lastCreate().from, fresh.from());
  }
}

TEST_F(MCPServerTest, AnIdentifiedCallerKeepsItsNameAndLosesTheArgument) {
  ASSERT_TRUE(send(kInitClaude));
  EXPECT_EQ(toolReply(send(toolCall("notify_developer", R"({"message":"M","agent_name":"Aider"})"))).text,
            "Saved to Tarnwick Inbox.");
  EXPECT_EQ(lastCreate().from.name, "claude-code");
  EXPECT_EQ(server.from().agent, Agent::claude);
}

TEST_F(MCPServerTest, AnUnknownAgentNameMustComeWithEveryCall) {
  ASSERT_TRUE(toolReply(send(toolCall("notify_developer", R"({"message":"M","agent_name":"Aider"})"))).text.size());
  EXPECT_EQ(server.from().name, "Aider");
  EXPECT_EQ(send(toolCall("notify_developer", R"({"message":"M"})")), kUnknownAgent);
  toolReply(send(toolCall("notify_developer", R"({"message":"M","agent_name":"Zed"})")));
  EXPECT_EQ(lastCreate().from.name, "Zed");
}

// --- the tool list --------------------------------------------------------------------------------

std::vector<json::Value> listedTools(const std::optional<std::string>& line) {
  json::Value v = json::parse(line.value());
  return json::fromValue<std::vector<json::Value>>(v["result"]["tools"]);
}

TEST_F(MCPServerTest, ListsElevenToolsInOrder) {
  ASSERT_TRUE(send(kInitClaude));
  auto line = send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"x"}})");
  auto tools = listedTools(line);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(json::fromValue<std::string>(t["name"]));
  EXPECT_EQ(names, (std::vector<std::string>{"ask_developer", "notify_developer", "run_as_developer", "list_agents",
                                             "wait_for_agent", "approve_tool", "vesk_plan", "vesk_say", "vesk_ask",
                                             "vesk_done", "vesk_finish"}));
  EXPECT_THAT(*line, ::testing::StartsWith(
                         R"({"id":4,"jsonrpc":"2.0","result":{"tools":[{"description":"Ask when you need a decision)"));
  EXPECT_THAT(*line, ::testing::HasSubstr(R"("name":"list_agents")"));
  EXPECT_THAT(*line, ::testing::HasSubstr(R"(--permission-prompt-tool)"));
  EXPECT_THAT(*line, ::testing::HasSubstr("(2\xE2\x80\x93"
                                          "3 options help)"));
  EXPECT_THAT(*line, ::testing::HasSubstr("(t1, t2\xE2\x80\xA6)"));
  EXPECT_THAT(*line, ::testing::HasSubstr(R"(a message to \"head\", \"you\" (the developer))"));

  for (const auto& t : tools) {
    const auto& schema = t["inputSchema"];
    std::string name = t["name"];
    EXPECT_EQ(schema["type"], "object") << name;
    EXPECT_EQ(schema.contains("additionalProperties"), name != "approve_tool") << name;
    EXPECT_EQ(schema.contains("required"), name != "list_agents") << name;
    EXPECT_FALSE(schema["properties"].contains("agent_name")) << name;
  }
  EXPECT_EQ(tools[5]["inputSchema"]["required"], json::parse(R"(["tool_name","input"])"));
  EXPECT_FALSE(tools[6]["inputSchema"]["properties"]["tasks"]["items"].contains("additionalProperties"));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["options"],
            json::parse(R"({"type":"array","items":{"type":"string"}})"));
}

TEST_F(MCPServerTest, AnUnidentifiedCallerIsAskedForItsName) {
  auto tools = listedTools(send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  ASSERT_EQ(tools.size(), 11u);
  for (const auto& t : tools) {
    const auto& schema = t["inputSchema"];
    EXPECT_EQ(schema["properties"]["agent_name"]["type"], "string");
    EXPECT_EQ(schema["properties"]["agent_name"]["description"],
              "Required: your product name as the developer should see it on their phone, for example \"Windsurf\" or "
              "\"Aider\".");
    EXPECT_EQ(schema["required"].back(), "agent_name") << t["name"];
  }
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json::parse(R"(["question","agent_name"])"));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json::parse(R"(["agent_name"])"));
}

// --- ask and notify -------------------------------------------------------------------------------

TEST_F(MCPServerTest, RefusesInvalidAskAndNotifyArguments) {
  ASSERT_TRUE(send(kInitClaude));
  const std::string question = "Provide a nonempty question and valid arguments.";
  const std::string message = "Provide a nonempty message and valid arguments.";
  const std::string options = "Options must be an array of nonempty strings.";
  const std::string timeout = "Provide a positive timeout in minutes.";
  struct Row {
    std::string tool, arguments, message;
  };
  const Row rows[] = {
      {"ask_developer", "{}", question},
      {"ask_developer", R"({"question":"Q","extra":1})", question},
      {"ask_developer", R"({"question":" \n\t"})", question},
      {"ask_developer", R"({"question":5})", question},
      {"ask_developer", R"({"question":"Q","details":5})", question},
      {"ask_developer", R"({"question":"Q","details":null})", question},
      // The question is checked before the options.
      {"ask_developer", R"({"question":" ","options":[]})", question},
      {"ask_developer", R"({"question":"Q","options":[]})", options},
      {"ask_developer", R"({"question":"Q","options":"Yes"})", options},
      {"ask_developer", R"({"question":"Q","options":["Yes","  "]})", options},
      {"ask_developer", R"({"question":"Q","options":["Yes",1]})", options},
      {"ask_developer", R"({"question":"Q","timeout_minutes":0})", timeout},
      {"ask_developer", R"({"question":"Q","timeout_minutes":-1})", timeout},
      {"ask_developer", R"({"question":"Q","timeout_minutes":"5"})", timeout},
      {"ask_developer", R"({"question":"Q","timeout_minutes":true})", timeout},
      {"ask_developer", R"({"question":"Q","timeout_minutes":1e308})", timeout},
      {"notify_developer", "{}", message},
      {"notify_developer", R"({"message":"M","timeout_minutes":5})", message},
      {"notify_developer", R"({"message":"M","options":["a"]})", message},
      {"notify_developer", R"({"question":"M"})", message},
  };
  for (const auto& row : rows) {
    auto reply = send(toolCall(row.tool, row.arguments));
    EXPECT_EQ(reply, R"({"error":{"code":-32602,"message":")" + row.message + R"("},"id":2,"jsonrpc":"2.0"})")
        << row.tool << " " << row.arguments;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(MCPServerTest, AskWaitsForTheAnswer) {
  ASSERT_TRUE(send(kInitClaude));
  auto pending = start(toolCall("ask_developer", R"({"question":"Ship it?"})"));
  auto items = fake.awaitItems(1);
  fake.answerItem(items[0].id, "Yes");
  auto reply = toolReply(pending.get());
  EXPECT_EQ(reply.text, "The developer answered: Yes");
  EXPECT_FALSE(reply.isError);

  CreateRequest r = lastCreate();
  EXPECT_EQ(r.title, "Ship it?");
  EXPECT_EQ(r.timeoutSec, 1800);
  EXPECT_FALSE(r.options);
  EXPECT_FALSE(r.detail);
  EXPECT_FALSE(r.delivery);
  EXPECT_EQ(r.from, (From{Agent::claude, "claude-code", "proj", std::nullopt}));
  EXPECT_EQ(fake.requests()[0].header("authorization"), std::string("Bearer ") + FakeInbox::kToken);
}

TEST_F(MCPServerTest, AskKeepsWaitingWhileTheServiceSaysItStillWaits) {
  ASSERT_TRUE(send(kInitClaude));
  fake.holdWaitsFor(std::chrono::milliseconds(20));
  auto pending = start(toolCall("ask_developer", R"({"question":" Q ","details":"why","options":[" a ","b"]})"));
  auto items = fake.awaitItems(1);
  fake.awaitWaiters(1);
  fake.awaitWaiters(1);
  // Let a few rounds of the long poll come back empty first.
  while (fake.requests().size() < 4) fake.awaitWaiters(1);
  fake.answerItem(items[0].id, "b");
  EXPECT_EQ(toolReply(pending.get()).text, "The developer answered: b");
  CreateRequest r = lastCreate();
  EXPECT_EQ(r.title, " Q ");
  EXPECT_EQ(r.detail, "why");
  EXPECT_EQ(r.options, (std::vector<std::string>{" a ", "b"}));
}

TEST_F(MCPServerTest, AnAskThatExpiresSaysHowLongItWaited) {
  ASSERT_TRUE(send(kInitClaude));
  struct Case {
    std::string minutes;
    double seconds;
    std::string text;
  };
  const Case cases[] = {
      {"5000", 86400, "No answer within 1440 minutes."},
      {"2.5", 150, "No answer within 2.5 minutes."},
      {"30", 1800, "No answer within 30 minutes."},
      {"0.1234567", 0.1234567 * 60, "No answer within 0.123457 minutes."},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto pending = start(toolCall("ask_developer", R"({"question":"Q","timeout_minutes":)" + c.minutes + "}"));
    auto items = fake.awaitItems(++n);
    fake.expireItem(items.back().id);
    auto reply = toolReply(pending.get());
    EXPECT_EQ(reply.text, c.text);
    EXPECT_FALSE(reply.isError);
    EXPECT_DOUBLE_EQ(lastCreate().timeoutSec.value(), c.seconds);
  }
}

TEST_F(MCPServerTest, NotifySavesAnInfoItem) {
  ASSERT_TRUE(send(kInitClaude));
  auto reply = toolReply(send(toolCall("notify_developer", R"({"message":"Build done","details":"green"})")));
  EXPECT_EQ(reply.text, "Saved to Tarnwick Inbox.");
  EXPECT_FALSE(reply.isError);
  EXPECT_EQ(fake.requests().back().target, "/v1/notify");
  CreateRequest r = lastCreate();
  EXPECT_EQ(r.timeoutSec, 1800);
  EXPECT_EQ(r.detail, "green");
}

TEST_F(MCPServerTest, ThePhonePromptSettingAsksForThePhone) {
  ASSERT_TRUE(send(kInitClaude));
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1", "phone"}, {"true", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [value, delivery] : cases) {
    if (value)
      setenv("MIRROW_PHONE_PROMPT", value, 1);
    else
      unsetenv("MIRROW_PHONE_PROMPT");
    toolReply(send(toolCall("notify_developer", R"({"message":"M"})")));
    EXPECT_EQ(lastCreate().delivery, delivery) << (value ? value : "unset");
  }
  unsetenv("MIRROW_PHONE_PROMPT");
}

TEST_F(MCPServerTest, ServiceFailuresBecomeToolErrors) {
  ASSERT_TRUE(send(kInitClaude));
  struct Row {
    std::string method, path;
    int status;
    std::string text;
  };
  const Row rows[] = {
      {"POST", "/v1/ask", 503,
       "The Tarnwick request failed. The Tarnwick service could not complete the request (HTTP 503)."},
      {"POST", "/v1/ask", 401,
       "The Tarnwick request failed. The Tarnwick service rejected the saved credentials. Check "
       "~/.tarnwick/config.json."},
      {"POST", "/v1/notify", 404,
       "The Tarnwick request failed. The Tarnwick service could not complete the request (HTTP 404)."},
  };
  for (const auto& row : rows) {
    FakeInbox refusing;
    refusing.answer(row.method, row.path, HTTPResponse("{}", "application/json", row.status));
    MCPServer s(ServiceClient(refusing.config()), "proj");
    s.handle(kInitClaude);
    std::string tool = row.path == "/v1/ask" ? "ask_developer" : "notify_developer";
    std::string key = row.path == "/v1/ask" ? "question" : "message";
    auto reply = toolReply(s.handle(toolCall(tool, R"({")" + key + R"(":"Q"})")));
    EXPECT_EQ(reply.text, row.text);
    EXPECT_TRUE(reply.isError);
  }

  // A reply that does not read as an item has no text for the developer.
  fake.answer("POST", "/v1/ask", HTTPResponse("{\"id\":1}", "application/json", 200));
  EXPECT_EQ(toolReply(send(toolCall("ask_developer", R"({"question":"Q"})"))).text,
            "The Tarnwick request failed. Check the service and try again.");
}

TEST_F(MCPServerTest, AFailedWaitAndAnAbsentServiceBecomeToolErrors) {
  ASSERT_TRUE(send(kInitClaude));
  {
    FakeInbox failing;
    failing.holdWaitsFor(std::chrono::milliseconds(10));
    MCPServer s(ServiceClient(failing.config()), "proj");
    s.handle(kInitClaude);
    auto pending =
        std::async(std::launch::async, [&] { return s.handle(toolCall("ask_developer", R"({"question":"Q"})")); });
    auto items = failing.awaitItems(1);
    failing.answer("GET", "/v1/items/" + items[0].id + "/wait", HTTPResponse("{}", "application/json", 500));
    auto reply = toolReply(pending.get());
    EXPECT_EQ(reply.text,
              "The Tarnwick request failed. The Tarnwick service could not complete the request (HTTP 500).");
    EXPECT_TRUE(reply.isError);
  }
  Config gone = fake.config();
  test::ClosedPort nothing;
  gone.port = static_cast<uint16_t>(nothing.port());
  MCPServer s(ServiceClient(gone), "proj");
  s.handle(kInitClaude);
  auto reply = toolReply(s.handle(toolCall("notify_developer", R"({"message":"M"})")));
  EXPECT_EQ(reply.text,
            "The Tarnwick request failed. The Tarnwick service isn't running. Start it with: tarnwick install-service");
  EXPECT_TRUE(reply.isError);
}

TEST_F(MCPServerTest, CancellingEndsAWaitingAsk) {
  ASSERT_TRUE(send(kInitClaude));
  auto pending = start(toolCall("ask_developer", R"({"question":"Q"})"));
  fake.awaitItems(1);
  fake.awaitWaiters(1);
  cancel.cancel();
  auto reply = toolReply(pending.get());
  EXPECT_EQ(reply.text, "The Tarnwick request failed. Check the service and try again.");
  EXPECT_TRUE(reply.isError);
}

// A client that gives up on a call (its own time-out) says so with notifications/cancelled: the
// call's wait ends, no reply is written, and the question leaves the phone. Other calls go on.
TEST_F(MCPServerTest, AClientThatGivesUpEndsTheCallAndClosesItsQuestion) {
  ASSERT_TRUE(send(kInitClaude));
  auto cancelled = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
           R"(,"reason":"timed out"}})";
  };
  struct Row {
    std::string tool, arguments, id;
  };
  size_t asked = 0;
  for (const auto& row :
       std::vector<Row>{{"ask_developer", R"({"question":"Q"})", "21"},
                        {"approve_tool", R"({"tool_name":"Bash","input":{"command":"ls"}})", "\"a-22\""}}) {
    SCOPED_TRACE(row.tool);
    auto other = start(toolCall("ask_developer", R"({"question":"still wanted"})", 30 + static_cast<int>(asked)));
    auto items = fake.awaitItems(++asked);
    std::string call = R"({"jsonrpc":"2.0","id":)" + row.id + R"(,"method":"tools/call","params":{"name":")" +
                       row.tool + R"(","arguments":)" + row.arguments + "}}";
    auto pending = start(call);
    items = fake.awaitItems(++asked);
    const std::string question = items.back().id;
    fake.answer("POST", "/v1/items/" + question + "/withdraw", HTTPResponse("{}", "application/json", 200));
    fake.awaitWaiters(2);
    // An id of another type names another call.
    EXPECT_FALSE(send(cancelled(row.id == "21" ? "\"21\"" : "22")));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(send(cancelled(row.id)));
    EXPECT_EQ(pending.get(), std::nullopt);
    size_t withdrawn = 0;
    for (const auto& r : fake.requests()) withdrawn += r.target == "/v1/items/" + question + "/withdraw";
    EXPECT_EQ(withdrawn, 1u);
    // The other call still waits and is answered as usual.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    fake.answerItem(items[asked - 2].id, "yes");
    EXPECT_EQ(toolReply(other.get()).text, "The developer answered: yes");
  }
  // A cancellation that overtakes its call: the call ends at once, unanswered.
  EXPECT_FALSE(send(cancelled("40")));
  EXPECT_EQ(send(toolCall("ask_developer", R"({"question":"late"})", 40)), std::nullopt);
  // The server itself was not stopped.
  auto next = start(toolCall("notify_developer", R"({"message":"M"})", 41));
  EXPECT_EQ(toolReply(next.get()).text, "Saved to Tarnwick Inbox.");
}

TEST_F(MCPServerTest, ConcurrentAsksComeBackToTheirOwnCallers) {
  ASSERT_TRUE(send(kInitClaude));
  auto first = start(toolCall("ask_developer", R"({"question":"one"})", 11));
  auto items = fake.awaitItems(1);
  auto second = start(toolCall("ask_developer", R"({"question":"two"})", 12));
  items = fake.awaitItems(2);
  // A line handled meanwhile is answered at once.
  EXPECT_TRUE(send(R"({"jsonrpc":"2.0","id":13,"method":"tools/list"})"));
  fake.answerItem(items[1].id, "answer two");
  auto secondReply = second.get();
  EXPECT_THAT(*secondReply, ::testing::HasSubstr(R"("id":12)"));
  EXPECT_EQ(toolReply(secondReply).text, "The developer answered: answer two");
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.answerItem(items[0].id, "answer one");
  auto firstReply = first.get();
  EXPECT_THAT(*firstReply, ::testing::HasSubstr(R"("id":11)"));
  EXPECT_EQ(toolReply(firstReply).text, "The developer answered: answer one");
}

}  // namespace
}  // namespace tarnwick
