#include "remote/Screen.hpp"

#include <libyuv.h>
#include <malloc.h>
#include <turbojpeg.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "base/Uuid.hpp"
#include "core/ServiceError.hpp"
#include "platform/Heic.hpp"

namespace tarnwick::remote {

Screen::Screen(Executor executor, Executor blocking, std::shared_ptr<Clock> clock,
               std::shared_ptr<platform::CaptureSource> source, std::shared_ptr<OwnInput> own)
    : executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      clock_(std::move(clock)),
      source_(std::move(source)),
      own_(std::move(own)),
      lastAsk_(-1e18) {}

std::vector<DisplayInfo> Screen::displaysOf(const std::vector<platform::Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  for (const auto& m : monitors) {
    if (!(m.width > 0) || !(m.height > 0)) continue;
    std::string name = m.name;
    if (name.empty()) name = m.builtin ? "Built-in display" : "Display";
    out.push_back(DisplayInfo{m.id, std::move(name), m.width, m.height, m.main});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DisplayInfo& a, const DisplayInfo& b) { return a.main && !b.main; });
  return out;
}

std::pair<int, int> Screen::streamSize(const platform::Monitor& m) {
  double target = 0;
  if (m.pixelWidth && m.pointWidth) {
    target = std::min(m.width * (*m.pixelWidth / std::max(*m.pointWidth, 1.0)), double(kWidestStream));
  } else {
    target = std::min(2 * m.width, double(kWidestStream));
  }
  auto even = [](double v) {
    if (!(v >= 2)) return 2;
    return static_cast<int>(static_cast<int64_t>(v) & ~int64_t(1));
  };
  return {even(target), even(m.height * target / m.width)};
}

std::optional<Image> Screen::convert(const platform::Frame& f) {
  Image image;
  if (!convertInto(f, image)) return std::nullopt;
  return image;
}

bool Screen::convertInto(const platform::Frame& f, Image& image) {
  const size_t luma = size_t(f.width) * size_t(f.height);
  if (f.width < 2 || f.height < 2 || (f.width % 2) || (f.height % 2) || f.pixels.size() < luma + luma / 2) {
    return false;
  }
  image.width = f.width;
  image.height = f.height;
  image.pixels.resize(luma * 4);
  const uint8_t* y = f.pixels.data();
  const uint8_t* uv = y + luma;
  // libyuv's ARGB is B, G, R, A in memory; frames are full range BT.601 (JPEG's).
  return libyuv::NV12ToARGBMatrix(y, f.width, uv, f.width, image.pixels.data(), f.width * 4, &libyuv::kYuvJPEGConstants,
                                  f.width, f.height) == 0;
}

namespace {

// A TurboJPEG compressor for one encoding.
struct ScreenJpegCompressor {
  tjhandle handle = tjInitCompress();
  ~ScreenJpegCompressor() {
    if (handle) tjDestroy(handle);
  }
  ScreenJpegCompressor() = default;
  ScreenJpegCompressor(const ScreenJpegCompressor&) = delete;
  ScreenJpegCompressor& operator=(const ScreenJpegCompressor&) = delete;
};

int screenJpegQuality(double quality) { return std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100); }

// JPEG through TurboJPEG from 4-byte B, G, R, X pixels.
std::string jpegOfPixels(const uint8_t* pixels, int width, int height, double quality) {
  ScreenJpegCompressor compressor;
  tjhandle tj = compressor.handle;
  if (!tj) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string bytes;
  if (tjCompress2(tj, pixels, width, width * 4, height, TJPF_BGRX, &out, &size, TJSAMP_420, screenJpegQuality(quality),
                  TJFLAG_FASTDCT) == 0) {
    bytes.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  return bytes;
}

}  // namespace

// What encoding reuses from one still to the next: the compressor, the chroma planes and the output
// buffer. Megabytes fresh from the system for each still cost more in page faults than the encoding.
struct Screen::StillEncoder {
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> chroma;
  unsigned char* out = nullptr;
  unsigned long capacity = 0;

  StillEncoder() = default;
  StillEncoder(const StillEncoder&) = delete;
  StillEncoder& operator=(const StillEncoder&) = delete;
  ~StillEncoder() {
    if (out) tjFree(out);
    if (tj) tjDestroy(tj);
  }

