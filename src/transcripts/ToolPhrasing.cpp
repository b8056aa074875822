// Tool calls as the phone shows them: one line and a detail for each call, the kind of mark the line
// gets, and the files a call names. Applied to every tool call of every transcript record read, so
// the rules only look at the input in place and copy what a result holds.
#include "transcripts/ToolPhrasing.hpp"

#include <initializer_list>
#include <set>

#include "base/Text.hpp"
#include "transcripts/CommandRecording.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::toolPhrasing {

namespace {

using namespace fields;

// Details are cut to this many characters, short commands to the other.
constexpr size_t kDetailCharacters = 64'000;
constexpr size_t kCommandCharacters = 70;
constexpr std::string_view kRemovedLine = "\u2212 ";
constexpr std::string_view kAddedLine = "+ ";

// The name lower-cased as the rules compare it (tool names are nearly always ASCII).
std::string lowered(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return text::lower(name);
  return text::asciiLower(name);
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

bool isOwnTool(std::string_view lower) {
  return lower.starts_with("mcp__mirrow__") || lower.starts_with("mcp__tarnwick__");
}

std::string fileNameOr(const json::Value& input, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const std::string* path = textOf(input, key)) return std::string(lastComponent(*path));
  return "a file";
}

std::string cut(std::string_view s) { return text::prefix(s, kDetailCharacters); }

std::string moreSuffix(size_t count, size_t shown) {
  if (count <= shown) return {};
  return " and " + std::to_string(count - shown) + " more";
}

// The last part of the name split at "__" (split from the left), each "_" read as a space.
std::string shortName(std::string_view tool) {
  size_t start = 0;
  for (size_t at = tool.find("__"); at != std::string_view::npos; at = tool.find("__", start)) start = at + 2;
  std::string name(tool.substr(start));
  for (char& c : name)
    if (c == '_') c = ' ';
  return name;
}

std::optional<std::string> editDiff(const json::Value& input) {
  auto lines = [](std::string& out, std::string_view text, std::string_view mark) {
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      out += mark;
      out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (end == std::string_view::npos) break;
      out += '\n';
      start = end + 1;
    }
  };
  auto one = [&lines](std::string& out, const json::Value& edit) {
    const std::string* before = textOf(edit, "old_string");
    const std::string* after = textOf(edit, "new_string");
    if (!before || !after) return;
    if (!out.empty()) out += "\n\n";
    lines(out, *before, kRemovedLine);
    out += '\n';
    lines(out, *after, kAddedLine);
  };
  // A list with anything but objects in it is no list of edits.
  auto isEditList = [](const json::Value& v) {
    if (!v.is_array()) return false;
    for (const auto& edit : v)
      if (!edit.is_object()) return false;
    return true;
  };
  std::string diff;
  auto edits = input.is_object() ? input.find("edits") : input.end();
  if (edits != input.end() && isEditList(*edits)) {
    for (const auto& edit : *edits) one(diff, edit);
  } else {
    one(diff, input);
  }
  if (diff.empty()) return std::nullopt;
  if (diff.size() > kDetailCharacters) return cut(diff);
  return diff;
}

// Calls `f(line)` for each line of `s` split at "\n", and also at a backslash and "n" when asked.
template <class F>
void eachLine(std::string_view s, bool escapedBreaks, F f) {
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    size_t next = i;
    if (i == s.size() || s[i] == '\n') {
      next = i + 1;
    } else if (escapedBreaks && s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      next = i + 2;
    } else {
      continue;
    }
    f(s.substr(start, i - start));
    if (i == s.size()) break;
    start = next;
    i = next - 1;
  }
}

// What follows the patch header that starts `line`, or nothing.
std::optional<std::string_view> headerName(std::string_view line, bool moves) {
  for (std::string_view header : {"*** Update File: ", "*** Add File: ", "*** Delete File: ", "*** Move to: "}) {
    if (!moves && header == "*** Move to: ") break;
    if (line.starts_with(header)) return line.substr(header.size());
  }
  return std::nullopt;
}

