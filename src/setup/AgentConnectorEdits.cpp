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

  void scan(std::string_view line) {
    size_t i = 0;
    std::optional<char> quote;  // a one-line string opened on this line
    while (i < line.size()) {
      std::string_view rest = line.substr(i);
      if (multiline) {
        if (rest.starts_with(*multiline)) {
          multiline.reset();
          i += 3;
        } else if (*multiline == "\"\"\"" && rest.front() == '\\') {
          i += 2;
        } else {
          ++i;
        }
        continue;
      }
      if (quote) {
        if (*quote == '"' && rest.front() == '\\') {
          i += 2;
        } else {
          if (rest.front() == *quote) quote.reset();
          ++i;
        }
        continue;
      }
      char c = rest.front();
      if (c == '#') break;
      if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
        multiline = rest.substr(0, 3) == "\"\"\"" ? std::string_view("\"\"\"") : std::string_view("'''");
        i += 3;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    }
  }
};

struct TomlSplit {
  std::string kept;
  std::string removed;
  bool found = false;
};

TomlSplit splitToml(std::string_view text, std::string_view server) {
  const text::Regex header(R"(^\s*\[\[?.+\]\]?\s*(?:#.*)?$)");
  std::string e = regexEscaped(server);
  const text::Regex ours(R"(^\s*\[\s*(?:mcp_servers|"mcp_servers"|'mcp_servers')\s*\.\s*(?:)" + e + "|\"" + e + "\"|'" +
                         e + R"(')\s*(?:\.[^\]]+)?\]\s*(?:#.*)?$)");
  TomlSplit out;
  TomlState state;
  bool skipping = false;
  size_t at = 0;
  for (;;) {
    size_t lf = text.find('\n', at);
    bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : lf - at);
    if (!state.multiline && state.depth == 0) {
      // Only a line that starts with a bracket can be a header; the rest never reach the expressions.
      size_t first = line.find_first_not_of(" \t\r\f\v");
      if (first != std::string_view::npos && line[first] == '[' && header.search(line, {})) {
        skipping = ours.search(line, {});
        if (skipping) out.found = true;
      }
    }
    std::string& into = skipping ? out.removed : out.kept;
    into += line;
    if (!last) into += '\n';
    state.scan(line);
    if (last) break;
    at = lf + 1;
  }
  if (state.multiline || state.depth != 0) throw IntegrationError(std::string(kUnfinished));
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
