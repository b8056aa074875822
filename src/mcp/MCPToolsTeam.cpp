// The tools of other subsystems: Claude Code's permission prompts, the team-run reports, and the
// listing of and waiting for other agents on this machine.
#include <exception>

#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "mcp/AgentWait.hpp"
#include "mcp/MCP.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kDeclined =
    "The developer declined this on their phone. Don't try it another way; ask what they'd like instead.";

std::optional<std::string> textMember(const JSONValue& v, std::string_view key) {
  auto m = v[key];
  if (m && m->string()) return *m->string();
  return std::nullopt;
}

}  // namespace

// --- approve_tool ---------------------------------------------------------------------------------

MCPServer::Permission MCPServer::describePermission(const std::string& tool, const JSONValue& input) {
  std::optional<std::string> path = textMember(input, "file_path");
  if (!path) path = textMember(input, "notebook_path");
  if (!path) path = textMember(input, "path");

  if (tool == "Bash") {
    std::string detail;
    for (const char* key : {"description", "command"}) {
      auto part = textMember(input, key);
      if (!part || part->empty()) continue;
      if (!detail.empty()) detail += "\n";
      detail += *part;
    }
    return {"Claude wants to run a command", detail, textMember(input, "command").value_or("")};
  }
  if (tool == "Write") return {"Claude wants to write a file", path, std::nullopt};
  if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit")
    return {"Claude wants to change a file", path, std::nullopt};
  if (tool == "WebFetch") return {"Claude wants to open a web page", textMember(input, "url"), std::nullopt};
  if (tool == "WebSearch") return {"Claude wants to search the web", textMember(input, "query"), std::nullopt};

  std::string shown = tool;
  if (tool.starts_with("mcp__")) {
    // "mcp__<server>__<tool>" reads "<server> · <tool>".
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t at = tool.find("__", start);
      pieces.push_back(tool.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 2;
    }
    shown.clear();
    for (size_t i = 1; i < pieces.size(); ++i) shown += (i > 1 ? " · " : "") + pieces[i];
  }
  std::optional<std::string> detail = path;
  if (!detail) {
    try {
      detail = text::prefix(input.encode(), 600);
    } catch (const std::exception&) {
    }
  }
  return {"Claude wants to use " + shown, detail, std::nullopt};
}

JSONValue MCPServer::permissionAnswer(bool allow, const JSONValue& input, const std::optional<std::string>& reason) {
  JSONValue answer =
      allow ? JSONValue::ofObject({{"behavior", JSONValue::ofString("allow")}, {"updatedInput", input}})
            : JSONValue::ofObject({{"behavior", JSONValue::ofString("deny")},
                                   {"message", JSONValue::ofString(reason.value_or(std::string(kDeclined)))}});
  try {
    return text(answer.encode(), false);
  } catch (const std::exception&) {
    return text(R"({"behavior":"deny","message":"Tarnwick failed."})", false);
  }
}

JSONValue MCPServer::approveTool(const JSONValue& arguments, const From& from, const CancelToken& cancel) {
  std::string tool = textMember(arguments, "tool_name").value_or("a tool");
  JSONValue input = arguments["input"].value_or(JSONValue::ofObject());
  Permission permission = describePermission(tool, input);

  // Running without asking applies only when the preferences say so and the command is harmless;
  // anything unreadable goes to the phone.
  try {
    json::Value prefs = json::parse(client_.request("GET", "/v1/preferences", std::nullopt, 5, cancel));
    bool ultra = json::Reader(prefs).req<bool>("ultra");
    if (ultra && hooks_.needsAsking && !hooks_.needsAsking(permission.command.value_or("")))
      return permissionAnswer(true, input, std::nullopt);
  } catch (const std::exception&) {
  }

  CreateRequest request =
      CreateRequest::make(permission.title, permission.detail, std::vector<std::string>{"Allow", "Deny"}, from, 1800);
  request.delivery = "phone";
  request.approval = true;
  std::optional<Item> created;
  try {
    created = client_.create(request, Item::Kind::ask, cancel);
    Item item = client_.wait(*created, cancel);
    if (item.status != Item::Status::answered)
      return permissionAnswer(false, input,
                              "No answer from the developer's phone within 30 minutes, so this didn't run.");
    return permissionAnswer(item.answer && *item.answer == "Allow", input, std::nullopt);
  } catch (const std::exception&) {
    if (created) withdraw(*created, cancel);
    return permissionAnswer(false, input, "Tarnwick couldn't reach the developer's phone, so this didn't run.");
  }
}