Phrasing patchPhrasing(std::string_view patch) {
  std::vector<std::string_view> names;
  eachLine(patch, false, [&names](std::string_view line) {
    if (auto name = headerName(line, false)) names.push_back(lastComponent(*name));
  });
  Phrasing p;
  if (names.empty()) {
    p.text = "Edited files";
  } else {
    p.text = "Edited ";
    for (size_t k = 0; k < names.size() && k < 3; ++k) {
      if (k > 0) p.text += ", ";
      p.text += names[k];
    }
    p.text += moreSuffix(names.size(), 3);
  }
  if (!patch.empty()) p.detail = cut(patch);
  return p;
}

// A patch written inside a script: from the first "*** Begin Patch" through the first "*** End Patch"
// after it, with the script's string escapes undone.
std::string scriptPatch(std::string_view code) {
  constexpr std::string_view kBegin = "*** Begin Patch";
  constexpr std::string_view kEnd = "*** End Patch";
  std::string_view part = code;
  if (size_t begin = code.find(kBegin); begin != std::string_view::npos)
    if (size_t end = code.find(kEnd, begin + kBegin.size()); end != std::string_view::npos)
      part = code.substr(begin, end + kEnd.size() - begin);
  // Backslash pairs are taken first, from the left, so a doubled backslash never starts an escape.
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c != '\\' || i + 1 == part.size()) {
      out += c;
      continue;
    }
    switch (part[i + 1]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      default:
        out += c;
        continue;
    }
    ++i;
  }
  return out;
}

// The name after the first "tools." that is followed by name bytes.
std::optional<std::string_view> toolsName(std::string_view code) {
  for (size_t at = code.find("tools."); at != std::string_view::npos; at = code.find("tools.", at + 1)) {
    size_t run = nameRun(code, at + 6);
    if (run > 0) return code.substr(at + 6, run);
  }
  return std::nullopt;
}

Phrasing scriptPhrasing(const json::Value& input) {
  std::string_view code = textOr(input, "patch");
  if (text::contains(code, "*** Update File: ") || text::contains(code, "*** Add File: ")) {
    std::string patch = scriptPatch(code);
    return patchPhrasing(patch);
  }
  auto values = CommandRecording::literals("cmd", code);
  if (!values.empty()) {
    std::string command = std::move(values[0]);
    for (size_t k = 1; k < values.size(); ++k) command.append("\n\n").append(values[k]);
    Phrasing p;
    p.text = "Ran " + shortCommand(command) + moreSuffix(values.size(), 1);
    p.detail = std::move(command);
    return p;
  }
  static const json::Value kNoInput = json::Value::object();
  if (auto name = ownToolName(code)) return describe(*name, kNoInput);
  if (auto name = toolsName(code)) return describe(*name, kNoInput);
  return {"Worked", std::nullopt};
}

// The command text the line of a shell call shows: the word list joined, else "cmd", else "command".
std::string shellLine(const json::Value& input) {
  auto words = input.is_object() ? input.find("command") : input.end();
  if (words != input.end() && words->is_array()) {
    bool allText = true;
    for (const auto& w : *words) allText = allText && w.is_string();
    if (allText) {
      std::string joined;
      bool first = true;
      for (const auto& w : *words) {
        if (!first) joined += ' ';
        first = false;
        joined += w.get_ref<const std::string&>();
      }
      return shortCommand(joined);
    }
  }
  if (const std::string* cmd = textOf(input, "cmd")) return shortCommand(*cmd);
  return shortCommand(textOr(input, "command"));
}

}  // namespace

