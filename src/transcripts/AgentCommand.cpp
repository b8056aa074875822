#include "transcripts/AgentCommand.hpp"

#include "base/Text.hpp"

namespace tarnwick {

namespace {

bool isParameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool isIntermediate(char c) { return c >= ' ' && c <= '/'; }
bool isFinal(char c) { return c >= '@' && c <= '~'; }

// The end of the control sequence that starts at `at` (an ESC), or `at` when none does. The three
// byte classes do not overlap, so taking each run whole is the only way to match.
size_t sequenceEnd(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i >= s.size() || s[i] != '[') return at;
  ++i;
  while (i < s.size() && isParameter(s[i])) ++i;
  while (i < s.size() && isIntermediate(s[i])) ++i;
  if (i >= s.size() || !isFinal(s[i])) return at;
  return i + 1;
}

}  // namespace

AgentCommand AgentCommand::fromJson(const json::Reader& r) {
  return {r.req<std::string>("name"), r.req<std::string>("title"), r.req<std::string>("detail"), r.req<Kind>("kind"),
          r.opt<std::vector<std::string>>("options")};
}

void AgentCommand::toJson(json::Writer& w) const {
  w.set("name", name);
  w.set("title", title);
  w.set("detail", detail);
  w.set("kind", kind);
  w.set("options", options);
}

std::vector<AgentCommand> AgentCommand::list(Agent agent) {
  using Options = std::optional<std::vector<std::string>>;
  const std::string compactDetail = "Summarize the chat so far to free up context";
  switch (agent) {
    case Agent::claude:
      return {
          {"/usage", "Plan usage", "How much of your plan this account has used, and when it resets", Kind::report, {}},
          {"/context", "Context window", "How full this chat's memory is, by part", Kind::report, {}},
          {"/compact", "Compact", compactDetail, Kind::chat, {}},
          {"/model", "Model", "Switch the model this chat uses", Kind::chat, Options({"opus", "sonnet", "haiku"})},
          {"/effort", "Effort", "How hard it thinks before answering", Kind::chat, Options({"low", "medium", "high"})},
          {"/clear", "Clear", "Start over in this chat with an empty context", Kind::chat, {}},
      };
    case Agent::codex:
      return {
          {"/status", "Status", "Plan usage and when it resets", Kind::report, {}},
          {"/compact", "Compact", compactDetail, Kind::chat, {}},
      };
    case Agent::cursor:
      return {
          {"/status", "Account", "Which Cursor account is signed in", Kind::report, {}},
          {"/models", "Models", "The models this Cursor account can use", Kind::report, {}},
      };
    case Agent::gemini:
      return {{"/models", "Models", "The models Antigravity can use", Kind::report, {}}};
    case Agent::script:
      break;
  }
  return {};
}

std::string AgentCommand::plain(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  size_t from = 0;
  for (size_t esc = text.find('\x1B'); esc != std::string_view::npos; esc = text.find('\x1B', esc + 1)) {
    size_t end = sequenceEnd(text, esc);
    if (end == esc) continue;
    kept.append(text.substr(from, esc - from));
    from = end;
    esc = end - 1;
  }
  kept.append(text.substr(from));
  return text::trimWhitespaceAndNewlines(kept);
}

}  // namespace tarnwick
