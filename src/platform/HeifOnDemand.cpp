// libheif, loaded the first time a HEIC still is made (see base/OnDemand.hpp).
#if TARNWICK_HAVE_HEIF
#include <libheif/heif.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kHeif = "libheif.so.1";
constexpr heif_error kNoHeif{heif_error_Unsupported_feature, heif_suberror_Unspecified, "libheif is missing"};

}  // namespace

TARNWICK_ON_DEMAND(kHeif, heif_context*, heif_context_alloc, (void), (), nullptr)
TARNWICK_ON_DEMAND(kHeif, void, heif_context_free, (heif_context * c), (c), )
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_context_get_encoder_for_format,
                   (heif_context * c, enum heif_compression_format f, heif_encoder** e), (c, f, e), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, void, heif_encoder_release, (heif_encoder * e), (e), )
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_encoder_set_lossy_quality, (heif_encoder * e, int q), (e, q), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_encoder_set_parameter_string,
                   (heif_encoder * e, const char* name, const char* value), (e, name, value), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_image_create,
                   (int w, int h, enum heif_colorspace space, enum heif_chroma chroma, heif_image** out),
                   (w, h, space, chroma, out), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, void, heif_image_release, (const heif_image* i), (i), )
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_image_add_plane,
                   (heif_image * i, enum heif_channel ch, int w, int h, int depth), (i, ch, w, h, depth), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, uint8_t*, heif_image_get_plane, (heif_image * i, enum heif_channel ch, int* stride),
                   (i, ch, stride), nullptr)
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_context_encode_image,
                   (heif_context * c, const heif_image* i, heif_encoder* e, const heif_encoding_options* o,
                    heif_image_handle** h),
                   (c, i, e, o, h), kNoHeif)
TARNWICK_ON_DEMAND(kHeif, void, heif_image_handle_release, (const heif_image_handle* h), (h), )
TARNWICK_ON_DEMAND(kHeif, heif_error, heif_context_write, (heif_context * c, heif_writer* w, void* userdata),
                   (c, w, userdata), kNoHeif)
#endif
