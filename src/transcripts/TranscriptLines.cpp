// Claude Code and Codex transcript records to the lines the phone shows.
#include "transcripts/TranscriptLines.hpp"

#include <array>

#include "base/Text.hpp"
#include "transcripts/AgentCommand.hpp"
#include "transcripts/CommandRecording.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/RecordImages.hpp"
#include "transcripts/ToolPhrasing.hpp"
#include "transcripts/TranscriptFormats.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick::transcriptLines {

namespace {

using namespace fields;

using json::Value;

// The elements of a list that are objects, the others passed over.
std::vector<const Value*> objectElementsOf(const Value* list) {
  std::vector<const Value*> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_object()) out.push_back(&e);
  return out;
}

std::string blank(std::string_view s) { return text::trimWhitespaceAndNewlines(s); }

FeedEntry line(int64_t n, FeedEntry::Kind kind, std::string text, std::optional<Date> t) {
  FeedEntry e;
  e.n = n;
  e.kind = kind;
  e.text = std::move(text);
  e.t = t;
  return e;
}

// Lines of one record with its images: an image-only record still shows as one line, parts are
// numbered, and the first line carries the images.
std::vector<FeedEntry> attach(std::vector<FeedEntry> lines, const std::vector<FeedImage>& images, int64_t n,
                              std::optional<Date> t) {
  if (lines.empty()) {
    if (images.empty()) return lines;
    lines.push_back(line(n, FeedEntry::Kind::said, "", t));
  }
  for (size_t k = 0; k < lines.size(); ++k) lines[k].part = static_cast<int64_t>(k);
  lines.front().images = images;
  return lines;
}

FeedEntry toolLine(int64_t n, std::optional<Date> t, const std::string& name, const Value& input, const Value* callID) {
  FeedEntry e = line(n, FeedEntry::Kind::did, "", t);
  auto phrased = toolPhrasing::describe(name, input);
  e.text = std::move(phrased.text);
  e.detail = std::move(phrased.detail);
  e.tool = toolPhrasing::category(name, e.text);
  e.files = toolPhrasing::editedFiles(name, input);
  e.command = CommandRecording::command(name, input);
  if (callID && callID->is_string()) e.callID = callID->get<std::string>();
  return e;
}

// Codex's "js" tool: a script that may call this service's own tools or drive the browser.
FeedEntry scriptLine(int64_t n, std::optional<Date> t, const Value& input, const Value* callID) {
  const std::string* codeText = textOf(input, "code");
  std::string_view code = codeText ? std::string_view(*codeText) : std::string_view();
  FeedEntry e = line(n, FeedEntry::Kind::did, "", t);
  if (auto own = ownToolName(code)) {
    e.text = toolPhrasing::describe(*own, Value::object()).text;
    e.detail = text::prefix(code, 8000);
    e.tool = "mirrow";
  } else {
    bool browser = code.find("cua.") != std::string_view::npos;
    const std::string* title = textOf(input, "title");
    if (title && !title->empty())
      e.text = *title;
    else
      e.text = browser ? "Used the browser" : "Ran a script";
    if (!code.empty()) e.detail = text::prefix(code, 8000);
    e.tool = browser ? "browser" : "tool";
  }
  if (callID && callID->is_string()) e.callID = callID->get<std::string>();
  return e;
}