  std::string encode(const platform::Frame& f, double quality) {
    const size_t luma = size_t(f.width) * size_t(f.height);
    if (f.width < 2 || f.height < 2 || (f.width % 2) || (f.height % 2) || f.pixels.size() < luma + luma / 2) return {};
    if (!std::isfinite(quality) || !tj) return {};
    // JPEG wants Cb and Cr as planes of their own: NV12's interleaved pair split, the only pass over
    // the pixels before the encoder's.
    const int half = f.width / 2;
    const size_t quarter = size_t(half) * (f.height / 2);
    chroma.resize(quarter * 2);
    libyuv::SplitUVPlane(f.pixels.data() + luma, f.width, chroma.data(), half, chroma.data() + quarter, half, half,
                         f.height / 2);
    const unsigned char* planes[3] = {f.pixels.data(), chroma.data(), chroma.data() + quarter};
    const int strides[3] = {f.width, half, half};
    // Room for the worst case, so TurboJPEG writes into this buffer and never grows its own.
    const unsigned long need = tjBufSize(f.width, f.height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return {};
    if (capacity < need) {
      if (out) tjFree(out);
      out = tjAlloc(static_cast<int>(need));
      capacity = out ? need : 0;
      if (!out) return {};
    }
    unsigned long size = capacity;
    std::string bytes;
    if (tjCompressFromYUVPlanes(tj, planes, f.width, strides, f.height, TJSAMP_420, &out, &size,
                                screenJpegQuality(std::clamp(quality, 0.0, 1.0)),
                                TJFLAG_FASTDCT | TJFLAG_NOREALLOC) == 0) {
      bytes.assign(reinterpret_cast<const char*>(out), size);
    }
    return bytes;
  }
};

std::string Screen::jpegOf(const platform::Frame& f, double quality) {
  StillEncoder encoder;
  return encoder.encode(f, quality);
}

std::string Screen::encode(const Image& image, int width, bool heic, double quality) {
  if (image.width < 1 || image.height < 1 || image.pixels.size() < size_t(image.width) * image.height * 4) return {};
  if (!std::isfinite(quality)) return {};
  quality = std::clamp(quality, 0.0, 1.0);
  width = std::max(width, 1);
  const uint8_t* pixels = image.pixels.data();
  int w = image.width;
  int h = image.height;
  std::vector<uint8_t> scaled;
  if (width < image.width) {
    const int sh = static_cast<int>(std::max<int64_t>(1, int64_t(width) * image.height / image.width));
    scaled.resize(size_t(width) * sh * 4);
    if (libyuv::ARGBScale(image.pixels.data(), image.width * 4, image.width, image.height, scaled.data(), width * 4,
                          width, sh, libyuv::kFilterBox) == 0) {
      pixels = scaled.data();
      w = width;
      h = sh;
    }
  }
  if (heic) return platform::heicOf(pixels, w, h, std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100));
  return jpegOfPixels(pixels, w, h, quality);
}

asio::awaitable<std::vector<DisplayInfo>> Screen::displays() {
  auto source = source_;
  auto list = [source] { return displaysOf(source->monitors()); };
  auto out = co_await offload(blocking_, std::move(list));
  co_return out;
}

asio::awaitable<ScreenState> Screen::state() {
  auto source = source_;
  auto read = [source] {
    ScreenState s;
    s.displays = displaysOf(source->monitors());
    s.canSee = source->canSee();
    s.canControl = source->canControl();
    return s;
  };
  auto out = co_await offload(blocking_, std::move(read));
  co_return out;
}

asio::awaitable<ScreenState> Screen::requestAccess() {
  auto source = source_;
  auto ask = [source] { source->requestAccess(); };
  co_await offload(blocking_, std::move(ask));
  auto out = co_await state();
  co_return out;
}

namespace {

// The display a poll gets: the one asked for when it is listed, else the main one.
uint32_t screenChoice(platform::CaptureLook& look, std::optional<uint32_t> display) {
  auto list = Screen::displaysOf(look.monitors());
  if (list.empty()) return look.mainDisplay();
  if (display) {
    for (const auto& d : list) {
      if (d.id == *display) return d.id;
    }
  }
  return list.front().id;
}

}  // namespace

asio::awaitable<uint32_t> Screen::begin(std::optional<uint32_t> display) {
  // One connection and one listing a poll: the same look answers access, the displays and, when a
  // start is due, starts.
  auto source = source_;
  auto open = [source, display] {
    std::shared_ptr<platform::CaptureLook> look = source->look();
    if (!look->canSee()) throw ServiceError::needsPermission();
    const uint32_t chosen = screenChoice(*look, display);
    return std::make_pair(look, chosen);
  };
  auto opened = co_await offload(blocking_, std::move(open));
  co_await ensureStream(opened.second, opened.first);
  co_return opened.second;
}

