// The tools whose subsystems sit elsewhere: a command run as the developer, Claude Code's permission
// prompts, the team-run reports and the other agents on this machine, against a stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "FakeInbox.hpp"
#include "ToolLines.hpp"
#include "base/Json.hpp"
#include "core/ProjectName.hpp"
#include "mcp/MCP.hpp"

namespace tarnwick {
namespace {

using test::FakeInbox;
using test::kInitClaude;
using test::toolCall;
using test::ToolReply;
using test::toolReply;

HTTPResponse jsonReply(int status, const std::string& body) { return HTTPResponse(body, "application/json", status); }

struct RunCall {
  std::string command;
  std::optional<std::string> why;
  std::string cwd;
  From from;
  double timeout = 0;
};

class MCPToolsTest : public ::testing::Test {
 protected:
  MCPToolsTest() {
    MCPServer::Hooks hooks;
    hooks.runAsMe = [this](const ServiceClient&, const std::string& command, const std::optional<std::string>& why,
                           const std::string& cwd, const From& from, double timeout, const CancelToken&) {
      runs.push_back({command, why, cwd, from, timeout});
      if (runFails) throw ClientError::unavailable();
      return runStatus;
    };
    hooks.describeRun = [](const RunStatus& s) { return "described " + std::string(json::enumName(s.state)); };
    hooks.needsAsking = [](std::string_view command) { return command.find("rm ") != std::string_view::npos; };
    server = std::make_unique<MCPServer>(ServiceClient(fake.config()), "proj", CancelToken(), hooks);
    server->handle(kInitClaude);
  }
  ToolReply call(const std::string& name, const std::string& arguments) {
    return toolReply(server->handle(toolCall(name, arguments)));
  }
  std::future<ToolReply> start(const std::string& name, const std::string& arguments) {
    return std::async(std::launch::async, [this, name, arguments] { return call(name, arguments); });
  }
  std::vector<HTTPRequest> sent(const std::string& prefix) const {
    std::vector<HTTPRequest> out;
    for (auto& r : fake.requests())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }

  FakeInbox fake;
  std::unique_ptr<MCPServer> server;
  std::vector<RunCall> runs;
  RunStatus runStatus;
  bool runFails = false;
};

// --- run_as_developer -----------------------------------------------------------------------------

TEST_F(MCPToolsTest, RunAsDeveloperChecksItsArgumentsAndTime) {
  EXPECT_EQ(call("run_as_developer", R"({"command":" \n"})"), (ToolReply{"Give the exact command to run.", true}));
  EXPECT_EQ(call("run_as_developer", R"({"command":5})"), (ToolReply{"Give the exact command to run.", true}));
  EXPECT_TRUE(runs.empty());

  struct Case {
    std::string timeout;
    double seconds;
  };
  const Case cases[] = {{"", 1800},
                        {R"(,"timeout_minutes":"9")", 1800},
                        {R"(,"timeout_minutes":0.5)", 60},
                        {R"(,"timeout_minutes":-3)", 60},
                        {R"(,"timeout_minutes":1)", 60},
                        {R"(,"timeout_minutes":2)", 120},
                        {R"(,"timeout_minutes":3000)", 86400}};
  for (const auto& c : cases) {
    runs.clear();
    call("run_as_developer", "{\"command\":\" make deploy \"" + c.timeout + "}");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].timeout, c.seconds) << c.timeout;
    EXPECT_EQ(runs[0].command, " make deploy ");
  }
}

TEST_F(MCPToolsTest, RunAsDeveloperNamesTheFolderItRunsIn) {
  call("run_as_developer", R"({"command":"ls","cwd":"/srv/web-app","why":"needs sudo"})");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cwd, "/srv/web-app");
  EXPECT_EQ(runs[0].why, "needs sudo");
  EXPECT_EQ(runs[0].from, (From{Agent::claude, "claude-code", "web-app", std::nullopt}));

  runs.clear();
  call("run_as_developer", R"({"command":"ls","cwd":"","why":5})");
  std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(runs[0].cwd, here);
  EXPECT_EQ(runs[0].from.project, ProjectName::of(here));
  EXPECT_FALSE(runs[0].why);
}