// --- team tools -----------------------------------------------------------------------------------

JSONValue MCPServer::veskTool(std::string_view name, const JSONValue& arguments, const CancelToken& cancel) {
  std::string verb(name.substr(std::min<size_t>(5, name.size())));
  bool known = verb == "plan" || verb == "say" || verb == "ask" || verb == "done" || verb == "finish";
  JSONValue body = arguments;
  auto run = body.remove("run");
  if (!known || !arguments.isObject() || !run || !run->string() || !uuid::isValid(*run->string()))
    return text("Give the Vesk run id from your instructions as run.", true);

  const std::string_view sentence =
      "Tarnwick couldn't record that for the Vesk. Check the run id, the task id and the arguments, then try again. ";
  try {
    std::string answer = client_.request("POST", "/v1/vesk/" + text::asciiLower(*run->string()) + "/" + verb,
                                         body.encode(), ServiceClient::kLongTimeout, cancel);
    try {
      return text(json::Reader(json::parse(answer)).req<std::string>("text"), false);
    } catch (const DecodeError&) {
      return text("Done.", false);
    }
  } catch (...) {
    return text(failureText(sentence, std::current_exception(), ""), true);
  }
}

// --- other agents ---------------------------------------------------------------------------------

JSONValue MCPServer::agentTool(std::string_view name, const JSONValue& arguments, const CancelToken& cancel) {
  const std::string_view sentence = "Tarnwick couldn't check the agents. ";
  if (name == "list_agents") {
    try {
      AgentWait::Listing listing = AgentWait::running(client_, cancel);
      if (listing.agents.empty()) return text("No agents are running on this Mac.", false);
      std::string lines;
      for (const auto& a : listing.agents) {
        if (!lines.empty()) lines += "\n";
        lines += a.name + " · " + a.project + " · " + std::string(json::enumName(a.state)) + " · " + a.last;
      }
      return text(lines, false);
    } catch (...) {
      return text(failureText(sentence, std::current_exception()), true);
    }
  }

  auto given = textMember(arguments, "agent");
  auto agent = given ? agentFromName(*given) : std::nullopt;
  if (!agent || *agent == Agent::script)
    return text("Choose the agent to wait for: claude, codex, cursor or gemini.", true);
  double minutes = 120;
  if (auto t = arguments["timeout_minutes"]; t && t->number()) minutes = *t->number();
  minutes = std::min(minutes, 1440.0);
  if (!(minutes > 0)) return text("Provide a positive timeout in minutes.", true);
  std::optional<std::string> project = textMember(arguments, "project");
  if (project && project->empty()) project.reset();

  try {
    AgentWait::Outcome outcome = AgentWait::wait(client_, *agent, project, minutes * 60, AgentWait::kPoll, cancel);
    // The handoff notice names whoever waited as they are known now, after the wait.
    if (auto notice = AgentWait::handoffNotice(outcome, from())) {
      try {
        client_.create(*notice, Item::Kind::notify, cancel);
      } catch (const std::exception&) {
      }
    }
    return text(AgentWait::describe(outcome, *agent, project, minutes), false);
  } catch (...) {
    return text(failureText(sentence, std::current_exception()), true);
  }
}

}  // namespace tarnwick