asio::awaitable<void> Screen::ensureStream(uint32_t display, std::shared_ptr<platform::CaptureLook> look) {
  std::shared_ptr<Running> old;
  std::shared_ptr<Ready> started;
  uint64_t generation = 0;
  for (;;) {
    std::shared_ptr<Ready> other;
    {
      std::lock_guard lock(mu_);
      if (stopped_) throw ServiceError::notFound();
      if (starting_) {
        // The same display: its frames are kept from the first, the poll waits for them. Another
        // one: its start ends first, then this display's replaces it.
        if (startingDisplay_ == display) co_return;
        other = started_;
      } else {
        if (stream_ && streamDisplay_ == display) co_return;
        starting_ = true;
        startingDisplay_ = display;
        started_ = std::make_shared<Ready>();
        started = started_;
        old = std::move(stream_);
        stream_.reset();
        latest_.reset();
        generation = ++generation_;
      }
    }
    if (!other) break;
    co_await other->wait();
  }
  std::exception_ptr failure;
  std::shared_ptr<Running> running;
  try {
    auto source = source_;
    if (old) {
      auto stopOld = [old] {
        try {
          old->stream->stop();
        } catch (...) {  // expected: a stream that fails to stop ends with its connection
        }
      };
      co_await offload(blocking_, std::move(stopOld));
    }
    auto opened = [source, look]() -> std::shared_ptr<platform::CaptureLook> {
      if (look) return look;
      return source->look();
    };
    std::shared_ptr<platform::CaptureLook> at = co_await offload(blocking_, std::move(opened));
    auto asleep = [at, display] { return at->asleep(display); };
    bool sleeping = co_await offload(blocking_, std::move(asleep));
    if (sleeping) {
      // Stamped first, so the away guard does not take the wake-up for somebody at the machine.
      own_->note(clock_->now());
      auto wake = [at] {
        try {
          at->wake();
        } catch (...) {  // expected: a display left asleep shows its saver; capture goes on
        }
      };
      co_await offload(blocking_, std::move(wake));
    }
    std::weak_ptr<Screen> weak = weak_from_this();
    platform::CaptureSource::Handlers handlers;
    handlers.frame = [weak, generation](platform::FrameRef frame) {
      if (auto self = weak.lock()) self->received(generation, std::move(frame));
    };
    handlers.stopped = [weak, generation] {
      if (auto self = weak.lock()) self->ended(generation);
    };
    // The display as this look listed it: no second listing.
    auto begin = [at, display, handlers]() -> std::shared_ptr<platform::CaptureStream> {
      const auto& monitors = at->monitors();
      auto found = std::find_if(monitors.begin(), monitors.end(), [display](const platform::Monitor& m) {
        return m.id == display && m.width > 0 && m.height > 0;
      });
      if (found == monitors.end()) throw ServiceError::notFound();
      auto size = streamSize(*found);
      return at->start(display, size.first, size.second, handlers);
    };
    auto stream = co_await offload(blocking_, std::move(begin));
    running = std::make_shared<Running>(Running{generation, display, std::move(stream)});
  } catch (...) {
    failure = std::current_exception();
  }
  bool endedAlready = false;
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(mu_);
    if (!failure) {
      // A stream the window system ended while it was being started is not installed: its poll
      // learns it, and the next request starts anew. Nor is one whose start outlived stop().
      endedAlready = endedGeneration_ == generation || stopped_;
      if (!endedAlready) {
        stream_ = running;
        streamDisplay_ = display;
        lastAsk_ = clock_->monotonic();
      }
    }
    if (failure || endedAlready) {
      starting_ = false;
      started_.reset();
      // The polls that joined this start wait on its generation: they learn now that no frame comes.
      endedGeneration_ = generation;
      for (const auto& [id, w] : wakers_) wakers.push_back(w);
    }
  }
  if (failure || endedAlready) {
    wake(wakers);
    started->set();
    if (endedAlready) {
      auto stop = [running] { running->stream->stop(); };
      co_await offload(blocking_, std::move(stop));
      // Its starter (a poll, a watch, the watchers' restart) learns there is no stream.
      throw std::runtime_error("the capture of the display ended");
    }
    std::rethrow_exception(failure);
  }
  watchIdle(running);
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    started_.reset();
  }
  started->set();
}

