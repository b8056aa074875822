#include "agents/claude/ClaudeAsk.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {

constexpr size_t kTitleCharacters = 300;
constexpr size_t kDetailCharacters = 1500;
constexpr double kWaitRequestSeconds = 90;
constexpr std::string_view kMultiple = "You can pick more than one: write them in your own words.\n";
constexpr std::string_view kReasonHead =
    "The developer already answered through Tarnwick (from their iPhone or the Mac's question card), so do "
    "not show the question again. Their answers:\n";
constexpr std::string_view kReasonTail = "\nContinue with these answers.";

using json::member;

std::optional<double> seconds(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  double s = std::strtod(value, &end);
  if (end == value || *end != 0 || !std::isfinite(s) || s < 0) return std::nullopt;
  return s;
}

}  // namespace

double ClaudeAsk::monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ClaudeAsk::Limits ClaudeAsk::limitsFromEnvironment() {
  Limits limits;
  if (auto s = seconds("TARNWICK_ASK_SECONDS"); s && *s > 0 && *s < limits.overall) limits.overall = *s;
  if (auto s = seconds("TARNWICK_ASK_MARGIN"); s && *s < limits.margin) limits.margin = *s;
  return limits;
}

std::optional<CreateRequest> ClaudeAsk::request(const json::Value& question, const std::string& project,
                                                const std::optional<std::string>& session, double timeoutSec) {
  std::string asked = text::trimWhitespaceAndNewlines(json::field<std::string>(question, "question").value_or(""));
  if (asked.empty()) return std::nullopt;
  std::vector<std::string> labels;
  std::string lines;
  if (const json::Value* options = member(question, "options"); json::isListOfObjects(options)) {
    for (const auto& option : *options) {
      auto label = json::field<std::string>(option, "label");
      if (!label || label->empty()) continue;
      std::string description = json::field<std::string>(option, "description").value_or("");
      if (!description.empty()) {
        if (!lines.empty()) lines += "\n";
        lines += *label + ": " + description;
      }
      labels.push_back(std::move(*label));
    }
  }
  if (labels.size() > kLabels) labels.resize(kLabels);
  labels.emplace_back(kOnMyMac);
  std::string detail;
  if (const json::Value* multi = member(question, "multiSelect"); multi && multi->is_boolean() && multi->get<bool>())
    detail = std::string(kMultiple);
  detail += lines;
  return CreateRequest::make(text::prefix(asked, kTitleCharacters),
                             detail.empty() ? std::nullopt : std::optional(text::prefix(detail, kDetailCharacters)),
                             std::move(labels), From{Agent::claude, "Claude", project, session}, timeoutSec);
}

std::optional<std::string> ClaudeAsk::waitForAnswer(const Item& item, const ServiceClient& client, double deadline) {
  Item latest = item;
  const std::string path = "/v1/items/" + item.id + "/wait?timeout=60";
  for (;;) {
    switch (latest.status) {
      case Item::Status::answered:
        return latest.answer;
      case Item::Status::expired:
      case Item::Status::info:
        return std::nullopt;
      case Item::Status::waiting:
        break;
    }
    if (monotonicNow() >= deadline) return std::nullopt;
    try {
      latest = json::decode<Item>(client.request("GET", path, std::nullopt, kWaitRequestSeconds));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

std::string ClaudeAsk::handle(std::string_view input, const ServiceClient* client, Limits limits) {
  const double deadline = monotonicNow() + limits.overall;
  if (!client) return {};
  try {
    auto hook = json::tryParse(input);
    if (!hook || !hook->is_object()) return {};
    if (json::field<std::string>(*hook, "tool_name") != "AskUserQuestion") return {};
    const json::Value* tool = member(*hook, "tool_input");
    if (!tool || !tool->is_object()) return {};
    const json::Value* questions = member(*tool, "questions");
    if (!json::isListOfObjects(questions) || questions->empty()) return {};
    std::string project = ProjectName::of(json::field<std::string>(*hook, "cwd").value_or(""));
    std::optional<std::string> session = json::field<std::string>(*hook, "session_id");

    std::string reason(kReasonHead);
    size_t n = std::min(questions->size(), kQuestions);
    for (size_t i = 0; i < n; ++i) {
      double left = deadline - monotonicNow();
      // Too late to ask: the developer could not answer before Claude Code gives up on the hook.
      if (left < limits.margin) return {};
      auto create = request((*questions)[i], project, session, std::max(1.0, std::floor(left)));
      if (!create) return {};
      Item item;
      try {
        item = client->create(*create, Item::Kind::ask);
      } catch (const std::exception&) {
        return {};
      }
      auto answer = waitForAnswer(item, *client, deadline);
      if (!answer || *answer == kOnMyMac) return {};
      std::string asked =
          text::trimWhitespaceAndNewlines(json::field<std::string>((*questions)[i], "question").value_or(""));
      if (i > 0) reason += "\n";
      reason += "- " + asked + " \u2192 " + *answer;
    }
    reason += kReasonTail;
    json::Value decision = json::Value::object();
    decision["hookSpecificOutput"] = json::Value{
        {"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", reason}};
    return json::encode(decision);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tarnwick
