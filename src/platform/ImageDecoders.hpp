#pragma once
// The decoders behind platform::Image, one per kind of file. Each gets bytes whose header already
// passed the size limits and gives RGBA rows (not premultiplied), or nothing for anything it cannot
// read to the end.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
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
// Whether every one of `pixels` RGBA pixels has alpha 255.
bool opaque(const uint8_t* rgba, size_t pixels);

// The size of a picture of width × height with its longer side brought down to `longest`: each side
// scaled and truncated, at least 1; its own size when it is no larger (or `longest` is 0).
std::pair<int, int> fitted(int width, int height, int longest);

// For each new column (or row) the first source column it covers, and from `start[i]` to
// `start[i + 1]` in `weights` how much of it and of the ones after it.
struct Spans {
  std::vector<int> first, start;
  std::vector<float> weights;
};

// Area averaging from width × height to w × h, fed the source rows from the top one at a time, so a
// decoder can scale as it reads without the whole picture in memory. Each row is scaled across once,
// then added into the new rows it covers; a new row is done with its last source row. Opaque pictures
// skip the weighting by alpha, which changes nothing for them.
class AreaScaler {
 public:
  AreaScaler(int width, int height, int w, int h, bool opaque);
  // The next source row: 3 bytes a pixel (R, G, B; opaque only) or 4 (R, G, B, A).
  void add(const uint8_t* line, int channels);
  // The new picture, w × h × 4 bytes of RGBA, once every source row went in.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  template <bool Opaque, int Channels>
  void across(const uint8_t* line);
  template <bool Opaque, int Channels, int Taps>
  void across(const uint8_t* line);
  template <bool Opaque>
  void finish(int oy, const std::vector<float>& sum);
  int width_, w_, h_, y_ = 0, next_ = 0;  // the source row to come, the first new row not yet done
  bool opaque_;
  Spans across_, down_;
  int taps_;                                      // the most source columns a new column covers
  std::vector<float> tapWeights_;                 // taps_ weights a new column, the ones past its span 0
  std::vector<float> line_, row_;                 // the source row as floats, and scaled across
  std::vector<std::vector<float>> open_, spare_;  // the sums of new rows next_, next_ + 1, …
  std::vector<uint8_t> out_;
};

// libpng, libtiff and libheif are loaded on first use; without them these give nothing.
// `longest` > 0: a PNG larger than that and not interlaced comes at fitted(…) size, its rows scaled
// as they are inflated (the same pixels as scaling the whole picture).
std::optional<Decoded> png(std::string_view bytes, int longest = 0);
std::optional<Decoded> tiff(std::string_view bytes);
std::optional<Decoded> heic(std::string_view bytes);
std::optional<Decoded> bmp(std::string_view bytes);
// The orientation an EXIF block ("Exif\0\0" and its TIFF structure) records, 1 when none (libexif,
// loaded on first use).
int exifOrientation(std::string_view app1);

}  // namespace tarnwick::platform::imaging
