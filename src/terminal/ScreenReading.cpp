// Reading an agent's full-screen interface: questions with choices, the reply so far, permission
// prompts, answering keys and the squashed text used to find a transcript snippet on a screen.
// Every pattern here is a hand scanner over code points (ICU classes through base/Text), so a long
// screen never runs into a regex time limit and never changes its answer because of one.
#include "terminal/ScreenReading.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kFrameCharacters = " │┃║╭╮╰╯─━═┌┐└┘╌┄┈╍┅┉";
constexpr std::string_view kChoiceMarkers = "❯›>▶→";
constexpr std::string_view kRuleCharacters = "─━═";
constexpr std::string_view kInputBoxEdge = "──────────";  // ten U+2500

constexpr size_t kContextLimit = 600;
constexpr size_t kLabelLimit = 200;
constexpr size_t kFooterLimit = 140;
constexpr size_t kReplyWindow = 600;
constexpr size_t kInputBoxHeight = 12;
constexpr size_t kMinimumReply = 12;
constexpr size_t kPermissionWindow = 1500;
constexpr size_t kSquashLimit = 40;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Whether code point c is one of the code points of `set` (a UTF-8 string).
bool inSet(char32_t c, std::string_view set) {
  for (size_t i = 0; i < set.size();)
    if (text::nextCodePoint(set, i) == c) return true;
  return false;
}

// Only spaces and tabs (or nothing).
bool isBlank(std::string_view s) { return text::trimSpaces(s).empty(); }

// The line terminators of the regex engine: what "." never matches and what "$" may stand before.
bool isLineTerminator(char32_t c) {
  return c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// s without one line terminator at its end (CR LF counts as one).
std::string_view withoutFinalTerminator(std::string_view s) {
  if (endsWith(s, "\r\n")) return s.substr(0, s.size() - 2);
  if (s.empty()) return s;
  size_t end = s.size();
  char32_t c = text::previousCodePoint(s, end);
  return isLineTerminator(c) ? s.substr(0, end) : s;
}

// Whether s matches "\s+(.+)$" from its start to its end.
bool isSpacedLabel(std::string_view s) {
  std::string_view body = withoutFinalTerminator(s);
  // The label (.+) cannot hold a line terminator, so it starts after the last one; \s+ must cover
  // everything before it, and at least the first code point.
  size_t labelStart = 0;
  for (size_t i = 0; i < body.size();) {
    char32_t c = text::nextCodePoint(body, i);
    if (isLineTerminator(c)) labelStart = i;
  }
  if (body.empty()) return false;
  size_t firstEnd = 0;
  text::nextCodePoint(body, firstEnd);
  labelStart = std::max(labelStart, firstEnd);
  if (labelStart >= body.size()) return false;
  for (size_t i = 0; i < labelStart;)
    if (!text::isRegexSpace(text::nextCodePoint(body, i))) return false;
  return true;
}

// "^\S \S+ for \d": a finished-turn status line such as "✻ Worked for 12s".
bool isFinishedTurn(std::string_view s) {
  size_t i = 0;
  if (s.empty() || text::isRegexSpace(text::nextCodePoint(s, i))) return false;
  if (i >= s.size() || s[i] != ' ') return false;
  ++i;
  size_t wordStart = i;
  while (i < s.size()) {
    size_t next = i;
    if (text::isRegexSpace(text::nextCodePoint(s, next))) break;
    i = next;
  }
  if (i == wordStart) return false;
  if (!startsWith(s.substr(i), " for ")) return false;
  i += 5;
  return i < s.size() && text::isDecimalDigit(text::nextCodePoint(s, i));
}

// "^[A-Z][A-Za-z_]*(\(| \d)": a tool call such as "Bash(ls)" or "Read 3 files".
bool isToolCall(std::string_view s) {
  auto isAsciiLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return false;
  size_t i = 1;
  while (i < s.size() && (isAsciiLetter(s[i]) || s[i] == '_')) ++i;
  if (i >= s.size()) return false;
  if (s[i] == '(') return true;
  if (s[i] != ' ') return false;
  ++i;
  return i < s.size() && text::isDecimalDigit(text::nextCodePoint(s, i));
}

// "^(\s|[-*•#>|]|\d+[.)] |```)": a line that starts a block of its own (indented text, a list item,
// a quote, a heading, a table row, a numbered item or a code fence), so it never continues the line
// above.
bool startsOwnLine(std::string_view s) {
  if (s.empty()) return false;
  if (startsWith(s, "```")) return true;
  size_t i = 0;
  char32_t first = text::nextCodePoint(s, i);
  if (text::isRegexSpace(first) || inSet(first, "-*•#>|")) return true;
  size_t j = 0;
  size_t digits = 0;
  while (j < s.size()) {
    size_t next = j;
    if (!text::isDecimalDigit(text::nextCodePoint(s, next))) break;
    j = next;
    ++digits;
  }
  return digits > 0 && j + 1 < s.size() && (s[j] == '.' || s[j] == ')') && s[j + 1] == ' ';
}

bool startsWithSelectionMarker(std::string_view s) { return startsWith(s, "❯ ") || startsWith(s, "› "); }

// A horizontal rule: trimmed, at least 20 characters, all of them rule characters.
bool isRule(std::string_view raw) {
  std::string trimmed = text::trimSpaces(raw);
  size_t count = 0;
  for (size_t i = 0; i < trimmed.size(); ++count)
    if (!inSet(text::nextCodePoint(trimmed, i), kRuleCharacters)) return false;
  return count >= 20;
}

std::vector<std::string> cleanAll(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(ScreenReading::clean(line));
  return out;
}

std::string squashed(std::string_view input, size_t limit) {
  std::string lowered = text::lower(input);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < lowered.size() && kept < limit;) {
    size_t start = i;
    char32_t c = text::nextCodePoint(lowered, i);
    if (!text::isLetterMarkOrNumber(c)) continue;
    out.append(lowered, start, i - start);
    ++kept;
  }
  return out;
}

}  // namespace