std::vector<FeedEntry> codexLines(Agent agent, const Value& record, int64_t n, std::optional<Date> t,
                                  const std::vector<FeedImage>& images) {
  const Value* payload = objectOf(record, "payload");
  if (!textIs(record, "type", "response_item") || !payload) return attach({}, images, n, t);
  const std::string* type = textOf(*payload, "type");
  if (!type) return attach({}, images, n, t);

  if (*type == "message") {
    const std::string* role = textOf(*payload, "role");
    if (!role || (*role != "user" && *role != "assistant")) return {};
    std::string text;
    bool first = true;
    for (const Value* block : objectElementsOf(member(*payload, "content"))) {
      const std::string* s = textOf(*block, "text");
      if (!s) continue;
      if (!first) text += '\n';
      text += *s;
      first = false;
    }
    if (*role == "user") {
      if (!isPrompt(text) && !(!images.empty() && text.empty())) return {};
      FeedEntry e = line(n, FeedEntry::Kind::you, std::move(text), t);
      e.images = images;
      return {e};
    }
    if (blank(text).empty()) return attach({}, images, n, t);
    return attach({line(n, FeedEntry::Kind::said, std::move(text), t)}, images, n, t);
  }

  if (*type == "custom_tool_call" || *type == "function_call") {
    const std::string* nameText = textOf(*payload, "name");
    std::string name = nameText ? *nameText : std::string();
    Value input = Value::object();
    if (const std::string* raw = textOf(*payload, "input")) input["patch"] = *raw;
    if (const std::string* arguments = textOf(*payload, "arguments")) {
      auto parsed = json::tryParse(*arguments);
      if (parsed && parsed->is_object()) input = std::move(*parsed);
    }
    const Value* callID = member(*payload, "call_id");
    if (agent == Agent::codex && name == "wait") return attach({}, images, n, t);
    if (agent == Agent::codex && name == "js") return {scriptLine(n, t, input, callID)};
    return {toolLine(n, t, name, input, callID)};
  }
  return attach({}, images, n, t);
}

