// libx264, loaded the first time a viewer asks for video (see base/OnDemand.hpp).
#if TARNWICK_HAVE_X264
#include <cstdint>
extern "C" {
#include <x264.h>
}

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kX264 = "libx264.so.164";

}  // namespace

TARNWICK_ON_DEMAND(kX264, int, x264_param_default_preset, (x264_param_t * p, const char* preset, const char* tune),
                   (p, preset, tune), -1)
TARNWICK_ON_DEMAND(kX264, int, x264_param_apply_profile, (x264_param_t * p, const char* profile), (p, profile), -1)
TARNWICK_ON_DEMAND(kX264, x264_t*, x264_encoder_open_164, (x264_param_t * p), (p), nullptr)
TARNWICK_ON_DEMAND(kX264, int, x264_encoder_headers, (x264_t * h, x264_nal_t** nals, int* count), (h, nals, count), -1)
TARNWICK_ON_DEMAND(kX264, int, x264_encoder_encode,
                   (x264_t * h, x264_nal_t** nals, int* count, x264_picture_t* in, x264_picture_t* out),
                   (h, nals, count, in, out), -1)
TARNWICK_ON_DEMAND(kX264, int, x264_encoder_delayed_frames, (x264_t * h), (h), 0)
TARNWICK_ON_DEMAND(kX264, void, x264_encoder_close, (x264_t * h), (h), )
TARNWICK_ON_DEMAND(kX264, void, x264_picture_init, (x264_picture_t * p), (p), )
#endif
