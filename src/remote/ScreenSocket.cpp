#include "remote/ScreenSocket.hpp"

#include <malloc.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/Caught.hpp"
#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "core/ServiceError.hpp"

namespace tarnwick::remote {

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putF32(std::string& out, float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  putU32(out, bits);
}

double seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

asio::awaitable<void> sleepFor(std::chrono::milliseconds ms) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, ms);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

std::optional<double> number(const json::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return json::fromValue<double>(*v);
}

std::string errorCodeOf(std::exception_ptr error, std::string_view fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return std::string(e.code());
  } catch (...) {  // expected: anything else is reported with the fallback code
    return std::string(fallback);
  }
}

}  // namespace

// --- the pointer ---------------------------------------------------------------------------------

PointerWatch::PointerWatch(std::shared_ptr<platform::InputEvents> events) : events_(std::move(events)) {}

PointerWatch::Reading PointerWatch::take() {
  Reading r;
  if (!events_) return r;
  double now = seconds();
  if (now - listedAt_ >= 1.0) {
    displays_ = events_->displays();
    listedAt_ = now;
  }
  r.displays = displays_;
  r.pointer = events_->pointer();
  std::lock_guard lock(mu_);
  last_ = r;
  return r;
}

asio::awaitable<PointerWatch::Reading> PointerWatch::takeOn(std::shared_ptr<PointerWatch> self) {
  co_return self->take();
}

asio::awaitable<PointerWatch::Reading> PointerWatch::read() {
  if (!events_) co_return Reading{};
  // On the input thread, whose connection the reading uses.
  auto reading = asio::co_spawn(events_->executor(), takeOn(shared_from_this()), asio::use_awaitable);
  Reading got = co_await std::move(reading);
  co_return got;
}

PointerWatch::Reading PointerWatch::latest() {
  std::lock_guard lock(mu_);
  if (!asking_ && events_) {
    asking_ = true;
    asio::post(events_->executor(), [self = shared_from_this()] {
      self->take();
      std::lock_guard l(self->mu_);
      self->asking_ = false;
    });
  }
  return last_;
}

uint32_t PointerWatch::mainOf(const Reading& reading) {
  for (const auto& d : reading.displays)
    if (d.main) return d.id;
  return reading.displays.empty() ? 0 : reading.displays.front().id;
}

std::pair<float, float> PointerWatch::fractions(const Reading& reading, uint32_t display) {
  const platform::InputDisplay* on = nullptr;
  for (const auto& d : reading.displays)
    if (d.id == display) on = &d;
  if (!on) {
    uint32_t main = mainOf(reading);
    for (const auto& d : reading.displays)
      if (d.id == main) on = &d;
  }
  if (!on || !reading.pointer) return {0.5f, 0.5f};
  double x = (reading.pointer->x - on->x) / std::max(on->width, 1.0);
  double y = (reading.pointer->y - on->y) / std::max(on->height, 1.0);
  return {static_cast<float>(x), static_cast<float>(y)};
}

// --- the socket ----------------------------------------------------------------------------------

ScreenSocket::ScreenSocket(std::shared_ptr<MessageStream> stream, Services services, std::shared_ptr<WaitGroup> tasks,
                           std::function<void()> onClose)
    : stream_(std::move(stream)),
      services_(std::move(services)),
      tasks_(std::move(tasks)),
      onClose_(std::move(onClose)),
      strand_(asio::make_strand(services_.executor)) {}

std::string ScreenSocket::stillHeader(uint32_t seq, uint32_t display, float x, float y) {
  std::string out;
  out.reserve(16);
  putU32(out, seq);
  putU32(out, display);
  putF32(out, x);
  putF32(out, y);
  return out;
}

std::string ScreenSocket::videoHeader(bool key, uint32_t vseq, uint32_t display, float x, float y, uint64_t micros) {
  std::string out;
  out.reserve(26);
  out.push_back(2);
  out.push_back(key ? 1 : 0);
  putU32(out, vseq);
  putU32(out, display);
  putF32(out, x);
  putF32(out, y);
  putU32(out, static_cast<uint32_t>(micros >> 32));
  putU32(out, static_cast<uint32_t>(micros & 0xffffffffu));
  return out;
}

