#include "tui/VeskText.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <limits>
#include <string_view>

#include "base/Files.hpp"
#include "base/Text.hpp"

namespace tarnwick::tui::veskText {

namespace {

using Clusters = std::vector<std::string_view>;

std::string joined(const Clusters& cs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.append(cs[i]);
  return out;
}

// Splits clusters at every cluster equal to `at`, keeping empty pieces.
std::vector<Clusters> splitAt(const Clusters& cs, std::string_view at) {
  std::vector<Clusters> out(1);
  for (auto c : cs) {
    if (c == at)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

void wrapSourceLine(const Clusters& line, size_t width, std::vector<std::string>& out) {
  Clusters current;
  for (const Clusters& word : splitAt(line, " ")) {
    if (!current.empty() && current.size() + word.size() + 1 > width) {
      out.push_back(joined(current, 0, current.size()));
      current.clear();
    }
    size_t start = 0;
    while (word.size() - start > width) {
      out.push_back(joined(word, start, start + width));
      start += width;
    }
    if (!current.empty()) current.push_back(" ");
    current.insert(current.end(), word.begin() + static_cast<std::ptrdiff_t>(start), word.end());
  }
  out.push_back(joined(current, 0, current.size()));
}

}  // namespace

std::string clip(std::string_view textIn, int width) {
  if (width < 1) return "";
  // A long text is cut from a prefix that surely holds more than `width` characters, so a megabyte
  // title costs what its first characters cost (the whole text only when its clusters are huge).
  const size_t room = text::byteBound(static_cast<size_t>(width) + 1);
  if (textIn.size() > room) {
    size_t cut = room;
    while (cut < textIn.size() && (static_cast<unsigned char>(textIn[cut]) & 0xC0) == 0x80) ++cut;
    auto head = text::graphemes(textIn.substr(0, cut));
    if (head.size() > static_cast<size_t>(width) + 1)
      return joined(head, 0, static_cast<size_t>(width - 1)) + std::string(text::ellipsis);
  }
  auto cs = text::graphemes(textIn);
  if (cs.size() <= static_cast<size_t>(width)) return std::string(textIn);
  return joined(cs, 0, static_cast<size_t>(width - 1)) + std::string(text::ellipsis);
}

std::vector<std::string> wrap(std::string_view textIn, int widthIn) {
  size_t width = widthIn < 1 ? 1 : static_cast<size_t>(widthIn);
  std::vector<std::string> out;
  for (const Clusters& line : splitAt(text::graphemes(textIn), "\n")) wrapSourceLine(line, width, out);
  return out;
}

std::vector<std::pair<std::string, int>> wrapLinesIndexed(const std::vector<std::string>& texts, int widthIn) {
  size_t width = widthIn < 3 ? 3 : static_cast<size_t>(widthIn);
  std::vector<std::pair<std::string, int>> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    int index = static_cast<int>(i);
    auto cs = text::graphemes(texts[i]);
    if (cs.size() <= width) {
      out.emplace_back(texts[i], index);
      continue;
    }
    out.emplace_back(joined(cs, 0, width), index);
    for (size_t at = width; at < cs.size(); at += width - 2)
      out.emplace_back("  " + joined(cs, at, std::min(cs.size(), at + width - 2)), index);
  }
  return out;
}

std::string markdownLite(std::string_view textIn) {
  std::string s;
  s.reserve(textIn.size());
  for (size_t i = 0; i < textIn.size(); ++i) {
    if (textIn[i] == '*' && i + 1 < textIn.size() && textIn[i + 1] == '*') {
      ++i;
      continue;
    }
    s += textIn[i];
  }
  std::string noTicks;
  noTicks.reserve(s.size());
  for (char c : s)
    if (c != '`') noTicks += c;
  std::string out;
  out.reserve(noTicks.size());
  size_t start = 0;
  for (;;) {
    size_t end = noTicks.find('\n', start);
    std::string_view line(noTicks.data() + start, (end == std::string::npos ? noTicks.size() : end) - start);
    if (!line.empty() && line[0] == '#') {
      size_t k = line.find_first_not_of("# ");
      out.append(k == std::string_view::npos ? std::string_view() : line.substr(k));
    } else if (line.substr(0, 2) == "- ") {
      out.append("\u2022 ");
      out.append(line.substr(2));
    } else {
      out.append(line);
    }
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string age(long long seconds) {
  if (seconds < 60) return "now";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string clean(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t column = 0;  // characters since the line's start, for tab stops
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b == 0x1B) {
      if (i + 1 >= in.size()) break;
      unsigned char x = static_cast<unsigned char>(in[i + 1]);
      if (x == '[') {
        // CSI: parameters and intermediates up to a final byte 0x40–0x7E.
        size_t j = i + 2;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
        i = j < in.size() ? j + 1 : j;
      } else if (x == ']' || x == 'P' || x == 'X' || x == '^' || x == '_') {
        // String sequences: up to BEL or ESC "\".
        size_t j = i + 2;
        while (j < in.size() && in[j] != '\a' && !(in[j] == 0x1B && j + 1 < in.size() && in[j + 1] == '\\')) ++j;
        i = j >= in.size() ? j : (in[j] == '\a' ? j + 1 : j + 2);
      } else {
        // Two-byte sequences; a character set choice takes one more byte.
        i += (x == '(' || x == ')' || x == '*' || x == '+' || x == '#' || x == '%') && i + 2 < in.size() ? 3 : 2;
      }
      continue;
    }
    if (b == '\t') {
      size_t spaces = 8 - column % 8;
      out.append(spaces, ' ');
      column += spaces;
      ++i;
      continue;
    }
    if (b == '\n') {
      out += '\n';
      column = 0;
      ++i;
      continue;
    }
    // A C1 CSI (U+009B) introduces a sequence too.
    if (b == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x9B) {
      size_t j = i + 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
      i = j < in.size() ? j + 1 : j;
      continue;
    }
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    len = std::min(len, in.size() - i);
    out.append(in.substr(i, len));
    // Continuation bytes and combining marks make the count a little high; tab stops only need to be
    // steady, not exact.
    if ((b & 0xC0) != 0x80) ++column;
    i += len;
  }
  return out;
}

DraftLayout layoutDraft(std::string_view draft, int cursor, int width) {
  std::vector<size_t> starts;
  for (std::string_view g : text::graphemes(draft)) starts.push_back(static_cast<size_t>(g.data() - draft.data()));
  return layoutDraft(draft, starts, cursor, width, std::numeric_limits<int>::max());
}

DraftLayout layoutDraft(std::string_view draft, const std::vector<size_t>& starts, int cursor, int widthIn, int rows) {
  const size_t width = widthIn < 1 ? 1 : static_cast<size_t>(widthIn);
  const size_t n = starts.size();
  auto at = [&](size_t i) {
    const size_t end = i + 1 < n ? starts[i + 1] : draft.size();
    return draft.substr(starts[i], end - starts[i]);
  };
  // Each line as the characters [from, to); a line break ends its line and is in none.
  std::vector<std::pair<size_t, size_t>> lines{{0, 0}};
  size_t count = 0;
  DraftLayout out;
  bool placed = false;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<int>(i) == cursor) {
      out.column = static_cast<int>(count);
      out.row = static_cast<int>(lines.size() - 1);
      placed = true;
    }
    if (draft[starts[i]] == '\n' && at(i).size() == 1) {
      lines.back().second = i;
      lines.emplace_back(i + 1, i + 1);
      count = 0;
      continue;
    }
    if (count >= width) {
      lines.back().second = i;
      lines.emplace_back(i, i);
      count = 0;
    }
    ++count;
  }
  lines.back().second = n;
  if (!placed) {
    if (count >= width) lines.emplace_back(n, n);
    out.column = static_cast<int>(lines.back().second - lines.back().first);
    out.row = static_cast<int>(lines.size() - 1);
  }
  const int total = static_cast<int>(lines.size());
  const int first = rows >= total ? 0 : std::clamp(out.row, 0, total - rows);
  out.lines.resize(lines.size());
  for (int k = first; k < total && k - first < rows; ++k) {
    const auto [from, to] = lines[static_cast<size_t>(k)];
    if (from < to) {
      const size_t end = to < n ? starts[to] : draft.size();
      out.lines[static_cast<size_t>(k)] = std::string(draft.substr(starts[from], end - starts[from]));
    }
  }
  return out;
}

int wordStart(const std::vector<std::string_view>& cs, int p) {
  p = std::clamp(p, 0, static_cast<int>(cs.size()));
  while (p >= 1 && cs[static_cast<size_t>(p - 1)] == " ") --p;
  while (p >= 1 && cs[static_cast<size_t>(p - 1)] != " " && cs[static_cast<size_t>(p - 1)] != "\n") --p;
  return p;
}

int wordEnd(const std::vector<std::string_view>& cs, int p) {
  const int n = static_cast<int>(cs.size());
  while (p < n && cs[static_cast<size_t>(p)] == " ") ++p;
  if (p >= n) return n;
  while (p < n && cs[static_cast<size_t>(p)] != " " && cs[static_cast<size_t>(p)] != "\n") ++p;
  return p;
}

const std::vector<std::pair<std::string, std::string>>& slashCommands() {
  static const std::vector<std::pair<std::string, std::string>> kCommands{
      {"/new", "start a new chat"},
      {"/search", "find a chat"},
      {"/answer", "answer the waiting question"},
      {"/cli", "open the agent's own CLI here"},
      {"/model", "pick the model for this chat"},
      {"/mode", "plan, edit or auto"},
      {"/stop", "stop the agent's turn"},
      {"/steps", "what the agent did, step by step"},
      {"/diff", "everything changed in this project"},
      {"/approve", "team: approve the plan"},
      {"/merge", "team: merge the work"},
      {"/attach", "attach a file: /attach <path>"},
      {"/close", "close this tab"},
      {"/away", "send questions to my iPhone"},
      {"/desk", "questions by this Mac first"},
      {"/auto", "questions wherever I am"},
      {"/lock", "lock this Mac; agents keep working"},
      {"/sidebar", "hide or show the sidebar"},
      {"/help", "every key"},
      {"/quit", "leave vesk"},
  };
  return kCommands;
}

std::vector<std::pair<std::string, std::string>> slashHits(std::string_view draft) {
  if (!draft.starts_with("/") || draft.find(' ') != std::string_view::npos ||
      draft.find('\n') != std::string_view::npos || draft.find('/', 1) != std::string_view::npos)
    return {};
  std::string typed = text::lower(draft);
  std::vector<std::pair<std::string, std::string>> exact, others;
  for (const auto& command : slashCommands()) {
    if (command.first == typed)
      exact.push_back(command);
    else if (command.first.starts_with(typed))
      others.push_back(command);
  }
  exact.insert(exact.end(), others.begin(), others.end());
  return exact;
}

std::optional<std::string> filePath(std::string_view input, const std::filesystem::path& home) {
  std::string t = text::trimWhitespaceAndNewlines(input);
  if (t.size() > 1 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"')))
    t = t.substr(1, t.size() - 2);
  // Only "/…" or "~…" can become an absolute path, and none longer than the system takes (escaped
  // spaces count twice).
  if (t.empty() || (t.front() != '/' && t.front() != '~') || t.size() > 2 * static_cast<size_t>(PATH_MAX))
    return std::nullopt;
  std::string unescaped;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == ' ') {
      unescaped += ' ';
      ++i;
    } else {
      unescaped += t[i];
    }
  }
  std::string path = files::expandTilde(unescaped, home);
  if (!path.starts_with("/") || path.find('\n') != std::string::npos) return std::nullopt;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
  return path;
}

}  // namespace tarnwick::tui::veskText