void Screen::received(uint64_t generation, platform::FrameRef frame) {
  std::vector<Sink> sinks;
  std::vector<Waker> wakers;
  std::shared_ptr<Encoding> job;
  std::shared_ptr<StillEncoder> encoder;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    // A source that captures on change may hand over its first frame before its start has returned:
    // that frame is kept too, or a still screen would never show.
    const bool current = stream_ && stream_->generation == generation;
    const bool pending = !stream_ && starting_ && generation == generation_;
    if (!current && !pending) return;
    const uint32_t display = current ? streamDisplay_ : startingDisplay_;
    ++seq_;
    latest_ = Latest{seq_, frame, display};
    for (const auto& [id, w] : sinks_) {
      if (w.display == display) sinks.push_back(w.sink);
    }
    bool wanted = false;
    for (const auto& [id, w] : wakers_) {
      if (!w.jpeg) {
        wakers.push_back(w);
      } else if (w.display == display) {
        wanted = true;
      }
    }
    // JPEG polls are waiting for this display: its encoding starts now, and they wake when it is done.
    if (wanted) job = encodingLocked(seq_, started, encoder);
  }
  wake(wakers);
  if (started) encodeStill(std::move(job), frame, std::move(encoder));
  for (const auto& sink : sinks) sink(frame, frame->time);
}

void Screen::ended(uint64_t generation) {
  std::vector<Waker> wakers;
  std::vector<std::shared_ptr<StillEncoder>> dropped;  // let go after the lock
  {
    std::lock_guard lock(mu_);
    const bool current = stream_ && stream_->generation == generation;
    const bool pending = !stream_ && starting_ && generation == generation_;
    if (!current && !pending) return;
    if (current) {
      stream_.reset();
      latest_.reset();
      // The encoders' buffers are megabytes: not kept for a capture that may never come back.
      encoded_.reset();
      dropped.swap(encoders_);
    }
    endedGeneration_ = generation;
    for (const auto& [id, w] : wakers_) wakers.push_back(w);
  }
  // Its waits learn it now rather than at their deadlines.
  wake(wakers);
}

void Screen::wake(const std::vector<Waker>& wakers) {
  // Each wait is woken on its own executor: a cancellation signal is not for other threads. The waits
  // of one executor (a network thread holds many pollers) go in one hand-off, so that thread wakes
  // once for all of them rather than once for each that it happened not to have taken yet.
  std::vector<std::pair<Executor, std::vector<std::shared_ptr<asio::cancellation_signal>>>> byExecutor;
  for (const auto& w : wakers) {
    auto same =
        std::find_if(byExecutor.begin(), byExecutor.end(), [&](const auto& e) { return e.first == w.executor; });
    if (same == byExecutor.end()) same = byExecutor.insert(byExecutor.end(), {w.executor, {}});
    same->second.push_back(w.signal);
  }
  for (auto& [executor, signals] : byExecutor) {
    auto emit = [signals = std::move(signals)] {
      for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
    };
    asio::post(executor, std::move(emit));
  }
}

void Screen::watchIdle(std::shared_ptr<Running> running) {
  asio::co_spawn(executor_, idleWatch(weak_from_this(), std::move(running), clock_), asio::detached);
}

asio::awaitable<void> Screen::idleWatch(std::weak_ptr<Screen> weak, std::shared_ptr<Running> running,
                                        std::shared_ptr<Clock> clock) {
  try {
    for (;;) {
      if (weak.expired()) co_return;
      bool slept = co_await clock->nap(kIdlePass);
      if (!slept) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      std::optional<uint32_t> restart;
      bool stopNow = false;
      bool mine = false;
      std::vector<std::shared_ptr<StillEncoder>> dropped;  // let go after the lock
      {
        std::lock_guard lock(self->mu_);
        if (self->stopped_) co_return;
        mine = self->stream_ == running;
        if (mine && self->sinks_.empty() && clock->monotonic() - self->lastAsk_ > kIdleLimit) {
          self->stream_.reset();
          self->latest_.reset();
          self->encoded_.reset();
          dropped.swap(self->encoders_);
          stopNow = true;
        } else if (!self->stream_ && !self->starting_ && !self->sinks_.empty()) {
          // Watchers send no requests: a stream that ended under them (the display server went away)
          // is started again for them, their current display first.
          restart = self->sinks_.begin()->second.display;
          for (const auto& [id, w] : self->sinks_) {
            if (w.display == self->streamDisplay_) restart = w.display;
          }
        }
      }
      if (stopNow) {
        dropped.clear();
        auto stop = [running, source = self->source_] {
          running->stream->stop();
          running->stream.reset();
          // The capture's buffers were megabytes each, and so are the still encoder's tables: handed
          // back to the system, not kept for later. The stream's last callbacks, still queued on the
          // capture thread, hold it and its buffers: the heap is trimmed there, after them.
          platform::releaseHeic();
          source->post([] { ::malloc_trim(0); });
        };
        co_await offload(self->blocking_, std::move(stop));
        co_return;
      }
      if (restart) {
        bool restarted = false;
        try {
          co_await self->ensureStream(*restart, nullptr);
          restarted = true;
        } catch (...) {
          logCaught("screen: restarting the capture for its watchers");
        }
        if (restarted) co_return;  // the new stream has its own watcher
        continue;                  // else tried again at the next pass
      }
      if (!mine) co_return;
    }
  } catch (...) {
    logCaught("screen: idle watch");
  }
}

