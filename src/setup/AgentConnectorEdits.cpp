// The text edits of Codex's TOML file and of the marked instruction blocks.
#include <optional>

#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "setup/AgentConnector.hpp"
#include "setup/AgentDocuments.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kUnfinished = "Codex's TOML has an unfinished value. No files were changed.";
constexpr std::string_view kEndWithoutStart =
    "The Tarnwick instructions have incomplete markers. No files were changed.";
constexpr std::string_view kStartWithoutEnd =
    "The Tarnwick instructions have incomplete markers. Fix them before connecting or disconnecting.";

std::string regexEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-/#&~!\"'<>=:, ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// What the line scan keeps between lines: brackets open at the top level and an open multi-line
// string.
struct TomlState {
  int depth = 0;
  std::optional<std::string_view> multiline;  // "\"\"\"" or "'''"

  // Jumps from one character that matters to the next: each line is read once.
  void scan(std::string_view line) {
    constexpr auto npos = std::string_view::npos;
    size_t i = 0;
    char quote = 0;  // a one-line string opened on this line
    while (i < line.size()) {
      if (multiline) {
        bool basic = multiline->front() == '"';
        size_t next = line.find_first_of(basic ? "\"\\" : "'", i);
        if (next == npos) return;
        if (line.compare(next, 3, *multiline) == 0) {
          multiline.reset();
          i = next + 3;
        } else {
          i = next + (line[next] == '\\' ? 2 : 1);
        }
        continue;
      }
      if (quote) {
        size_t next = line.find_first_of(quote == '"' ? "\"\\" : "'", i);
        if (next == npos) return;
        if (line[next] == '\\') {
          i = next + 2;
        } else {
          quote = 0;
          i = next + 1;
        }
        continue;
      }
      size_t next = line.find_first_of("#\"'[]{}", i);
      if (next == npos) return;
      char c = line[next];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        if (line.compare(next, 3, std::string(3, c)) == 0) {
          multiline = c == '"' ? std::string_view("\"\"\"") : std::string_view("\'\'\'");
          i = next + 3;
        } else {
          quote = c;
          i = next + 1;
        }
        continue;
      }
      depth += (c == '[' || c == '{') ? 1 : -1;
      i = next + 1;
    }
  }
};

// The header expression's answer for a line of printable ASCII (tabs too, and a carriage return at
// its end), worked out without the regex engine: "[", at least one character, "]" (or "]]"), then
// only blanks and perhaps a comment. None for any other line, which the expression judges itself.
std::optional<bool> plainHeader(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (char c : line)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  size_t open = line.find_first_not_of(" \t");
  if (open == std::string_view::npos || line[open] != '[') return false;
  std::string_view rest = line.substr(open + 1);
  for (size_t p = 1; p < rest.size(); ++p) {
    if (rest[p] != ']') continue;
    for (size_t after : {p + 1, p + 2}) {
      if (after == p + 2 && (after > rest.size() || rest[p + 1] != ']')) continue;
      size_t end = rest.find_first_not_of(" \t", after);
      if (end == std::string_view::npos || rest[end] == '#') return true;
    }
  }
  return false;
}

// Calls `each(line, header, last)` for every line in order, `header` true for a table header at the
// top level (outside brackets and multi-line strings). Throws on an unfinished value at the end.
template <class Each>
void walkToml(std::string_view text, Each&& each) {
  const text::Regex header(R"(^\s*\[\[?.+\]\]?\s*(?:#.*)?$)");
  TomlState state;
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : lf - at);
    bool isHeader = false;
    if (!state.multiline && state.depth == 0) {
      // Only a line that starts with a bracket can be a header; the rest never reach the expression.
      size_t first = line.find_first_not_of(" \t\r\f\v");
      if (first != std::string_view::npos && line[first] == '[') {
        std::optional<bool> plain = plainHeader(line);
        isHeader = plain ? *plain : header.search(line, {});
      }
    }
    each(line, isHeader, last);
    state.scan(line);
    if (last) break;
    at = lf + 1;
  }
  if (state.multiline || state.depth != 0) throw IntegrationError(std::string(kUnfinished));
}

struct TomlSplit {
  std::string kept;
  std::string removed;
  bool found = false;
};

TomlSplit splitToml(std::string_view text, std::string_view server) {
  std::string e = regexEscaped(server);
  const text::Regex ours(R"(^\s*\[\s*(?:mcp_servers|"mcp_servers"|'mcp_servers')\s*\.\s*(?:)" + e + "|\"" + e + "\"|'" +
                         e + R"(')\s*(?:\.[^\]]+)?\]\s*(?:#.*)?$)");
  TomlSplit out;
  out.kept.reserve(text.size());
  bool skipping = false;
  walkToml(text, [&](std::string_view line, bool header, bool last) {
    if (header) {
      // Every spelling of the server's header holds its name as it is.
      skipping = line.find(server) != std::string_view::npos && ours.search(line, {});
      if (skipping) out.found = true;
    }
    std::string& into = skipping ? out.removed : out.kept;
    into += line;
    if (!last) into += '\n';
  });
  return out;
}

}  // namespace

std::pair<std::string, bool> AgentConnector::tomlWithout(std::string_view text, std::string_view server) {
  TomlSplit split = splitToml(text, server);
  return {std::move(split.kept), split.found};
}

std::string AgentConnector::tomlTables(std::string_view text, std::string_view server) {
  return splitToml(text, server).removed;
}

std::vector<size_t> AgentConnector::tomlHeaderLines(std::string_view text) {
  std::vector<size_t> out;
  size_t number = 0;
  walkToml(text, [&](std::string_view, bool header, bool) {
    if (header) out.push_back(number);
    ++number;
  });
  return out;
}

std::pair<std::string, bool> AgentConnector::withoutMarkedBlock(std::string text, std::string_view start,
                                                                std::string_view end) {
  bool found = false;
  size_t from = 0;
  for (;;) {
    size_t s = text.find(start, from);
    if (s == std::string::npos) {
      if (text.find(end) != std::string::npos) throw IntegrationError(std::string(kEndWithoutStart));
      return {std::move(text), found};
    }
    size_t e = text.find(end, s + start.size());
    if (e == std::string::npos) throw IntegrationError(std::string(kStartWithoutEnd));
    size_t again = text.find(start, s + start.size());
    if (again != std::string::npos && again < e) throw IntegrationError(std::string(kStartWithoutEnd));
    size_t stop = e + end.size();
    if (stop < text.size() && text[stop] == '\n') ++stop;
    text.erase(s, stop - s);
    found = true;
    // Nothing before the block held a start marker; one may only have formed across the cut.
    from = s >= start.size() ? s - start.size() + 1 : 0;
  }
}

std::string AgentConnector::withActionsBlock(const std::string& text) {
  withoutMarkedBlock(text, agentDocuments::kActionsStart, agentDocuments::kActionsEnd);
  size_t s = text.find(agentDocuments::kActionsStart);
  size_t e = s == std::string::npos ? std::string::npos
                                    : text.find(agentDocuments::kActionsEnd, s + agentDocuments::kActionsStart.size());
  if (e != std::string::npos) {
    std::string out = text;
    return out.replace(s, e + agentDocuments::kActionsEnd.size() - s, agentDocuments::actionsBlock());
  }
  std::string out = text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += agentDocuments::actionsBlock();
  out += '\n';
  return out;
}

}  // namespace tarnwick
