#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Text.hpp"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- UTF-8 validation and sanitising ----

struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string sanitized;
};

TEST(Utf8, ValidatesAndReplacesEachMaximalInvalidSubpart) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "hello", true, "hello"},
      {"nul is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"noncharacter U+FFFF is still UTF-8", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte",
       "a\x80"
       "b",
       false, "a" + kFFFD + "b"},
      {"bytes that never occur", "\xFE\xFF", false, kFFFD + kFFFD},
      {"overlong slash", "\xC0\xAF", false, kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated three-byte sequence is one subpart",
       "\xE2\x82"
       "x",
       false, kFFFD + "x"},
      {"truncated four-byte sequence at the end", "a\xF0\x9F\x98", false, "a" + kFFFD},
      {"lead byte followed by a new lead", "\xC3\xC3\xA9", false, kFFFD + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::isValidUtf8(c.input), c.valid);
    EXPECT_EQ(text::sanitizeUtf8(c.input), c.sanitized);
    EXPECT_TRUE(text::isValidUtf8(text::sanitizeUtf8(c.input)));
  }
}

// ---- Grapheme clusters ----

struct GraphemeCase {
  const char* name;
  std::string input;
  size_t count;
};

const std::vector<GraphemeCase>& graphemeCases() {
  static const std::vector<GraphemeCase> cases = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"CRLF is one", "a\r\nb", 3},
      {"combining acute", "e\xCC\x81", 1},
      {"two combining marks",
       "a\xCC\x88\xCC\x81"
       "b",
       2},
      {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3},
      {"Hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
      {"family ZWJ sequence",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6", 1},
      {"skin tone modifier", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
      {"two flags", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"odd regional indicator", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9", 2},
      {"keycap", "1\xEF\xB8\x8F\xE2\x83\xA3", 1},
      {"mixed",
       "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
       "e\xCC\x81\xE6\x97\xA5\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!",
       6},
  };
  return cases;
}

// Each code point is written in its shortest form, at every boundary of the encoding, and reads
// back as itself.
TEST(Utf8, CodePointsAreWrittenInTheirShortestFormAndReadBack) {
  struct Case {
    char32_t c;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    text::appendCodePoint(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<uint32_t>(c.c);
    size_t at = 1;
    EXPECT_EQ(text::nextCodePoint(out, at), c.c);
    EXPECT_EQ(at, out.size());
  }
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
  for (const auto& c : graphemeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::graphemeCount(c.input), c.count);
  }
}

// The clusters one by one: as many as the count, and together the text again.
TEST(Graphemes, ListsEachClusterInOrder) {
  for (const auto& c : graphemeCases()) {
    SCOPED_TRACE(c.name);
    auto pieces = text::graphemes(c.input);
    EXPECT_EQ(pieces.size(), c.count);
    std::string joined;
    for (auto piece : pieces) joined += piece;
    EXPECT_EQ(joined, c.input);
  }
  EXPECT_EQ(text::graphemes("e\xCC\x81x"), (std::vector<std::string_view>{"e\xCC\x81", "x"}));
}

TEST(Graphemes, LettersAndNumbersWithoutMarks) {
  EXPECT_TRUE(text::isLetterOrNumber(U'a'));
  EXPECT_TRUE(text::isLetterOrNumber(U'\u0436'));  // Cyrillic zhe
  EXPECT_TRUE(text::isLetterOrNumber(U'\u65E5'));
  EXPECT_TRUE(text::isLetterOrNumber(U'7'));
  EXPECT_TRUE(text::isLetterOrNumber(U'\u00BD'));   // one half, a number
  EXPECT_FALSE(text::isLetterOrNumber(U'\u0301'));  // a combining mark
  EXPECT_FALSE(text::isLetterOrNumber(U'_'));
  EXPECT_FALSE(text::isLetterOrNumber(U'-'));
  EXPECT_FALSE(text::isLetterOrNumber(U'~'));
}

// Every cut, at every position, of every case: whole clusters, valid UTF-8, and prefix + suffix
// put back together give the text again.
TEST(Graphemes, PrefixAndSuffixCutBetweenClusters) {
  for (const auto& c : graphemeCases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n <= c.count + 1; ++n) {
      SCOPED_TRACE(n);
      std::string head = text::prefix(c.input, n);
      std::string tail = text::suffix(c.input, n);
      size_t expected = std::min(n, c.count);
      EXPECT_EQ(text::graphemeCount(head), expected);
      EXPECT_EQ(text::graphemeCount(tail), expected);
      EXPECT_TRUE(text::isValidUtf8(head));
      EXPECT_TRUE(text::isValidUtf8(tail));
      EXPECT_EQ(c.input.substr(0, head.size()), head);
      EXPECT_EQ(c.input.substr(c.input.size() - tail.size()), tail);
      EXPECT_EQ(head + text::suffix(c.input, c.count - expected), c.input);
    }
  }
}

TEST(Graphemes, CutsKeepWholeEmojiAndMarks) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const std::string accent = "e\xCC\x81";
  const std::string s = family + thumb + accent + "x";
  EXPECT_EQ(text::prefix(s, 1), family);
  EXPECT_EQ(text::prefix(s, 2), family + thumb);
  EXPECT_EQ(text::prefix(s, 3), family + thumb + accent);
  EXPECT_EQ(text::suffix(s, 2), accent + "x");
  EXPECT_EQ(text::suffix(s, 3), thumb + accent + "x");
}