TEST_F(MCPToolsTest, RunAsDeveloperIsAnErrorUnlessTheCommandSucceeded) {
  struct Case {
    RunStatus::State state;
    std::optional<int32_t> exit;
    bool isError;
  };
  const Case cases[] = {
      {RunStatus::State::finished, 0, false},           {RunStatus::State::finished, 2, true},
      {RunStatus::State::finished, std::nullopt, true}, {RunStatus::State::declined, std::nullopt, true},
      {RunStatus::State::expired, std::nullopt, true},  {RunStatus::State::running, std::nullopt, true}};
  for (const auto& c : cases) {
    runStatus.state = c.state;
    runStatus.exitCode = c.exit;
    auto reply = call("run_as_developer", R"({"command":"ls"})");
    EXPECT_EQ(reply, (ToolReply{"described " + std::string(json::enumName(c.state)), c.isError}));
  }
  runFails = true;
  EXPECT_EQ(call("run_as_developer", R"({"command":"ls"})"),
            (ToolReply{"Tarnwick couldn't send it to the developer. The Tarnwick service isn't running. Start it with: "
                       "tarnwick install-service",
                       true}));

  // Without the run helper wired in, the tool answers as it does when the service cannot be reached.
  MCPServer bare(ServiceClient(fake.config()), "proj");
  bare.handle(kInitClaude);
  EXPECT_EQ(toolReply(bare.handle(toolCall("run_as_developer", R"({"command":"ls"})"))),
            (ToolReply{"Tarnwick couldn't send it to the developer. Check the service and try again.", true}));
}

// --- approve_tool ---------------------------------------------------------------------------------