asio::awaitable<std::optional<Screen::Latest>> Screen::newest(std::optional<uint32_t> display, int64_t after,
                                                              double wait, std::shared_ptr<Encoding>* handed) {
  // A stream running for the display shows it may be seen and exists: the pollers of a running
  // capture skip the window system's questions.
  std::optional<uint32_t> running;
  {
    std::lock_guard lock(mu_);
    if (stream_ && !starting_) {
      if (display && *display == streamDisplay_) running = streamDisplay_;
      if (!display && mainOfStream_ && mainOfStream_->first == stream_->generation) running = mainOfStream_->second;
    }
  }
  uint32_t d = 0;
  if (running) {
    d = *running;
  } else {
    d = co_await begin(display);
  }
  uint64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    mine = stream_ ? stream_->generation : generation_;
    if (!display && stream_ && streamDisplay_ == d) mainOfStream_ = std::make_pair(stream_->generation, d);
  }
  const double deadline = clock_->monotonic() + wait;
  // The wait naps on the clock until its deadline; a frame or the stream's end, from the capture
  // thread, cuts the nap short. Nobody looks in between.
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t wakerId = 0;
  {
    std::lock_guard lock(mu_);
    wakerId = ++nextWaker_;
    wakers_[wakerId] = Waker{executor, signal, handed != nullptr, d, nullptr};
  }
  // The request's cancellation (server shutdown, the poller gone) ends the nap too, not only its deadline.
  auto request = co_await asio::this_coro::cancellation_state;
  auto slot = request.slot();
  if (slot.is_connected()) {
    auto forward = [signal](asio::cancellation_type type) { signal->emit(type); };
    slot.assign(std::move(forward));
  }
  WakerGuard unregister{this, wakerId, slot};
  for (;;) {
    std::optional<Latest> copy;
    bool gone = false;
    {
      std::lock_guard lock(mu_);
      lastAsk_ = clock_->monotonic();
      copy = latest_;
      gone = endedGeneration_ == mine;
      if (handed) {
        if (auto it = wakers_.find(wakerId); it != wakers_.end()) *handed = it->second.handed;
      }
    }
    // The window system ended the capture under this wait (its server went away, the display changed
    // size): no frame can come, and the poller learns it now. The next request starts anew.
    if (gone) throw std::runtime_error("the capture of the display ended");
    if (copy && copy->display == d && copy->seq > after) co_return copy;
    const double left = deadline - clock_->monotonic();
    if (left <= 0) co_return std::nullopt;
    // A cancellation that came before the nap began: no signal to forward it to then.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
    auto nap = clock_->nap(left);
    auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
    bool napped = co_await asio::co_spawn(executor, std::move(nap), token);
    (void)napped;  // ended by its time or by a frame: looked at again either way
  }
}

asio::awaitable<std::optional<Still>> Screen::image(std::optional<uint32_t> display, int64_t after, double wait) {
  auto seen = co_await newest(display, after, wait);
  if (!seen) co_return std::nullopt;
  auto frame = seen->frame;
  auto make = [frame]() -> ImageRef {
    auto into = std::make_shared<Image>();
    if (!convertInto(*frame, *into)) return nullptr;
    return into;
  };
  ImageRef image = co_await offload(blocking_, std::move(make));
  if (!image) co_return std::nullopt;
  co_return Still{seen->seq, image, seen->display};
}

std::shared_ptr<Screen::Encoding> Screen::encodingLocked(int64_t seq, bool& started,
                                                         std::shared_ptr<StillEncoder>& encoder) {
  started = false;
  if (encoded_ && encoded_->seq == seq) return encoded_;
  auto job = std::make_shared<Encoding>();
  job->seq = seq;
  encoded_ = job;
  started = true;
  if (!encoders_.empty()) {
    encoder = std::move(encoders_.back());
    encoders_.pop_back();
  }
  return job;
}