Phrasing describe(std::string_view tool, const json::Value& input) {
  const std::string lower = lowered(tool);
  if (text::contains(lower, "imagegen")) return {"Generated an image", std::nullopt};
  if (text::contains(lower, "cua")) return {"Used the browser", std::nullopt};
  if (text::contains(lower, "curr_time")) return {"Checked the time", std::nullopt};
  if (text::contains(lower, "clock") || tool == "wait") return {"Waited", std::nullopt};
  if (text::contains(lower, "skill")) return {"Read a skill", std::nullopt};
  if (text::contains(lower, "request_user_input")) return {"Asked a question", std::nullopt};
  if (isOneOf(tool, {"Edit", "MultiEdit", "NotebookEdit"}))
    return {"Edited " + fileNameOr(input, {"file_path", "notebook_path"}), editDiff(input)};
  if (tool == "Write") {
    std::optional<std::string> detail;
    if (const std::string* content = textOf(input, "content")) detail = cut(*content);
    return {"Wrote " + fileNameOr(input, {"file_path"}), std::move(detail)};
  }
  if (tool == "Read") return {"Read " + fileNameOr(input, {"file_path"}), std::nullopt};
  if (tool == "Bash") {
    std::string_view description = textOr(input, "description");
    std::string line = description.empty() ? "Ran " + shortCommand(textOr(input, "command")) : std::string(description);
    return {std::move(line), json::field<std::string>(input, "command")};
  }
  if (tool == "exec") return scriptPhrasing(input);
  if (tool == "write_stdin") return {"Answered a running command", std::nullopt};
  if (tool == "view_image") return {"Looked at an image", std::nullopt};
  if (isOneOf(tool, {"web__run", "web_search"})) return {"Searched the web", std::nullopt};
  if (isOneOf(tool, {"Grep", "Glob"})) {
    const std::string* pattern = textOf(input, "pattern");
    return {"Searched for " + shortCommand(pattern ? std::string_view(*pattern) : textOr(input, "files")),
            std::nullopt};
  }
  if (isOneOf(tool, {"WebSearch", "WebFetch"})) {
    auto detail = json::field<std::string>(input, "query");
    return {"Searched the web", detail ? std::move(detail) : json::field<std::string>(input, "url")};
  }
  if (isOneOf(tool, {"Task", "Agent", "spawn_agent"}))
    return {"Started a helper agent", json::field<std::string>(input, "description")};
  if (tool == "apply_patch") {
    const std::string* patch = textOf(input, "patch");
    return patchPhrasing(patch ? std::string_view(*patch) : textOr(input, "input"));
  }
  if (isOneOf(tool, {"shell", "exec_command", "local_shell"}))
    return {"Ran " + shellLine(input), CommandRecording::command(tool, input)};
  if (isOwnTool(lower)) return {"Used Tarnwick \u00B7 " + shortName(tool), std::nullopt};
  return {"Used " + shortName(tool), std::nullopt};
}

std::string category(std::string_view tool, std::string_view line) {
  const std::string lower = lowered(tool);
  if (isOwnTool(lower) || line.starts_with("Used Tarnwick \u00B7 ") || line.starts_with("Used Mirrow \u00B7 "))
    return "mirrow";
  if (text::contains(lower, "imagegen") || line == "Generated an image") return "image";
  if (text::contains(lower, "cua") || line == "Used the browser") return "browser";
  if (text::contains(lower, "clock") || line == "Checked the time" || line == "Waited") return "clock";
  if (isOneOf(tool, {"Task", "Agent", "spawn_agent"}) || line == "Started a helper agent") return "agent";
  if (text::contains(lower, "skill") || line == "Read a skill") return "skill";
  if (text::contains(lower, "request_user_input") || line == "Asked a question") return "question";
  if (isOneOf(tool, {"Edit", "MultiEdit", "NotebookEdit", "Write", "apply_patch"})) return "edit";
  if (isOneOf(tool, {"Bash", "shell", "exec_command", "local_shell"})) return "run";
  if (isOneOf(tool, {"Read", "view_image"})) return "read";
  if (isOneOf(tool, {"Grep", "Glob", "WebSearch", "WebFetch", "web__run", "web_search"})) return "search";
  if (tool == "exec") {
    if (line.starts_with("Edited")) return "edit";
    if (line.starts_with("Ran")) return "run";
    if (line.starts_with("Searched")) return "search";
    if (line.starts_with("Looked at") || line.starts_with("Read ")) return "read";
  }
  return "tool";
}

std::vector<std::string> editedFiles(std::string_view tool, const json::Value& input) {
  if (isOneOf(tool, {"Edit", "MultiEdit", "NotebookEdit", "Write", "Read"})) {
    const std::string* path = textOf(input, "file_path");
    if (!path) path = textOf(input, "notebook_path");
    if (!path) return {};
    return {*path};
  }
  if (!isOneOf(tool, {"apply_patch", "exec"})) return {};
  const std::string* patch = textOf(input, "patch");
  std::string_view text = patch ? std::string_view(*patch) : textOr(input, "input");
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  eachLine(text, true, [&](std::string_view line) {
    auto rest = headerName(line, true);
    if (!rest) return;
    std::string name = text::trimWhitespaceAndNewlines(*rest);
    if (name.empty() || seen.contains(name)) return;
    seen.insert(name);
    names.push_back(std::move(name));
  });
  return names;
}

}  // namespace tarnwick::toolPhrasing
