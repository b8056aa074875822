#include "terminal/VirtualScreen.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "base/Text.hpp"

namespace tarnwick {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
// Parameters saturate here, so huge counts clamp like any other and sums cannot overflow.
constexpr long long kParameterLimit = 1'000'000'000;

bool isFinal(unsigned char c) { return c >= 64 && c <= 126; }
bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Bytes of the printable item that starts with `lead`, whatever follows it.
size_t itemLength(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// The first character of the item decoded with repair: its scalar when the item is one well-formed
// UTF-8 sequence, else U+FFFD (an invalid lead, continuation, overlong form or surrogate).
char32_t decodeItem(const unsigned char* b, size_t n) {
  constexpr char32_t kReplacement = 0xFFFD;
  switch (n) {
    case 1:
      return b[0] < 0x80 ? char32_t(b[0]) : kReplacement;
    case 2:
      if (b[0] < 0xC2 || !continuation(b[1])) return kReplacement;
      return char32_t(b[0] & 0x1F) << 6 | char32_t(b[1] & 0x3F);
    case 3: {
      unsigned char low = b[0] == 0xE0 ? 0xA0 : 0x80, high = b[0] == 0xED ? 0x9F : 0xBF;
      if (!continuation(b[1], low, high) || !continuation(b[2])) return kReplacement;
      return char32_t(b[0] & 0x0F) << 12 | char32_t(b[1] & 0x3F) << 6 | char32_t(b[2] & 0x3F);
    }
    default: {
      if (b[0] > 0xF4) return kReplacement;
      unsigned char low = b[0] == 0xF0 ? 0x90 : 0x80, high = b[0] == 0xF4 ? 0x8F : 0xBF;
      if (!continuation(b[1], low, high) || !continuation(b[2]) || !continuation(b[3])) return kReplacement;
      return char32_t(b[0] & 0x07) << 18 | char32_t(b[1] & 0x3F) << 12 | char32_t(b[2] & 0x3F) << 6 |
             char32_t(b[3] & 0x3F);
    }
  }
}

bool isBlank(char32_t c) { return c == U' ' || (c >= 0x80 && text::isRegexSpace(c)); }

// The cells of one row as text with trailing white space removed (the "\s+$" rule). Sized first,
// then written through a pointer: this runs for every line that scrolls off.
void rowText(const char32_t* cells, int extent, std::string& out) {
  int end = extent;
  while (end > 0 && isBlank(cells[end - 1])) --end;
  size_t bytes = 0;
  for (int k = 0; k < end; ++k) {
    char32_t c = cells[k];
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  out.resize(bytes);
  char* o = out.data();
  for (int k = 0; k < end; ++k) {
    char32_t c = cells[k];
    if (c < 0x80) {
      *o++ = char(c);
    } else if (c < 0x800) {
      *o++ = char(0xC0 | (c >> 6));
      *o++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = char(0xE0 | (c >> 12));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    } else {
      *o++ = char(0xF0 | (c >> 18));
      *o++ = char(0x80 | ((c >> 12) & 0x3F));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    }
  }
}

// One parameter piece: its first non-empty ':' part read as a signed decimal number (saturating);
// absent when there is no such part or it is not a number.
std::optional<long long> pieceValue(std::string_view piece) {
  size_t start = 0;
  while (start < piece.size() && piece[start] == ':') ++start;
  if (start == piece.size()) return std::nullopt;
  size_t end = piece.find(':', start);
  std::string_view part = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  bool negative = false;
  if (part[0] == '+' || part[0] == '-') {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  long long value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), kParameterLimit);
  }
  return negative ? -value : value;
}

// A count or a 1-based position: absent or below 2 reads as 1.
long long atLeastOne(const std::optional<long long>& p) { return p && *p >= 2 ? *p : 1; }

int clampInt(long long v, int low, int high) { return int(std::clamp<long long>(v, low, high)); }

}  // namespace

VirtualScreen::VirtualScreen(int rows, int cols)
    : rows_(std::max(rows, kMinRows)),
      cols_(std::max(cols, kMinCols)),
      bottom_(rows_ - 1),
      cells_(size_t(rows_) * size_t(cols_), U' '),
      order_(size_t(rows_)),
      extent_(size_t(rows_), 0) {
  std::iota(order_.begin(), order_.end(), 0u);
}

std::string VirtualScreen::pending() const { return pending_; }

char32_t VirtualScreen::cell(int row, int col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return U' ';
  return rowCells(row)[col];
}

std::vector<std::string> VirtualScreen::lines() const {
  std::vector<std::string> out(static_cast<size_t>(rows_));
  for (int r = 0; r < rows_; ++r) rowText(rowCells(r), extent(r), out[size_t(r)]);
  return out;
}

