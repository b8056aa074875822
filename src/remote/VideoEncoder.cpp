#include "remote/VideoEncoder.hpp"

#include <asio/post.hpp>
#include <future>

#include "platform/X11Capture.hpp"

namespace tarnwick::remote {

namespace {

constexpr std::string_view kStart("\0\0\0\1", 4);

}  // namespace

VideoEncoder::VideoEncoder(int64_t bitrate, Output output, Opener opener)
    : kbit_(static_cast<int>(bitrate / 1000)),
      output_(std::move(output)),
      opener_(opener ? std::move(opener) : Opener(platform::openH264)),
      work_(asio::make_work_guard(queue_)),
      thread_([this] { platform::runJobs(queue_, "video: a frame"); }) {}

VideoEncoder::~VideoEncoder() {
  end();
  work_.reset();
  queue_.stop();
  thread_.join();
}

void VideoEncoder::encode(platform::FrameRef frame, int64_t time) {
  if (!frame) return;
  {
    std::lock_guard lock(mu_);
    if (pending_ >= kInFlight) return;
    ++pending_;
  }
  asio::post(queue_, [this, frame = std::move(frame), time] { run(frame, time); });
}

void VideoEncoder::forceKey() {
  std::lock_guard lock(mu_);
  forceKey_ = true;
}

int VideoEncoder::inFlight() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void VideoEncoder::end() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    endSession();
    return;
  }
  // Behind the frames already queued, which are encoded and delivered first.
  std::promise<void> done;
  auto ended = done.get_future();
  asio::post(queue_, [this, &done] {
    endSession();
    done.set_value();
  });
  ended.wait();
}

void VideoEncoder::run(platform::FrameRef frame, int64_t time) {
  struct Release {
    VideoEncoder* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      if (self->pending_ > 0) --self->pending_;
    }
  } release{this};
  const size_t planes = static_cast<size_t>(frame->width) * frame->height * 3 / 2;
  if (frame->width <= 0 || frame->height <= 0 || frame->pixels.size() < planes) return;
  if (!session_ || frame->width != width_ || frame->height != height_) {
    endSession();
    session_ = opener_(frame->width, frame->height, kbit_);
    if (!session_) return;
    width_ = frame->width;
    height_ = frame->height;
    lastKey_.reset();
    std::lock_guard lock(mu_);
    forceKey_ = true;
  }
  bool key = false;
  {
    std::lock_guard lock(mu_);
    key = std::exchange(forceKey_, false);
  }
  // DAMAGE sends few frames on a still screen, so the frame count alone would space key frames out.
  if (!lastKey_ || time - *lastKey_ >= kKeyEvery) key = true;
  auto unit = session_->encode(frame->pixels.data(), time, key);
  if (!unit) {
    if (key) forceKey();
    return;
  }
  if (!unit->data.empty()) emit(*unit, *session_);
}

void VideoEncoder::emit(const platform::H264Session::Unit& unit, const platform::H264Session& session) {
  auto bytes = annexB(unit.data, unit.key, session.sps(), session.pps());
  if (!bytes) return;
  if (unit.key) lastKey_ = unit.time;
  output_(std::move(*bytes), unit.key, micros(unit.time));
}

void VideoEncoder::endSession() {
  if (!session_) return;
  auto session = std::move(session_);
  while (auto unit = session->flush()) {
    if (unit->data.empty()) break;
    emit(*unit, *session);
  }
  width_ = height_ = 0;
}

std::optional<std::string> VideoEncoder::annexB(std::string_view units, bool key, std::string_view sps,
                                                std::string_view pps) {
  std::string out;
  out.reserve(units.size() + sps.size() + pps.size() + 8);
  if (key) {
    if (!sps.empty()) out.append(kStart).append(sps);
    if (!pps.empty()) out.append(kStart).append(pps);
  }
  size_t p = 4;
  while (p <= units.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(units.data() + p - 4);
    size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    if (n == 0 || n > units.size() - p) return std::nullopt;
    out.append(kStart).append(units.substr(p, n));
    p += n + 4;
  }
  return out;
}

}  // namespace tarnwick::remote
