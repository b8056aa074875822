// The virtual screen's figures. Three modes:
//   generate <scroll|redraw|osc> <file> [bytes]  writes one of the deterministic terminal streams
//   feed <file>                                  feeds the file to a 50 × 200 screen in 64 KiB chunks
//   memory                                       the memory a 50 × 200 screen holds with a full scrollback
// bench/screen.sh runs them beside a libvterm program that reads the same files the same way.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/VirtualScreen.hpp"

using namespace tarnwick;

namespace {

constexpr int kRows = 50;
constexpr int kCols = 200;
constexpr size_t kChunk = 64 * 1024;

// splitmix64: the streams must be the same bytes on every run.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

// Words an agent's output is made of, each with its length in characters.
struct Word {
  std::string_view text;
  int chars;
};
constexpr Word kAscii[] = {
    {"the", 3},     {"file", 4},   {"src/chats/Feed.cpp", 18},
    {"return", 6},  {"const", 5},  {"std::string", 11},
    {"=", 1},       {"{", 1},      {"}", 1},
    {"Reading", 7}, {"tests", 5},  {"passed", 6},
    {"0x7f3a", 6},  {"42", 2},     {"error:", 6},
    {"warning", 7}, {"build/", 6}, {"--help", 6},
    {"(12 ms)", 7}, {"done.", 5},
};
constexpr Word kUtf8[] = {
    {"caf\xC3\xA9", 4},                                       // café
    {"na\xC3\xAFve", 5},                                      // naïve
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3},              // 日本語
    {"\xE2\x9C\x93", 1},                                      // ✓
    {"\xE2\x86\x92", 1},                                      // →
    {"\xE2\x94\x82", 1},                                      // │
    {"\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80", 4},  // ────
    {"\xF0\x9F\x98\x80", 1},                                  // 😀
    {"\xCE\xBB\xCE\xB1\xCE\xBC\xCE\xB2\xCE\xB4\xCE\xB1", 6},  // λαμβδα
    {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", 6},  // привет
};
constexpr std::string_view kSgr[] = {
    "\x1b[0m",  "\x1b[1m",        "\x1b[2m",        "\x1b[3m",        "\x1b[32m",
    "\x1b[31m", "\x1b[1;33m",     "\x1b[38;5;208m", "\x1b[48;5;236m", "\x1b[38;2;120;200;255m",
    "\x1b[7m",  "\x1b[22;39;49m",
};

// Text of about `chars` characters: words, a quarter of them non-ASCII, with SGR runs between some.
void text(Random& random, std::string& out, int chars) {
  int written = 0;
  while (written < chars) {
    if (random.below(6) == 0) out += kSgr[random.below(std::size(kSgr))];
    const Word& w =
        random.below(4) == 0 ? kUtf8[random.below(std::size(kUtf8))] : kAscii[random.below(std::size(kAscii))];
    out += w.text;
    written += w.chars;
    if (written < chars) {
      out += ' ';
      ++written;
    }
  }
  if (random.below(2) == 0) out += "\x1b[0m";
}

// Scroll-heavy output: lines of 0 … 260 characters (some wrap), ended by CR LF.
void scrollLine(Random& random, std::string& out) {
  int r = random.below(20);
  int chars = r == 0 ? 0 : r < 3 ? 200 + random.below(60) : 10 + random.below(170);
  if (chars) text(random, out, chars);
  out += "\r\n";
}

// One full-screen frame: the cursor hidden, every row placed, painted and erased to its end, a
// status line, the cursor shown again at the input row.
void redrawFrame(Random& random, std::string& out, uint64_t frame) {
  out += "\x1b[?25l";
  for (int row = 1; row < kRows; ++row) {
    out += "\x1b[";
    out += std::to_string(row);
    out += ";1H\x1b[0m";
    text(random, out, random.below(kCols - 20));
    out += "\x1b[K";
  }
  out += "\x1b[";
  out += std::to_string(kRows);
  out += ";1H\x1b[7m frame ";
  out += std::to_string(frame);
  out += " \x1b[0m\x1b[K\x1b[";
  out += std::to_string(kRows - 1);
  out += ";3H\x1b[?25h";
}

int generate(std::string_view kind, const char* path, uint64_t bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) {
    std::perror(path);
    return 1;
  }
  Random random{0x5eed};
  std::string out;
  uint64_t total = 0;
  if (kind == "osc") {
    // A window title that never ends; everything after it is the scroll-heavy stream.
    out = "\x1b]0;agent: working";
    kind = "scroll";
  } else if (kind != "scroll" && kind != "redraw") {
    std::fprintf(stderr, "unknown stream %.*s\n", static_cast<int>(kind.size()), kind.data());
    std::fclose(file);
    return 2;
  }
  const size_t head = out.size();
  for (uint64_t frame = 0; total + out.size() - head < bytes; ++frame) {
    if (kind == "scroll")
      scrollLine(random, out);
    else
      redrawFrame(random, out, frame);
    if (out.size() >= kChunk) {
      std::fwrite(out.data(), 1, out.size(), file);
      total += out.size();
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), file);
  return std::fclose(file) == 0 ? 0 : 1;
}

