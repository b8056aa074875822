#pragma once
// What the screen service needs from the window system: the displays, whether it may see them, and a
// capture of one display at a time that hands over complete, changed frames as NV12 buffers. Frames
// and every posted job run on the source's one capture thread, in order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::platform {

// One display as the window system lists it.
struct Monitor {
  uint32_t id = 0;
  // The window system's name; empty when it gives none.
  std::string name;
  // Bounds in points.
  double width = 0;
  double height = 0;
  bool main = false;
  // A panel built into the machine (eDP, LVDS, DSI).
  bool builtin = false;
  // The current mode's width in pixels and in points, when known.
  std::optional<double> pixelWidth;
  std::optional<double> pointWidth;
  // The top left corner in global points (the main display's at 0, 0 on a Mac).
  double x = 0;
  double y = 0;
};

// One captured frame: NV12 in full range (BT.601 as JPEG has it, so a still encodes these planes as
// they are), a full-size Y plane then interleaved CbCr at half size, both rows `width` bytes long.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  // When it was captured, microseconds of CLOCK_MONOTONIC.
  int64_t time = 0;
};
using FrameRef = std::shared_ptr<const Frame>;

// A running capture; stop() ends it and waits until no frame of it is handed over any more.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Blocking. Safe to call more than once.
  virtual void stop() = 0;
};

struct CaptureHandlers {
  // Each complete, changed frame, on the capture thread.
  std::function<void(FrameRef)> frame;
  // The window system ended the capture (its server went away, the display changed size), on any
  // thread.
  std::function<void()> stopped;
};

// One look at the window system before a capture: access, the displays (listed once, on the first
// ask) and sleep, then the start, all over one connection that the capture goes on with. Blocking;
// one thread at a time.
class CaptureLook {
 public:
  virtual ~CaptureLook() = default;
  virtual bool canSee() = 0;
  virtual const std::vector<Monitor>& monitors() = 0;
  virtual uint32_t mainDisplay() = 0;
  virtual bool asleep(uint32_t display) = 0;
  virtual void wake() = 0;
  // Starts capturing the display as listed at width × height pixels; throws when it cannot. At most
  // once.
  virtual std::shared_ptr<CaptureStream> start(uint32_t display, int width, int height, CaptureHandlers handlers) = 0;
};

class CaptureSource {
 public:
  using Handlers = CaptureHandlers;

  virtual ~CaptureSource() = default;

  // The active displays in the window system's order; empty when they cannot be listed. Blocking.
  virtual std::vector<Monitor> monitors() = 0;
  // The main display's id when the list is empty. Blocking.
  virtual uint32_t mainDisplay() = 0;
  // Whether the displays can be captured, asking nobody. Blocking.
  virtual bool canSee() = 0;
  // Whether input can be posted. Blocking.
  virtual bool canControl() = 0;
  // Asks for whatever access is missing, where the platform has a way to ask. Blocking.
  virtual void requestAccess() = 0;
  // Whether the display sleeps (a screen saver on, powered down), and waking it. Blocking.
  virtual bool asleep(uint32_t display) = 0;
  virtual void wake() = 0;
  // Starts capturing the display at width × height pixels; throws when it cannot. Blocking.
  virtual std::shared_ptr<CaptureStream> start(uint32_t display, int width, int height, Handlers handlers) = 0;
  // A look for a capture about to start. The default one asks this source's own questions.
  virtual std::unique_ptr<CaptureLook> look();
  // Runs `job` on the capture thread after the frames already handed over.
  virtual void post(std::function<void()> job) = 0;
  // The frames' clock now, microseconds.
  virtual int64_t now() = 0;
};

// The look of a source without connections of its own to share: each question is the source's.
class SourceLook final : public CaptureLook {
 public:
  explicit SourceLook(CaptureSource& source) : source_(source) {}
  bool canSee() override { return source_.canSee(); }
  const std::vector<Monitor>& monitors() override {
    if (!listed_) listed_ = source_.monitors();
    return *listed_;
  }
  uint32_t mainDisplay() override { return source_.mainDisplay(); }
  bool asleep(uint32_t display) override { return source_.asleep(display); }
  void wake() override { source_.wake(); }
  std::shared_ptr<CaptureStream> start(uint32_t display, int width, int height, CaptureHandlers handlers) override {
    return source_.start(display, width, height, std::move(handlers));
  }

 private:
  CaptureSource& source_;
  std::optional<std::vector<Monitor>> listed_;
};

inline std::unique_ptr<CaptureLook> CaptureSource::look() { return std::make_unique<SourceLook>(*this); }

}  // namespace tarnwick::platform