std::string ScreenReading::clean(std::string_view line) {
  size_t start = 0;
  while (start < line.size()) {
    size_t next = start;
    if (!inSet(text::nextCodePoint(line, next), kFrameCharacters)) break;
    start = next;
  }
  size_t end = line.size();
  while (end > start) {
    size_t previous = end;
    if (!inSet(text::previousCodePoint(line, previous), kFrameCharacters)) break;
    end = previous;
  }
  return text::trimSpaces(line.substr(start, end - start));
}

std::optional<ScreenReading::Choice> ScreenReading::option(std::string_view cleaned) {
  if (cleaned.empty()) return std::nullopt;
  Choice choice;
  size_t i = 0;
  if (inSet(text::nextCodePoint(cleaned, i), kChoiceMarkers)) {
    choice.marked = true;
    while (i < cleaned.size()) {
      size_t next = i;
      if (!text::isRegexSpace(text::nextCodePoint(cleaned, next))) break;
      i = next;
    }
  } else {
    i = 0;
  }
  if (i + 1 >= cleaned.size() || cleaned[i] < '1' || cleaned[i] > '9') return std::nullopt;
  if (cleaned[i + 1] != '.' && cleaned[i + 1] != ')') return std::nullopt;
  std::string_view rest = cleaned.substr(i + 2);
  if (!isSpacedLabel(rest)) return std::nullopt;
  choice.n = cleaned[i] - '0';
  choice.label = text::trimSpaces(rest);
  if (choice.label.empty()) return std::nullopt;
  return choice;
}

std::optional<ScreenPrompt> ScreenReading::numberedPrompt(const std::vector<std::string>& lines) {
  const std::vector<std::string> cleaned = cleanAll(lines);
  const long count = static_cast<long>(cleaned.size());

  long last = count - 1;
  std::optional<Choice> lastChoice;
  for (; last >= 0; --last)
    if ((lastChoice = option(cleaned[last]))) break;
  if (!lastChoice) return std::nullopt;

  // Hints and footers below the choices: a few short lines at most.
  size_t below = 0;
  for (long k = last + 1; k < count; ++k) {
    if (cleaned[k].empty()) continue;
    if (++below > 3 || text::graphemeCount(cleaned[k]) >= kFooterLimit) return std::nullopt;
  }

  // Upward from the last choice; lines between two choices continue the label of the upper one.
  std::deque<Choice> choices{*lastChoice};
  long first = last;
  std::vector<std::string> pending;  // bottom-up
  for (long k = last - 1; k >= 0; --k) {
    if (auto choice = option(cleaned[k])) {
      if (choice->n != choices.front().n - 1) break;
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) choice->label += " " + *it;
      pending.clear();
      choices.push_front(std::move(*choice));
      first = k;
      continue;
    }
    if (cleaned[k].empty()) break;
    if (pending.size() >= 3 || choices.front().n < 2) break;
    pending.push_back(cleaned[k]);
  }

  if (choices.size() < 2 || choices.front().n != 1) return std::nullopt;
  auto marked = std::find_if(choices.begin(), choices.end(), [](const Choice& c) { return c.marked; });
  if (marked == choices.end()) return std::nullopt;

  long question = first - 1;
  while (question >= 0 && cleaned[question].empty()) --question;
  if (question < 0) return std::nullopt;

  // The context lies below the nearest horizontal rule, or in the few lines above the question.
  long contextStart = std::max(0L, question - 4);
  for (long k = question - 1; k >= 0; --k)
    if (k < static_cast<long>(lines.size()) && isRule(lines[k])) {
      contextStart = k + 1;
      break;
    }
  std::vector<std::string> context;
  for (long k = contextStart; k < question; ++k)
    if (!cleaned[k].empty()) context.push_back(cleaned[k]);
  if (context.size() > 4) context.erase(context.begin(), context.end() - 4);

  ScreenPrompt prompt;
  prompt.question = cleaned[question];
  if (!context.empty()) prompt.context = text::prefix(text::join(context, " · "), kContextLimit);
  for (const auto& choice : choices) prompt.options.push_back({choice.n, text::prefix(choice.label, kLabelLimit)});
  prompt.selected = marked->n;
  return prompt;
}

