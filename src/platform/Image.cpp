// Reading, decoding by kind, orientation, area scaling and JPEG encoding. The kind is told by the
// bytes; the header goes through the service's own header reader (imageInfo) or the kind's library
// before any pixel. libjpeg reports a fatal error through a handler that must not return: ours jumps
// back to the caller, and between setjmp and the jump only C frames and locals whose storage is read
// again from memory live.
#include "platform/Image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// clang-format off: jpeglib.h needs <cstdio> first.
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <webp/decode.h>

#include "platform/ImageDecoders.hpp"
#include "platform/ImageInfo.hpp"
#include "platform/ImageJpegErrors.hpp"

namespace tarnwick::platform {

namespace imaging {

bool sidesAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= Image::kMostSide && height <= Image::kMostSide;
}

bool sizeAllowed(int64_t width, int64_t height) {
  return sidesAllowed(width, height) && width * height <= Image::kMostPixels;
}

namespace {

// --- JPEG ---------------------------------------------------------------------------------------------

// The largest reduction of 1/2, 1/4 or 1/8 whose longer side is still at least `atLeast`.
unsigned reduction(JDIMENSION w, JDIMENSION h, int atLeast) {
  const uint64_t longer = std::max(w, h);
  if (atLeast <= 0) return 1;
  for (unsigned d : {8u, 4u, 2u})
    if ((longer + d - 1) / d >= static_cast<uint64_t>(atLeast)) return d;
  return 1;
}

}  // namespace

std::optional<Decoded> jpeg(std::string_view bytes, int atLeast) {
  jpeg_decompress_struct decoder;
  JpegErrors errors;
  decoder.err = quietErrors(errors);
  Decoded out;
  Decoded* result = &out;
  volatile bool done = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&decoder);
    decoder.mem->max_memory_to_use = 512L << 20;
    jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK && !errors.cut &&
        sidesAllowed(decoder.image_width, decoder.image_height)) {
      for (jpeg_saved_marker_ptr m = decoder.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
          result->orientation =
              exifOrientation(std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
          break;
        }
      decoder.scale_num = 1;
      decoder.scale_denom = reduction(decoder.image_width, decoder.image_height, atLeast);
      decoder.out_color_space = JCS_EXT_RGBA;
      decoder.dct_method = JDCT_ISLOW;
      // The pixel limit holds for what is decoded: a large photo read reduced passes.
      jpeg_calc_output_dimensions(&decoder);
      if (!sizeAllowed(decoder.output_width, decoder.output_height)) jpegExit(reinterpret_cast<j_common_ptr>(&decoder));
      jpeg_start_decompress(&decoder);
      result->fullWidth = static_cast<int>(decoder.image_width);
      result->fullHeight = static_cast<int>(decoder.image_height);
      result->width = static_cast<int>(decoder.output_width);
      result->height = static_cast<int>(decoder.output_height);
      result->rgba.resize(static_cast<size_t>(result->width) * static_cast<size_t>(result->height) * 4);
      while (decoder.output_scanline < decoder.output_height && !errors.cut) {
        JSAMPROW row = result->rgba.data() + static_cast<size_t>(decoder.output_scanline) * result->width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
      }
      if (!errors.cut) {
        jpeg_finish_decompress(&decoder);
        done = !errors.cut;
      }
    }
  }
  jpeg_destroy_decompress(&decoder);
  if (!done) return std::nullopt;
  return out;
}

// --- GIF: the first frame on its canvas ---------------------------------------------------------------

namespace {

struct Source {
  const unsigned char* data = nullptr;
  size_t size = 0, at = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  if (n <= 0) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->size - s->at);
  if (k) std::memcpy(out, s->data + s->at, k);
  s->at += k;
  return static_cast<int>(k);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

bool gifFrame(GifFileType* gif, Decoded& out) {
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || d.Width <= 0 || d.Height <= 0 || d.Width > Image::kMostSide || d.Height > Image::kMostSide)
      return false;
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto put = [&](int y) {
      const int cy = d.Top + y;
      if (cy < 0 || cy >= out.height) return;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        const int index = line[static_cast<size_t>(x)];
        if (cx < 0 || cx >= out.width || index == transparent || index >= map->ColorCount) continue;
        uint8_t* p = &out.rgba[(static_cast<size_t>(cy) * out.width + cx) * 4];
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      constexpr std::array<int, 4> start{0, 4, 2, 1}, step{8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[static_cast<size_t>(pass)]; y < d.Height; y += step[static_cast<size_t>(pass)]) {
          if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
          put(y);
        }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
        put(y);
      }
    }
    return true;
  }
}

}  // namespace