TEST_F(MCPToolsTest, DescribesPermissionRequests) {
  struct Case {
    std::string tool, input;
    MCPServer::Permission expected;
  };
  const Case cases[] = {
      {"Bash",
       R"({"command":"ls -la","description":"List files"})",
       {"Claude wants to run a command", "List files\nls -la", "ls -la"}},
      {"Bash", R"({"command":"","description":""})", {"Claude wants to run a command", "", ""}},
      {"Bash", R"({})", {"Claude wants to run a command", "", ""}},
      {"Write", R"({"file_path":"/a/b.txt","path":"/x"})", {"Claude wants to write a file", "/a/b.txt", std::nullopt}},
      {"Edit", R"({"path":"/a"})", {"Claude wants to change a file", "/a", std::nullopt}},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb"})", {"Claude wants to change a file", "/n.ipynb", std::nullopt}},
      {"MultiEdit", R"({})", {"Claude wants to change a file", std::nullopt, std::nullopt}},
      {"WebFetch", R"({"url":"https://x.dev"})", {"Claude wants to open a web page", "https://x.dev", std::nullopt}},
      {"WebSearch", R"({"query":"asio"})", {"Claude wants to search the web", "asio", std::nullopt}},
      {"mcp__github__create_issue",
       R"({"title":"a/b"})",
       {"Claude wants to use github · create_issue", R"({"title":"a\/b"})", std::nullopt}},
      {"Glob", R"({"path":"/src","pattern":"*"})", {"Claude wants to use Glob", "/src", std::nullopt}},
      {"a tool", R"([1,2])", {"Claude wants to use a tool", "[1,2]", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto p = MCPServer::describePermission(c.tool, JSONValue::parse(c.input));
    EXPECT_EQ(p.title, c.expected.title) << c.tool;
    EXPECT_EQ(p.detail, c.expected.detail) << c.tool;
    EXPECT_EQ(p.command, c.expected.command) << c.tool;
  }
  std::string big = "{\"x\":\"" + std::string(1000, 'y') + "\"}";
  EXPECT_EQ(MCPServer::describePermission("Other", JSONValue::parse(big)).detail, big.substr(0, 600));
}

TEST_F(MCPToolsTest, ApprovalGoesToThePhoneAndComesBackAsADecision) {
  // The input comes back exactly as sent, a large integer included.
  const std::string input = R"({"command":"git push","n":12345678901234567890})";
  struct Case {
    std::optional<std::string> answer;  // nothing: the item expires
    std::string text;
  };
  const Case cases[] = {
      {"Allow", R"({"behavior":"allow","updatedInput":{"command":"git push","n":12345678901234567890}})"},
      {"allow",
       R"({"behavior":"deny","message":"The developer declined this on their phone. Don't try it another way; ask what they'd like instead."})"},
      {"Deny",
       R"({"behavior":"deny","message":"The developer declined this on their phone. Don't try it another way; ask what they'd like instead."})"},
      {std::nullopt,
       R"({"behavior":"deny","message":"No answer from the developer's phone within 30 minutes, so this didn't run."})"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto pending = start("approve_tool", R"({"tool_name":"Bash","input":)" + input + R"(,"agent_name":"ignored"})");
    auto item = fake.awaitItems(++n).back();
    if (c.answer)
      fake.answerItem(item.id, *c.answer);
    else
      fake.expireItem(item.id);
    EXPECT_EQ(pending.get(), (ToolReply{c.text, false}));
    EXPECT_EQ(item.title, "Claude wants to run a command");
    EXPECT_EQ(item.detail, "git push");
    EXPECT_EQ(item.options, (std::vector<std::string>{"Allow", "Deny"}));
    EXPECT_EQ(item.delivery, "phone");
    EXPECT_EQ(item.approval, true);
    EXPECT_EQ(item.from.name, "claude-code");
  }
  auto body = json::decode<CreateRequest>(sent("/v1/ask").back().body);
  EXPECT_EQ(body.timeoutSec, 1800);
}

TEST_F(MCPToolsTest, ApprovalRunsWithoutAskingOnlyForHarmlessCommandsWhenAllowed) {
  fake.answer("GET", "/v1/preferences", jsonReply(200, R"({"ultra":true,"other":1})"));
  EXPECT_EQ(call("approve_tool", R"({"tool_name":"Bash","input":{"command":"ls"}})"),
            (ToolReply{R"({"behavior":"allow","updatedInput":{"command":"ls"}})", false}));
  EXPECT_EQ(call("approve_tool", R"({"tool_name":"WebFetch","input":{"url":"https://x"}})").text,
            R"({"behavior":"allow","updatedInput":{"url":"https:\/\/x"}})");
  EXPECT_TRUE(fake.items().empty());

  // A flagged command still goes to the phone; so does everything when the setting is off or unreadable.
  const std::pair<std::string, std::string> asked[] = {{R"({"ultra":true})", "rm -rf build"},
                                                       {R"({"ultra":false})", "ls"},
                                                       {R"({})", "ls"},
                                                       {R"({"ultra":"yes"})", "ls"}};
  size_t n = 0;
  for (const auto& [prefs, command] : asked) {
    fake.answer("GET", "/v1/preferences", jsonReply(200, prefs));
    auto pending = start("approve_tool", R"({"tool_name":"Bash","input":{"command":")" + command + R"("}})");
    fake.answerItem(fake.awaitItems(++n).back().id, "Allow");
    EXPECT_THAT(pending.get().text, ::testing::StartsWith(R"({"behavior":"allow")")) << prefs;
  }
}

TEST_F(MCPToolsTest, ApprovalDeniesWhenThePhoneCannotBeReached) {
  fake.answer("POST", "/v1/ask", jsonReply(503, "{}"));
  EXPECT_EQ(call("approve_tool", R"({"input":{"x":1}})"),
            (ToolReply{
                R"({"behavior":"deny","message":"Tarnwick couldn't reach the developer's phone, so this didn't run."})",
                false}));
  auto body = json::decode<CreateRequest>(sent("/v1/ask").back().body);
  EXPECT_EQ(body.title, "Claude wants to use a tool");
  EXPECT_EQ(body.detail, R"({"x":1})");
}

// --- team tools -----------------------------------------------------------------------------------

TEST_F(MCPToolsTest, TeamToolsNeedARunIdAndSendNothingWithoutOne) {
  const std::string arguments[][2] = {
      {"vesk_done", R"({"task":"t1"})"},
      {"vesk_done", R"({"run":"not-a-uuid"})"},
      {"vesk_done", R"({"run":5})"},
      {"vesk_dance", R"({"run":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})"},
      {"vesk_", R"({"run":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})"},
      {"vesk_say", R"(["6F9619FF-8B86-D011-B42D-00C04FC964FF"])"},
  };
  for (const auto& [tool, args] : arguments)
    EXPECT_EQ(call(tool, args), (ToolReply{"Give the Vesk run id from your instructions as run.", true}))
        << tool << args;
  EXPECT_TRUE(sent("/v1/vesk").empty());
}

TEST_F(MCPToolsTest, TeamToolsForwardTheirArgumentsAndTheServiceAnswer) {
  const std::string path = "/v1/vesk/6f9619ff-8b86-d011-b42d-00c04fc964ff/say";
  fake.answer("POST", path, jsonReply(200, R"({"text":"Posted to the team."})"));
  EXPECT_EQ(
      call("vesk_say", R"({"run":"6F9619FF-8B86-D011-B42D-00C04FC964FF","text":"hi","invented":[1],"agent_name":"x"})"),
      (ToolReply{"Posted to the team.", false}));
  auto request = sent("/v1/vesk").back();
  EXPECT_EQ(request.target, path);
  EXPECT_EQ(request.body, R"({"invented":[1],"text":"hi"})");

  fake.answer("POST", path, jsonReply(200, ""));
  EXPECT_EQ(call("vesk_say", R"({"run":"6f9619ff-8b86-d011-b42d-00c04fc964ff","text":"x"})"),
            (ToolReply{"Done.", false}));
  fake.answer("POST", path, jsonReply(400, R"({"error":"bad_request"})"));
  EXPECT_EQ(call("vesk_say", R"({"run":"6f9619ff-8b86-d011-b42d-00c04fc964ff","text":"x"})"),
            (ToolReply{
                "Tarnwick couldn't record that for the Vesk. Check the run id, the task id and the arguments, then try "
                "again. The Tarnwick service could not complete the request (HTTP 400).",
                true}));
}

// --- other agents ---------------------------------------------------------------------------------

const char* kListing = R"({"now":"2026-01-01T00:00:00Z","agents":[
  {"agent":"codex","name":"Codex","project":"web","state":"working","last":"Refactoring","pid":4},
  {"agent":"claude","name":"Claude Code","project":"api","state":"waiting","last":"Which port?"}]})";

TEST_F(MCPToolsTest, ListsTheAgentsOrSaysWhyItCannot) {
  EXPECT_EQ(
      call("list_agents", "{}"),
      (ToolReply{"Tarnwick couldn't check the agents. The Tarnwick service could not complete the request (HTTP 404).",
                 true}));
  fake.answer("GET", "/v1/agents", jsonReply(200, R"({"agents":[],"now":"2026-01-01T00:00:00Z"})"));
  EXPECT_EQ(call("list_agents", "{}"), (ToolReply{"No agents are running on this Mac.", false}));
  fake.answer("GET", "/v1/agents", jsonReply(200, kListing));
  EXPECT_EQ(call("list_agents", "{}"),
            (ToolReply{"Codex · web · working · Refactoring\nClaude Code · api · waiting · Which port?", false}));
  fake.answer("GET", "/v1/agents", jsonReply(200, R"({"agents":[{"agent":"nobody"}]})"));
  EXPECT_EQ(call("list_agents", "{}"),
            (ToolReply{"Tarnwick couldn't check the agents. Check the service and try again.", true}));
}

TEST_F(MCPToolsTest, WaitingForAnAgentEndsAtTheFirstSettledLook) {
  for (const char* bad : {R"({"agent":"Claude"})", R"({"agent":"script"})", R"({})", R"({"agent":1})"})
    EXPECT_EQ(call("wait_for_agent", bad),
              (ToolReply{"Choose the agent to wait for: claude, codex, cursor or gemini.", true}));
  for (const char* bad : {R"({"agent":"codex","timeout_minutes":0})", R"({"agent":"codex","timeout_minutes":-2})"})
    EXPECT_EQ(call("wait_for_agent", bad), (ToolReply{"Provide a positive timeout in minutes.", true}));
  EXPECT_TRUE(sent("/v1/agents").empty());

  fake.answer("GET", "/v1/agents", jsonReply(200, kListing));
  struct Case {
    std::string arguments;
    std::string text;
  };
  const Case cases[] = {
      {R"({"agent":"cursor"})", "Cursor isn't running on this Mac."},
      {R"({"agent":"codex","project":"api"})", "Codex isn't running in api on this Mac."},
      {R"({"agent":"claude","project":""})", "Claude Code in api is waiting for the developer: Which port?"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("wait_for_agent", c.arguments), (ToolReply{c.text, false})) << c.arguments;

  fake.answer(
      "GET", "/v1/agents",
      jsonReply(
          200,
          R"({"agents":[{"agent":"codex","name":"Codex","project":"web","state":"finished","last":"All done."}]})"));
  EXPECT_EQ(call("wait_for_agent", R"({"agent":"codex","timeout_minutes":5000})"),
            (ToolReply{"Codex finished in web. Its last message: All done.", false}));
  auto notice = fake.items().back();
  EXPECT_EQ(notice.kind, Item::Kind::notify);
  EXPECT_EQ(notice.title, "Codex finished in web");
  EXPECT_EQ(notice.detail, "claude-code is continuing.");
  EXPECT_EQ(notice.from.name, "claude-code");
}

}  // namespace
}  // namespace tarnwick
