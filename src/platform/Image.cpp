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

// clang-format off: jpeglib.h needs <cstdio> first.
#include <jerror.h>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <webp/decode.h>

#include "platform/ImageDecoders.hpp"
#include "platform/ImageInfo.hpp"

namespace tarnwick::platform {

namespace imaging {

bool sizeAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= Image::kMostSide && height <= Image::kMostSide &&
         width * height <= Image::kMostPixels;
}

namespace {

// --- JPEG ---------------------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool cut = false;
};

[[noreturn]] void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
// A file that runs out early is refused rather than sent with the rest made up.
void jpegEmit(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->cut = true;
}
void jpegOutput(j_common_ptr) {}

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
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegExit;
  errors.manager.emit_message = jpegEmit;
  errors.manager.output_message = jpegOutput;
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
        sizeAllowed(decoder.image_width, decoder.image_height)) {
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

std::optional<Image> Image::read(const std::filesystem::path& path, int atLeast) {
  // Without waiting: a FIFO opens at once, and then is no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMostFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (ok && at < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    bytes.resize(at);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return decode(bytes, atLeast);
}

std::optional<Image> Image::decode(std::string_view bytes, int atLeast) {
  const Kind kind = kindOf(bytes);
  if (kind == Kind::png || kind == Kind::jpeg || kind == Kind::gif || kind == Kind::webp) {
    // The service's own header reader: a size over the limits is refused before any pixel.
    auto info = imageInfo(bytes);
    if (!info || !imaging::sizeAllowed(info->width, info->height)) return std::nullopt;
  }
  std::optional<imaging::Decoded> d;
  switch (kind) {
    case Kind::png:
      d = imaging::png(bytes);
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
  return ImageDecoding::make(upright(std::move(*d)));
}

std::optional<Image> Image::fromRgba(int width, int height, std::vector<uint8_t> pixels) {
  if (width < 1 || height < 1 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return std::nullopt;
  return ImageDecoding::make(imaging::Decoded{width, height, width, height, 1, std::move(pixels)});
}

namespace {

// For each new column (or row) the source columns it covers and how much of each.
struct Span {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Span> spans(int from, int to) {
  std::vector<Span> out(static_cast<size_t>(to));
  const double step = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    const double a = i * step, b = (i + 1) * step;
    Span& s = out[static_cast<size_t>(i)];
    s.first = static_cast<int>(a);
    const int last = std::min(from - 1, static_cast<int>(std::ceil(b)) - 1);
    for (int k = s.first; k <= last; ++k) {
      const double cover = std::min<double>(b, k + 1) - std::max<double>(a, k);
      s.weights.push_back(static_cast<float>(cover / step));
    }
  }
  return out;
}

}  // namespace

Image Image::scaled(int w, int h) const {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (w == width_ && h == height_) return *this;
  const std::vector<Span> across = spans(width_, w), down = spans(height_, h);
  // One source row at a time: scaled across into premultiplied floats, then added into the new rows
  // it covers.
  std::vector<float> row(static_cast<size_t>(w) * 4), sum(static_cast<size_t>(w) * 4);
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  int y = 0;
  for (int oy = 0; oy < h; ++oy) {
    const Span& sy = down[static_cast<size_t>(oy)];
    std::fill(sum.begin(), sum.end(), 0.f);
    for (size_t k = 0; k < sy.weights.size(); ++k) {
      y = sy.first + static_cast<int>(k);
      const uint8_t* src = rgba_.data() + static_cast<size_t>(y) * width_ * 4;
      for (int ox = 0; ox < w; ++ox) {
        const Span& sx = across[static_cast<size_t>(ox)];
        float r = 0, g = 0, b = 0, a = 0;
        const uint8_t* p = src + static_cast<size_t>(sx.first) * 4;
        for (float wt : sx.weights) {
          const float pa = p[3] * wt;
          r += p[0] * pa;
          g += p[1] * pa;
          b += p[2] * pa;
          a += pa;
          p += 4;
        }
        float* q = &row[static_cast<size_t>(ox) * 4];
        q[0] = r;
        q[1] = g;
        q[2] = b;
        q[3] = a;
      }
      const float wy = sy.weights[k];
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += row[i] * wy;
    }
    uint8_t* dst = out.data() + static_cast<size_t>(oy) * w * 4;
    for (int ox = 0; ox < w; ++ox) {
      const float* q = &sum[static_cast<size_t>(ox) * 4];
      const float a = q[3];
      if (a <= 0) {
        std::memset(dst + ox * 4, 0, 4);
        continue;
      }
      for (int c = 0; c < 3; ++c) dst[ox * 4 + c] = static_cast<uint8_t>(std::clamp(q[c] / a + 0.5f, 0.f, 255.f));
      dst[ox * 4 + 3] = static_cast<uint8_t>(std::clamp(a + 0.5f, 0.f, 255.f));
    }
  }
  Image image = *this;
  image.width_ = w;
  image.height_ = h;
  image.rgba_ = std::move(out);
  return image;
}

std::optional<std::string> Image::jpeg(int quality) const {
  jpeg_compress_struct encoder;
  imaging::JpegErrors errors;
  encoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = imaging::jpegExit;
  errors.manager.emit_message = imaging::jpegEmit;
  errors.manager.output_message = imaging::jpegOutput;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> line(static_cast<size_t>(width_) * 3);
  volatile bool done = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_compress(&encoder);
    jpeg_mem_dest(&encoder, &buffer, &size);
    encoder.image_width = static_cast<JDIMENSION>(width_);
    encoder.image_height = static_cast<JDIMENSION>(height_);
    encoder.input_components = 3;
    encoder.in_color_space = JCS_RGB;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
      const uint8_t* p = rgba_.data() + static_cast<size_t>(encoder.next_scanline) * width_ * 4;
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