std::optional<uint32_t> ScreenSocket::displayId(const json::Value* value) {
  auto n = number(value);
  if (!n || !std::isfinite(*n) || *n < 0 || *n > 4294967295.0 || std::floor(*n) != *n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

void ScreenSocket::spawn(asio::awaitable<void> task) {
  tasks_->add();
  asio::co_spawn(strand_, std::move(task), [tasks = tasks_](std::exception_ptr) { tasks->done(); });
}

void ScreenSocket::start() { spawn(reading(shared_from_this())); }

void ScreenSocket::startPump() {
  tasks_->add();
  auto ended = [tasks = tasks_, signal = pumpCancel_](std::exception_ptr) { tasks->done(); };
  asio::co_spawn(strand_, pumping(weak_from_this(), services_.executor),
                 asio::bind_cancellation_slot(pumpCancel_->slot(), std::move(ended)));
}

void ScreenSocket::stop() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The reader sees the stream's end and finishes the socket; the pump stops at its next wait.
  stream_->stop();
  asio::post(strand_, [self = shared_from_this()] { self->pumpCancel_->emit(asio::cancellation_type::all); });
}

void ScreenSocket::sendError(std::string_view code) {
  json::Value m = json::Value::object();
  m["t"] = "error";
  m["code"] = std::string(code);
  stream_->post(MessageStream::Message::text(json::encode(m)));
}

asio::awaitable<void> ScreenSocket::reading(std::shared_ptr<ScreenSocket> self) {
  try {
    auto looked = self->services_.screen->state();
    ScreenState state = co_await std::move(looked);
    json::Value m = json::Value::object();
    m["t"] = "state";
    m["canSee"] = state.canSee;
    m["canControl"] = state.canControl;
    m["video"] = true;
    self->stream_->post(MessageStream::Message::text(json::encode(m)));
    // The state is always the first message: nothing of the pump's may overtake it.
    self->startPump();
    for (;;) {
      auto next = self->stream_->receive();
      MessageStream::Received received = co_await std::move(next);
      auto* message = std::get_if<MessageStream::Message>(&received);
      if (!message) break;
      // Binary messages from the phone mean nothing here.
      if (message->kind != MessageStream::Kind::text) continue;
      auto handling = self->handle(std::move(message->data));
      co_await std::move(handling);
    }
  } catch (...) {  // expected: a failure of the screen or the stream ends the socket like its end
  }
  auto ending = self->finish();
  co_await std::move(ending);
}

asio::awaitable<void> ScreenSocket::finish() {
  std::optional<ScreenInput> release;
  std::optional<std::string> watched;
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (held_) {
      release = std::move(held_);
      held_.reset();
      release->kind = "up";
      release->x.reset();
      release->y.reset();
    }
    watched = std::move(watching_);
    watching_.reset();
    encoder = std::move(encoder_);
    encoder_.reset();
  }
  stream_->stop();
  pumpCancel_->emit(asio::cancellation_type::all);
  // A button pressed from the phone is never left down once the viewer has gone.
  if (release && services_.control) {
    try {
      auto sending = services_.control->send(std::move(*release));
      co_await std::move(sending);
    } catch (...) {  // expected: a release that fails changes nothing more
    }
  }
  if (watched) services_.screen->unwatch(*watched);
  if (encoder) {
    // Its last frames are delivered (and dropped by the closed socket) off this thread; the
    // encoder's thread ends with it.
    auto ending = [encoder = std::move(encoder)]() mutable {
      encoder->end();
      encoder.reset();
      // The encoder's tens of megabytes go back to the system, not into the heap's free lists.
      ::malloc_trim(0);
    };
    try {
      auto offloaded = offload(services_.blocking, std::move(ending));
      co_await std::move(offloaded);
    } catch (...) {  // expected: the blocking pool has stopped; the encoder ends where it is freed
    }
  }
  if (onClose_) std::exchange(onClose_, nullptr)();
}

asio::awaitable<void> ScreenSocket::handle(std::string text) {
  auto parsed = json::tryParse(text);
  if (!parsed || !parsed->is_object()) co_return;
  const json::Value& message = *parsed;
  const std::string* t = json::textOf(json::member(message, "t"));
  if (!t) co_return;
  if (*t == "view") {
    view(message);
  } else if (*t == "key") {
    std::shared_ptr<VideoEncoder> encoder;
    {
      std::lock_guard lock(mu_);
      videoUnacked_.clear();
      encoder = encoder_;
    }
    if (encoder) encoder->forceKey();
  } else if (*t == "ack" || *t == "vack") {
    auto seq = number(json::member(message, "seq"));
    if (!seq) co_return;
    std::lock_guard lock(mu_);
    auto& list = *t == "ack" ? unacked_ : videoUnacked_;
    std::erase_if(list, [&](int64_t n) { return static_cast<double>(n) <= *seq; });
  } else if (*t == "in") {
    const json::Value* e = json::member(message, "e");
    json::Value events = e && e->is_array() ? *e : json::Value::array();
    auto performing = perform(std::move(events));
    co_await std::move(performing);
  }
}

