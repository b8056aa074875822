#include "agents/claude/ClaudeHook.hpp"

#include <cstdlib>
#include <exception>

#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "core/AgentEvents.hpp"
#include "core/Models.hpp"
#include "core/ProjectName.hpp"
#include "platform/IdleTime.hpp"

namespace tarnwick {

namespace {

constexpr size_t kHookCutCharacters = 600;

std::string cut(const std::string& s) {
  std::string head = text::prefix(s, kHookCutCharacters);
  return head.size() < s.size() ? head + "…" : s;
}

bool is(const ClaudeHook::Environment& env, const char* name, std::string_view value) {
  auto it = env.find(name);
  return it != env.end() && it->second == value;
}

bool programmatic(const ClaudeHook::Environment& env) {
  auto it = env.find("CLAUDE_CODE_ENTRYPOINT");
  return it != env.end() && it->second.starts_with("sdk");
}

void log(AgentEvent::Kind kind, const std::string& project, std::optional<std::string> message,
         const std::filesystem::path& home, const ClaudeHook::Logged& logged) {
  try {
    AgentEvents::append(AgentEvent(Agent::claude, project, kind, SystemClock().now(), std::move(message)), home);
  } catch (const std::exception&) {
  }
  if (logged) logged();
}

void post(const ServiceClient& client, const CreateRequest& notice) {
  try {
    client.request("POST", "/v1/notify", json::encode(notice), ClaudeHook::kPostTimeout);
  } catch (const std::exception&) {
  }
}

CreateRequest notice(std::string title, std::optional<std::string> detail, const std::string& project,
                     const json::Value& input) {
  return CreateRequest::make(
      std::move(title), std::move(detail), std::nullopt,
      From{Agent::claude, "Claude Code", project, json::field<std::string>(input, "session_id")});
}

void permission(const json::Value& input, const ServiceClient* client, const std::filesystem::path& home,
                const ClaudeHook::Environment& env, const std::string& project, const ClaudeHook::Logged& logged) {
  std::optional<std::string> tool = json::field<std::string>(input, "tool_name");
  // AskUserQuestion belongs to the question hook, which answers it.
  if (!tool || tool->empty() || *tool == "AskUserQuestion") return;
  std::string title = *tool == "ExitPlanMode" ? "Claude has a plan ready for you to approve"
                                              : "Claude needs your permission to use " + *tool;
  const json::Value* toolInput = json::objectOf(input, "tool_input");
  std::optional<std::string> detail = ClaudeHook::permissionDetail(toolInput ? *toolInput : json::Value::object());
  log(AgentEvent::Kind::notification, project, title, home, logged);
  if (programmatic(env) || is(env, "MIRROW_QUIET", "1") || !client) return;
  post(*client, notice(title, detail, project, input));
}

}  // namespace

std::optional<std::string> ClaudeHook::permissionDetail(const json::Value& toolInput) {
  for (const char* key :
       {"command", "file_path", "notebook_path", "url", "query", "path", "pattern", "description", "prompt"}) {
    auto value = json::field<std::string>(toolInput, key);
    if (value && !value->empty()) return cut(*value);
  }
  return std::nullopt;
}

std::optional<double> ClaudeHook::secondsSinceInput() { return platform::idleSeconds(); }

ClaudeHook::Environment ClaudeHook::processEnvironment() {
  Environment env;
  for (const char* name : {"MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

void ClaudeHook::send(const std::string& event, const std::string& input, const ServiceClient* client,
                      const std::filesystem::path& home, const Logged& logged, const Moved& moved) {
  send(event, input, client, home, processEnvironment(), secondsSinceInput, logged, moved);
}

void ClaudeHook::send(const std::string& event, const std::string& bytes, const ServiceClient* client,
                      const std::filesystem::path& home, const Environment& env, const IdleSeconds& idleSeconds,
                      const Logged& logged, const Moved& moved) {
  try {
    // The word first: an event this hook does not handle reads nothing.
    if (event != "notification" && event != "stop" && event != "start" && event != "permission") return;
    std::optional<json::Value> parsed = json::tryParse(bytes);
    if (!parsed || !parsed->is_object()) return;
    const json::Value& input = *parsed;
    std::string project = ProjectName::of(json::field<std::string>(input, "cwd").value_or(""));

    auto record = env.find("MIRROW_LIVE_RECORD");
    if (record != env.end() && !input.empty())
      if (auto session = json::field<std::string>(input, "session_id"))
        LiveRecords::follow(*session, record->second, home, moved);

    if (event == "start") {
      log(AgentEvent::Kind::start, project, "Working", home, logged);
      return;
    }
    if (event == "permission") {
      permission(input, client, home, env, project, logged);
      return;
    }

    bool phonePrompt = is(env, "MIRROW_PHONE_PROMPT", "1");
    std::optional<std::string> message = json::field<std::string>(input, "message");
    if (event == "stop")
      if (auto last = json::field<std::string>(input, "last_assistant_message"); last && !last->empty())
        message = cut(*last);

    std::string title;
    std::optional<std::string> detail;
    if (event == "notification") {
      title = text::trimWhitespaceAndNewlines(message.value_or(""));
      if (title.empty()) title = "Claude is waiting for you";
    } else {
      title = phonePrompt ? "Claude replied" : "Claude finished";
      detail = message;
    }
    // Logged before anything is posted, so the listing is right even when the service is down.
    log(event == "stop" ? AgentEvent::Kind::stop : AgentEvent::Kind::notification, project, message, home, logged);

    if (!phonePrompt && programmatic(env)) return;
    if (event == "stop") {
      auto tasks = input.find("background_tasks");
      if (tasks != input.end() && tasks->is_array() && !tasks->empty()) return;
    }
    if (is(env, "MIRROW_QUIET", "1")) return;
    if (!phonePrompt) {
      // An idle time that cannot be read counts as away.
      std::optional<double> idle = idleSeconds ? idleSeconds() : std::nullopt;
      if (idle && *idle < kAwaySeconds) return;
    }
    if (!client) return;
    post(*client, notice(title, detail, project, input));
  } catch (const std::exception&) {
  }
}

}  // namespace tarnwick