TEST(Graphemes, InvalidBytesCountAsReplacementCharacters) {
  const std::string s =
      "a\xFF\xC3"
      "b";  // a, invalid, truncated lead, b
  EXPECT_EQ(text::graphemeCount(s), text::graphemeCount(text::sanitizeUtf8(s)));
  EXPECT_EQ(text::graphemeCount(s), 4u);
  EXPECT_EQ(text::prefix(s, 2), "a\xFF");  // the input's own bytes
  EXPECT_EQ(text::suffix(s, 1), "b");
}

TEST(Graphemes, LongTextCutsAtTheRightCluster) {
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string s = times(flag, 5000);
  EXPECT_EQ(text::graphemeCount(s), 5000u);
  EXPECT_EQ(text::prefix(s, 4000), times(flag, 4000));
  EXPECT_EQ(text::suffix(s, 10), times(flag, 10));
}

// ---- Byte cuts ----

// Columns of a terminal: wide and fullwidth characters and emoji take two, everything else one; a
// fitted text is padded or cut between characters to the exact width.
TEST(Columns, WideCharactersTakeTwoAndFitsAreExact) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fitted6;
  } cases[] = {
      {"", 0, "      "},
      {"idle", 4, "idle  "},
      {"abcde", 5, "abcde "},
      {"abcdef", 6, "abcde\u2026"},  // a text of exactly the width is cut too
      {"caf\u00E9s", 5, "caf\u00E9s "},
      {"e\u0301te\u0301", 3, "e\u0301te\u0301   "},
      {"\u65E5\u672C\u8A9E", 6, "\u65E5\u672C\u2026 "},  // the third would leave no room: a pad fills the gap
      {"\u65E5\u672C", 4, "\u65E5\u672C  "},
      {"\uFF21\uFF22\uFF23", 6, "\uFF21\uFF22\u2026 "},  // fullwidth Latin
      {"\U0001F680go", 4, "\U0001F680go  "},
      {"\u2764\uFE0Fx", 3, "\u2764\uFE0Fx   "},  // a heart shown as an emoji
      {"\u2764x", 2, "\u2764x    "},             // the same heart as text
      {"\U0001F1EF\U0001F1F5\U0001F468\u200D\U0001F469\u200D\U0001F467", 4,
       "\U0001F1EF\U0001F1F5\U0001F468\u200D\U0001F469\u200D\U0001F467  "},
      {"ab\U0001F680cdef", 8, "ab\U0001F680c\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::columns(c.text), c.columns) << c.text;
    EXPECT_EQ(text::fitColumns(c.text, 6), c.fitted6) << c.text;
    EXPECT_EQ(text::columns(text::fitColumns(c.text, 6)), 6u) << c.text;
  }
  EXPECT_EQ(text::fitColumns("anything", 0), "");
  EXPECT_EQ(text::fitColumns("ab", 1), "\u2026");
}

