// Antigravity transcripts: one record to the phone's lines. Antigravity records have their own shape
// and their own tool names, so nothing here goes through the Claude and Codex phrasing.
#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick::transcriptLines {

namespace {

using namespace fields;

constexpr size_t kCommandLineCut = 70;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// White space, line breaks, double quotes and apostrophes trimmed from both ends.
std::string trimSummary(std::string_view s) {
  std::string out(s);
  while (true) {
    std::string next = text::trimWhitespaceAndNewlines(out);
    size_t start = 0, end = next.size();
    while (start < end && (next[start] == '"' || next[start] == '\'')) ++start;
    while (end > start && (next[end - 1] == '"' || next[end - 1] == '\'')) --end;
    next = next.substr(start, end - start);
    if (next == out) return out;
    out = std::move(next);
  }
}

// The value of the first of `keys` present in the arguments, as a string; a present value of another
// type is the empty path.
std::string pathOf(const json::Value& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const json::Value* v = member(args, key)) return v->is_string() ? v->get<std::string>() : std::string();
  }
  return {};
}

bool isServiceTool(std::string_view name) {
  return name.starts_with("mcp_mirrow_") || name.starts_with("mcp__mirrow__") || name.starts_with("mcp_tarnwick_") ||
         name.starts_with("mcp__tarnwick__");
}

std::string categoryOfUse(std::string_view line) {
  return line.starts_with("Used Tarnwick") || line.starts_with("Used Mirrow") ? "mirrow" : "tool";
}

FeedEntry toolLine(const json::Value& call, int64_t n, std::optional<Date> t, int64_t part) {
  std::string name = json::field<std::string>(call, "name", "tool");
  static const json::Value kNoArguments = json::Value::object();
  const json::Value* argsValue = member(call, "args");
  const json::Value& args = argsValue && argsValue->is_object() ? *argsValue : kNoArguments;
  std::string summary = trimSummary(json::field<std::string>(args, "toolSummary", ""));
  auto orSummary = [&](std::string fallback) { return summary.empty() ? fallback : summary; };

  FeedEntry e;
  e.n = n;
  e.kind = FeedEntry::Kind::did;
  e.t = t;
  e.part = part;
  if (name == "run_command") {
    std::string command = json::field<std::string>(args, "CommandLine", "");
    e.text = orSummary("Ran " + shortCommand(command));
    e.detail = command;
    e.tool = "run";
    e.command = command;
  } else if (name == "read_file" || name == "view_file") {
    std::string path = pathOf(args, {"AbsolutePath", "Path", "path"});
    e.text = orSummary(path.empty() ? "Read a file" : "Read " + std::string(lastComponent(path)));
    if (!path.empty()) e.detail = path;
    e.tool = "read";
  } else if (name == "write_to_file" || name == "replace_file_content" || name == "multi_replace_file_content" ||
             name == "edit_file") {
    std::string path = pathOf(args, {"TargetFile", "AbsolutePath", "path"});
    e.text = orSummary(path.empty() ? "Edited a file" : "Edited " + std::string(lastComponent(path)));
    e.tool = "edit";
    if (!path.empty()) e.files.push_back(path);
  } else if (name == "grep_search" || name == "find_by_name" || name == "codebase_search" || name == "search_web") {
    e.text = orSummary("Searched");
    e.tool = "search";
  } else if (isServiceTool(name)) {
    std::string shortName = name;
    for (std::string_view prefix : {"mcp__mirrow__", "mcp_mirrow_", "mcp__tarnwick__", "mcp_tarnwick_"})
      shortName = replaceAll(std::move(shortName), prefix, "");
    e.text = "Used Tarnwick · " + replaceAll(std::move(shortName), "_", " ");
    e.tool = categoryOfUse(e.text);
  } else {
    e.text = orSummary("Used " + replaceAll(name, "_", " "));
    e.tool = categoryOfUse(e.text);
  }
  return e;
}

}  // namespace

std::vector<FeedEntry> agyEntries(const json::Value& record, int64_t n) {
  std::vector<FeedEntry> out;
  if (!record.is_object()) return out;
  std::string source = json::field<std::string>(record, "source", "");
  std::string type = json::field<std::string>(record, "type", "");
  std::optional<Date> t = transcriptRecords::date(record);

  if (source == "USER_EXPLICIT" && type == "USER_INPUT") {
    std::string content = json::field<std::string>(record, "content", "");
    std::string_view kept = content;
    constexpr std::string_view open = "<USER_REQUEST>", close = "</USER_REQUEST>";
    if (size_t from = content.find(open); from != std::string::npos) {
      from += open.size();
      if (size_t to = content.find(close, from); to != std::string::npos) kept = kept.substr(from, to - from);
    }
    std::string message = text::trimWhitespaceAndNewlines(kept);
    if (message.empty()) return out;
    FeedEntry e;
    e.n = n;
    e.kind = FeedEntry::Kind::you;
    e.text = std::move(message);
    e.t = t;
    out.push_back(std::move(e));
    return out;
  }

  if (source == "MODEL" && type == "PLANNER_RESPONSE") {
    const json::Value* calls = member(record, "tool_calls");
    if (isListOfObjects(calls)) {
      for (const auto& call : *calls) out.push_back(toolLine(call, n, t, static_cast<int64_t>(out.size())));
    }
    std::string said = text::trimWhitespaceAndNewlines(json::field<std::string>(record, "content", ""));
    if (!said.empty()) {
      FeedEntry e;
      e.n = n;
      e.kind = FeedEntry::Kind::said;
      e.text = std::move(said);
      e.t = t;
      e.part = static_cast<int64_t>(out.size());
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace tarnwick::transcriptLines
