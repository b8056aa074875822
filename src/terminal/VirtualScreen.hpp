#pragma once
// A character-cell model of an agent's terminal screen: text only (no colours, attributes, widths,
// tab stops, modes or alternate buffer). It understands the control characters, escape sequences and
// control sequences agents' full-screen interfaces use and ignores every other sequence, so nothing
// unrecognised ever prints as text. A plain value: copying it copies the grid, and readers read a
// copy. Not safe to share; the owner serialises feed, resize and reads.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class VirtualScreen {
 public:
  static constexpr int kMinRows = 2;
  static constexpr int kMinCols = 10;
  // Lines kept above the screen.
  static constexpr size_t kScrollback = 4000;
  // An unfinished sequence is held back for the next feed up to these sizes (its own bytes, however
  // the stream was cut); past them it is dropped and the bytes after the cap read as output, so an
  // unterminated string can never freeze the screen.
  static constexpr size_t kMaxStringSequence = 65536;  // ESC P, ESC ], ESC ^, ESC _
  static constexpr size_t kMaxControlSequence = 256;   // ESC [

  // A screen of max(rows, 2) × max(cols, 10) blank cells, cursor and saved cursor at (0, 0).
  VirtualScreen(int rows, int cols);

  // Applies bytes as the agent wrote them; an unfinished escape or UTF-8 sequence at the end waits
  // for the next feed. Never fails.
  void feed(std::string_view bytes);
  // Changes the size, keeping the bottom of the screen.
  void resize(int rows, int cols);

  // The visible rows, top to bottom, trailing white space removed (a blank row is "").
  std::vector<std::string> lines() const;
  // Lines that scrolled off the top, oldest first, at most kScrollback; never blank.
  const std::deque<std::string>& scrollback() const { return scrollback_; }

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int row() const { return row_; }
  // 0 … cols; cols means the last column was just written and the next character wraps first.
  int col() const { return col_; }
  std::pair<int, int> saved() const { return saved_; }
  int top() const { return top_; }
  int bottom() const { return bottom_; }
  // The held-back tail of the last feed (empty between complete feeds).
  std::string pending() const;
  // The character in one cell (U' ' when blank).
  char32_t cell(int row, int col) const;

 private:
  // How far the scan of the held-back sequence has got, so the next feed resumes it without reading
  // its bytes again.
  enum class Scan : uint8_t { ground, escape, escapeOne, control, string, utf8 };

  char32_t* rowCells(int r) { return cells_.data() + size_t(order_[size_t(r)]) * size_t(cols_); }
  const char32_t* rowCells(int r) const { return cells_.data() + size_t(order_[size_t(r)]) * size_t(cols_); }
  int& extent(int r) { return extent_[order_[size_t(r)]]; }
  int extent(int r) const { return extent_[order_[size_t(r)]]; }
  void blankCells(int r, int from, int to);  // cells from … to − 1 of screen row r
  void blankRows(int from, int to);          // screen rows from … to − 1
  void clearScreen();

  size_t resume(const unsigned char* p, size_t from, size_t i, size_t n);
  void finishSequence();
  void writeAscii(const unsigned char* p, size_t n);
  void put(char32_t c);
  void control(unsigned char c);
  void escape(unsigned char second);
  void csi(std::string_view sequence);

  void remember(int r);
  void lineFeed();
  void scrollUp(long long n);
  void scrollDown(long long n);
  void restore(std::pair<int, int> position);

  int rows_ = kMinRows, cols_ = kMinCols;
  int row_ = 0, col_ = 0;
  std::pair<int, int> saved_{0, 0};
  int top_ = 0, bottom_ = kMinRows - 1;
  // rows_ × cols_ cells in slots of one row each; order_[r] is the slot shown as screen row r, so
  // scrolling, inserting and deleting lines rotate slot numbers and only blank the rows that enter.
  std::vector<char32_t> cells_;
  std::vector<uint32_t> order_;
  // Per slot, a column from which on every cell is blank (not always the least), so blanking and
  // trimming a short or empty row skip its blank tail.
  std::vector<int> extent_;
  std::deque<std::string> scrollback_;

  Scan scan_ = Scan::ground;
  bool stringEscape_ = false;  // in a string sequence, the last byte was an escape
  uint8_t utf8Length_ = 0;     // bytes of the held-back UTF-8 item
  size_t sequenceLength_ = 0;  // bytes of the held-back sequence seen so far
  std::string pending_;
};

}  // namespace tarnwick