double residentMiB() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

int feed(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::perror(path);
    return 1;
  }
  VirtualScreen screen(kRows, kCols);
  std::vector<char> chunk(kChunk);
  std::chrono::steady_clock::duration spent{};
  uint64_t bytes = 0;
  double early = 0;
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
    auto start = std::chrono::steady_clock::now();
    screen.feed(std::string_view(chunk.data(), n));
    spent += std::chrono::steady_clock::now() - start;
    bytes += n;
    if (early == 0 && bytes >= (1 << 20)) early = residentMiB();
  }
  std::fclose(file);
  double seconds = std::chrono::duration<double>(spent).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Keeps the screen alive to the end and shows it took the stream.
  std::printf("rate %.1f MB/s, %.3f s for %.1f MB, peak RSS %.1f MiB (%.1f MiB after the first MiB), %zu lines kept\n",
              static_cast<double>(bytes) / 1e6 / seconds, seconds, static_cast<double>(bytes) / 1e6,
              static_cast<double>(ru.ru_maxrss) / 1024, early, screen.scrollback().size());
  return 0;
}

// Heap bytes held by a 50 × 200 screen whose scrollback is full of distinct 200-character lines.
size_t fullScreenHeap(bool wide) {
  size_t before = mallinfo2().uordblks;
  size_t held = 0;
  {
    VirtualScreen screen(kRows, kCols);
    Random random{7};
    std::string line;
    for (size_t i = 0; i < VirtualScreen::kScrollback + kRows + 10; ++i) {
      line.clear();
      for (int c = 0; c < kCols; ++c) {
        if (wide)
          line += c % 2 ? "\xE6\x97\xA5" : "\xC3\xA9";  // 日 é
        else
          line += static_cast<char>('!' + random.below(94));
      }
      line += "\r\n";
      screen.feed(line);
    }
    line = std::string();
    if (screen.scrollback().size() != VirtualScreen::kScrollback)
      std::fprintf(stderr, "scrollback holds %zu lines, not %zu\n", screen.scrollback().size(),
                   VirtualScreen::kScrollback);
    held = mallinfo2().uordblks - before;
  }
  return held;
}

int memory() {
  size_t ascii = fullScreenHeap(false);
  size_t wide = fullScreenHeap(true);
  constexpr double kMiB = 1 << 20;
  std::printf("memory: %.2f MiB held with 4000 lines of 200 ASCII characters (target under 4 MiB: %s)\n",
              static_cast<double>(ascii) / kMiB, ascii < (4u << 20) ? "met" : "MISSED");
  std::printf("memory: %.2f MiB held with 4000 lines of 200 two- and three-byte characters\n",
              static_cast<double>(wide) / kMiB);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 4 || argc == 5))
    return generate(argv[2], argv[3], argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 100'000'000);
  if (mode == "feed" && argc == 3) return feed(argv[2]);
  if (mode == "memory" && argc == 2) return memory();
  std::fprintf(stderr, "usage: %s generate <scroll|redraw|osc> <file> [bytes] | feed <file> | memory\n", argv[0]);
  return 2;
}
