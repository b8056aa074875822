#include "tui/Terminal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace tarnwick::tui::terminal {

namespace {

// The write end of the one SignalPipe, for its handler.
volatile sig_atomic_t signalWriteEnd = -1;

void onSignal(int) {
  int saved = errno;
  int fd = signalWriteEnd;
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};

}  // namespace

int writeAll(int fd, std::string_view bytes, double patience) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return EAGAIN;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

bool gone(int error) { return error == EIO || error == EPIPE || error == EBADF || error == ENXIO; }

std::optional<std::pair<int, int>> windowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

std::pair<int, int> snapshotSize(const char* value) {
  std::string_view v = value ? value : "150x40";
  std::vector<long long> numbers;
  while (!v.empty()) {
    size_t x = v.find('x');
    std::string_view piece = v.substr(0, x);
    v = x == std::string_view::npos ? std::string_view() : v.substr(x + 1);
    if (piece.empty()) continue;
    if (piece[0] == '+') piece.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) numbers.push_back(n);
    // A number too long for 64 bits is still a number, and far too large.
    else if (ec == std::errc::result_out_of_range && end == piece.data() + piece.size())
      numbers.push_back(piece[0] == '-' ? -1 : 1LL << 40);
  }
  if (numbers.empty() || numbers.front() < 1 || numbers.back() < 1) return {150, 40};
  return {static_cast<int>(std::min(numbers.front(), 500LL)), static_cast<int>(std::min(numbers.back(), 200LL))};
}

int Session::enter() {
  termios t{};
  if (::tcgetattr(in_, &t) == 0) {
    if (!saved_) saved_ = t;
    termios raw = *saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    ::tcsetattr(in_, TCSANOW, &raw);
  }
  entered_ = true;
  return writeAll(out_, kEnter);
}

void Session::leave() {
  if (!entered_) return;
  entered_ = false;
  writeAll(out_, kLeave);
  restoreAttributes();
}

void Session::restoreAttributes() const {
  if (saved_) ::tcsetattr(in_, TCSANOW, &*saved_);
}

SignalPipe::SignalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
  signalWriteEnd = write_;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 4; ++i) {
    struct sigaction use = sa;
    if (kSignals[i] == SIGPIPE) use.sa_handler = SIG_IGN;
    ::sigaction(kSignals[i], &use, &old_[i]);
  }
}

SignalPipe::~SignalPipe() {
  for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  signalWriteEnd = -1;
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

bool SignalPipe::drain() {
  bool any = false;
  char buf[64];
  while (read_ >= 0 && ::read(read_, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace tarnwick::tui::terminal
