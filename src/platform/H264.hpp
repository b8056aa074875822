#pragma once
// Real-time H.264 through libx264 (loaded while a session is open): one session per frame size, NV12 in, each
// frame's NAL units out with their lengths as 4-byte big-endian prefixes (x264's own layout when it
// writes no start codes), the sequence and picture parameter sets apart.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::platform {

class H264Session {
 public:
  struct Unit {
    // The frame's NAL units, each led by its length.
    std::string data;
    bool key = false;
    // The time the frame was given with.
    int64_t time = 0;
  };

  virtual ~H264Session() = default;
  // The parameter sets without prefix; empty when the encoder gave none.
  virtual const std::string& sps() const = 0;
  virtual const std::string& pps() const = 0;
  // Encodes one full-range NV12 picture of the session's size (Y plane, then interleaved CbCr, rows
  // `width` bytes) with its time in microseconds, as an IDR frame when `key`. None when the encoder
  // fails; a unit with no data when it kept the frame back.
  virtual std::optional<Unit> encode(const uint8_t* nv12, int64_t time, bool key) = 0;
  // The frames it still holds, in order (none with these settings, but a session never loses one).
  virtual std::optional<Unit> flush() = 0;
};

// A session for width × height at `kbit` kbit/s: preset superfast, tune zerolatency (no lookahead, no
// B frames), profile main, ABR with the VBV at that rate, 2 threads, a key frame at least every 240
// frames, a microsecond timebase (times passed through; no frame held back), full range. Transparent huge pages
// are off for the process while any session lives. Null when libx264 is missing or refuses the settings. Blocking.
std::unique_ptr<H264Session> openH264(int width, int height, int kbit);

}  // namespace tarnwick::platform
