// The tools the agent tool server offers: names, the descriptions an agent reads when it picks one,
// and the JSON Schema of their arguments, in the order agents see them. Every tool is listed whatever
// the state of the service behind it; each handler checks its own arguments.
#include "mcp/MCP.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kBaseTools = R"json([
{"name": "ask_developer",
 "description": "Ask when you need a decision or approval and the developer may be away from the computer. Sends the question to their phone and waits for their answer.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["question"], "properties": {
   "question": {"type": "string"},
   "details": {"type": "string"},
   "options": {"type": "array", "items": {"type": "string"}},
   "timeout_minutes": {"type": "number", "description": "Defaults to 30 minutes; maximum 1440."}}}},
{"name": "notify_developer",
 "description": "Notify the developer when a long task finishes or fails, so they can see the result on their phone.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["message"], "properties": {
   "message": {"type": "string"},
   "details": {"type": "string"}}}},
{"name": "run_as_developer",
 "description": "Ask the developer to run a command on their Mac as themselves, when you can't or shouldn't run it: it needs their password, Keychain, a macOS permission prompt, an action you were not allowed to take, or a change they want to approve themselves before it runs (a deploy, a change to a live server or a production system). Their phone shows the exact command and your reason; it runs only if they tap Run, in a terminal they can type into. Returns the output and exit code. Never use it to get around a refusal.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["command"], "properties": {
   "command": {"type": "string"},
   "why": {"type": "string", "description": "One plain sentence the developer will read: why it needs them."},
   "cwd": {"type": "string", "description": "Folder to run in; defaults to the current project."},
   "timeout_minutes": {"type": "number", "description": "How long to wait for their answer. Defaults to 30."}}}},
{"name": "list_agents",
 "description": "See which coding agents are running on this Mac right now, in which project, and whether each is working, waiting for the developer, or finished.",
 "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false}},
{"name": "wait_for_agent",
 "description": "Wait for another agent (for example Codex) to finish its work before you continue, instead of asking the developer to tell you when it's done. Returns when it finishes, stops, or needs the developer; the developer's phone gets one line about the handoff.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["agent"], "properties": {
   "agent": {"type": "string", "enum": ["claude", "codex", "cursor", "gemini"]},
   "project": {"type": "string", "description": "The project folder name, if several are running."},
   "timeout_minutes": {"type": "number", "description": "Defaults to 120; maximum 1440."}}}},
{"name": "approve_tool",
 "description": "Used by Claude Code itself to ask the developer's phone for permission (--permission-prompt-tool). Don't call it yourself.",
 "inputSchema": {"type": "object", "required": ["tool_name", "input"], "properties": {
   "tool_name": {"type": "string"},
   "input": {"type": "object"},
   "tool_use_id": {"type": "string"}}}}
])json";

constexpr std::string_view kVeskTools = R"json([
{"name": "vesk_plan",
 "description": "Vesk head only: send your plan to the developer's phone for approval. Use one task when one agent is enough.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["run", "summary", "tasks"], "properties": {
   "run": {"type": "string", "description": "The Vesk run id from your instructions."},
   "summary": {"type": "string"},
   "tasks": {"type": "array", "items": {"type": "object", "required": ["title", "agent", "brief"], "properties": {
     "title": {"type": "string"},
     "agent": {"type": "string", "enum": ["claude", "codex", "cursor", "gemini"]},
     "why": {"type": "string"},
     "files": {"type": "string"},
     "brief": {"type": "string"},
     "after": {"type": "array", "items": {"type": "string"}},
     "role": {"type": "string", "enum": ["builder", "tester", "reviewer", "researcher"]},
     "model": {"type": "string", "description": "A model from your instructions' list for this agent; the lightest that can do the task. Leave out for the agent's default."}}}}}}},
{"name": "vesk_say",
 "description": "Vesk: post a short update to the team chat, or a message to \"head\", \"you\" (the developer) or another task id.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["run", "text"], "properties": {
   "run": {"type": "string", "description": "The Vesk run id from your instructions."},
   "task": {"type": "string", "description": "Your task id from your instructions (t1, t2…). Leave out if you are the head."},
   "to": {"type": "string"},
   "text": {"type": "string"}}}},
{"name": "vesk_ask",
 "description": "Vesk: ask the developer a question on their phone (2–3 options help). End your turn after; the answer arrives as a message.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["run", "question"], "properties": {
   "run": {"type": "string", "description": "The Vesk run id from your instructions."},
   "task": {"type": "string", "description": "Your task id from your instructions (t1, t2…). Leave out if you are the head."},
   "question": {"type": "string"},
   "options": {"type": "array", "items": {"type": "string"}}}}},
{"name": "vesk_done",
 "description": "Vesk worker: report your task finished (commit first). Outcome succeeded or failed, a 2–3 sentence summary, and the files you changed.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["run", "task", "outcome", "summary"], "properties": {
   "run": {"type": "string", "description": "The Vesk run id from your instructions."},
   "task": {"type": "string", "description": "Your task id from your instructions (t1, t2…). Leave out if you are the head."},
   "outcome": {"type": "string", "enum": ["succeeded", "failed"]},
   "summary": {"type": "string"},
   "files": {"type": "array", "items": {"type": "string"}}}}},
{"name": "vesk_finish",
 "description": "Vesk head only: after merging and testing, send the developer the final summary.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["run", "summary"], "properties": {
   "run": {"type": "string", "description": "The Vesk run id from your instructions."},
   "summary": {"type": "string"}}}}
])json";

}  // namespace

JSONValue MCPServer::veskTools() { return JSONValue::parse(kVeskTools); }

JSONValue MCPServer::toolTable() {
  JSONValue tools = JSONValue::parse(kBaseTools);
  for (auto& tool : veskTools().elements()) tools.append(std::move(tool));
  return JSONValue::ofObject({{"tools", std::move(tools)}});
}

}  // namespace tarnwick
