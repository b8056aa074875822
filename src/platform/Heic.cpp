#include "platform/Heic.hpp"

#if TARNWICK_HAVE_HEIF
#include <libheif/heif.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnwick::platform {

#if TARNWICK_HAVE_HEIF
namespace {

heif_error heicAppend(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

}  // namespace

std::string heicOf(const uint8_t* bgrx, int width, int height, int quality) {
  if (!bgrx || width < 1 || height < 1) return {};
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
  if (!context) return {};
  heif_encoder* raw = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw).code != heif_error_Ok || !raw) {
    return {};
  }
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw, &heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 1, 100));
  // Made once a frame for a live viewer: speed over size.
  heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");

  heif_image* made = nullptr;
  if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &made).code != heif_error_Ok ||
      !made) {
    return {};
  }
  std::unique_ptr<heif_image, void (*)(heif_image*)> image(made, [](heif_image* i) { heif_image_release(i); });
  if (heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok) return {};
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride < width * 3) return {};
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = bgrx + size_t(y) * width * 4;
    uint8_t* to = plane + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      to[x * 3] = from[x * 4 + 2];
      to[x * 3 + 1] = from[x * 4 + 1];
      to[x * 3 + 2] = from[x * 4];
    }
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &handle).code != heif_error_Ok) {
    return {};
  }
  if (handle) heif_image_handle_release(handle);
  std::string bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = heicAppend;
  if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok) return {};
  return bytes;
}
#else
std::string heicOf(const uint8_t*, int, int, int) { return {}; }
#endif

}  // namespace tarnwick::platform
