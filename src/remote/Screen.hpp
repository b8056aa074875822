#pragma once
// The Mac's screen for the phone: the displays, what the service may do with them, and one capture
// at a time whose frames are numbered, served as stills to long polls and handed to watchers.
//
// Not an actor: callers come from any thread and one mutex guards the fields, held only for reading
// and writing them (never across a wait, a capture call, a sink call, a conversion or an encoding).
// Frames arrive on the capture source's thread (the "dev.mirrow.screen" queue), where the sinks run.
// The capture runs only while somebody looks: a watcher per stream stops it 15 to 20 seconds after
// the last sign of interest when no sink is registered.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "platform/CaptureSource.hpp"
#include "remote/OwnInput.hpp"
#include "remote/Ready.hpp"
#include "remote/ScreenState.hpp"

namespace tarnwick::remote {

// A bitmap of 4 bytes a pixel, B, G, R and one unused byte in memory, rows `width` × 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};
using ImageRef = std::shared_ptr<const Image>;

struct Still {
  int64_t seq = 0;
  ImageRef image;
  uint32_t display = 0;
};

struct Jpeg {
  int64_t seq = 0;
  std::shared_ptr<const std::string> bytes;
  uint32_t display = 0;
};

struct Watching {
  std::string id;
  uint32_t display = 0;
};

class Screen : public std::enable_shared_from_this<Screen> {
 public:
  // A watcher's sink: each complete frame of its display and its time (microseconds of the frames'
  // clock), on the capture thread; it must return quickly.
  using Sink = std::function<void(platform::FrameRef, int64_t)>;

  // Seconds between the idle watcher's passes, and the interest a running stream outlives.
  static constexpr double kIdlePass = 5;
  static constexpr double kIdleLimit = 15;
  // The longest still wait and the stills' JPEG quality.
  static constexpr double kLongestWait = 10;
  static constexpr double kJpegQuality = 0.55;
  static constexpr int kWidestStream = 1600;

  // `executor` runs the idle watchers, `blocking` every call into the source and every conversion.
  Screen(Executor executor, Executor blocking, std::shared_ptr<Clock> clock,
         std::shared_ptr<platform::CaptureSource> source, std::shared_ptr<OwnInput> own);

  // The displays as the phone sees them: main first, the others in the system's order, nameless ones
  // named by kind, empty ones left out.
  static std::vector<DisplayInfo> displaysOf(const std::vector<platform::Monitor>& monitors);
  // The capture size of a display: its pixel width, at most 1,600, and its height at that scale, both
  // cut down to even numbers.
  static std::pair<int, int> streamSize(const platform::Monitor& monitor);
  // The bitmap of one NV12 frame; none when it cannot be converted.
  static std::optional<Image> convert(const platform::Frame& frame);
  // The same into `image`, reusing its buffer; false when it cannot be converted.
  static bool convertInto(const platform::Frame& frame, Image& image);
  // A frame as JPEG at `quality` (0 to 1), its planes as they are; empty when it cannot be encoded.
  static std::string jpegOf(const platform::Frame& frame, double quality);
  // The image at `width` (only ever made smaller) as JPEG or HEIC at `quality` (0 to 1); empty bytes
  // when it cannot be encoded. Any thread.
  static std::string encode(const Image& image, int width, bool heic, double quality);

  asio::awaitable<std::vector<DisplayInfo>> displays();
  asio::awaitable<ScreenState> state();
  asio::awaitable<ScreenState> requestAccess();

  // The newest frame of the display (none: the main one) numbered above `after`, waiting at most
  // `wait` seconds; none when none came. Throws ServiceError::needsPermission without access.
  asio::awaitable<std::optional<Still>> image(std::optional<uint32_t> display, int64_t after, double wait);
  // The same as JPEG, encoded once a frame for all its pollers; none as well when it cannot be encoded.
  asio::awaitable<std::optional<Jpeg>> frame(std::optional<uint32_t> display, int64_t after, double wait);

  asio::awaitable<Watching> watch(std::optional<uint32_t> display, Sink sink);
  void unwatch(const std::string& id);

  // Ends the capture for good (at shutdown, after the server has drained). Blocking.
  void stop();

  // Whether a stream runs, and on which display (for tests and the status line).
  std::optional<uint32_t> streaming() const;
  // How many still encoders (and their buffers) are kept between stills (for tests).
  size_t encodersKept() const;

