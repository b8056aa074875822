// BMP through stb_image (header only, compiled here for BMP alone). Its header read gives the size
// before any pixel is decoded.
#include <cstring>

#include "platform/ImageDecoders.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#include <stb/stb_image.h>
#undef STB_IMAGE_IMPLEMENTATION

namespace tarnwick::platform::imaging {

std::optional<Decoded> bmp(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, size, &w, &h, &channels) || !sizeAllowed(w, h)) return std::nullopt;
  stbi_uc* pixels = stbi_load_from_memory(data, size, &w, &h, &channels, 4);
  if (!pixels) return std::nullopt;
  Decoded d;
  d.width = d.fullWidth = w;
  d.height = d.fullHeight = h;
  d.rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(pixels);
  return d;
}

}  // namespace tarnwick::platform::imaging
