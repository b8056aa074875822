#pragma once
// The image decoder as the chat images need it: which of the four accepted formats some bytes are
// (PNG, JPEG, GIF, WebP) and the pixel size of their first image. Only the headers are read, never
// the pixels; broken or cut data is refused, and the libraries' error handling never ends the process.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

enum class ImageType { png, jpeg, gif, webp };

struct ImageInfo {
  ImageType type = ImageType::png;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ImageInfo&) const = default;
};

// The type and the first image's size (a GIF's or an animated WebP's canvas), or nothing when the
// bytes are none of the four formats or their headers do not read to the end.
std::optional<ImageInfo> imageInfo(std::string_view bytes);

}  // namespace tarnwick::platform
