#pragma once
// One viewer of the screen over a WebSocket: HEIC stills sent while the phone has acknowledged
// enough of the earlier ones, or, once asked for, a live H.264 stream; every image and video message
// carries the pointer's place. The phone sends its view settings, acknowledgements, key-frame
// requests and input events.
//
// Messages from the desktop: text {"t":"state","canSee":B,"canControl":B,"video":true} first, then
// {"t":"error","code":C}; binary stills (16-byte header: seq, display, pointer x and y fractions as
// 32-bit floats, then HEIC) and video (26-byte header: 2, key, vseq, display, x, y, time in µs, then
// one Annex-B access unit); numbers big-endian. From the phone: "view" {display, width, quality,
// video}, "key", "ack" {seq}, "vack" {seq}, "in" {e: [ScreenInput…]}; anything else is ignored.
//
// Threads: the reader, the still pump and the watch run as tasks on the socket's strand; the video
// sink runs on the capture thread and the video output on the encoder's. One mutex guards the state
// below; it is never held across a wait, a write or a call into the screen or the encoder. Inputs of
// one viewer are performed one at a time, in the reader, and a button pressed from the phone is
// released when the viewer goes.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Actor.hpp"
#include "base/WaitGroup.hpp"
#include "http/MessageStream.hpp"
#include "platform/InputEvents.hpp"
#include "remote/Screen.hpp"
#include "remote/ScreenControl.hpp"
#include "remote/ScreenInput.hpp"
#include "remote/VideoEncoder.hpp"

namespace tarnwick::remote {

// Where the pointer is and where the displays lie, read on the input thread. The video path takes
// the last reading (and asks for the next) so that no frame waits for the input thread.
class PointerWatch : public std::enable_shared_from_this<PointerWatch> {
 public:
  struct Reading {
    std::optional<platform::InputPoint> pointer;
    std::vector<platform::InputDisplay> displays;
  };

  explicit PointerWatch(std::shared_ptr<platform::InputEvents> events);

  // A fresh reading (the displays listed again at most once a second).
  asio::awaitable<Reading> read();
  // The newest reading there is; a fresh one is asked for unless one is under way. Any thread.
  Reading latest();

  // The pointer as fractions of the display's width and height (the main one, else the first, when
  // the id is not listed); the display's centre when the pointer cannot be read.
  static std::pair<float, float> fractions(const Reading& reading, uint32_t display);
  // The main display's id, 0 when none is listed.
  static uint32_t mainOf(const Reading& reading);

 private:
  Reading take();
  static asio::awaitable<Reading> takeOn(std::shared_ptr<PointerWatch> self);

  std::shared_ptr<platform::InputEvents> events_;
  std::mutex mu_;
  Reading last_;
  bool asking_ = false;
  // The input thread's own.
  std::vector<platform::InputDisplay> displays_;
  double listedAt_ = -1e300;
};

class ScreenSocket : public std::enable_shared_from_this<ScreenSocket> {
 public:
  struct Services {
    std::shared_ptr<Screen> screen;
    std::shared_ptr<ScreenControl> control;
    std::shared_ptr<PointerWatch> pointer;
    // The socket's tasks, and the HEIC encoding.
    Executor executor;
    Executor blocking;
    // Makes the video encoder (none: libx264 at kBitrate).
    std::function<std::shared_ptr<VideoEncoder>(VideoEncoder::Output)> makeEncoder;
  };

  static constexpr int kWidth = 1000;
  static constexpr double kQuality = 0.45;
  static constexpr size_t kMostUnacked = 2;
  static constexpr size_t kMostVideoUnacked = 5;
  static constexpr int64_t kBitrate = 4'000'000;
  static constexpr double kImageWait = 2.0;

  // `tasks` counts the socket's running tasks (the owner awaits them at shutdown); `onClose` runs once
  // when the socket has stopped.
  ScreenSocket(std::shared_ptr<MessageStream> stream, Services services, std::shared_ptr<WaitGroup> tasks,
               std::function<void()> onClose);

  // Writes the state message and starts the reader and the still pump.
  void start();
  // Ends the socket; any thread, any number of times.
  void stop();

  static std::string stillHeader(uint32_t seq, uint32_t display, float x, float y);
  static std::string videoHeader(bool key, uint32_t vseq, uint32_t display, float x, float y, uint64_t micros);
  // A "view" message's display: only an integral number in 0 … 2^32 − 1.
  static std::optional<uint32_t> displayId(const json::Value* value);

 private:
  static asio::awaitable<void> reading(std::shared_ptr<ScreenSocket> self);
  static asio::awaitable<void> pumping(std::weak_ptr<ScreenSocket> weak, Executor executor);
  static asio::awaitable<void> watching(std::weak_ptr<ScreenSocket> weak);
  asio::awaitable<void> handle(std::string message);
  asio::awaitable<void> perform(json::Value events);
  asio::awaitable<void> finish();
  void view(const json::Value& message);
  void startVideo();
  void spawnWatch();
  void sink(platform::FrameRef frame, int64_t time);
  void sendVideo(std::string unit, bool key, uint64_t micros);
  void sendError(std::string_view code);
  void spawn(asio::awaitable<void> task);
  void startPump();

  std::shared_ptr<MessageStream> stream_;
  Services services_;
  std::shared_ptr<WaitGroup> tasks_;
  std::function<void()> onClose_;
  asio::strand<Executor> strand_;
  // Kept alive by the pump's own completion too: the pump may outlive the socket by one wait.
  std::shared_ptr<asio::cancellation_signal> pumpCancel_ = std::make_shared<asio::cancellation_signal>();

  std::mutex mu_;
  std::optional<uint32_t> display_;
  int width_ = kWidth;
  double quality_ = kQuality;
  std::vector<int64_t> unacked_;
  int64_t sent_ = 0;
  bool closed_ = false;
  std::optional<ScreenInput> held_;
  std::shared_ptr<VideoEncoder> encoder_;
  std::optional<std::string> watching_;
  // Bumped by every watch wanted; a watch that returns to an older one is undone.
  uint64_t watchGeneration_ = 0;
  bool watchRunning_ = false;
  int64_t videoSeq_ = 0;
  std::vector<int64_t> videoUnacked_;
};

}  // namespace tarnwick::remote
