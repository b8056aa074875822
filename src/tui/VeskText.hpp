#pragma once
// Pure text helpers that fit texts into the cell grid. Every width and count is in user-perceived
// characters (grapheme clusters), one per cell, wide ones included. Any thread may call them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::tui::veskText {

// The last component of a path, trailing slashes ignored ("/" stays "/").
std::string lastComponent(std::string_view path);
// `s` n times (none for n below 1).
std::string repeated(std::string_view s, int n);
// At most `width` characters: a longer text keeps width - 1 and ends in "…"; width below 1 is "".
std::string clip(std::string_view text, int width);
// Word wrapping at single spaces, each "\n" starting a source line; every line at most `width`
// characters (a width below 1 reads as 1).
std::vector<std::string> wrap(std::string_view text, int width);
// Hard wrapping by characters: pieces after the first are "  " and width - 2 characters (a width
// below 3 reads as 3). Every piece keeps its item's tag.
std::vector<std::pair<std::string, int>> wrapLinesIndexed(const std::vector<std::string>& texts, int width);
template <class Tag>
std::vector<std::pair<std::string, Tag>> wrapLines(const std::vector<std::pair<std::string, Tag>>& items, int width) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) texts.push_back(item.first);
  std::vector<std::pair<std::string, Tag>> out;
  for (auto& [piece, index] : wrapLinesIndexed(texts, width))
    out.emplace_back(std::move(piece), items[static_cast<size_t>(index)].second);
  return out;
}
// "**" and "`" removed; "#" headings lose their marks; "- " items become "• ".
std::string markdownLite(std::string_view text);
// "now", "<m>m", "<h>h" or "<d>d".
std::string age(long long seconds);
// Text from outside made safe for the grid: escape sequences (CSI, OSC, DCS and the like, and
// two-byte ESC sequences) removed and tabs expanded to the next multiple of 8 characters of their
// line; other control characters stay (the grid shows them as symbols).
std::string clean(std::string_view text);

// The draft cut into lines of exactly `width` characters (and at each "\n"), with the cursor (a
// character index) as (column, row). A cursor at the end of a full last line is at column 0 of an
// added empty line; a cursor before a character that moved on is at column `width` of the full line.
struct DraftLayout {
  std::vector<std::string> lines;
  int column = 0, row = 0;
};
DraftLayout layoutDraft(std::string_view draft, int cursor, int width);
// The same over a draft whose characters start at the byte offsets `starts`, with only the `rows` lines
// a view of that many rows around the cursor shows filled in (the others are left empty).
DraftLayout layoutDraft(std::string_view draft, const std::vector<size_t>& starts, int cursor, int width, int rows);
// Word motions over the draft's characters: only " " separates words, and a line break stops them.
int wordStart(const std::vector<std::string_view>& characters, int from);
int wordEnd(const std::vector<std::string_view>& characters, int from);

// The slash commands with their descriptions, in the order the composer lists them.
const std::vector<std::pair<std::string, std::string>>& slashCommands();
// The commands a draft starting with "/" names: an exact name first, then those it begins in table
// order; none for a draft with a space, a line break or a second "/".
std::vector<std::pair<std::string, std::string>> slashHits(std::string_view draft);
// A dropped or pasted file: the text trimmed, one pair of enclosing quotes removed, "\ " read as a
// space and a leading "~" as `home`; a path only when absolute, of one line, and naming an existing
// entry that is no folder.
std::optional<std::string> filePath(std::string_view text, const std::filesystem::path& home);

// The kind of one line of a diff.
enum class DiffKind { blank, file, hunk, added, removed, context };
// The first `kMostDiffLines` lines of a diff, each with its kind: a "diff --git" line becomes an empty
// separator, the "index", "---", "new file mode" and "deleted file mode" lines are left out, and the
// "+++ " line becomes "▸ " and the file's path (a deleted file's path from its "--- a/" line, with
// " (deleted)"; a path git quoted is read back).
inline constexpr size_t kMostDiffLines = 6000;
std::vector<std::pair<std::string, DiffKind>> classifyDiff(std::string_view diff);

// The mention being typed at the cursor (a character index): the text after the "@" that begins the
// cursor's word (words end only at " " and "\n"), or none.
std::optional<std::string> mentionQuery(std::string_view draft, int cursor);
// A folder's files for matching, each path and its last component lower-cased once.
struct MentionFiles {
  std::vector<std::string> paths, lowerPaths, lowerNames;
};
MentionFiles mentionFiles(std::vector<std::string> paths);
// At most 8 paths for a lower-case query: those whose last component begins with it, then those whose
// whole path holds it, each group in list order; an empty query gives the first 8.
inline constexpr size_t kMostMentionHits = 8;
std::vector<std::string> mentionMatches(const MentionFiles& files, std::string_view query);
std::vector<std::string> mentionMatches(const std::vector<std::string>& files, std::string_view query);
// The draft with the query before the cursor replaced by `hit` and a space, and the cursor after it.
std::pair<std::string, int> completeMention(std::string_view draft, int cursor, std::string_view query,
                                            std::string_view hit);

}  // namespace tarnwick::tui::veskText