asio::awaitable<void> ScreenSocket::perform(json::Value events) {
  for (const auto& element : events) {
    if (!element.is_object()) continue;
    ScreenInput input;
    try {
      input = json::fromValue<ScreenInput>(element);
    } catch (...) {  // expected: an element that is not an input is skipped
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    std::exception_ptr failed;
    try {
      auto sending = services_.control->send(input);
      co_await std::move(sending);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {  // expected: reported to the phone below
      failed = std::current_exception();
    }
    if (failed) {
      sendError(errorCodeOf(failed, "bad_request"));
      co_return;
    }
    std::lock_guard lock(mu_);
    if (input.kind == "down") held_ = input;
    if (input.kind == "up") held_.reset();
  }
}

void ScreenSocket::view(const json::Value& message) {
  bool changed = false;
  bool rewatch = false;
  bool video = false;
  if (const json::Value* v = json::member(message, "video"); v && v->is_boolean() && json::fromValue<bool>(*v))
    video = true;
  {
    std::lock_guard lock(mu_);
    if (auto id = displayId(json::member(message, "display")); id && display_ != id) {
      display_ = id;
      sent_ = 0;
      unacked_.clear();
      videoUnacked_.clear();
      changed = true;
    }
    if (auto w = number(json::member(message, "width"))) width_ = static_cast<int>(std::clamp(*w, 320.0, 2400.0));
    if (auto q = number(json::member(message, "quality"))) quality_ = std::clamp(*q, 0.2, 0.9);
    rewatch = video && encoder_ && changed;
  }
  // Video is never turned off again.
  if (!video) return;
  if (rewatch) {
    spawnWatch();
  } else {
    startVideo();
  }
}

void ScreenSocket::startVideo() {
  {
    std::lock_guard lock(mu_);
    if (encoder_ || closed_) return;
    auto output = [weak = weak_from_this()](std::string unit, bool key, uint64_t micros) {
      if (auto self = weak.lock()) self->sendVideo(std::move(unit), key, micros);
    };
    encoder_ = services_.makeEncoder ? services_.makeEncoder(std::move(output))
                                     : std::make_shared<VideoEncoder>(kBitrate, std::move(output));
  }
  spawnWatch();
}

void ScreenSocket::spawnWatch() {
  {
    std::lock_guard lock(mu_);
    ++watchGeneration_;
    // One watch at a time: the one running sees the newer generation and watches again.
    if (watchRunning_ || closed_) return;
    watchRunning_ = true;
  }
  spawn(watching(weak_from_this()));
}

asio::awaitable<void> ScreenSocket::watching(std::weak_ptr<ScreenSocket> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    uint64_t generation = 0;
    std::optional<uint32_t> display;
    std::optional<std::string> old;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) {
        self->watchRunning_ = false;
        co_return;
      }
      generation = self->watchGeneration_;
      display = self->display_;
      old = std::move(self->watching_);
      self->watching_.reset();
    }
    if (old) self->services_.screen->unwatch(*old);
    auto sink = [weak](platform::FrameRef frame, int64_t time) {
      if (auto s = weak.lock()) s->sink(std::move(frame), time);
    };
    std::optional<Watching> got;
    std::exception_ptr failed;
    try {
      auto asking = self->services_.screen->watch(display, std::move(sink));
      got = co_await std::move(asking);
    } catch (...) {  // expected: reported to the phone below
      failed = std::current_exception();
    }
    std::shared_ptr<VideoEncoder> encoder;
    bool again = false;
    {
      std::lock_guard lock(self->mu_);
      again = !self->closed_ && generation != self->watchGeneration_;
      if (got && !self->closed_ && !again) {
        self->watching_ = got->id;
        encoder = self->encoder_;
        got.reset();
      }
      if (!again) self->watchRunning_ = false;
    }
    // A watch that came back to a closed socket or behind a newer one is undone at once: an orphan
    // sink would keep the capture running for good.
    if (got) self->services_.screen->unwatch(got->id);
    if (encoder) encoder->forceKey();
    if (failed && !again) self->sendError(errorCodeOf(failed, "internal_error"));
    if (!again) co_return;
  }
}

