#pragma once
// The decoders behind platform::Image, one per kind of file. Each gets bytes whose header already
// passed the size limits and gives RGBA rows (not premultiplied), or nothing for anything it cannot
// read to the end.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::platform::imaging {

struct Decoded {
  int width = 0, height = 0;          // the pixels given
  int fullWidth = 0, fullHeight = 0;  // the picture's own size as stored, before any reduction
  int orientation = 1;                // EXIF orientation still to apply (1: as stored)
  std::vector<uint8_t> rgba;
};

// Whether a size is within the limits of platform::Image: its sides, and the pixels decoded.
bool sidesAllowed(int64_t width, int64_t height);
bool sizeAllowed(int64_t width, int64_t height);

std::optional<Decoded> jpeg(std::string_view bytes, int atLeast);
std::optional<Decoded> gif(std::string_view bytes);
std::optional<Decoded> webp(std::string_view bytes);
// libpng, libtiff and libheif are loaded on first use; without them these give nothing.
std::optional<Decoded> png(std::string_view bytes);
std::optional<Decoded> tiff(std::string_view bytes);
std::optional<Decoded> heic(std::string_view bytes);
std::optional<Decoded> bmp(std::string_view bytes);
// The orientation an EXIF block ("Exif\0\0" and its TIFF structure) records, 1 when none (libexif,
// loaded on first use).
int exifOrientation(std::string_view app1);

}  // namespace tarnwick::platform::imaging