std::optional<ScreenPrompt> ScreenReading::unnumbered(const std::vector<std::string>& cleaned,
                                                      const std::vector<std::string>& /*raw*/) {
  const long count = static_cast<long>(cleaned.size());
  long confirm = count - 1;
  for (; confirm >= 0; --confirm)
    if (startsWith(text::lower(cleaned[confirm]), "enter to confirm")) break;
  if (confirm <= 0) return std::nullopt;
  for (long k = confirm + 1; k < count; ++k)
    if (!cleaned[k].empty()) return std::nullopt;

  long selected = confirm - 1;
  for (; selected >= 0; --selected)
    if (startsWithSelectionMarker(cleaned[selected])) break;
  if (selected < 0) return std::nullopt;

  // The choices: short neighbouring lines that do not read as a sentence or a heading.
  auto fits = [](const std::string& line) {
    return !line.empty() && text::graphemeCount(line) <= 79 && !endsWith(line, ".") && !endsWith(line, ":");
  };
  long top = selected;
  while (top - 1 >= 0 && selected - (top - 1) <= 6 && fits(cleaned[top - 1])) --top;
  long bottom = selected;
  while (bottom + 1 < confirm && (bottom + 1) - selected <= 6 && fits(cleaned[bottom + 1])) ++bottom;
  long size = bottom - top + 1;
  if (size < 2 || size > 6) return std::nullopt;

  ScreenPrompt prompt;
  for (long k = top; k <= bottom; ++k) {
    std::string_view line = cleaned[k];
    if (startsWithSelectionMarker(line)) line.remove_prefix(line.find(' ') + 1);
    prompt.options.push_back({k - top + 1, text::prefix(line, kLabelLimit)});
  }
  prompt.selected = selected - top + 1;

  std::vector<std::string> above;
  for (long k = 0; k < top; ++k)
    if (!cleaned[k].empty()) above.push_back(cleaned[k]);
  std::vector<std::string> recent(above.size() > 8 ? above.end() - 8 : above.begin(), above.end());
  if (text::contains(text::lower(text::join(recent, " ")), "trust")) {
    prompt.question = "Do you trust this folder?";
    for (auto it = above.rbegin(); it != above.rend(); ++it)
      if (startsWith(*it, "/") || startsWith(*it, "~")) {
        prompt.context = *it;
        break;
      }
  } else {
    prompt.question = above.empty() ? "Choose an option" : above.back();
  }
  return prompt;
}

std::optional<ScreenPrompt> ScreenReading::prompt(const std::vector<std::string>& lines) {
  if (auto numbered = numberedPrompt(lines)) return numbered;
  return unnumbered(cleanAll(lines), lines);
}

