#pragma once
// The terminal on standard input and output, as the client uses it: raw mode with the alternate
// screen, mouse and paste reports (undone however the client ends), whole writes, the window size,
// and the signals that ask the client to end, turned into a byte on a pipe the loop waits on.
#include <signal.h>
#include <termios.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::tui::terminal {

// Alternate screen, hidden cursor, mouse button reports in the SGR form, bracketed paste: 38 bytes.
inline constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h";
// Their undoing, a cleared screen and reset attributes: 46 bytes.
inline constexpr std::string_view kLeave = "\x1b[?2004l\x1b[?1000l\x1b[?1006l\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l";

// The outcome of a write: 0 when every byte went, else the errno that stopped it (EAGAIN when the
// terminal took nothing for `patience` seconds).
int writeAll(int fd, std::string_view bytes, double patience = 1.0);
// Whether an errno of a read or write means the terminal is gone for good.
bool gone(int error);

// The window size of the terminal on `fd` as (columns, rows); none when it cannot be read or reports
// no columns.
std::optional<std::pair<int, int>> windowSize(int fd);

// The size of the snapshot mode from "<columns>x<rows>": the numbers of the pieces between "x"s
// (a leading sign allowed), the first and the last; 150×40 when none is there or one is below 1;
// at most 500×200.
std::pair<int, int> snapshotSize(const char* value);

// Raw mode on standard input and the client's screen modes, undone by leave() or at the latest by
// the destructor, so a throw still gives the terminal back.
class Session {
 public:
  Session(int in, int out) : in_(in), out_(out) {}
  ~Session() { leave(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Saves the attributes (when `in` is a terminal), clears ECHO, ICANON, ISIG, IEXTEN, ICRNL and IXON,
  // and writes kEnter. Returns writeAll's outcome.
  int enter();
  // Writes kLeave and puts the saved attributes back; nothing when not entered.
  void leave();
  // The attributes back without the screen sequences (for handing the terminal to another program).
  void restoreAttributes() const;
  bool entered() const { return entered_; }

 private:
  int in_, out_;
  bool entered_ = false;
  std::optional<termios> saved_;
};

// SIGTERM, SIGHUP and SIGINT write a byte to a pipe instead of ending the process; SIGPIPE is ignored
// (a closed output shows as EPIPE). The earlier handlers come back at destruction. One at a time.
class SignalPipe {
 public:
  SignalPipe();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Readable once a signal came.
  int fd() const { return read_; }
  // Whether a signal came since the last call; empties the pipe.
  bool drain();

 private:
  int read_ = -1, write_ = -1;
  struct sigaction old_[4];
};

}  // namespace tarnwick::tui::terminal
