#include "platform/H264.hpp"

#if TARNWICK_HAVE_X264
#include <cstddef>
// x264.h uses these without including their headers.
#include <cstdint>
extern "C" {
#include <x264.h>
}

#include <sys/prctl.h>

#include <mutex>

#include "base/OnDemand.hpp"
#endif

namespace tarnwick::platform {

#if TARNWICK_HAVE_X264

namespace {

#define TARNWICK_X264_TEXT(x) #x
#define TARNWICK_X264_BUILD(x) TARNWICK_X264_TEXT(x)

// Transparent huge pages off for the process while any session lives. x264 asks for them on each
// of its big buffers (its frames, some 7 MB each at 1600 x 900), and the kernel then backs every
// 2 MB of such a buffer whole at its first touch, parts x264 never writes included: about 7 MB more
// for one viewer than with ordinary pages. The setting is the process's (and the children it starts
// meanwhile inherit it); the one it had before comes back with the last session.
class HugePagesOff {
 public:
  HugePagesOff() {
    std::lock_guard lock(mu_);
    if (holders_++ == 0) {
      before_ = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1;
      if (!before_) ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    }
  }
  ~HugePagesOff() {
    std::lock_guard lock(mu_);
    if (--holders_ == 0 && !before_) ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  }
  HugePagesOff(const HugePagesOff&) = delete;
  HugePagesOff& operator=(const HugePagesOff&) = delete;

 private:
  static inline std::mutex mu_;
  static inline int holders_ = 0;
  static inline bool before_ = false;
};

// libx264, loaded for as long as a session needs it (see base/OnDemand.hpp): its megabytes of code
// and tables leave memory with the last viewer.
struct X264 {
  HugePagesOff hugePagesOff;
  ondemand::Held lib{"libx264.so." TARNWICK_X264_BUILD(X264_BUILD)};
  decltype(&::x264_param_default_preset) paramDefaultPreset =
      lib.symbol<decltype(paramDefaultPreset)>("x264_param_default_preset");
  decltype(&::x264_param_apply_profile) paramApplyProfile =
      lib.symbol<decltype(paramApplyProfile)>("x264_param_apply_profile");
  // x264.h names the versioned function through a macro.
  decltype(&::x264_encoder_open) encoderOpen =
      lib.symbol<decltype(encoderOpen)>("x264_encoder_open_" TARNWICK_X264_BUILD(X264_BUILD));
  decltype(&::x264_encoder_headers) encoderHeaders = lib.symbol<decltype(encoderHeaders)>("x264_encoder_headers");
  decltype(&::x264_encoder_encode) encoderEncode = lib.symbol<decltype(encoderEncode)>("x264_encoder_encode");
  decltype(&::x264_encoder_delayed_frames) encoderDelayedFrames =
      lib.symbol<decltype(encoderDelayedFrames)>("x264_encoder_delayed_frames");
  decltype(&::x264_encoder_close) encoderClose = lib.symbol<decltype(encoderClose)>("x264_encoder_close");
  decltype(&::x264_picture_init) pictureInit = lib.symbol<decltype(pictureInit)>("x264_picture_init");

  bool complete() const {
    return paramDefaultPreset && paramApplyProfile && encoderOpen && encoderHeaders && encoderEncode &&
           encoderDelayedFrames && encoderClose && pictureInit;
  }
};

class X264Session final : public H264Session {
 public:
  X264Session(std::unique_ptr<const X264> x264, x264_t* h) : x264_(std::move(x264)), h_(h) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_->encoderHeaders(h_, &nals, &count) < 0) return;
    for (int i = 0; i < count; ++i) {
      // Without start codes each unit is led by its 4-byte length.
      if (nals[i].i_payload <= 4) continue;
      std::string body(reinterpret_cast<const char*>(nals[i].p_payload) + 4,
                       static_cast<size_t>(nals[i].i_payload - 4));
      if (nals[i].i_type == NAL_SPS) sps_ = std::move(body);
      if (nals[i].i_type == NAL_PPS) pps_ = std::move(body);
    }
  }
  // The encoder ends before the library can go.
  ~X264Session() override { x264_->encoderClose(h_); }

  const std::string& sps() const override { return sps_; }
  const std::string& pps() const override { return pps_; }

  std::optional<Unit> encode(const uint8_t* nv12, int64_t time, bool key) override {
    x264_picture_t in;
    x264_->pictureInit(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(nv12);
    in.img.i_stride[0] = width_;
    in.img.plane[1] = const_cast<uint8_t*>(nv12) + static_cast<size_t>(width_) * height_;
    in.img.i_stride[1] = width_;
    in.i_pts = time;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    return run(&in);
  }

  std::optional<Unit> flush() override {
    if (x264_->encoderDelayedFrames(h_) <= 0) return std::nullopt;
    return run(nullptr);
  }

  int width_ = 0;
  int height_ = 0;

 private:
  std::optional<Unit> run(x264_picture_t* in) {
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_->encoderEncode(h_, &nals, &count, in, &out);
    if (size < 0) return std::nullopt;
    Unit unit;
    if (size == 0 || count == 0) return unit;
    // The units of one frame lie one after the other.
    unit.data.assign(reinterpret_cast<const char*>(nals[0].p_payload), static_cast<size_t>(size));
    unit.key = out.b_keyframe != 0;
    unit.time = out.i_pts;
    return unit;
  }

  std::unique_ptr<const X264> x264_;
  x264_t* h_;
  std::string sps_;
  std::string pps_;
};

}  // namespace

std::unique_ptr<H264Session> openH264(int width, int height, int kbit) {
  if (width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0) return nullptr;
  auto x264 = std::make_unique<const X264>();
  if (!x264->complete()) return nullptr;
  x264_param_t p;
  if (x264->paramDefaultPreset(&p, "superfast", "zerolatency") < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_NV12;
  p.i_threads = 2;
  p.i_fps_num = 60;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  // Variable frame times would make x264 hold every frame back until the next one arrives (it
  // needs the next time for the rate control); with DAMAGE a still screen sends no next frame, so
  // the last change would never reach the viewer. The rate control assumes 60 frames a second.
  p.b_vfr_input = 0;
  p.i_keyint_max = 240;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit;
  p.rc.i_vbv_max_bitrate = kbit;
  p.rc.i_vbv_buffer_size = kbit;
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  // The capture's planes are full range.
  p.vui.b_fullrange = 1;
  if (x264->paramApplyProfile(&p, "main") < 0) return nullptr;
  x264_t* h = x264->encoderOpen(&p);
  if (!h) return nullptr;
  auto session = std::make_unique<X264Session>(std::move(x264), h);
  session->width_ = width;
  session->height_ = height;
  return session;
}

#else

std::unique_ptr<H264Session> openH264(int, int, int) { return nullptr; }

#endif

}  // namespace tarnwick::platform
