// The WebSocket frame readers on the reads a socket delivers (at most 64 KiB each), through the
// views the service's streams read them with.
//
//   websocket_frames_bench   for both readers: 10,000 tiny frames, then one 1 MiB frame (the
//                            terminal reader: one 64 KiB frame), each at 1x and 8x the count,
//                            fed in 64 KiB reads and a byte at a time; prints MB/s and the 8x/1x
//                            time ratio (target: about 8, linear; a reader that erases each frame
//                            from the front of its buffer, or copies it per read, shows 30-60)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "http/WebSocketFrames.hpp"

using namespace tarnwick;

namespace {

std::string masked(uint8_t opcode, size_t size) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  out.append("\x11\x22\x33\x44", 4);
  out.append(size, 'p');
  return out;
}

// Seconds to read `bytes` in pieces of `read` (the best of five runs); the frames read go to `frames`.
// As a socket's reads do, each piece lies in a buffer of the reader's own that it may unmask in place
// (the copy of the stream into it is not timed).
double readAll(websocket::Profile profile, const std::string& bytes, size_t read, size_t& frames) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    std::string received = bytes;
    auto begin = std::chrono::steady_clock::now();
    websocket::FrameReader reader(profile);
    frames = 0;
    for (size_t at = 0; at < received.size(); at += read) {
      const size_t n = std::min(read, received.size() - at);
      frames += reader.read(std::span<char>(received.data() + at, n)).frames.size();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  return best;
}

void run(const char* name, websocket::Profile profile, const std::string& one, size_t count, size_t read) {
  std::string small, large;
  for (size_t i = 0; i < count; ++i) small += one;
  for (size_t i = 0; i < 8 * count; ++i) large += one;
  size_t frames1 = 0, frames8 = 0;
  double t1 = readAll(profile, small, read, frames1);
  double t8 = readAll(profile, large, read, frames8);
  std::printf("%-34s reads of %6zu B: %7.1f MB/s, %zu frames; 8x: %7.1f MB/s, ratio %.1f\n", name, read,
              static_cast<double>(small.size()) / t1 / 1e6, frames1, static_cast<double>(large.size()) / t8 / 1e6,
              t8 / t1);
}

}  // namespace

int main() {
  // A pass whose figures are dropped: until the allocator has settled on its thresholds (after the
  // first large frees), the first figures are several times too low.
  {
    std::string warm;
    for (int i = 0; i < 80'000; ++i) warm += masked(websocket::opcode::text, 1);
    size_t frames = 0;
    readAll(websocket::Profile::screen, warm, 65'536, frames);
  }
  for (auto profile : {websocket::Profile::screen, websocket::Profile::terminal}) {
    const char* reader = profile == websocket::Profile::screen ? "screen" : "terminal";
    std::printf("== %s reader\n", reader);
    run("10,000 frames of 1 byte", profile, masked(websocket::opcode::text, 1), 10'000, 65'536);
    run("10,000 frames of 1 byte", profile, masked(websocket::opcode::text, 1), 10'000, 1);
    size_t big = profile == websocket::Profile::screen ? 1'048'576 : 65'536;
    run(profile == websocket::Profile::screen ? "one frame of 1 MiB" : "one frame of 64 KiB", profile,
        masked(websocket::opcode::binary, big), 1, 65'536);
    run(profile == websocket::Profile::screen ? "one frame of 1 MiB" : "one frame of 64 KiB", profile,
        masked(websocket::opcode::binary, big), 1, 1);
  }
  // Per byte, 64 MiB of 16-byte frames against 64 frames of 1 MiB, in 64 KiB reads (target: at
  // most 3x).
  {
    std::string tiny, large;
    const std::string one = masked(websocket::opcode::binary, 16);
    while (tiny.size() < (size_t{64} << 20)) tiny += one;
    for (int i = 0; i < 64; ++i) large += masked(websocket::opcode::binary, 1'048'576);
    size_t frames = 0;
    double tTiny = readAll(websocket::Profile::screen, tiny, 65'536, frames);
    double tLarge = readAll(websocket::Profile::screen, large, 65'536, frames);
    double perTiny = tTiny / static_cast<double>(tiny.size()) * 1e9;
    double perLarge = tLarge / static_cast<double>(large.size()) * 1e9;
    std::printf("64 MiB of 16-byte frames: %.3f ns/B; 1 MiB frames: %.3f ns/B; ratio %.2f (target <= 3)\n", perTiny,
                perLarge, perTiny / perLarge);
  }
  return 0;
}