std::optional<Decoded> gif(std::string_view bytes) {
  Source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  int error = 0;
  GifCloser closer{DGifOpen(&source, gifRead, &error)};
  if (!closer.gif) return std::nullopt;
  Decoded out;
  out.width = out.fullWidth = closer.gif->SWidth;
  out.height = out.fullHeight = closer.gif->SHeight;
  if (!sizeAllowed(out.width, out.height)) return std::nullopt;
  out.rgba.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, 0);
  if (!gifFrame(closer.gif, out)) return std::nullopt;
  return out;
}

// --- WebP (still pictures; an animation is refused) ---------------------------------------------------

std::optional<Decoded> webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK || features.has_animation) return std::nullopt;
  if (!sizeAllowed(features.width, features.height)) return std::nullopt;
  Decoded out;
  out.width = out.fullWidth = features.width;
  out.height = out.fullHeight = features.height;
  out.rgba.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.rgba.data(), out.rgba.size(), out.width * 4)) return std::nullopt;
  return out;
}

}  // namespace imaging

// --- The picture ------------------------------------------------------------------------------------

struct ImageDecoding {
  static Image make(imaging::Decoded d) {
    Image image;
    image.width_ = d.width;
    image.height_ = d.height;
    image.fullWidth_ = d.fullWidth;
    image.fullHeight_ = d.fullHeight;
    image.rgba_ = std::move(d.rgba);
    return image;
  }
};

namespace {

enum class Kind { none, png, jpeg, gif, webp, tiff, heic, bmp };

Kind kindOf(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Kind::png;
  if (b.starts_with("\xFF\xD8\xFF")) return Kind::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Kind::gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::webp;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return Kind::tiff;
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    for (std::string_view k : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      if (brand == k) return Kind::heic;
  }
  if (b.starts_with("BM")) return Kind::bmp;
  return Kind::none;
}

// Orientation 1 to 8 as EXIF counts it: where the stored first row and column belong.
imaging::Decoded upright(imaging::Decoded d) {
  const int o = d.orientation;
  if (o <= 1 || o > 8) return d;
  const bool swap = o >= 5;
  const int w = d.width, h = d.height;
  const int ow = swap ? h : w, oh = swap ? w : h;
  std::vector<uint8_t> out(d.rgba.size());
  const auto* in = reinterpret_cast<const uint32_t*>(d.rgba.data());
  auto* to = reinterpret_cast<uint32_t*>(out.data());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int tx = x, ty = y;
      switch (o) {
        case 2:
          tx = w - 1 - x;
          break;
        case 3:
          tx = w - 1 - x;
          ty = h - 1 - y;
          break;
        case 4:
          ty = h - 1 - y;
          break;
        case 5:
          tx = y;
          ty = x;
          break;
        case 6:
          tx = h - 1 - y;
          ty = x;
          break;
        case 7:
          tx = h - 1 - y;
          ty = w - 1 - x;
          break;
        case 8:
          tx = y;
          ty = w - 1 - x;
          break;
      }
      std::memcpy(&to[static_cast<size_t>(ty) * ow + tx], &in[static_cast<size_t>(y) * w + x], 4);
    }
  d.rgba = std::move(out);
  d.width = ow;
  d.height = oh;
  if (swap) std::swap(d.fullWidth, d.fullHeight);
  d.orientation = 1;
  return d;
}

}  // namespace