// ---- the grid ----

void VirtualScreen::blankCells(int r, int from, int to) {
  int& e = extent(r);
  int end = std::min(to, e);
  if (from < end) std::fill(rowCells(r) + from, rowCells(r) + end, U' ');
  if (to >= e) e = std::min(e, from);
}

void VirtualScreen::blankRows(int from, int to) {
  for (int r = from; r < to; ++r) blankCells(r, 0, cols_);
}

void VirtualScreen::clearScreen() {
  blankRows(0, rows_);
  top_ = 0;
  bottom_ = rows_ - 1;
  row_ = col_ = 0;
}

void VirtualScreen::remember(int r) {
  // A full list reuses the oldest line's buffer for the newest.
  std::string line;
  if (scrollback_.size() >= kScrollback) line = std::move(scrollback_.front());
  rowText(rowCells(r), extent(r), line);
  if (line.empty()) return;
  if (scrollback_.size() >= kScrollback) scrollback_.pop_front();
  scrollback_.push_back(std::move(line));
}

void VirtualScreen::lineFeed() {
  if (row_ == bottom_) {
    scrollUp(1);
  } else if (row_ < rows_ - 1) {
    ++row_;
  }
}

void VirtualScreen::scrollUp(long long n) {
  int k = int(std::min<long long>(n, bottom_ - top_ + 1));
  if (k <= 0) return;
  if (top_ == 0)
    for (int r = 0; r < k; ++r) remember(r);
  std::rotate(order_.begin() + top_, order_.begin() + top_ + k, order_.begin() + bottom_ + 1);
  blankRows(bottom_ + 1 - k, bottom_ + 1);
}

void VirtualScreen::scrollDown(long long n) {
  int k = int(std::min<long long>(n, bottom_ - top_ + 1));
  if (k <= 0) return;
  std::rotate(order_.begin() + top_, order_.begin() + bottom_ + 1 - k, order_.begin() + bottom_ + 1);
  blankRows(top_, top_ + k);
}

void VirtualScreen::restore(std::pair<int, int> position) {
  // A position saved before a shrink is clamped as the resize clamped the cursor; one inside the grid
  // (the wrap column cols included) comes back as it was.
  row_ = std::clamp(position.first, 0, rows_ - 1);
  col_ = position.second > cols_ ? cols_ - 1 : std::max(position.second, 0);
}

// ---- output ----

void VirtualScreen::put(char32_t c) {
  if (col_ >= cols_) {
    col_ = 0;
    lineFeed();
  }
  rowCells(row_)[col_++] = c;
  extent(row_) = std::max(extent(row_), col_);
}

void VirtualScreen::writeAscii(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (col_ >= cols_) {
      col_ = 0;
      lineFeed();
    }
    size_t k = std::min(n, size_t(cols_ - col_));
    char32_t* cells = rowCells(row_) + col_;
    for (size_t t = 0; t < k; ++t) cells[t] = p[t];
    col_ += int(k);
    extent(row_) = std::max(extent(row_), col_);
    p += k;
    n -= k;
  }
}

void VirtualScreen::control(unsigned char c) {
  switch (c) {
    case 8:
      col_ = std::max(col_ - 1, 0);
      break;
    case 9:
      col_ = std::min(col_ / 8 * 8 + 8, cols_ - 1);
      break;
    case 10:
    case 11:
    case 12:
      lineFeed();
      break;
    case 13:
      col_ = 0;
      break;
    default:
      break;
  }
}

void VirtualScreen::escape(unsigned char second) {
  switch (second) {
    case '7':
      saved_ = {row_, col_};
      break;
    case '8':
      restore(saved_);
      break;
    case 'D':
      lineFeed();
      break;
    case 'E':
      col_ = 0;
      lineFeed();
      break;
    case 'M':
      if (row_ == top_) {
        scrollDown(1);
      } else {
        row_ = std::max(row_ - 1, 0);
      }
      break;
    case 'c':
      clearScreen();
      break;
    default:
      break;
  }
}