// The text of a tool result: its "content" text, or the "text" texts of its blocks.
std::string resultText(const Value& block) {
  const Value* content = member(block, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  bool first = true;
  for (const Value* part : objectsOf(content)) {
    const std::string* s = textOf(*part, "text");
    if (!s) continue;
    if (!first) out += '\n';
    out += *s;
    first = false;
  }
  return out;
}

std::string firstNonEmptyLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (!piece.empty()) return std::string(piece);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

std::string writtenInput(const Value& input) {
  try {
    return json::encodeIndented(input);
  } catch (const EncodeError&) {
    return {};
  }
}

std::vector<FeedEntry> claudeLines(const Value& record, int64_t n, std::optional<Date> t,
                                   const std::vector<FeedImage>& images) {
  // A prompt the developer queued while the agent was busy.
  if (textIs(record, "type", "attachment")) {
    const Value* attachment = objectOf(record, "attachment");
    const Value* origin = attachment ? objectOf(*attachment, "origin") : nullptr;
    if (attachment && textIs(*attachment, "type", "queued_command") && origin && textIs(*origin, "kind", "human")) {
      const Value* prompt = member(*attachment, "prompt");
      auto queued = prompt ? queuedText(*prompt) : std::nullopt;
      if (queued && (isPrompt(*queued) || !images.empty()))
        return attach({line(n, FeedEntry::Kind::you, std::move(*queued), t)}, images, n, t);
    }
  }
  if (auto commands = commandEntries(record, n, t)) return std::move(*commands);
  for (const char* flag : {"isMeta", "isSidechain", "isCompactSummary", "isVisibleInTranscriptOnly"})
    if (isTrue(record, flag)) return {};
  const Value* message = objectOf(record, "message");
  if (!message) return {};
  const std::string* type = textOf(record, "type");
  if (!type) return {};

  if (*type == "user") {
    const Value* content = member(*message, "content");
    if (content && content->is_string()) {
      const std::string& text = content->get_ref<const std::string&>();
      if (!isPrompt(text)) return {};
      return {line(n, FeedEntry::Kind::you, text, t)};
    }
    auto blocks = objectsOf(content);
    std::vector<FeedEntry> failures;
    for (const Value* block : blocks) {
      if (!textIs(*block, "type", "tool_result") || !isTrue(*block, "is_error")) continue;
      FeedEntry e = line(n, FeedEntry::Kind::did, text::prefix(firstNonEmptyLine(resultText(*block)), 200), t);
      e.tool = "failed";
      e.part = static_cast<int64_t>(failures.size());
      if (const std::string* id = textOf(*block, "tool_use_id")) e.callID = *id;
      failures.push_back(std::move(e));
    }
    if (!failures.empty()) return failures;
    std::string text;
    bool any = false;
    for (const Value* block : blocks) {
      if (!textIs(*block, "type", "text")) continue;
      const std::string* s = textOf(*block, "text");
      if (!s || !isPrompt(*s)) continue;
      if (any) text += '\n';
      text += *s;
      any = true;
    }
    if (!any && images.empty()) return {};
    FeedEntry e = line(n, any ? FeedEntry::Kind::you : FeedEntry::Kind::said, std::move(text), t);
    e.images = images;
    return {e};
  }

  if (*type == "assistant") {
    std::vector<FeedEntry> lines;
    bool showThinking = textIs(record, "thinkingDisplay", "updates");
    for (const Value* block : objectsOf(member(*message, "content"))) {
      const std::string* blockType = textOf(*block, "type");
      if (!blockType) continue;
      if (*blockType == "text") {
        const std::string* s = textOf(*block, "text");
        if (s && !blank(*s).empty()) lines.push_back(line(n, FeedEntry::Kind::said, *s, t));
      } else if (*blockType == "thinking") {
        const std::string* s = textOf(*block, "thinking");
        if (showThinking && s && !blank(*s).empty()) lines.push_back(line(n, FeedEntry::Kind::said, *s, t));
      } else if (*blockType == "tool_use") {
        const std::string* nameText = textOf(*block, "name");
        std::string name = nameText ? *nameText : std::string();
        const Value* inputObject = objectOf(*block, "input");
        Value input = inputObject ? *inputObject : Value::object();
        FeedEntry e = toolLine(n, t, name, input, member(*block, "id"));
        if (!e.detail) e.detail = writtenInput(input);
        lines.push_back(std::move(e));
      }
    }
    return attach(std::move(lines), images, n, t);
  }
  return {};
}

// "[Image #<digits>]": the placeholder a queued prompt keeps for each pasted image.
std::string withoutImagePlaceholders(std::string_view s) {
  static constexpr std::string_view kOpen = "[Image #";
  std::string out;
  size_t copied = 0;
  size_t at = 0;
  while ((at = s.find(kOpen, at)) != std::string_view::npos) {
    size_t i = at + kOpen.size();
    size_t digits = 0;
    while (i < s.size()) {
      size_t next = i;
      char32_t c = text::nextCodePoint(s, next);
      if (!text::isDecimalDigit(c)) break;
      i = next;
      ++digits;
    }
    if (digits > 0 && i < s.size() && s[i] == ']') {
      out.append(s.substr(copied, at - copied));
      copied = i + 1;
      at = i + 1;
    } else {
      ++at;
    }
  }
  out.append(s.substr(copied));
  return out;
}

// The text between `open` and the first `close` after it, searched from the start.
std::optional<std::string_view> between(std::string_view s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return s.substr(a, b - a);
}

// The images of a record as its lines carry them: "<offset>/<index>" and the type, no data.
std::vector<FeedImage> feedImages(Agent agent, const Value& record, int64_t n) {
  std::vector<FeedImage> images;
  auto types = recordImages::imageTypes(agent, record);
  images.reserve(types.size());
  for (size_t i = 0; i < types.size(); ++i)
    images.push_back(FeedImage{std::to_string(n) + "/" + std::to_string(i), std::move(types[i])});
  return images;
}

}  // namespace

std::vector<FeedEntry> entries(Agent agent, const json::Value& record, int64_t n) {
  if (const TranscriptFormat* format = transcriptFormat(agent)) return format->lines(record, n);
  // An agent without transcripts of its own: its records read in Codex's shapes.
  return codexEntries(agent, record, n);
}

