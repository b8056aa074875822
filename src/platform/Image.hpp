#pragma once
// Pictures for upload: a file of one of the eight kinds the client attaches (PNG, JPEG, GIF, WebP,
// TIFF, HEIC, BMP; recognised by its bytes, not its name) decoded to upright RGBA, scaled by area
// averaging and encoded as JPEG. The header is read first and a picture over the service's limits
// (16,000 pixels a side, 64,000,000 pixels decoded) is refused before any pixel is decoded. JPEG
// decodes at a reduced size where that keeps enough pixels, so a large photo never decodes whole and
// its pixels are counted reduced. libtiff, libheif,
// libexif and libpng load on first use. Blocking, any thread; nothing is shared between calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

class Image {
 public:
  static constexpr int64_t kMostSide = 16000;
  static constexpr int64_t kMostPixels = 64000000;
  static constexpr size_t kMostFileBytes = 100u << 20;

  // The file's picture, when it is a regular file (opened without waiting, so a FIFO or a device is
  // refused at once) of at most kMostFileBytes that decodes. `atLeast`: a decoder that can reduce
  // (JPEG) keeps the longer side at `atLeast` pixels or more; 0 decodes whole.
  static std::optional<Image> read(const std::filesystem::path& path, int atLeast = 0);
  static std::optional<Image> decode(std::string_view bytes, int atLeast = 0);
  // The picture brought down to at most `longest` pixels on its longer side: the same pixels as
  // read(path, longest) scaled() to each side × longest / the longer side, truncated. A JPEG decodes
  // reduced and a PNG that is not interlaced is scaled row by row as it is inflated, so neither is
  // held whole. A picture no larger comes as it is.
  static std::optional<Image> readFitted(const std::filesystem::path& path, int longest);
  static std::optional<Image> decodeFitted(std::string_view bytes, int longest);
  // Four bytes R, G, B, A per pixel, not premultiplied; width and height at least 1 and `pixels`
  // exactly width × height × 4 bytes.
  static std::optional<Image> fromRgba(int width, int height, std::vector<uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  // The picture's own size upright, before any reduction while decoding.
  int fullWidth() const { return fullWidth_; }
  int fullHeight() const { return fullHeight_; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }

  // The picture at w × h (each at least 1), each new pixel the average of the area it covers, weighted
  // by alpha.
  Image scaled(int w, int h) const;
  // JPEG at `quality` (1 to 100) with transparent parts on white; none when encoding fails.
  std::optional<std::string> jpeg(int quality) const;

 private:
  Image() = default;
  int width_ = 0, height_ = 0, fullWidth_ = 0, fullHeight_ = 0;
  std::vector<uint8_t> rgba_;
  friend struct ImageDecoding;
};

}  // namespace tarnwick::platform