 private:
  struct Running {
    uint64_t generation = 0;
    uint32_t display = 0;
    std::shared_ptr<platform::CaptureStream> stream;
  };
  struct Latest {
    int64_t seq = 0;
    platform::FrameRef frame;
    uint32_t display = 0;
  };
  struct Watcher {
    uint32_t display = 0;
    Sink sink;
  };

  // What encoding reuses from one still to the next.
  struct StillEncoder;
  // One frame's JPEG, made on the blocking pool once it is asked for (a JPEG poll waiting when the
  // frame comes, or the first poll after) and awaited by all its pollers.
  struct Encoding {
    int64_t seq = 0;
    // Set before `done`; null when the frame could not be encoded.
    std::shared_ptr<const std::string> bytes;
    Ready done;
  };

  // A still wait to wake when a frame comes, and its removal when the wait ends. A JPEG poll of the
  // stream's display is woken only once the frame's JPEG is made (the frame's coming starts the
  // encoding), so each of its pollers is resumed once a frame, not once for the frame and again for
  // its JPEG.
  struct Waker {
    Executor executor;
    std::shared_ptr<asio::cancellation_signal> signal;
    bool jpeg = false;
    uint32_t display = 0;
    // The finished encoding that woke a JPEG wait (set under the lock): its pollers get that job's
    // answer, a failed one included, rather than starting another.
    std::shared_ptr<Encoding> handed;
  };
  struct WakerGuard {
    Screen* screen;
    uint64_t id;
    // The request's cancellation slot, forwarding to the wait's signal until the wait ends.
    asio::cancellation_slot request;
    ~WakerGuard();
  };

  // Looks at the window system once (access, the displays) and makes sure the display's stream runs;
  // the display chosen.
  asio::awaitable<uint32_t> begin(std::optional<uint32_t> display);
  // Starts the display's stream unless it runs or is being started; a start of another display under
  // way is waited for first. `look` (none: a new one) is the window system as the caller saw it.
  asio::awaitable<void> ensureStream(uint32_t display, std::shared_ptr<platform::CaptureLook> look);
  // The newest frame of the display numbered above `after`, waiting at most `wait` seconds. With
  // `handed`, a JPEG wait: woken by its frame's finished encoding rather than by the frame, which it
  // finds in `handed` (which must outlive the wait).
  asio::awaitable<std::optional<Latest>> newest(std::optional<uint32_t> display, int64_t after, double wait,
                                                std::shared_ptr<Encoding>* handed = nullptr);
  // The frame's encoding, made or being made, or a new one (`started` true, and `encoder` the kept
  // encoder it may use, if any). Under the lock.
  std::shared_ptr<Encoding> encodingLocked(int64_t seq, bool& started, std::shared_ptr<StillEncoder>& encoder);
  // Encodes a started job's frame on the blocking pool, then wakes the JPEG waits.
  void encodeStill(std::shared_ptr<Encoding> job, platform::FrameRef frame, std::shared_ptr<StillEncoder> encoder);
  void received(uint64_t generation, platform::FrameRef frame);
  void ended(uint64_t generation);
  // Cuts the naps of these waits short; called without the lock.
  static void wake(const std::vector<Waker>& wakers);
  void watchIdle(std::shared_ptr<Running> running);
  static asio::awaitable<void> idleWatch(std::weak_ptr<Screen> weak, std::shared_ptr<Running> running,
                                         std::shared_ptr<Clock> clock);

  Executor executor_;
  Executor blocking_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<platform::CaptureSource> source_;
  std::shared_ptr<OwnInput> own_;

  mutable std::mutex mu_;
  std::shared_ptr<Running> stream_;
  uint32_t streamDisplay_ = 0;
  bool starting_ = false;
  uint32_t startingDisplay_ = 0;
  // Set when the start under way has ended, however it ended.
  std::shared_ptr<Ready> started_;
  bool stopped_ = false;
  uint64_t generation_ = 0;
  // The last stream the window system ended.
  uint64_t endedGeneration_ = 0;
  std::optional<Latest> latest_;
  std::map<std::string, Watcher> sinks_;
  std::map<uint64_t, Waker> wakers_;
  uint64_t nextWaker_ = 0;
  // The display a poll without one was given, for the stream of that generation.
  std::optional<std::pair<uint64_t, uint32_t>> mainOfStream_;
  // The newest frame's JPEG, made or being made.
  std::shared_ptr<Encoding> encoded_;
  // Encoders between stills, their buffers kept while a capture runs.
  std::vector<std::shared_ptr<StillEncoder>> encoders_;
  int64_t seq_ = 0;
  double lastAsk_ = 0;  // the clock's monotonic seconds
};

}  // namespace tarnwick::remote
