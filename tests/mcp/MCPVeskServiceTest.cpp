// The five team tools through `tarnwick mcp` against the real `tarnwick serve`, each call made by the
// official MCP SDK client as Claude Code makes it: the service's own reply texts, its refusals named
// by their status, a run id in capitals reaching the run, and run ids that are no UUID sent nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "McpProcess.hpp"
#include "base/Json.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "support/Eventually.hpp"
#include "support/VeskTeam.hpp"

namespace tarnwick::test {
namespace {

const std::string kCouldNot =
    "Tarnwick couldn't record that for the Vesk. Check the run id, the task id and the arguments, then try again. "
    "The Tarnwick service could not complete the request (HTTP ";
const std::string kNoRun = "Give the Vesk run id from your instructions as run.";

class MCPVeskService : public VeskTeamFixture {
 protected:
  // The head and the member only chat: every report in this test is the test's own tool call.
  MCPVeskService()
      : VeskTeamFixture(json::Value{
            {"programs",
             {{"claude", {{"tty", "any"}, {"stay", false}, {"steps", {{{"chat", "On it."}}}}}},
              {"codex",
               {{"tty", "any"}, {"stay", false}, {"thread", "fresh"}, {"steps", {{{"chat", "Working."}}}}}}}}}) {
    home.writeFile(".gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  }
  // One tool call by the SDK client through a `tarnwick mcp` of its own: {text, isError}.
  json::Value call(const std::string& tool, const json::Value& arguments) const {
    auto env = process::currentEnvironment();
    env["TARNWICK_BIN"] = TARNWICK_BIN;
    env["MCP_CLIENT_NAME"] = "claude-code";
    env["MCP_TOOL"] = tool;
    env["MCP_ARGUMENTS"] = json::encode(arguments);
    auto r = process::run(sdk->node, {(sdk->folder / "call.mjs").string()},
                          {.environment = env, .timeout = 150, .cwd = sdk->folder.string(), .input = ""});
    EXPECT_EQ(r.status, 0) << r.output;
    auto last = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
    auto v = json::tryParse(last);
    return v.value_or(json::Value{{"text", r.output}, {"isError", "unreadable"}});
  }

  std::optional<SdkClient> sdk = sdkClient();
};

TEST_F(MCPVeskService, TheTeamToolsReachTheRealRoutes) {
  ASSERT_TRUE(sdk);
  const VeskRun run = startRun();
  const std::string upper = text::upper(run.id);
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const json::Value plan = {{"summary", "One part."}, {"tasks", {teamTask("Build", "codex", "Build the toggle.")}}};

  struct Step {
    const char* name;
    std::string tool;
    json::Value arguments;
    std::string text;  // the reply's text, or its beginning when `prefix`
    bool prefix, isError;
    // Before the step: the developer approves the plan on the phone.
    bool approveFirst = false;
  };
  auto args = [](std::string id, json::Value rest) {
    rest["run"] = id;
    return rest;
  };
  const std::vector<Step> steps = {
      {"a plan without tasks", "vesk_plan", args(upper, {{"summary", "s"}, {"tasks", json::Value::array()}}),
       kCouldNot + "400)", true, true},
      {"a plan with a blank brief", "vesk_plan",
       args(upper, {{"summary", "s"}, {"tasks", {teamTask("Build", "codex", " \t ")}}}), kCouldNot + "422)", true,
       true},
      {"a run that does not exist", "vesk_say", args(unknown, {{"text", "hello"}}), kCouldNot + "404)", true, true},
      {"a run id that is no UUID", "vesk_say", args(run.id + "0", {{"text", "never sent"}}), kNoRun, false, true},
      {"a run id in braces", "vesk_say", args("{" + run.id + "}", {{"text", "never sent"}}), kNoRun, false, true},
      {"no run id", "vesk_finish", {{"summary", "never sent"}}, kNoRun, false, true},
      {"a verb of no tool", "vesk_approve", args(run.id, json::Value::object()), kNoRun, false, true},
      {"the plan, the run id in capitals", "vesk_plan", args(upper, plan),
       "The plan is on the developer's phone. Stop now and wait: Tarnwick will send you a message here when they "
       "approve it or ask for changes.",
       false, false},
      {"the team chat, an invented member along", "vesk_say",
       args(upper, {{"text", "Plan sent."}, {"to", "developer"}, {"agent_name", "Head"}, {"mood", "keen"}}),
       "Posted to the team chat.", false, false},
      {"a question from the member", "vesk_ask",
       args(upper, {{"task", "t1"}, {"question", "Blue or red?"}, {"options", {"Blue", "Red"}}}),
       "Your question is on the developer's phone. End your turn now; their answer will arrive here as a message, "
       "then continue.",
       false, false, true},
      {"a report of a task that does not exist", "vesk_done",
       args(run.id, {{"task", "t9"}, {"outcome", "succeeded"}, {"summary", "s"}}), kCouldNot + "400)", true, true},
      {"the member's report", "vesk_done",
       args(upper, {{"task", "t1"}, {"outcome", "succeeded"}, {"summary", "Built."}}),
       // The last member to report is told the developer has it.
       "Done: the developer has your summary. Your task is finished: stop now.", false, false},
      {"the head's finish", "vesk_finish", args(upper, {{"summary", "All built."}}),
       "The result is on the developer's phone. You're done.", false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.approveFirst) ASSERT_EQ(verb(run.id, "approve", json::Value::object()).status, 200) << service.err();
    const json::Value reply = call(s.tool, s.arguments);
    const std::string text = reply.value("text", "");
    if (s.prefix)
      EXPECT_TRUE(text.starts_with(s.text)) << text;
    else
      EXPECT_EQ(text, s.text);
    EXPECT_EQ(reply["isError"], s.isError) << text;
  }

  // What reached the run, and what never did.
  const VeskRun after = read(run.id);
  EXPECT_EQ(after.status, "done");
  EXPECT_EQ(after.messages.back().text, "All built.");
  bool said = false;
  for (const auto& m : after.messages) {
    EXPECT_NE(m.text, "never sent");
    if (m.text == "Plan sent.") said = true;
  }
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace tarnwick::test