TEST(CutBytes, NeverSplitsASequenceAndKeepsAsMuchAsFits) {
  const std::vector<std::string> inputs = {
      "plain ascii",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "bad \x80\xFF bytes \xF0\x9F",
  };
  for (const auto& s : inputs) {
    SCOPED_TRACE(s);
    for (size_t max = 0; max <= s.size() + 1; ++max) {
      SCOPED_TRACE(max);
      std::string cut = text::cutBytes(s, max);
      EXPECT_LE(cut.size(), max);
      EXPECT_EQ(s.substr(0, cut.size()), cut);
      // Only a sequence that did not fit was dropped (at most 3 bytes of it).
      EXPECT_GE(cut.size() + 3, std::min(max, s.size()));
      if (text::isValidUtf8(s)) {
        EXPECT_TRUE(text::isValidUtf8(cut));
      }
    }
  }
  EXPECT_EQ(text::cutBytes("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
  EXPECT_EQ(text::cutBytes("a\xF0\x9F\x98\x80", 4), "a");
  EXPECT_EQ(text::cutBytes("a\xF0\x9F\x98\x80", 5), "a\xF0\x9F\x98\x80");
}

// ---- Trims ----

struct TrimCase {
  const char* name;
  std::string input;
  std::string spaces;      // trimSpaces
  std::string whitespace;  // trimWhitespaceAndNewlines
  std::string ascii;       // trimAscii
};

TEST(Trim, ThreeSetsOfCharacters) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85", lsep = "\xE2\x80\xA8",
                    zwsp = "\xE2\x80\x8B", emQuad = "\xE2\x80\x81";
  const std::vector<TrimCase> cases = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t ", "", "", ""},
      {"spaces and tabs", " \t a b \t ", "a b", "a b", "a b"},
      {"line breaks are not spaces", "\n a \r\n", "\n a \r\n", "a", "a"},
      {"no-break and ideographic spaces", nbsp + "x" + ideographic + emQuad, "x", "x",
       nbsp + "x" + ideographic + emQuad},
      {"next line and line separator", nel + "x" + lsep, nel + "x" + lsep, "x", nel + "x" + lsep},
      {"vertical tab and form feed", "\vx\f", "\vx\f", "x", "\vx\f"},
      {"zero width space is not white space", zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp,
       zwsp + "x" + zwsp},
      {"inner blanks stay", "a \n\t b", "a \n\t b", "a \n\t b", "a \n\t b"},
      {"invalid bytes are not trimmed", " \xFF \xC2", "\xFF \xC2", "\xFF \xC2", "\xFF \xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trimSpaces(c.input), c.spaces);
    EXPECT_EQ(text::trimWhitespaceAndNewlines(c.input), c.whitespace);
    EXPECT_EQ(text::trimAscii(c.input), c.ascii);
  }
}

// ---- Case mapping ----

TEST(Case, UnicodeAndAsciiMappings) {
  EXPECT_EQ(text::lower("\xC3\x80\xC3\x89\xC3\x8E Yes"), "\xC3\xA0\xC3\xA9\xC3\xAE yes");
  EXPECT_EQ(text::upper("stra\xC3\x9F"
                        "e"),
            "STRASSE");                               // full mapping: one letter becomes two
  EXPECT_EQ(text::lower("I\xC4\xB0"), "ii\xCC\x87");  // root locale, not Turkish
  EXPECT_EQ(text::lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
  EXPECT_EQ(text::lower("A\xFF"), "a" + kFFFD);
  EXPECT_EQ(text::asciiLower("\xC3\x80"
                             "BC-xyz"),
            "\xC3\x80"
            "bc-xyz");
}

// ---- Regular expressions ----

TEST(Regex, GroupsAndOptionalGroups) {
  text::Regex re(R"(^([❯›>▶→]\s*)?([1-9])[.)]\s+(.+)$)");
  auto m = re.firstMatch("❯ 2. Yes, and don't ask again");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->groups[1], "❯ ");
  EXPECT_EQ(m->groups[2], "2");
  EXPECT_EQ(m->groups[3], "Yes, and don't ask again");

  auto plain = re.firstMatch("3) No");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->groups[1], std::nullopt);
  EXPECT_EQ(plain->groups[3], "No");
  EXPECT_FALSE(re.search("10. Too many digits"));
}

TEST(Regex, PlatformSyntaxAndFlags) {
  EXPECT_TRUE(text::Regex(R"(^\d{4}-(0[1-9]|1[0-2])$)").search("2026-12"));
  EXPECT_FALSE(text::Regex(R"(^\d{4}-(0[1-9]|1[0-2])$)").search("2026-13"));
  EXPECT_TRUE(text::Regex(R"(\s\(\d{1,3}\)$)").search("Fix the login (12)"));

  const text::Regex limit("(you've|you have) hit your .{0,30}limit|usage limit reached", true);
  EXPECT_TRUE(limit.search("You've HIT YOUR weekly limit"));
  EXPECT_FALSE(limit.search("you have hit your\nlimit"));  // "." does not cross a line break
  EXPECT_FALSE(text::Regex("usage limit").search("USAGE LIMIT"));

  EXPECT_TRUE(text::Regex("\xEF\xBF\xBD")
                  .search("a\xFF"
                          "b"));  // invalid input reads as U+FFFD
  EXPECT_THROW(text::Regex("(unclosed"), std::invalid_argument);
  EXPECT_THROW(text::Regex("a{2,1}"), std::invalid_argument);
}