std::optional<std::string> ScreenReading::liveReply(const std::vector<std::string>& all, int cols) {
  size_t from = all.size() > kReplyWindow ? all.size() - kReplyWindow : 0;
  std::vector<std::string_view> lines(all.begin() + static_cast<long>(from), all.end());

  // The input box sits between the last two edges; the reply is above it.
  std::vector<size_t> edges;
  for (size_t k = 0; k < lines.size(); ++k)
    if (startsWith(lines[k], kInputBoxEdge)) edges.push_back(k);
  if (edges.size() < 2) return std::nullopt;
  size_t boxTop = edges[edges.size() - 2];
  if (lines.size() - boxTop > kInputBoxHeight) return std::nullopt;
  lines.resize(boxTop);

  while (!lines.empty() && (isBlank(lines.back()) || text::contains(lines.back(), "· /effort"))) lines.pop_back();

  // A status line right above the box: a finished turn means no reply is in progress; a spinner
  // goes.
  if (!lines.empty()) {
    std::string_view last = lines.back();
    size_t i = 0;
    char32_t first = text::nextCodePoint(last, i);
    if (!text::isLetterMarkOrNumber(first) && first != ' ' && !startsWith(last, "⏺") && !startsWith(last, "●")) {
      if (isFinishedTurn(last)) return std::nullopt;
      if (text::contains(last, text::ellipsis)) lines.pop_back();
    }
  }
  while (!lines.empty() && isBlank(lines.back())) lines.pop_back();

  auto isReplyStart = [](std::string_view s) { return startsWith(s, "⏺ ") || startsWith(s, "● "); };
  auto start = std::find_if(lines.rbegin(), lines.rend(), isReplyStart);
  if (start == lines.rend()) return std::nullopt;
  size_t startIndex = lines.size() - 1 - static_cast<size_t>(start - lines.rbegin());
  for (size_t k = startIndex + 1; k < lines.size(); ++k)
    if (startsWith(lines[k], "❯ ") || startsWith(lines[k], "> ")) return std::nullopt;

  std::vector<std::string_view> reply(lines.begin() + static_cast<long>(startIndex), lines.end());
  reply[0].remove_prefix(reply[0].find(' ') + 1);  // the marker and its space
  for (auto line : reply)
    if (startsWith(text::trimSpaces(line), "⎿")) return std::nullopt;
  if (isToolCall(reply[0])) return std::nullopt;
  while (!reply.empty() && isBlank(reply.back())) reply.pop_back();
  if (reply.empty()) return std::nullopt;

  // Undo the terminal's wrapping: a line continues the one above (a space) only where its first word
  // could not have fitted at the end of that line.
  const long width = static_cast<long>(cols) - 2;
  std::string out(reply[0]);
  std::string_view previous = reply[0];
  for (size_t k = 1; k < reply.size(); ++k) {
    std::string_view line = reply[k];
    if (startsWith(line, "  ")) line.remove_prefix(2);
    std::string_view separator = "\n";
    if (!line.empty() && !previous.empty() && !startsOwnLine(line)) {
      std::string_view word = line.substr(0, line.find(' '));
      long needed = static_cast<long>(text::graphemeCount(previous) + text::graphemeCount(word) + 1);
      if (needed > width) separator = " ";
    }
    out += separator;
    out += line;
    previous = line;
  }
  std::string result = text::trimWhitespaceAndNewlines(out);
  if (text::graphemeCount(result) < kMinimumReply) return std::nullopt;
  return result;
}

bool ScreenReading::showsPermissionPrompt(std::string_view screen) {
  // The footer of the agent's ordinary input box rules a prompt out.
  std::vector<std::string> footer;
  for (size_t end = screen.size(); footer.size() < 4;) {
    size_t newline = end == 0 ? std::string_view::npos : screen.rfind('\n', end - 1);
    size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string trimmed = text::trimSpaces(screen.substr(begin, end - begin));
    if (!trimmed.empty()) footer.insert(footer.begin(), std::move(trimmed));
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  std::string footerText = text::lower(text::join(footer, "\n"));
  if (text::contains(footerText, "shift+tab to cycle") || text::contains(footerText, "? for shortcuts")) return false;

  // Notices about limits mention permissions too; their lines do not count.
  std::string lowered = text::lower(text::suffix(screen, kPermissionWindow));
  std::string tail;
  bool firstKept = true;
  for (size_t begin = 0;;) {
    size_t newline = lowered.find('\n', begin);
    std::string_view line = std::string_view(lowered).substr(begin, newline - begin);
    if (!text::contains(line, "continuing automatically") && !text::contains(line, "usage limit reached")) {
      if (!firstKept) tail += '\n';
      tail += line;
      firstKept = false;
    }
    if (newline == std::string::npos) break;
    begin = newline + 1;
  }

  static constexpr std::string_view kPhrases[] = {
      "do you want to proceed",
      "do you want to make this edit",
      "do you want to create",
      "do you want to allow",
      "allow command",
      "approve this",
      "[y/n]",
      "(y/n)",
      "and don't ask again",
      "would you like to run the following command",
      "allow this",
      "permission to",
      "❯ 1.",
      "› 1.",
      "do you trust",
      "trust the files",
      "yes, proceed",
      "enter to confirm",
      "esc to cancel",
  };
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view phrase) { return text::contains(tail, phrase); });
}

bool ScreenReading::answersQuestion(std::string_view bytes) {
  if (bytes.empty()) return false;
  if (bytes[0] == 27) return bytes.size() == 1;
  if (text::contains(bytes, "\r")) return true;
  return bytes.size() == 1 && bytes[0] >= '1' && bytes[0] <= '9';
}

std::string ScreenReading::squash(std::string_view input) { return squashed(input, kSquashLimit); }

std::string ScreenReading::squashAll(std::string_view input) { return squashed(input, std::string::npos); }

}  // namespace tarnwick