void VirtualScreen::csi(std::string_view sequence) {
  // ESC [ parameters final
  char final = sequence.back();
  std::string_view text = sequence.substr(2, sequence.size() - 3);
  auto marker = [](char c) { return c == '?' || c == '>' || c == '<' || c == '='; };
  bool isPrivate = !text.empty() && marker(text.front());
  while (!text.empty() && marker(text.front())) text.remove_prefix(1);
  while (!text.empty() && marker(text.back())) text.remove_suffix(1);

  std::optional<long long> first, second;
  bool alternateScreen = false;
  size_t index = 0;
  for (size_t start = 0;; ++index) {
    size_t end = text.find(';', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto value = pieceValue(piece);
    if (index == 0) first = value;
    if (index == 1) second = value;
    if (value && (*value == 47 || *value == 1047 || *value == 1049)) alternateScreen = true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  if (isPrivate) {
    if ((final == 'h' || final == 'l') && alternateScreen) clearScreen();
    return;
  }
  long long n = atLeastOne(first);
  long long p1 = atLeastOne(first), p2 = atLeastOne(second);
  int lastRow = rows_ - 1, lastCol = cols_ - 1;
  int at = std::min(col_, lastCol);
  switch (final) {
    case '@': {
      int k = int(std::min<long long>(cols_ - col_, n));
      if (k <= 0) break;
      char32_t* cells = rowCells(row_);
      std::copy_backward(cells + col_, cells + cols_ - k, cells + cols_);
      std::fill(cells + col_, cells + col_ + k, U' ');
      if (extent(row_) > col_) extent(row_) = std::min(cols_, extent(row_) + k);
      break;
    }
    case 'A':
      row_ = clampInt(row_ - n, 0, lastRow);
      break;
    case 'B':
    case 'e':
      row_ = clampInt(row_ + n, 0, lastRow);
      break;
    case 'C':
    case 'a':
      col_ = clampInt(col_ + n, 0, lastCol);
      break;
    case 'D':
      col_ = clampInt(col_ - n, 0, lastCol);
      break;
    case 'E':
      row_ = clampInt(row_ + n, 0, lastRow);
      col_ = 0;
      break;
    case 'F':
      row_ = clampInt(row_ - n, 0, lastRow);
      col_ = 0;
      break;
    case 'G':
    case '`':
      col_ = clampInt(p1 - 1, 0, lastCol);
      break;
    case 'H':
    case 'f':
      row_ = clampInt(p1 - 1, 0, lastRow);
      col_ = clampInt(p2 - 1, 0, lastCol);
      break;
    case 'J':
      if (first == 2 || first == 3) {
        blankRows(0, rows_);
      } else if (first == 1) {
        blankRows(0, row_);
        blankCells(row_, 0, at + 1);
      } else {
        blankCells(row_, at, cols_);
        blankRows(row_ + 1, rows_);
      }
      break;
    case 'K':
      if (first == 2) {
        blankCells(row_, 0, cols_);
      } else if (first == 1) {
        blankCells(row_, 0, at + 1);
      } else {
        blankCells(row_, at, cols_);
      }
      break;
    case 'L':
    case 'M': {
      if (row_ < top_ || row_ > bottom_) break;
      int k = int(std::min<long long>(n, bottom_ - row_ + 1));
      auto from = order_.begin() + row_, to = order_.begin() + bottom_ + 1;
      if (final == 'L') {
        std::rotate(from, to - k, to);
        blankRows(row_, row_ + k);
      } else {
        std::rotate(from, from + k, to);
        blankRows(bottom_ + 1 - k, bottom_ + 1);
      }
      break;
    }
    case 'P': {
      int k = int(std::min<long long>(cols_ - col_, n));
      if (k <= 0) break;
      char32_t* cells = rowCells(row_);
      std::copy(cells + col_ + k, cells + cols_, cells + col_);
      std::fill(cells + cols_ - k, cells + cols_, U' ');
      break;
    }
    case 'S':
      scrollUp(n);
      break;
    case 'T':
      scrollDown(n);
      break;
    case 'X':
      blankCells(row_, col_, int(std::min<long long>(col_ + n, cols_)));
      break;
    case 'd':
      row_ = clampInt(p1 - 1, 0, lastRow);
      break;
    case 'r': {
      long long t = first && *first > 0 ? *first : 1;
      long long b = second && *second != 0 ? *second : rows_;
      b = std::min<long long>(b, rows_);
      if (t < b) {
        top_ = int(t - 1);
        bottom_ = int(b - 1);
      } else {
        top_ = 0;
        bottom_ = lastRow;
      }
      row_ = col_ = 0;
      break;
    }
    case 's':
      saved_ = {row_, col_};
      break;
    case 'u':
      restore(saved_);
      break;
    default:
      break;
  }
}

// ---- feeding ----

void VirtualScreen::finishSequence() {
  scan_ = Scan::ground;
  sequenceLength_ = 0;
  pending_.clear();
}

// Continues the sequence described by scan_ at p[i]; its bytes in this buffer begin at `from` (0 when
// it began in an earlier feed, whose bytes are in pending_). Returns where output resumes: after the
// sequence once it ends (it is then applied), after its cap when it runs past it (it is dropped), or
// n when the buffer ends first (its bytes from `from` on join pending_).
size_t VirtualScreen::resume(const unsigned char* p, size_t from, size_t i, size_t n) {
  for (;;) {
    switch (scan_) {
      case Scan::ground:
        return i;
      case Scan::escape: {
        if (i == n) break;
        unsigned char c = p[i++];
        ++sequenceLength_;
        if (c == '[') {
          scan_ = Scan::control;
        } else if (c == 'P' || c == ']' || c == '^' || c == '_') {
          scan_ = Scan::string;
          stringEscape_ = false;
        } else if (c == '#' || c == '%' || c == '(' || c == ')') {
          scan_ = Scan::escapeOne;
        } else {
          finishSequence();
          escape(c);
          return i;
        }
        continue;
      }
      case Scan::escapeOne:
        if (i == n) break;
        finishSequence();
        return i + 1;
      case Scan::control: {
        size_t limit = std::min(n, i + (kMaxControlSequence - sequenceLength_));
        size_t j = i;
        while (j < limit && !isFinal(p[j])) ++j;
        if (j < limit) {
          std::string_view whole;
          if (pending_.empty()) {
            whole = std::string_view(reinterpret_cast<const char*>(p) + from, j + 1 - from);
          } else {
            pending_.append(reinterpret_cast<const char*>(p), j + 1);
            whole = pending_;
          }
          csi(whole);
          finishSequence();
          return j + 1;
        }
        sequenceLength_ += limit - i;
        if (sequenceLength_ >= kMaxControlSequence) {
          finishSequence();
          return limit;
        }
        i = limit;
        break;
      }
      case Scan::string: {
        size_t limit = std::min(n, i + (kMaxStringSequence - sequenceLength_));
        bool sawEscape = stringEscape_;
        size_t j = i;
        for (; j < limit; ++j) {
          unsigned char c = p[j];
          if (c == kBel || (sawEscape && c == '\\')) break;
          sawEscape = c == kEsc;
        }
        if (j < limit) {
          finishSequence();
          return j + 1;
        }
        stringEscape_ = sawEscape;
        sequenceLength_ += limit - i;
        if (sequenceLength_ >= kMaxStringSequence) {
          finishSequence();
          return limit;
        }
        i = limit;
        break;
      }
      case Scan::utf8: {
        size_t missing = utf8Length_ - sequenceLength_;
        if (n - i < missing) {
          sequenceLength_ += n - i;
          i = n;
          break;
        }
        unsigned char item[4];
        size_t have = pending_.size();
        std::memcpy(item, pending_.data(), have);
        std::memcpy(item + have, p + i, missing);
        char32_t c = decodeItem(item, utf8Length_);
        finishSequence();
        put(c);
        return i + missing;
      }
    }
    // The buffer ended inside the sequence.
    pending_.append(reinterpret_cast<const char*>(p) + from, n - from);
    return n;
  }
}

void VirtualScreen::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = resume(p, 0, 0, n);
  while (i < n) {
    unsigned char c = p[i];
    if (isPrintableAscii(c)) {
      size_t j = i + 1;
      while (j < n && isPrintableAscii(p[j])) ++j;
      writeAscii(p + i, j - i);
      i = j;
    } else if (c >= 0x80) {
      size_t length = itemLength(c);
      if (n - i >= length) {
        put(decodeItem(p + i, length));
        i += length;
      } else {
        scan_ = Scan::utf8;
        utf8Length_ = uint8_t(length);
        sequenceLength_ = 0;
        i = resume(p, i, i, n);
      }
    } else if (c == kEsc) {
      scan_ = Scan::escape;
      sequenceLength_ = 1;
      i = resume(p, i, i + 1, n);
    } else {
      control(c);
      ++i;
    }
  }
}

void VirtualScreen::resize(int rows, int cols) {
  rows = std::max(rows, kMinRows);
  cols = std::max(cols, kMinCols);
  std::vector<char32_t> cells(size_t(rows) * size_t(cols), U' ');
  int drop = std::max(rows_ - rows, 0);
  int keepRows = std::min(rows_, rows), keepCols = std::min(cols_, cols);
  std::vector<int> extents(size_t(rows), 0);
  for (int r = 0; r < keepRows; ++r) {
    const char32_t* from = rowCells(drop + r);
    std::copy(from, from + keepCols, cells.data() + size_t(r) * size_t(cols));
    extents[size_t(r)] = std::min(extent(drop + r), keepCols);
  }
  cells_ = std::move(cells);
  extent_ = std::move(extents);
  order_.resize(size_t(rows));
  std::iota(order_.begin(), order_.end(), 0u);
  rows_ = rows;
  cols_ = cols;
  top_ = 0;
  bottom_ = rows_ - 1;
  row_ = std::min(rows_ - 1, std::max(row_ - drop, 0));
  col_ = std::min(cols_ - 1, col_);
}

}  // namespace tarnwick
