#pragma once
// One live screen viewer's H.264 stream: the captured frames of one display become access units in
// Annex-B form (each NAL unit led by 00 00 00 01; a key frame led by the sequence and picture
// parameter sets), handed to `output` with the key flag and the frame's time in microseconds.
//
// The encoder works on a thread of its own, fed from the capture thread: encode() returns at once and
// drops the frame while 2 are in flight (queued or being encoded). A session is made at the first
// frame and again whenever the size changes (the old one's frames delivered first); each new session
// starts with a key frame, and so does a frame after forceKey() and a frame 4 s or more of frame
// time after the last key frame. A session that cannot be opened, or a frame that cannot be encoded,
// drops the frame and keeps the key request for the next one.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/CaptureSource.hpp"
#include "platform/H264.hpp"

namespace tarnwick::remote {

class VideoEncoder {
 public:
  using Output = std::function<void(std::string unit, bool key, uint64_t micros)>;
  using Opener = std::function<std::unique_ptr<platform::H264Session>(int width, int height, int kbit)>;

  static constexpr int kInFlight = 2;
  // A key frame at least this often, in microseconds of frame time.
  static constexpr int64_t kKeyEvery = 4'000'000;

  // `bitrate` in bit/s; `opener` makes the sessions (none: libx264). `output` runs on the encoder's
  // thread.
  VideoEncoder(int64_t bitrate, Output output, Opener opener = {});
  // Ends the session and the thread.
  ~VideoEncoder();

  // Hands one frame and its time (microseconds) over; may drop it. Any thread.
  void encode(platform::FrameRef frame, int64_t time);
  // The next frame handed to a session is a key frame.
  void forceKey();
  // Ends the session: the frames in flight are encoded and delivered before this returns (from any
  // thread but the encoder's own). A later frame makes a new session.
  void end();

  // Frames queued or being encoded.
  int inFlight() const;

  // An encoded frame's length-prefixed NAL units as Annex-B, led by the parameter sets for a key
  // frame (a missing one left out); none when a length is 0 or runs past the end. One to three
  // trailing bytes are ignored.
  static std::optional<std::string> annexB(std::string_view units, bool key, std::string_view sps,
                                           std::string_view pps);
  // A frame time in microseconds as sent: 0 for none or below.
  static uint64_t micros(int64_t time) { return time > 0 ? static_cast<uint64_t>(time) : 0; }

 private:
  // On the encoder's thread.
  void run(platform::FrameRef frame, int64_t time);
  void emit(const platform::H264Session::Unit& unit, const platform::H264Session& session);
  void endSession();

  int kbit_;
  Output output_;
  Opener opener_;

  mutable std::mutex mu_;
  int pending_ = 0;
  bool forceKey_ = true;

  // Touched on the encoder's thread only.
  std::unique_ptr<platform::H264Session> session_;
  int width_ = 0;
  int height_ = 0;
  std::optional<int64_t> lastKey_;

  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tarnwick::remote
