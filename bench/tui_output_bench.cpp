// The terminal client's output and input figures. Modes:
//   frames   bytes of an unchanged 200 × 60 frame, of one changed cell and of a full redraw
//   paste    a 1 MiB bracketed paste through a pseudo-terminal: the client's reading and decoding
//            against draining the same bytes unread
//   paint    the snapshot picture of a full 150 × 40 and 500 × 200 grid: time and peak memory
// bench/tui_output.sh runs them and the idle client's memory.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ProcStatus.hpp"
#include "tui/Grid.hpp"
#include "tui/KeyDecoder.hpp"
#include "tui/Picture.hpp"

using namespace tarnwick;
using namespace tarnwick::tui;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A grid full of text in changing colours, as a busy screen is.
Grid busy(int w, int h) {
  Grid g(w, h);
  const char* words[] = {"build", "\u23fa", "tests", "\u23bf", "passed", "\u15e3", "main.cpp", "\u2580"};
  for (int y = 0; y < h; ++y) {
    int x = 0;
    for (int k = 0; x < w; ++k) {
      std::string word = words[(y + k) % 8];
      RGB fg{double((x * 7) % 256), double((y * 13) % 256), 120};
      g.put(x, y, word, fg, k % 3 ? std::optional<RGB>() : colour::panel, k % 5 == 0);
      x += static_cast<int>(word.size() > 3 ? 7 : 2);
    }
  }
  return g;
}

int frames() {
  Grid g = busy(200, 60);
  std::vector<std::string> last;
  size_t full = g.frame(last).size();
  std::string unchanged = g.frame(last);
  g.put(100, 30, "X", colour::lime, std::nullopt, true);
  size_t one = g.frame(last).size();
  std::printf("unchanged 200x60 frame: %zu bytes, %s\n", unchanged.size(),
              unchanged == "\x1b[?2026h\x1b[0m\x1b[?2026l" ? "exactly the three sequences" : "NOT the three sequences");
  std::printf("one changed cell: %zu bytes; full redraw: %zu bytes; ratio 1/%.0f\n", one, full,
              double(full) / double(one));
  return 0;
}

// Feeds `bytes` through a pseudo-terminal in raw mode and returns the seconds until the reader is done.
double throughPty(const std::string& bytes, bool decode) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
  });
  KeyDecoder decoder;
  size_t got = 0;
  bool pasted = false;
  char buf[65536];
  while (decode ? !pasted : got < bytes.size()) {
    pollfd p{slave, POLLIN, 0};
    if (::poll(&p, 1, 120) <= 0) continue;
    ssize_t n = ::read(slave, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (decode)
      for (const auto& k : decoder.feed(std::string_view(buf, static_cast<size_t>(n)), 0))
        if (std::holds_alternative<keys::Paste>(k)) pasted = true;
  }
  double took = since(start);
  writer.join();
  ::close(master);
  ::close(slave);
  return took;
}

int paste() {
  std::string body;
  while (body.size() < (1u << 20)) body += "a line of pasted text, as from an editor\r";
  std::string bytes = "\x1b[200~" + body + "\x1b[201~";
  double drain = 1e9, ours = 1e9;
  for (int i = 0; i < 5; ++i) {
    drain = std::min(drain, throughPty(bytes, false));
    ours = std::min(ours, throughPty(bytes, true));
  }
  std::printf("1 MiB paste through a pty: one paste in %.1f ms; draining it unread %.1f ms; ratio %.2fx\n", ours * 1000,
              drain * 1000, ours / drain);
  return 0;
}

int paint(int w, int h) {
  Grid g = busy(w, h);
  std::string path = "/tmp/tarnwick-bench-" + std::to_string(::getpid()) + ".png";
  auto start = std::chrono::steady_clock::now();
  bool ok = paintPicture(g, path);
  double took = since(start);
  ::unlink(path.c_str());
  std::printf("paint %dx%d: %s in %.0f ms (%.3f of the mode's 4.5 s of waits), peak RSS %.1f MiB\n", w, h,
              ok ? "written" : "FAILED", took * 1000, took / 4.5, bench::statusKiB("VmHWM") / 1024.0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "frames") return frames();
  if (mode == "paste") return paste();
  if (mode == "paint" && argc > 3) return paint(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s frames | paste | paint <cols> <rows>\n", argv[0]);
  return 2;
}