void ScreenSocket::sink(platform::FrameRef frame, int64_t time) {
  std::shared_ptr<VideoEncoder> encoder;
  {
    std::lock_guard lock(mu_);
    if (closed_ || videoUnacked_.size() > kMostVideoUnacked) return;
    encoder = encoder_;
  }
  if (encoder) encoder->encode(std::move(frame), time);
}

void ScreenSocket::sendVideo(std::string unit, bool key, uint64_t micros) {
  auto reading = services_.pointer ? services_.pointer->latest() : PointerWatch::Reading{};
  uint32_t vseq = 0;
  uint32_t display = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++videoSeq_;
    videoUnacked_.push_back(videoSeq_);
    vseq = static_cast<uint32_t>(videoSeq_);
    display = display_.value_or(PointerWatch::mainOf(reading));
  }
  auto [x, y] = PointerWatch::fractions(reading, display);
  std::string bytes = videoHeader(key, vseq, display, x, y, micros);
  bytes += unit;
  stream_->post(MessageStream::Message::binary(std::move(bytes)));
}

asio::awaitable<void> ScreenSocket::pumping(std::weak_ptr<ScreenSocket> weak, Executor executor) {
  (void)executor;
  bool reported = false;
  try {
    for (;;) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      std::shared_ptr<Screen> screen;
      std::optional<uint32_t> display;
      int width = 0;
      double quality = 0;
      int64_t after = 0;
      bool video = false, full = false;
      {
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
        video = self->encoder_ != nullptr;
        full = self->unacked_.size() >= kMostUnacked;
        display = self->display_;
        width = self->width_;
        quality = self->quality_;
        after = self->sent_;
        screen = self->services_.screen;
      }
      if (video) {
        auto nap = sleepFor(std::chrono::milliseconds(200));
        co_await std::move(nap);
        continue;
      }
      if (full) {
        auto nap = sleepFor(std::chrono::milliseconds(10));
        co_await std::move(nap);
        continue;
      }
      std::optional<Still> still;
      std::exception_ptr failed;
      try {
        auto waiting = screen->image(display, after, kImageWait);
        still = co_await std::move(waiting);
      } catch (const Cancelled&) {
        co_return;
      } catch (...) {  // expected: reported below, once a streak
        failed = std::current_exception();
      }
      if (failed) {
        state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (!reported) {
          if (auto self = weak.lock()) self->sendError(errorCodeOf(failed, "internal_error"));
        }
        reported = true;
        auto pause = sleepFor(std::chrono::seconds(2));
        co_await std::move(pause);
        continue;
      }
      if (!still || !still->image) continue;
      Executor blocking;
      std::shared_ptr<PointerWatch> pointer;
      {
        auto self = weak.lock();
        if (!self) co_return;
        // The phone asked for video while this still was awaited (a video viewer's "view" comes
        // right behind the state): it is not encoded, which would load the HEIC encoder and its
        // megabytes for a picture the phone no longer shows.
        {
          std::lock_guard lock(self->mu_);
          if (self->encoder_) continue;
        }
        blocking = self->services_.blocking;
        pointer = self->services_.pointer;
      }
      auto image = still->image;
      auto encodeStill = [image, width, quality] { return Screen::encode(*image, width, true, quality); };
      auto encoding = offload(blocking, std::move(encodeStill));
      std::string heic = co_await std::move(encoding);
      PointerWatch::Reading where;
      if (pointer) {
        auto reading = pointer->read();
        where = co_await std::move(reading);
      }
      auto self = weak.lock();
      if (!self) co_return;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
        // A display changed meanwhile: this still is of the old one.
        if (self->display_ != display) continue;
        self->sent_ = still->seq;
        // A still that encodes to nothing is neither sent nor waited for.
        if (!heic.empty()) self->unacked_.push_back(still->seq);
      }
      if (heic.empty()) continue;
      auto [x, y] = PointerWatch::fractions(where, still->display);
      std::string bytes = stillHeader(static_cast<uint32_t>(still->seq), still->display, x, y);
      bytes += heic;
      self->stream_->post(MessageStream::Message::binary(std::move(bytes)));
      reported = false;
    }
  } catch (...) {  // expected: cancelled at stop, or the socket went away
  }
}

}  // namespace tarnwick::remote
