// The decoders whose libraries load on first use (base/OnDemand.hpp): libpng, libtiff, libheif and
// libexif. Each library's functions sit in a table filled once from the loaded library, so nothing
// here defines the libraries' own names (the snapshot painter and the HEIC stills define some of
// them as forwarders already). libpng reports a fatal error through a handler that must not return;
// ours jumps back, and between setjmp and the jump only C frames and storage read again from memory
// live.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/OnDemand.hpp"
#include "platform/Image.hpp"
#include "platform/ImageDecoders.hpp"

#if __has_include(<png.h>)
#include <png.h>
#define TARNWICK_IMAGE_PNG 1
#endif
#if __has_include(<tiffio.h>)
#include <tiffio.h>
#define TARNWICK_IMAGE_TIFF 1
#endif
#if TARNWICK_HAVE_HEIF
#include <libheif/heif.h>
#endif
#if __has_include(<libexif/exif-data.h>)
#include <libexif/exif-data.h>
#define TARNWICK_IMAGE_EXIF 1
#endif

namespace tarnwick::platform::imaging {

namespace {

template <class F>
F from(const char* soname, const char* name) {
  return ondemand::symbol<F>(soname, name);
}
#define TARNWICK_IMAGE_FN(so, name) decltype(&::name) name = from<decltype(&::name)>(so, #name)

}  // namespace

// --- PNG ---------------------------------------------------------------------------------------------

#if TARNWICK_IMAGE_PNG
namespace {

constexpr const char* kPng = "libpng16.so.16";

struct Png {
  TARNWICK_IMAGE_FN(kPng, png_create_read_struct);
  TARNWICK_IMAGE_FN(kPng, png_create_info_struct);
  TARNWICK_IMAGE_FN(kPng, png_destroy_read_struct);
  TARNWICK_IMAGE_FN(kPng, png_get_error_ptr);
  TARNWICK_IMAGE_FN(kPng, png_get_io_ptr);
  TARNWICK_IMAGE_FN(kPng, png_set_read_fn);
  TARNWICK_IMAGE_FN(kPng, png_read_info);
  TARNWICK_IMAGE_FN(kPng, png_get_IHDR);
  TARNWICK_IMAGE_FN(kPng, png_get_valid);
  TARNWICK_IMAGE_FN(kPng, png_set_expand);
  TARNWICK_IMAGE_FN(kPng, png_set_strip_16);
  TARNWICK_IMAGE_FN(kPng, png_set_gray_to_rgb);
  TARNWICK_IMAGE_FN(kPng, png_set_add_alpha);
  TARNWICK_IMAGE_FN(kPng, png_set_interlace_handling);
  TARNWICK_IMAGE_FN(kPng, png_read_update_info);
  TARNWICK_IMAGE_FN(kPng, png_get_rowbytes);
  TARNWICK_IMAGE_FN(kPng, png_read_row);
  TARNWICK_IMAGE_FN(kPng, png_set_keep_unknown_chunks);
  TARNWICK_IMAGE_FN(kPng, png_set_compression_buffer_size);
  bool ok() const {
    return png_create_read_struct && png_create_info_struct && png_destroy_read_struct && png_get_error_ptr &&
           png_get_io_ptr && png_set_read_fn && png_read_info && png_get_IHDR && png_get_valid && png_set_expand &&
           png_set_strip_16 && png_set_gray_to_rgb && png_set_add_alpha && png_set_interlace_handling &&
           png_read_update_info && png_get_rowbytes && png_read_row && png_set_keep_unknown_chunks &&
           png_set_compression_buffer_size;
  }
};

const Png& pngLib() {
  static const Png table;
  return table;
}

struct PngInput {
  const unsigned char* data;
  size_t size, at;
  std::jmp_buf jump;
  const Png* lib;
};

[[noreturn]] void pngError(png_structp p, png_const_charp) {
  auto* in = static_cast<PngInput*>(pngLib().png_get_error_ptr(p));
  std::longjmp(in->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}
void pngRead(png_structp p, png_bytep out, size_t n) {
  auto* in = static_cast<PngInput*>(pngLib().png_get_io_ptr(p));
  if (n > in->size - in->at) std::longjmp(in->jump, 1);  // cut short
  std::memcpy(out, in->data + in->at, n);
  in->at += n;
}

enum class Outcome { done, refused, transparent };

// What one reading keeps across libpng's jumps: on the heap, made before the jump is set.
struct PngRun {
  PngInput in{};
  std::vector<uint8_t> line;
  std::unique_ptr<AreaScaler> scaler;
};

// One reading of the PNG into `out`. A picture larger than `longest` (> 0) and not interlaced goes row
// by row into the scaler, three bytes a pixel when it has no transparency. With alpha, its rows are
// first scaled as opaque (the scaler's faster way, and the same pixels for an opaque picture) unless
// `weighAlpha`; the first row that is not opaque ends the reading as `transparent`, to read again
// weighing by alpha. Anything else comes whole as RGBA.
Outcome pngReading(const Png& lib, std::string_view bytes, int longest, bool weighAlpha, Decoded& out) {
  auto run = std::make_unique<PngRun>();
  run->in.data = reinterpret_cast<const unsigned char*>(bytes.data());
  run->in.size = bytes.size();
  run->in.lib = &lib;
  png_structp p = lib.png_create_read_struct(PNG_LIBPNG_VER_STRING, &run->in, pngError, pngWarning);
  if (!p) return Outcome::refused;
  png_infop info = lib.png_create_info_struct(p);
  Decoded* result = &out;
  volatile Outcome outcome = Outcome::refused;
  if (info && setjmp(run->in.jump) == 0) {
    lib.png_set_read_fn(p, &run->in, pngRead);
    // Texts and colour profiles are passed over unread: libpng would inflate every compressed one
    // before the first row, and a small file can carry hundreds of megabytes of them.
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT";
    lib.png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    // The data handed to zlib up to a whole chunk at a time (encoders write 8 to 64 KB each), not
    // libpng's 8 KB: fewer rounds through inflate's slow edges.
    lib.png_set_compression_buffer_size(p, 64 << 10);
    lib.png_read_info(p, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    lib.png_get_IHDR(p, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    if (sizeAllowed(w, h)) {
      lib.png_set_expand(p);  // palettes, low depths and the transparent colour
      lib.png_set_strip_16(p);
      if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) lib.png_set_gray_to_rgb(p);
      const bool alpha = (type & PNG_COLOR_MASK_ALPHA) || lib.png_get_valid(p, info, PNG_INFO_tRNS);
      const auto [fw, fh] = fitted(static_cast<int>(w), static_cast<int>(h), longest);
      const bool streamed = interlace == PNG_INTERLACE_NONE && (fw != static_cast<int>(w) || fh != static_cast<int>(h));
      if (!alpha && !streamed) lib.png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
      const int passes = lib.png_set_interlace_handling(p);
      lib.png_read_update_info(p, info);
      const int channels = alpha || !streamed ? 4 : 3;
      if (lib.png_get_rowbytes(p, info) == static_cast<size_t>(w) * channels) {
        result->fullWidth = static_cast<int>(w);
        result->fullHeight = static_cast<int>(h);
        if (!streamed) {
          result->width = result->fullWidth;
          result->height = result->fullHeight;
          result->rgba.resize(static_cast<size_t>(w) * h * 4);
          for (int pass = 0; pass < passes; ++pass)
            for (png_uint_32 y = 0; y < h; ++y)
              lib.png_read_row(p, result->rgba.data() + static_cast<size_t>(y) * w * 4, nullptr);
          outcome = Outcome::done;
        } else {
          run->line.resize(static_cast<size_t>(w) * channels);
          run->scaler = std::make_unique<AreaScaler>(result->fullWidth, result->fullHeight, fw, fh, !weighAlpha);
          bool clear = false;
          for (png_uint_32 y = 0; y < h && !clear; ++y) {
            lib.png_read_row(p, run->line.data(), nullptr);
            clear = alpha && !weighAlpha && !opaque(run->line.data(), w);
            if (!clear) run->scaler->add(run->line.data(), channels);
          }
          if (clear) {
            outcome = Outcome::transparent;
          } else {
            result->width = fw;
            result->height = fh;
            result->rgba = run->scaler->take();
            outcome = Outcome::done;
          }
        }
      }
    }
  }
  // A reading cut short by libpng's jump is refused, whatever it had set.
  lib.png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
  return outcome;
}

}  // namespace

std::optional<Decoded> png(std::string_view bytes, int longest) {
  const Png& lib = pngLib();
  if (!lib.ok()) return std::nullopt;
  Decoded out;
  Outcome outcome = pngReading(lib, bytes, longest, false, out);
  if (outcome == Outcome::transparent) {
    out = Decoded{};
    outcome = pngReading(lib, bytes, longest, true, out);
  }
  if (outcome != Outcome::done) return std::nullopt;
  return out;
}
#else
std::optional<Decoded> png(std::string_view, int) { return std::nullopt; }
#endif

// --- TIFF (the first page; libtiff applies its own orientation) ----------------------------------------

#if TARNWICK_IMAGE_TIFF
namespace {

constexpr const char* kTiff = "libtiff.so.6";

struct Tiff {
  TARNWICK_IMAGE_FN(kTiff, TIFFOpenOptionsAlloc);
  TARNWICK_IMAGE_FN(kTiff, TIFFOpenOptionsFree);
  TARNWICK_IMAGE_FN(kTiff, TIFFOpenOptionsSetErrorHandlerExtR);
  TARNWICK_IMAGE_FN(kTiff, TIFFOpenOptionsSetWarningHandlerExtR);
  TARNWICK_IMAGE_FN(kTiff, TIFFOpenOptionsSetMaxSingleMemAlloc);
  TARNWICK_IMAGE_FN(kTiff, TIFFClientOpenExt);
  TARNWICK_IMAGE_FN(kTiff, TIFFClose);
  TARNWICK_IMAGE_FN(kTiff, TIFFGetField);
  TARNWICK_IMAGE_FN(kTiff, TIFFReadRGBAImageOriented);
  bool ok() const {
    return TIFFOpenOptionsAlloc && TIFFOpenOptionsFree && TIFFOpenOptionsSetErrorHandlerExtR &&
           TIFFOpenOptionsSetWarningHandlerExtR && TIFFOpenOptionsSetMaxSingleMemAlloc && TIFFClientOpenExt &&
           TIFFClose && TIFFGetField && TIFFReadRGBAImageOriented;
  }
};

const Tiff& tiffLib() {
  static const Tiff table;
  return table;
}

struct TiffInput {
  const char* data;
  toff_t size, at;
};

tmsize_t tiffRead(thandle_t h, void* out, tmsize_t n) {
  auto* in = static_cast<TiffInput*>(h);
  if (n <= 0 || in->at >= in->size) return 0;
  const toff_t k = std::min<toff_t>(static_cast<toff_t>(n), in->size - in->at);
  std::memcpy(out, in->data + in->at, k);
  in->at += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  const toff_t base = whence == SEEK_CUR ? in->at : whence == SEEK_END ? in->size : 0;
  in->at = base + off;
  return in->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffInput*>(h)->size; }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// Messages are not printed; a failure shows as the refused picture.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

std::optional<Decoded> tiff(std::string_view bytes) {
  const Tiff& lib = tiffLib();
  if (!lib.ok()) return std::nullopt;
  TiffInput in{bytes.data(), bytes.size(), 0};
  TIFFOpenOptions* options = lib.TIFFOpenOptionsAlloc();
  if (!options) return std::nullopt;
  lib.TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
  lib.TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
  lib.TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(Image::kMostPixels) * 4);
  TIFF* t = lib.TIFFClientOpenExt("picture", "rm", &in, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                  tiffUnmap, options);
  lib.TIFFOpenOptionsFree(options);
  if (!t) return std::nullopt;
  std::optional<Decoded> out;
  uint32_t w = 0, h = 0;
  if (lib.TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) == 1 && lib.TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) == 1 &&
      sizeAllowed(w, h)) {
    Decoded d;
    d.width = d.fullWidth = static_cast<int>(w);
    d.height = d.fullHeight = static_cast<int>(h);
    d.rgba.resize(static_cast<size_t>(w) * h * 4);
    // Packed A, B, G, R from the high byte down: R, G, B, A in memory on this little-endian machine.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (lib.TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<uint32_t*>(d.rgba.data()), ORIENTATION_TOPLEFT, 0) == 1)
      out = std::move(d);
  }
  lib.TIFFClose(t);
  return out;
}
#else
std::optional<Decoded> tiff(std::string_view) { return std::nullopt; }
#endif

// --- HEIC (the primary picture; libheif applies its own rotation and mirroring) ------------------------

#if TARNWICK_HAVE_HEIF
namespace {

constexpr const char* kHeif = "libheif.so.1";

struct Heif {
  TARNWICK_IMAGE_FN(kHeif, heif_context_alloc);
  TARNWICK_IMAGE_FN(kHeif, heif_context_free);
  TARNWICK_IMAGE_FN(kHeif, heif_context_read_from_memory_without_copy);
  TARNWICK_IMAGE_FN(kHeif, heif_context_get_primary_image_handle);
  TARNWICK_IMAGE_FN(kHeif, heif_image_handle_get_width);
  TARNWICK_IMAGE_FN(kHeif, heif_image_handle_get_height);
  TARNWICK_IMAGE_FN(kHeif, heif_image_handle_release);
  TARNWICK_IMAGE_FN(kHeif, heif_decode_image);
  TARNWICK_IMAGE_FN(kHeif, heif_image_get_width);
  TARNWICK_IMAGE_FN(kHeif, heif_image_get_height);
  TARNWICK_IMAGE_FN(kHeif, heif_image_get_plane_readonly);
  TARNWICK_IMAGE_FN(kHeif, heif_image_release);
  bool ok() const {
    return heif_context_alloc && heif_context_free && heif_context_read_from_memory_without_copy &&
           heif_context_get_primary_image_handle && heif_image_handle_get_width && heif_image_handle_get_height &&
           heif_image_handle_release && heif_decode_image && heif_image_get_width && heif_image_get_height &&
           heif_image_get_plane_readonly && heif_image_release;
  }
};

const Heif& heifLib() {
  static const Heif table;
  return table;
}

}  // namespace

std::optional<Decoded> heic(std::string_view bytes) {
  const Heif& lib = heifLib();
  if (!lib.ok()) return std::nullopt;
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(lib.heif_context_alloc(), lib.heif_context_free);
  if (!ctx) return std::nullopt;
  if (lib.heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr).code !=
      heif_error_Ok)
    return std::nullopt;
  heif_image_handle* handle = nullptr;
  if (lib.heif_context_get_primary_image_handle(ctx.get(), &handle).code != heif_error_Ok || !handle)
    return std::nullopt;
  std::unique_ptr<const heif_image_handle, void (*)(const heif_image_handle*)> held(handle,
                                                                                    lib.heif_image_handle_release);
  // The size its header gives, before any pixel.
  if (!sizeAllowed(lib.heif_image_handle_get_width(handle), lib.heif_image_handle_get_height(handle)))
    return std::nullopt;
  heif_image* picture = nullptr;
  if (lib.heif_decode_image(handle, &picture, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
          heif_error_Ok ||
      !picture)
    return std::nullopt;
  std::unique_ptr<const heif_image, void (*)(const heif_image*)> image(picture, lib.heif_image_release);
  const int w = lib.heif_image_get_width(picture, heif_channel_interleaved);
  const int h = lib.heif_image_get_height(picture, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = lib.heif_image_get_plane_readonly(picture, heif_channel_interleaved, &stride);
  if (!plane || !sizeAllowed(w, h) || stride < w * 4) return std::nullopt;
  Decoded d;
  d.width = d.fullWidth = w;
  d.height = d.fullHeight = h;
  d.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(d.rgba.data() + static_cast<size_t>(y) * w * 4, plane + static_cast<size_t>(y) * stride,
                static_cast<size_t>(w) * 4);
  return d;
}
#else
std::optional<Decoded> heic(std::string_view) { return std::nullopt; }
#endif

// --- EXIF orientation ----------------------------------------------------------------------------------

#if TARNWICK_IMAGE_EXIF
namespace {

constexpr const char* kExif = "libexif.so.12";

struct Exif {
  TARNWICK_IMAGE_FN(kExif, exif_data_new_from_data);
  TARNWICK_IMAGE_FN(kExif, exif_data_unref);
  TARNWICK_IMAGE_FN(kExif, exif_data_get_byte_order);
  TARNWICK_IMAGE_FN(kExif, exif_content_get_entry);
  TARNWICK_IMAGE_FN(kExif, exif_get_short);
  bool ok() const {
    return exif_data_new_from_data && exif_data_unref && exif_data_get_byte_order && exif_content_get_entry &&
           exif_get_short;
  }
};

const Exif& exifLib() {
  static const Exif table;
  return table;
}

}  // namespace

int exifOrientation(std::string_view app1) {
  const Exif& lib = exifLib();
  if (!lib.ok() || app1.size() > 0xFFFF) return 1;
  std::unique_ptr<ExifData, void (*)(ExifData*)> data(
      lib.exif_data_new_from_data(reinterpret_cast<const unsigned char*>(app1.data()),
                                  static_cast<unsigned>(app1.size())),
      lib.exif_data_unref);
  if (!data || !data->ifd[EXIF_IFD_0]) return 1;
  ExifEntry* entry = lib.exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2 || !entry->data)
    return 1;
  const int o = lib.exif_get_short(entry->data, lib.exif_data_get_byte_order(data.get()));
  return o >= 1 && o <= 8 ? o : 1;
}
#else
int exifOrientation(std::string_view) { return 1; }
#endif

}  // namespace tarnwick::platform::imaging
