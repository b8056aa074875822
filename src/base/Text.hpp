#pragma once
// Text on ICU: "characters" are user-perceived characters (grapheme clusters) for every count and cut.
// Cuts never split a UTF-8 sequence. All inputs are UTF-8; invalid sequences count as U+FFFD.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::text {

bool isValidUtf8(std::string_view s);
// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string sanitizeUtf8(std::string_view s);

size_t graphemeCount(std::string_view s);
// The bytes a text limited to `graphemes` characters may take: room for long clusters (accented
// letters, flags, emoji with modifiers) at 8 bytes each on average, never less than 4 KiB. A count
// of characters alone lets one letter with a hundred thousand accents through.
inline constexpr size_t byteBound(size_t graphemes) { return graphemes * 8 > 4096 ? graphemes * 8 : 4096; }
// At most `graphemes` characters and at most byteBound(graphemes) bytes; the bytes are looked at
// first, so an oversized value costs no segmentation.
inline bool withinLimit(std::string_view s, size_t graphemes) {
  return s.size() <= byteBound(graphemes) && graphemeCount(s) <= graphemes;
}
// Each grapheme cluster of s, as bytes of s, in order.
std::vector<std::string_view> graphemes(std::string_view s);
// The first / last n grapheme clusters, as bytes of s (the whole of s when it has no more than n).
std::string prefix(std::string_view s, size_t n);
std::string suffix(std::string_view s, size_t n);
// At most maxBytes bytes of s, cut at a UTF-8 sequence boundary.
std::string cutBytes(std::string_view s, size_t maxBytes);

// The pieces with `separator` between each two.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);
// The ellipsis (U+2026) that marks a cut text.
inline constexpr std::string_view ellipsis = "\u2026";
// Whether `part` occurs in `s`, byte for byte (an empty part always does). The C library's search,
// several times faster than a plain find over long transcript lines.
bool contains(std::string_view s, std::string_view part);

// Trims, by code point from both ends (an invalid sequence is never trimmed):
// - "spaces and tabs": the space separators (general category Zs) and TAB, not line breaks; this is
//   also the HTTP parser's "blanks";
// - "white space and line breaks": the Unicode White_Space property (TAB..CR, U+0085, U+00A0,
//   U+2028/9, U+3000, ...);
// - ASCII blanks only: space, tab, CR, LF.
std::string trimSpaces(std::string_view s);
std::string trimWhitespaceAndNewlines(std::string_view s);
std::string trimAscii(std::string_view s);

// Full Unicode case mapping in the root locale (the result is valid UTF-8).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Every word (a run between Unicode white space) with its first character upper case and the rest
// lower case; the white space kept as it is.
std::string capitalizedWords(std::string_view s);
std::string asciiLower(std::string_view s);

// Code points, for scanners that stand in for a fixed pattern on subjects too long for a time-limited
// regex. An invalid sequence reads as U+FFFD and is stepped over as one unit.
// The code point that starts at byte `i`; moves `i` past it (`i` must be below s.size()).
char32_t nextCodePoint(std::string_view s, size_t& i);
// The code point that ends at byte `end`; moves `end` to its start (`end` must be above 0).
char32_t previousCodePoint(std::string_view s, size_t& end);
// Appends the UTF-8 bytes of `c`, a Unicode scalar value (up to U+10FFFF, never a surrogate).
void appendCodePoint(std::string& out, char32_t c);
// The classes of the regex engine: \s (tab, line feed, form feed, carriage return and the Z
// categories), \w (alphabetic, marks, decimal digits, connector punctuation, ZWNJ, ZWJ) and \d
// (decimal digits of any script).
bool isRegexSpace(char32_t c);
bool isRegexWord(char32_t c);
bool isDecimalDigit(char32_t c);
// The general categories L (letters), M (marks) and N (numbers of every kind).
bool isLetterMarkOrNumber(char32_t c);
// The general categories L and N only.
bool isLetterOrNumber(char32_t c);

// ICU regular expressions (the same syntax the platform's own regex class uses).
class Regex {
 public:
  // Throws std::invalid_argument on a bad pattern.
  explicit Regex(std::string_view pattern, bool caseInsensitive = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  struct Match {
    std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
  };
  // The limit is wall-clock time for the whole call; zero means none. A search that runs out of
  // time (or out of backtracking memory) counts as no match: search is false, firstMatch is empty,
  // allMatches is empty and replaceAll returns the subject unchanged. Invalid UTF-8 in the subject
  // reads as U+FFFD. The replacement uses "$1" for groups and a backslash to escape; a reference to a
  // group the pattern lacks throws std::invalid_argument.
  bool search(std::string_view subject, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;
  std::optional<Match> firstMatch(std::string_view subject,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;
  std::vector<Match> allMatches(std::string_view subject,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;
  std::string replaceAll(std::string_view subject, std::string_view replacement,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;

 private:
  struct Impl;
  Impl* impl_;
};

// Terminal columns: a character (grapheme cluster) takes two columns when it is East Asian Wide or
// Fullwidth or shows as an emoji (Emoji_Presentation, or a variation selector 16 in it), else one.
size_t columns(std::string_view s);
// s in exactly `width` columns: padded with spaces when it takes fewer, otherwise cut at a character
// boundary to at most width - 1 columns, then "\u2026" and spaces up to the width.
std::string fitColumns(std::string_view s, size_t width);

}  // namespace tarnwick::text