std::vector<FeedEntry> claudeEntries(const json::Value& record, int64_t n) {
  if (!record.is_object()) return {};
  return claudeLines(record, n, transcriptRecords::date(record), feedImages(Agent::claude, record, n));
}

std::vector<FeedEntry> codexEntries(Agent agent, const json::Value& record, int64_t n) {
  if (!record.is_object()) return {};
  return codexLines(agent, record, n, transcriptRecords::date(record), feedImages(agent, record, n));
}

bool isPrompt(std::string_view text) {
  // Text the agent programs put into the user's turn themselves.
  static constexpr std::array<std::string_view, 10> kNotTyped{
      "<command-", "# AGENTS.md",          "<local-command",     "<permissions",       "<system-reminder",
      "Caveat:",   "<environment_context", "<task-notification", "<user_instructions", "[Request interrupted"};
  std::string trimmed = blank(text);
  if (trimmed.empty()) return false;
  for (auto prefix : kNotTyped)
    if (std::string_view(trimmed).starts_with(prefix)) return false;
  return true;
}

std::optional<std::string> queuedText(const json::Value& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (isListOfObjects(&value)) {
    bool first = true;
    for (const Value* block : objectsOf(&value)) {
      if (!textIs(*block, "type", "text")) continue;
      const std::string* s = textOf(*block, "text");
      if (!s) continue;
      if (!first) text += '\n';
      text += *s;
      first = false;
    }
  } else {
    return std::nullopt;
  }
  return blank(withoutImagePlaceholders(text));
}

std::optional<std::vector<FeedEntry>> commandEntries(const json::Value& record, int64_t n, std::optional<Date> t) {
  const Value* content = nullptr;
  if (textIs(record, "type", "system") && textIs(record, "subtype", "local_command")) {
    content = member(record, "content");
  } else if (textIs(record, "type", "user")) {
    if (const Value* message = objectOf(record, "message")) content = member(*message, "content");
  }
  if (!content || !content->is_string()) return std::nullopt;
  std::string body = blank(content->get_ref<const std::string&>());
  std::string_view s(body);

  if (s.starts_with("<command-name>")) {
    if (auto name = between(s, "<command-name>", "</command-name>")) {
      // Commands whose record says nothing worth a line on the phone.
      static constexpr std::array<std::string_view, 7> kSilent{
          "/login", "/logout", "/exit", "/remote-control", "/chrome", "/artifacts", "/reload-plugins"};
      for (auto silent : kSilent)
        if (*name == silent) return std::vector<FeedEntry>{};
      std::string text(*name);
      if (auto args = between(s, "<command-args>", "</command-args>")) {
        std::string trimmed = text::trimSpaces(*args);
        if (!trimmed.empty()) text += " " + trimmed;
      }
      return std::vector<FeedEntry>{line(n, FeedEntry::Kind::you, std::move(text), t)};
    }
  }
  if (s.starts_with("<local-command-stdout>") || s.starts_with("<local-command-stderr>")) {
    auto output = between(s, "<local-command-stdout>", "</local-command-stdout>");
    if (!output) output = between(s, "<local-command-stderr>", "</local-command-stderr>");
    std::string cleaned = AgentCommand::plain(output ? *output : std::string_view());
    // "⛁" fills the cells of a context-usage chart, which reads as noise on a phone.
    if (cleaned.empty() || cleaned.find("\xE2\x9B\x81") != std::string::npos) return std::vector<FeedEntry>{};
    FeedEntry e = line(n, FeedEntry::Kind::command, "Result", t);
    e.detail = std::move(cleaned);
    return std::vector<FeedEntry>{e};
  }
  if (isTrue(record, "isMeta") && s.starts_with("## Context Usage")) {
    FeedEntry e = line(n, FeedEntry::Kind::command, "Context window", t);
    e.detail = body;
    return std::vector<FeedEntry>{e};
  }
  return std::nullopt;
}

}  // namespace tarnwick::transcriptLines