void Screen::encodeStill(std::shared_ptr<Encoding> job, platform::FrameRef frame,
                         std::shared_ptr<StillEncoder> encoder) {
  // The job belongs to no poller: one that leaves does not leave the others without it.
  std::weak_ptr<Screen> weak = weak_from_this();
  auto encode = [job = std::move(job), frame = std::move(frame), weak, encoder = std::move(encoder)]() mutable {
    // Every poller of the frame awaits one of these, however the job ends: the polls that came
    // after the frame, the event; those that were waiting, their wake-up, after which they find the
    // job done.
    struct Finish {
      Encoding& job;
      std::vector<Waker> wakers;
      ~Finish() {
        job.done.set();
        wake(wakers);
      }
    } finish{*job, {}};
    std::string bytes;
    try {
      if (!encoder) encoder = std::make_shared<StillEncoder>();
      bytes = encoder->encode(*frame, kJpegQuality);
    } catch (...) {
      logCaught("screen: encoding a still");
    }
    if (!bytes.empty()) job->bytes = std::make_shared<const std::string>(std::move(bytes));
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      // Kept for the next still while the capture runs; the idle stop lets them go.
      if (encoder && self->stream_ && self->encoders_.size() < 2) self->encoders_.push_back(std::move(encoder));
      // An empty encoding is no frame and is not kept: its pollers get "nothing new", and the next
      // poll tries again.
      if (!job->bytes && self->encoded_ == job) self->encoded_.reset();
      for (auto& [id, w] : self->wakers_) {
        if (!w.jpeg) continue;
        w.handed = job;
        finish.wakers.push_back(w);
      }
    }
  };
  asio::post(blocking_, std::move(encode));
}

asio::awaitable<std::optional<Jpeg>> Screen::frame(std::optional<uint32_t> display, int64_t after, double wait) {
  std::shared_ptr<Encoding> handed;
  auto seen = co_await newest(display, after, wait, &handed);
  if (!seen) co_return std::nullopt;
  // One encoding a frame however many pollers want it: the one that woke this wait, else the frame's
  // own, made or being made, else a new one.
  std::shared_ptr<Encoding> job;
  std::shared_ptr<StillEncoder> encoder;
  bool started = false;
  if (handed && handed->seq == seen->seq) {
    job = std::move(handed);
  } else {
    std::lock_guard lock(mu_);
    job = encodingLocked(seen->seq, started, encoder);
  }
  if (started) encodeStill(job, seen->frame, std::move(encoder));
  // Most pollers were woken by the finished encoding: no second hop for them.
  if (!job->done.isSet()) co_await job->done.wait();
  if (!job->bytes) co_return std::nullopt;
  co_return Jpeg{seen->seq, job->bytes, seen->display};
}

asio::awaitable<Watching> Screen::watch(std::optional<uint32_t> display, Sink sink) {
  uint32_t d = co_await begin(display);
  std::string id = uuid::make();
  std::optional<Latest> copy;
  {
    std::lock_guard lock(mu_);
    sinks_[id] = Watcher{d, sink};
    lastAsk_ = clock_->monotonic();
    copy = latest_;
  }
  if (copy && copy->display == d) {
    // On the capture thread like every other call of the sink, so a sink is never entered twice.
    auto source = source_;
    auto first = [sink, frame = copy->frame, source] { sink(frame, source->now()); };
    source_->post(std::move(first));
  }
  co_return Watching{id, d};
}

void Screen::unwatch(const std::string& id) {
  std::lock_guard lock(mu_);
  sinks_.erase(id);
  lastAsk_ = clock_->monotonic();
}

void Screen::stop() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running = std::move(stream_);
    stream_.reset();
    latest_.reset();
  }
  if (running) running->stream->stop();
}

Screen::WakerGuard::~WakerGuard() {
  if (request.is_connected()) request.clear();
  std::lock_guard lock(screen->mu_);
  screen->wakers_.erase(id);
}

size_t Screen::encodersKept() const {
  std::lock_guard lock(mu_);
  return encoders_.size();
}

std::optional<uint32_t> Screen::streaming() const {
  std::lock_guard lock(mu_);
  if (!stream_) return std::nullopt;
  return streamDisplay_;
}

}  // namespace tarnwick::remote