TEST(Regex, AllMatchesAndReplaceAll) {
  const text::Regex escapes(R"(\x{1B}\[[0-9;?]*[ -/]*[@-~])");
  EXPECT_EQ(escapes.replaceAll("\x1B[1;32mok\x1B[0m done\x1B[?25h", ""), "ok done");

  const text::Regex image(R"(\[Image #(\d+)\])");
  auto all = image.allMatches("[Image #1] look [Image #23]");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].groups[1], "1");
  EXPECT_EQ(all[1].groups[0], "[Image #23]");
  EXPECT_EQ(image.replaceAll("see [Image #7]!", "<$1>"), "see <7>!");
  EXPECT_EQ(image.replaceAll("see [Image #7]!", R"(\$1)"), "see $1!");
  EXPECT_THROW(image.replaceAll("[Image #7]", "$2"), std::invalid_argument);

  // Empty matches advance one character at a time, as the platform's engine does.
  EXPECT_EQ(text::Regex("x*").replaceAll("ab", "-"), "-a-b-");
  EXPECT_EQ(text::Regex("x*").allMatches("ab").size(), 3u);
  EXPECT_TRUE(image.allMatches("nothing here").empty());
}

TEST(Regex, CatastrophicPatternGivesUpAtTheTimeLimit) {
  const text::Regex evil("(a+)+$");
  const std::string subject = std::string(64, 'a') + "!";  // 2^64 ways to fail without a limit
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(evil.search(subject, 50ms));
  EXPECT_FALSE(evil.firstMatch(subject, 50ms));
  EXPECT_TRUE(evil.allMatches("aaa\n" + subject, 50ms).empty());
  EXPECT_EQ(evil.replaceAll(subject, "x", 50ms), subject);
  // Generous: only an engine that ignored the limit would come anywhere near this.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The same pattern on a subject it can match quickly still matches, with or without a limit.
  EXPECT_TRUE(evil.search("aaaa", 50ms));
  EXPECT_TRUE(evil.search("aaaa", 0ms));
}

TEST(Regex, MovesKeepThePattern) {
  text::Regex a("b+");
  text::Regex b(std::move(a));
  EXPECT_TRUE(b.search("abbc"));
  text::Regex c("z");
  c = std::move(b);
  EXPECT_EQ(c.replaceAll("abbc", "-"), "a-c");
}

}  // namespace

namespace {

// The break iterator's own clusters of the whole text: what the segmentation must give.
std::vector<std::string> iteratorClusters(const std::string& s) {
  std::vector<std::string> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
  it->setText(&ut, status);
  int32_t at = it->first();
  for (int32_t next = it->next(); next != icu::BreakIterator::DONE; at = next, next = it->next())
    out.push_back(s.substr(static_cast<size_t>(at), static_cast<size_t>(next - at)));
  utext_close(&ut);
  return out;
}

}  // namespace

TEST(TextTest, SegmentationMatchesTheBreakIteratorOnMixedTexts) {
  // Pieces that join in every way the cluster rules know: CR LF, combining marks, emoji with
  // modifiers and ZWJ, flags, Hangul jamo, a prepended mark, an Indic conjunct, spacing marks,
  // controls, broken UTF-8, and plain letters and symbols that stand alone.
  const std::vector<std::string> pool = {"a",
                                         " ",
                                         "x",
                                         "\r",
                                         "\n",
                                         "\t",
                                         "\x01",
                                         "\x7f",
                                         "\xCC\x81",
                                         "\xE2\x8F\xBA",
                                         "\xE2\x80\xBA",
                                         "\xE2\x8E\xBF",
                                         "\xE2\x9C\x8E",
                                         "\xE4\xB8\xAD",
                                         "\xF0\x9F\x91\x8D",
                                         "\xF0\x9F\x8F\xBD",
                                         "\xE2\x80\x8D",
                                         "\xEF\xB8\x8F",
                                         "\xF0\x9F\x87\xAB",
                                         "\xF0\x9F\x87\xB7",
                                         "\xE1\x84\x80",
                                         "\xE1\x85\xA1",
                                         "\xE1\x86\xA8",
                                         "\xEA\xB0\x80",
                                         "\xD8\x80",
                                         "\xE0\xA4\x95",
                                         "\xE0\xA5\x8D",
                                         "\xE0\xA4\xB7",
                                         "\xE0\xA4\xBE",
                                         "\xC2\xA9",
                                         "\xC3\xA9",
                                         "\x80",
                                         "\xE2\x82",
                                         "\xF0\x9F",
                                         "\xCD\x8F",
                                         "\xE2\x80\x8B",
                                         "#",
                                         "\xE2\x83\xA3"};
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) s += pool[next() % pool.size()];
    const auto want = iteratorClusters(s);
    std::vector<std::string> got;
    for (auto g : text::graphemes(s)) got.emplace_back(g);
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(text::graphemeCount(s), want.size()) << "round " << round;
    size_t columns = 0;
    for (const auto& g : want) columns += text::columns(g);
    ASSERT_EQ(text::columns(s), columns) << "round " << round;
  }
}
