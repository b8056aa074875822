#pragma once
// WebSocket frames (RFC 6455) as pure bytes: the server's frame writer and the reader of a client's
// frames, with no socket. The service writes every message as one unmasked frame with FIN set, and
// reads its peers with one of two strictness profiles:
//
// | Case                                  | screen (lenient)             | terminal (strict)          |
// |---------------------------------------|------------------------------|----------------------------|
// | RSV bits set                          | ignored                      | protocol error             |
// | a frame without MASK                  | protocol error               | protocol error             |
// | largest frame payload                 | 1 MiB (64-bit form)          | 64 KiB                     |
// | largest assembled message             | 1 MiB                        | 64 KiB                     |
// | control frame without FIN or > 125 B  | accepted                     | protocol error             |
// | reserved opcodes 3-7, 11-15           | protocol error               | protocol error             |
// | continuation with no message open     | protocol error               | protocol error             |
// | text/binary while a message is open   | the open one is dropped      | protocol error             |
// | frames decoded before a fault         | returned with the fault      | dropped with the fault     |
//
//   websocket::FrameReader reader(websocket::Profile::terminal);
//   auto decoded = reader.append(bytes);       // every complete message and control frame, in order
//   if (decoded.fault != FrameReader::Fault::none) ...   // the peer broke the rules: drop it
//   auto views = reader.read(bytes);           // the same without a copy: views until the next call
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/WebSocket.hpp"

namespace tarnwick::websocket {

namespace opcode {
inline constexpr uint8_t continuation = 0;
inline constexpr uint8_t text = 1;
inline constexpr uint8_t binary = 2;
inline constexpr uint8_t close = 8;
inline constexpr uint8_t ping = 9;
inline constexpr uint8_t pong = 10;
}  // namespace opcode

enum class Profile {
  // The live screen's reader: lenient, frames of up to 1 MiB.
  screen,
  // The phone terminal's reader: strict, every message at most 64 KiB.
  terminal,
};

// The reader an accepted upgrade reads its peer with.
Profile profileFor(Upgrade::Kind kind);

// The 2-, 4- or 10-byte head of an unmasked frame with FIN set: the length in 7 bits below 126, in
// 16 bits up to 65,535, else in 64 bits.
std::string frameHead(uint8_t opcode, uint64_t length);
// A whole server frame: the head and the payload unchanged.
std::string frame(uint8_t opcode, std::string_view payload);

// A complete message (opcode text or binary, fragments joined) or a control frame.
struct Frame {
  uint8_t opcode = 0;
  std::string payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A frame as `FrameReader::read` gives it: the payload lies in the reader's own buffers. (Sixteen
// bytes: a stream of tiny frames writes one of these per frame.)
struct FrameView {
  uint8_t opcode;
  const char* data;
  uint32_t size;

  std::string_view payload() const { return {data, size}; }
};

// Reads a client's frames from the bytes as they arrive. Bytes are consumed in place from the front
// of the buffer (an offset, compacted only when the consumed part outweighs the rest), so reading
// costs time linear in the bytes however they are split.
class FrameReader {
 public:
  enum class Fault {
    none,
    // A frame against the rules of the profile (see the table above).
    protocol,
    // A frame or an assembled message over the profile's limit.
    tooLarge,
  };
  struct Decoded {
    std::vector<Frame> frames;
    Fault fault = Fault::none;
  };
  struct Views {
    std::span<const FrameView> frames;
    Fault fault = Fault::none;
  };

  // The screen profile's limit on a frame's payload (in the 64-bit form) and on a message.
  static constexpr uint64_t kScreenLimit = 1'048'576;
  // The terminal profile's limit on a frame's payload and on an assembled message.
  static constexpr uint64_t kTerminalLimit = 65'536;
  // The largest control payload the terminal profile accepts.
  static constexpr uint64_t kControlLimit = 125;

  explicit FrameReader(Profile profile);

  // Takes the next bytes and returns every message and control frame they complete, in arrival
  // order (control frames in place, also between the fragments of a message). After a fault the
  // reader takes nothing more: every later call returns the same fault and no frames.
  Decoded append(std::string_view bytes);
  // The same, each payload unmasked in place and handed out as a view (no copy, no allocation per
  // frame: a stream of tiny frames costs about what its bytes do). The frames and their payloads
  // are valid until the next call.
  Views read(std::string_view bytes);
  // The same on bytes the reader may change (a socket's read buffer): the frames that lie whole in
  // them are unmasked where they are and their views point there, valid until the next call and
  // while the bytes are kept; nothing of them is copied but a frame they end in the middle of.
  Views read(std::span<char> bytes);

  Profile profile() const { return profile_; }
  // Received bytes not yet consumed as frames.
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  // Clears what the last read handed out and compacts the buffer; false after a fault.
  bool begin(Views& out);
  // Reads the frames in base[offset, size): in the buffer, or in the caller's bytes (whose rest is
  // then kept in the buffer).
  Views scan(char* base, size_t size, size_t offset, bool buffered);

  Profile profile_;
  std::string buffer_;
  size_t offset_ = 0;
  // What the last read handed out: its frames, and the messages it assembled from fragments.
  std::unique_ptr<FrameView[]> views_;
  size_t viewRoom_ = 0;
  size_t viewCount_ = 0;
  std::deque<std::string> assembled_;
  // The message being assembled from fragments, and the opcode it started with.
  std::string message_;
  std::optional<uint8_t> messageOpcode_;
  Fault fault_ = Fault::none;
};

// The phone terminal's reader in the shape its socket uses: the strict profile, whose protocol error
// throws. Frames are written with `frame()` like every server frame.
//
//   TerminalFrames frames;
//   for (auto& f : frames.append(bytes)) ...   // throws ServiceError::badRequest on a broken frame
class TerminalFrames {
 public:
  static std::string frame(uint8_t opcode, std::string_view payload) { return websocket::frame(opcode, payload); }
  // Every complete message and control frame the bytes finish, in arrival order. A protocol error,
  // or a frame or message over 64 KiB, throws ServiceError::badRequest, and the frames decoded in
  // the same call are lost with it; every later call throws too.
  std::vector<Frame> append(std::string_view bytes);
  size_t buffered() const { return reader_.buffered(); }

 private:
  FrameReader reader_{Profile::terminal};
};

}  // namespace tarnwick::websocket