namespace {

// The file's bytes, when it is a regular file of at most Image::kMostFileBytes. Opened without
// waiting: a FIFO opens at once, and then is no regular file. Read into storage that is not cleared
// first: a large picture's megabytes are written once.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

std::optional<FileBytes> fileBytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  FileBytes bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= Image::kMostFileBytes;
  if (ok) {
    const auto capacity = static_cast<size_t>(st.st_size);
    bytes.data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1));
    while (bytes.size < capacity) {
      const ssize_t n = ::read(fd, bytes.data.get() + bytes.size, capacity - bytes.size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.size += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

// The picture upright; `atLeast` for the decoders that reduce as they decode (JPEG), `longest` for
// those that scale as they read (PNG).
std::optional<imaging::Decoded> decoded(std::string_view bytes, int atLeast, int longest) {
  const Kind kind = kindOf(bytes);
  if (kind == Kind::png || kind == Kind::jpeg || kind == Kind::gif || kind == Kind::webp) {
    // The service's own header reader: a size over the limits is refused before any pixel (a JPEG's
    // pixels are counted as it decodes them, reduced).
    auto info = imageInfo(bytes);
    if (!info || !(kind == Kind::jpeg ? imaging::sidesAllowed(info->width, info->height)
                                      : imaging::sizeAllowed(info->width, info->height)))
      return std::nullopt;
  }
  std::optional<imaging::Decoded> d;
  switch (kind) {
    case Kind::png:
      d = imaging::png(bytes, longest);
      break;
    case Kind::jpeg:
      d = imaging::jpeg(bytes, atLeast);
      break;
    case Kind::gif:
      d = imaging::gif(bytes);
      break;
    case Kind::webp:
      d = imaging::webp(bytes);
      break;
    case Kind::tiff:
      d = imaging::tiff(bytes);
      break;
    case Kind::heic:
      d = imaging::heic(bytes);
      break;
    case Kind::bmp:
      d = imaging::bmp(bytes);
      break;
    case Kind::none:
      break;
  }
  if (!d || d->width < 1 || d->height < 1 ||
      d->rgba.size() != static_cast<size_t>(d->width) * static_cast<size_t>(d->height) * 4)
    return std::nullopt;
  return upright(std::move(*d));
}

}  // namespace

std::optional<Image> Image::read(const std::filesystem::path& path, int atLeast) {
  auto bytes = fileBytes(path);
  if (!bytes) return std::nullopt;
  return decode(bytes->view(), atLeast);
}

std::optional<Image> Image::decode(std::string_view bytes, int atLeast) {
  auto d = decoded(bytes, atLeast, 0);
  if (!d) return std::nullopt;
  return ImageDecoding::make(std::move(*d));
}

std::optional<Image> Image::readFitted(const std::filesystem::path& path, int longest) {
  auto bytes = fileBytes(path);
  if (!bytes) return std::nullopt;
  return decodeFitted(bytes->view(), longest);
}

std::optional<Image> Image::decodeFitted(std::string_view bytes, int longest) {
  auto d = decoded(bytes, longest, longest);
  if (!d) return std::nullopt;
  Image image = ImageDecoding::make(std::move(*d));
  // The size the whole picture would have, whatever the decoder already reduced.
  const auto [w, h] = imaging::fitted(image.fullWidth_, image.fullHeight_, longest);
  if (w != image.width_ || h != image.height_) image = image.scaled(w, h);
  return image;
}

std::optional<Image> Image::fromRgba(int width, int height, std::vector<uint8_t> pixels) {
  if (width < 1 || height < 1 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return std::nullopt;
  return ImageDecoding::make(imaging::Decoded{width, height, width, height, 1, std::move(pixels)});
}

namespace imaging {

bool opaque(const uint8_t* rgba, size_t pixels) {
  // All four bytes of every pixel together, so the loop runs as vectors: opaque when the alpha byte
  // stays 255.
  uint32_t all = 0xFFFFFFFFu;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t pixel;
    std::memcpy(&pixel, rgba + i * 4, 4);
    all &= pixel;
  }
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  return all >> 24 == 0xFF;
}

std::pair<int, int> fitted(int width, int height, int longest) {
  const double scale = static_cast<double>(longest) / std::max(width, height);
  if (longest <= 0 || scale >= 1) return {width, height};
  return {std::max(1, static_cast<int>(scale * width)), std::max(1, static_cast<int>(scale * height))};
}

namespace {

Spans spans(int from, int to) {
  Spans out;
  out.first.resize(static_cast<size_t>(to));
  out.start.reserve(static_cast<size_t>(to) + 1);
  const double step = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    const double a = i * step, b = (i + 1) * step;
    out.first[static_cast<size_t>(i)] = static_cast<int>(a);
    out.start.push_back(static_cast<int>(out.weights.size()));
    const int last = std::min(from - 1, static_cast<int>(std::ceil(b)) - 1);
    for (int k = static_cast<int>(a); k <= last; ++k)
      out.weights.push_back(static_cast<float>((std::min<double>(b, k + 1) - std::max<double>(a, k)) / step));
  }
  out.start.push_back(static_cast<int>(out.weights.size()));
  return out;
}

}  // namespace

AreaScaler::AreaScaler(int width, int height, int w, int h, bool opaque)
    : width_(width),
      w_(w),
      h_(h),
      opaque_(opaque),
      across_(spans(width, w)),
      down_(spans(height, h)),
      row_(static_cast<size_t>(w) * 4),
      out_(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
  // Every new column gets the same number of weights, so the loop across runs without a branch it
  // cannot foresee: a weight of 0 adds exactly nothing.
  taps_ = 1;
  for (size_t i = 0; i + 1 < across_.start.size(); ++i)
    taps_ = std::max(taps_, across_.start[i + 1] - across_.start[i]);
  tapWeights_.assign(static_cast<size_t>(w) * taps_, 0.f);
  for (size_t i = 0; i + 1 < across_.start.size(); ++i)
    std::copy(across_.weights.begin() + across_.start[i], across_.weights.begin() + across_.start[i + 1],
              tapWeights_.begin() + static_cast<long>(i) * taps_);
  // Room past the row for those weights' pixels, and for a pixel of three bytes read as four.
  line_.assign(static_cast<size_t>(width + taps_) * 4 + 1, 0.f);
}

namespace {

// A pixel's four floats as one vector: R, G, B and the alpha (or, once weighed, the weight).
using Four = float __attribute__((vector_size(16)));

}  // namespace

template <bool Opaque, int Channels, int Taps>
void AreaScaler::across(const uint8_t* line) {
  // The row as floats first, a loop the compiler vectorises; then a pixel is one load of four floats.
  // An opaque pixel's fourth is never used (for three bytes a pixel it is the next one's red).
  const size_t n = static_cast<size_t>(width_) * Channels;
  float* __restrict f = line_.data();
  for (size_t i = 0; i < n; ++i) f[i] = line[i];
  const int taps = Taps ? Taps : taps_;
  const float* weight = tapWeights_.data();
  for (int ox = 0; ox < w_; ++ox) {
    Four q{0, 0, 0, 0};
    const float* p = f + static_cast<size_t>(across_.first[static_cast<size_t>(ox)]) * Channels;
    for (int k = 0; k < taps; ++k, ++weight, p += Channels) {
      Four pixel;
      std::memcpy(&pixel, p, sizeof pixel);
      if constexpr (Opaque) {
        q += pixel * *weight;
      } else {
        const float pa = p[3] * *weight;
        pixel[3] = 1;
        q += pixel * pa;
      }
    }
    std::memcpy(&row_[static_cast<size_t>(ox) * 4], &q, sizeof q);
  }
}

template <bool Opaque, int Channels>
void AreaScaler::across(const uint8_t* line) {
  // Few weights a column, the usual case of reducing by up to 3, with the loop over them unrolled.
  switch (taps_) {
    case 2:
      return across<Opaque, Channels, 2>(line);
    case 3:
      return across<Opaque, Channels, 3>(line);
    case 4:
      return across<Opaque, Channels, 4>(line);
    default:
      return across<Opaque, Channels, 0>(line);
  }
}

void AreaScaler::add(const uint8_t* line, int channels) {
  const int y = y_++;
  if (opaque_)
    channels == 3 ? across<true, 3>(line) : across<true, 4>(line);
  else
    across<false, 4>(line);
  // Every new row from next_ on that starts by this source row covers it (the spans run in order).
  auto lastOf = [&](int oy) {
    const auto i = static_cast<size_t>(oy);
    return down_.first[i] + down_.start[i + 1] - down_.start[i] - 1;
  };
  for (int oy = next_; oy < h_ && down_.first[static_cast<size_t>(oy)] <= y; ++oy) {
    const auto k = static_cast<size_t>(oy - next_);
    if (k == open_.size()) {
      open_.emplace_back();
      if (!spare_.empty()) {
        open_.back().swap(spare_.back());
        spare_.pop_back();
      }
      open_.back().assign(static_cast<size_t>(w_) * 4, 0.f);
    }
    const float wy = down_.weights[static_cast<size_t>(down_.start[static_cast<size_t>(oy)] + y -
                                                       down_.first[static_cast<size_t>(oy)])];
    // A pixel's four channels side by side, so the compiler adds them as one vector.
    float* __restrict to = open_[k].data();
    const float* __restrict from = row_.data();
    for (int ox = 0; ox < w_; ++ox, to += 4, from += 4) {
      to[0] += from[0] * wy;
      to[1] += from[1] * wy;
      to[2] += from[2] * wy;
      to[3] += from[3] * wy;
    }
  }
  while (!open_.empty() && lastOf(next_) == y) {
    opaque_ ? finish<true>(next_++, open_.front()) : finish<false>(next_++, open_.front());
    spare_.push_back(std::move(open_.front()));
    open_.erase(open_.begin());
  }
}

template <bool Opaque>
void AreaScaler::finish(int oy, const std::vector<float>& sum) {
  uint8_t* __restrict dst = out_.data() + static_cast<size_t>(oy) * w_ * 4;
  const float* __restrict q = sum.data();
  if constexpr (Opaque) {
    // A pixel's floats as one vector: rounded, clamped to 0 to 255 and truncated to bytes as each
    // alone would be.
    using Ints = int __attribute__((vector_size(16)));
    for (int ox = 0; ox < w_; ++ox, dst += 4, q += 4) {
      Four v;
      std::memcpy(&v, q, sizeof v);
      v += 0.5f;
      v = v < 0.f ? Four{} : v;
      v = v > 255.f ? Four{} + 255.f : v;
      const Ints bytes = __builtin_convertvector(v, Ints);
      dst[0] = static_cast<uint8_t>(bytes[0]);
      dst[1] = static_cast<uint8_t>(bytes[1]);
      dst[2] = static_cast<uint8_t>(bytes[2]);
      dst[3] = 255;
    }
    return;
  }
  for (int ox = 0; ox < w_; ++ox, dst += 4, q += 4) {
    const float a = q[3];
    if (a <= 0) {
      std::memset(dst, 0, 4);
      continue;
    }
    const float unit = 1 / a;
    for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>(std::clamp(q[c] * unit + 0.5f, 0.f, 255.f));
    dst[3] = static_cast<uint8_t>(std::clamp(a + 0.5f, 0.f, 255.f));
  }
}

}  // namespace imaging

