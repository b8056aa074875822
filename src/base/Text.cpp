#include "base/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tarnwick::text {

bool contains(std::string_view s, std::string_view part) {
  if (part.empty()) return true;
  return ::memmem(s.data(), s.size(), part.data(), part.size()) != nullptr;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ICU's backward UTF-8 helpers take 32-bit indices; a code point is at most 4 bytes, so they only
// ever need to see a short window before the position.
constexpr size_t kWindow = 4;

// The start of the code point (or maximal invalid subpart) that contains byte `at`.
size_t sequenceStart(std::string_view s, size_t at) {
  size_t base = at > kWindow ? at - kWindow : 0;
  int32_t i = static_cast<int32_t>(at - base);
  U8_SET_CP_START(bytes(s) + base, 0, i);
  return base + static_cast<size_t>(i);
}

// The code point that ends at `end` (negative when invalid); moves `end` to its start.
UChar32 previousCodePoint(std::string_view s, size_t floor, size_t& end) {
  size_t base = std::max(floor, end > kWindow ? end - kWindow : 0);
  int32_t i = static_cast<int32_t>(end - base);
  UChar32 c;
  U8_PREV(bytes(s) + base, 0, i, c);
  end = base + static_cast<size_t>(i);
  return c;
}

template <class IsTrimmed>
std::string trimWith(std::string_view s, IsTrimmed isTrimmed) {
  const int64_t n = static_cast<int64_t>(s.size());
  int64_t start = 0;
  while (start < n) {
    int64_t i = start;
    UChar32 c;
    U8_NEXT(bytes(s), i, n, c);
    if (c < 0 || !isTrimmed(c)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > static_cast<size_t>(start)) {
    size_t i = end;
    UChar32 c = previousCodePoint(s, static_cast<size_t>(start), i);
    if (c < 0 || !isTrimmed(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(start), end - static_cast<size_t>(start)));
}

// Creating a break iterator loads rule data; keep one per thread.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
    return it;
  }();
  return *iterator;
}

// Runs f with the thread's character break iterator set to s (native indices are byte offsets).
template <class F>
auto withBreaks(std::string_view s, F f) {
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
  icu::BreakIterator& it = characterBreaks();
  it.setText(&ut, status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    throw std::runtime_error("ICU could not read the text");
  }
  struct Closer {
    UText* ut;
    ~Closer() { utext_close(ut); }
  } closer{&ut};
  return f(it);
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUtf8(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long");
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n;) {
    // ASCII, the bulk of most text, is passed eight bytes at a time.
    if (uint64_t eight; i + 8 <= n) {
      std::memcpy(&eight, s.data() + i, 8);
      if ((eight & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    UChar32 c;
    U8_NEXT(bytes(s), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n;) {
    int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes(s), i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t nextCodePoint(std::string_view s, size_t& i) {
  const int64_t n = static_cast<int64_t>(s.size());
  int64_t at = static_cast<int64_t>(i);
  UChar32 c;
  U8_NEXT(bytes(s), at, n, c);
  i = static_cast<size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t previousCodePoint(std::string_view s, size_t& end) {
  UChar32 c = previousCodePoint(s, 0, end);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isRegexSpace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isRegexWord(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isLetterMarkOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrNumber(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

namespace {

// ASCII without CR is one character per byte (only CR LF joins two ASCII code points), so the
// break iterator is not needed for it.
bool plainAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;
  return true;
}

// A code point that no cluster rule joins to its neighbour when the neighbour is one too: grapheme
// break property Other, Control or LF. Between two of them there is always a boundary, and no rule
// that looks further back (emoji ZWJ sequences, flags, Indic conjuncts) reaches across one, so the
// text may be cut there and each piece segmented alone.
bool standsAlone(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return c != '\r';
  const int kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
  return kind == U_GCB_OTHER || kind == U_GCB_CONTROL || kind == U_GCB_LF;
}

// Calls f(begin, end) for each grapheme cluster of s in order until f returns false: the boundaries
// the break iterator gives, which it is asked for only around code points that may join.
template <class F>
void eachCluster(std::string_view s, F f) {
  if (s.empty()) return;
  if (plainAscii(s)) {
    for (size_t i = 0; i < s.size(); ++i)
      if (!f(i, i + 1)) return;
    return;
  }
  auto viaBreaks = [&](size_t from, size_t to) {
    return withBreaks(s.substr(from, to - from), [&](icu::BreakIterator& it) {
      int32_t at = it.first();
      for (int32_t next = it.next(); next != icu::BreakIterator::DONE; at = next, next = it.next())
        if (!f(from + static_cast<size_t>(at), from + static_cast<size_t>(next))) return false;
      return true;
    });
  };
  // Broken UTF-8 is left whole to the break iterator, which reads it its own way.
  if (!isValidUtf8(s)) {
    viaBreaks(0, s.size());
    return;
  }
  // Islands: runs of code points between two boundaries that are certain. An island of one code
  // point is one cluster; a longer one goes to the break iterator.
  const size_t n = s.size();
  size_t start = 0, last = 0, i = 0;
  bool lastAlone = false;
  while (i < n) {
    const size_t at = i;
    UChar32 c;
    U8_NEXT(bytes(s), i, n, c);
    const bool alone = standsAlone(c);
    if (at > 0 && alone && lastAlone) {
      const bool go = last == start ? f(start, at) : viaBreaks(start, at);
      if (!go) return;
      start = at;
    }
    last = at;
    lastAlone = alone;
  }
  if (last == start)
    f(start, n);
  else
    viaBreaks(start, n);
}

}  // namespace

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  if (plainAscii(s)) out.reserve(s.size());
  eachCluster(s, [&](size_t b, size_t e) {
    out.push_back(s.substr(b, e - b));
    return true;
  });
  return out;
}

size_t graphemeCount(std::string_view s) {
  if (plainAscii(s)) return s.size();
  size_t count = 0;
  eachCluster(s, [&](size_t, size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string prefix(std::string_view s, size_t n) {
  if (s.empty() || n == 0) return {};
  // A character is at least one byte.
  if (s.size() <= n) return std::string(s);
  size_t end = withBreaks(s, [n](icu::BreakIterator& it) {
    it.first();
    int32_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      int32_t next = it.next();
      if (next == icu::BreakIterator::DONE) break;
      at = next;
    }
    return static_cast<size_t>(at);
  });
  return std::string(s.substr(0, end));
}

std::string suffix(std::string_view s, size_t n) {
  if (s.empty() || n == 0) return {};
  // Every character takes a byte at least: a text of n bytes or fewer is kept whole.
  if (s.size() <= n) return std::string(s);
  size_t start = withBreaks(s, [n](icu::BreakIterator& it) {
    int32_t at = it.last();
    for (size_t k = 0; k < n; ++k) {
      int32_t previous = it.previous();
      if (previous == icu::BreakIterator::DONE) break;
      at = previous;
    }
    return static_cast<size_t>(at);
  });
  return std::string(s.substr(start));
}

namespace {

// The columns of one character, s[begin, end).
size_t characterColumns(std::string_view s, size_t begin, size_t end) {
  // One ASCII byte is narrow; the properties below would say so more slowly.
  if (end == begin + 1 && static_cast<unsigned char>(s[begin]) < 0x80) return 1;
  size_t i = begin;
  UChar32 first = -1;
  bool wide = false;
  while (i < end) {
    UChar32 c;
    U8_NEXT(bytes(s), i, end, c);
    if (c < 0) c = 0xFFFD;
    if (first < 0) first = c;
    if (c == 0xFE0F) wide = true;
  }
  int eaw = u_getIntPropertyValue(first, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH || u_hasBinaryProperty(first, UCHAR_EMOJI_PRESENTATION)) wide = true;
  return wide ? 2 : 1;
}

// Calls f(begin, end, columns) for each character in order until f returns false.
template <class F>
void eachCharacter(std::string_view s, F f) {
  eachCluster(s, [&](size_t b, size_t e) { return f(b, e, characterColumns(s, b, e)); });
}

}  // namespace

size_t columns(std::string_view s) {
  size_t total = 0;
  eachCharacter(s, [&](size_t, size_t, size_t w) {
    total += w;
    return true;
  });
  return total;
}

std::string fitColumns(std::string_view s, size_t width) {
  if (width == 0) return {};
  // Characters are kept while they leave one column for the ellipsis; a text that needs that column
  // too (it fills the width or more) is cut there.
  size_t used = 0, kept = 0;
  bool cut = false;
  eachCharacter(s, [&](size_t, size_t end, size_t w) {
    if (used + w > width - 1) {
      cut = true;
      return false;
    }
    used += w;
    kept = end;
    return true;
  });
  std::string out = cut ? std::string(s.substr(0, kept)) + "\u2026" : std::string(s);
  if (cut) ++used;
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string cutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, sequenceStart(s, maxBytes)));
}

std::string trimSpaces(std::string_view s) {
  return trimWith(s, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
  return trimWith(s, [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; });
}

std::string trimAscii(std::string_view s) {
  return trimWith(s, [](UChar32 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string lower(std::string_view s) { return toUtf8(fromUtf8(s).toLower(icu::Locale::getRoot())); }

std::string upper(std::string_view s) { return toUtf8(fromUtf8(s).toUpper(icu::Locale::getRoot())); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Regex ----

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

using Clock = std::chrono::steady_clock;

// ICU calls this every few thousand backtracking steps; returning false stops the match with
// U_REGEX_STOPPED_BY_CALLER.
UBool U_CALLCONV beforeDeadline(const void* context, int32_t) {
  return Clock::now() < *static_cast<const Clock::time_point*>(context);
}

// A matcher over `subject` that gives up at `deadline` (when there is one).
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern, const icu::UnicodeString& subject,
                                              const std::optional<Clock::time_point>& deadline) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(subject, status));
  if (U_FAILURE(status) || !m) throw std::runtime_error("ICU could not create a matcher");
  if (deadline) m->setMatchCallback(beforeDeadline, &*deadline, status);
  return m;
}

std::optional<Clock::time_point> deadlineAfter(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return Clock::now() + limit;
}

Regex::Match matchOf(const icu::RegexMatcher& m) {
  Regex::Match match;
  UErrorCode status = U_ZERO_ERROR;
  int32_t groups = m.groupCount();
  match.groups.reserve(static_cast<size_t>(groups) + 1);
  for (int32_t g = 0; g <= groups; ++g) {
    if (m.start(g, status) < 0) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(toUtf8(m.group(g, status)));
    }
  }
  return match;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool caseInsensitive) : impl_(new Impl) {
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  impl_->pattern.reset(
      icu::RegexPattern::compile(fromUtf8(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
  if (U_FAILURE(status) || !impl_->pattern) {
    delete impl_;
    impl_ = nullptr;
    throw std::invalid_argument("invalid regular expression (" + std::string(u_errorName(status)) + " at offset " +
                                std::to_string(where.offset) + ")");
  }
}

Regex::~Regex() { delete impl_; }

Regex::Regex(Regex&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

bool Regex::search(std::string_view subject, std::chrono::milliseconds limit) const {
  // Only whether it matches: no groups are copied out.
  const icu::UnicodeString text = fromUtf8(subject);
  // The matcher's time-limit callback points at this deadline: it must outlive the search.
  const auto deadline = deadlineAfter(limit);
  auto m = matcherFor(*impl_->pattern, text, deadline);
  UErrorCode status = U_ZERO_ERROR;
  return m->find(status) && U_SUCCESS(status);
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject, std::chrono::milliseconds limit) const {
  const icu::UnicodeString text = fromUtf8(subject);
  const auto deadline = deadlineAfter(limit);
  auto m = matcherFor(*impl_->pattern, text, deadline);
  UErrorCode status = U_ZERO_ERROR;
  if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
  return matchOf(*m);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view subject, std::chrono::milliseconds limit) const {
  const icu::UnicodeString text = fromUtf8(subject);
  const auto deadline = deadlineAfter(limit);
  auto m = matcherFor(*impl_->pattern, text, deadline);
  std::vector<Match> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    out.push_back(matchOf(*m));
    // Many short finds never reach ICU's callback; check the clock between them too.
    if (deadline && Clock::now() >= *deadline) return {};
  }
  if (U_FAILURE(status)) return {};
  return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement,
                              std::chrono::milliseconds limit) const {
  const icu::UnicodeString text = fromUtf8(subject);
  const icu::UnicodeString with = fromUtf8(replacement);
  const auto deadline = deadlineAfter(limit);
  auto m = matcherFor(*impl_->pattern, text, deadline);
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) {
    m->appendReplacement(out, with, status);
    if (U_FAILURE(status)) throw std::invalid_argument("invalid regular expression replacement");
    if (deadline && Clock::now() >= *deadline) return std::string(subject);
  }
  if (U_FAILURE(status)) return std::string(subject);
  m->appendTail(out);
  return toUtf8(out);
}

std::string capitalizedWords(std::string_view s) {
  std::string out;
  bool wordStart = true;
  size_t i = 0;
  while (i < s.size()) {
    size_t from = i;
    char32_t c = nextCodePoint(s, i);
    std::string_view one = s.substr(from, i - from);
    bool space = isRegexSpace(c);
    out += space ? std::string(one) : wordStart ? upper(one) : lower(one);
    wordStart = space;
  }
  return out;
}

}  // namespace tarnwick::text