Image Image::scaled(int w, int h) const {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (w == width_ && h == height_) return *this;
  const bool opaque = imaging::opaque(rgba_.data(), rgba_.size() / 4);
  Image image;
  image.width_ = w;
  image.height_ = h;
  image.fullWidth_ = fullWidth_;
  image.fullHeight_ = fullHeight_;
  imaging::AreaScaler scaler(width_, height_, w, h, opaque);
  for (int y = 0; y < height_; ++y) scaler.add(rgba_.data() + static_cast<size_t>(y) * width_ * 4, 4);
  image.rgba_ = scaler.take();
  return image;
}

std::optional<std::string> Image::jpeg(int quality) const {
  jpeg_compress_struct encoder;
  imaging::JpegErrors errors;
  encoder.err = imaging::quietErrors(errors);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // An opaque picture goes to libjpeg as it is, its fourth bytes passed over.
  const bool opaque = imaging::opaque(rgba_.data(), rgba_.size() / 4);
  std::vector<uint8_t> line(opaque ? 0 : static_cast<size_t>(width_) * 3);
  volatile bool done = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_compress(&encoder);
    jpeg_mem_dest(&encoder, &buffer, &size);
    encoder.image_width = static_cast<JDIMENSION>(width_);
    encoder.image_height = static_cast<JDIMENSION>(height_);
    encoder.input_components = opaque ? 4 : 3;
    encoder.in_color_space = opaque ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
      const uint8_t* p = rgba_.data() + static_cast<size_t>(encoder.next_scanline) * width_ * 4;
      if (opaque) {
        JSAMPROW row = const_cast<uint8_t*>(p);
        jpeg_write_scanlines(&encoder, &row, 1);
        continue;
      }
      // On white: a transparent part shows as the paper it would be printed on.
      for (int x = 0; x < width_; ++x, p += 4) {
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c)
          line[static_cast<size_t>(x) * 3 + c] = static_cast<uint8_t>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
      }
      JSAMPROW row = line.data();
      jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    done = true;
  }
  jpeg_destroy_compress(&encoder);
  std::optional<std::string> out;
  if (done && buffer) out.emplace(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace tarnwick::platform
