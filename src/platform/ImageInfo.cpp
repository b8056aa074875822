// Header reads through the formats' own libraries (libpng, libjpeg-turbo, giflib, libwebp). libpng and
// libjpeg report a fatal error by calling a handler that must not return; theirs print and exit, so
// ours jump back to the caller, which then refuses the data. Between setjmp and the jump only C
// frames and trivially destructible locals live, and what is read after the jump is volatile.
#include "platform/ImageInfo.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off: jpeglib.h needs <cstdio> first.
#include <jerror.h>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

namespace tarnwick::platform {

namespace {

// The bytes a library pulls from, in order.
struct Source {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;

  size_t take(unsigned char* out, size_t n) {
    size_t k = n < size - at ? n : size - at;
    if (k) std::memcpy(out, data + at, k);
    at += k;
    return k;
  }
};

bool startsWith(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// --- PNG: the signature and the chunks up to the first image data ---------------------------------

void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->take(out, n) != n) png_error(png, "cut");
}
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

std::optional<ImageInfo> pngInfo(std::string_view bytes) {
  Source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  volatile bool read = false;
  volatile png_uint_32 width = 0, height = 0;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, pngRead);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    read = true;
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!read) return std::nullopt;
  return ImageInfo{ImageType::png, width, height};
}

// --- JPEG: the markers up to the first scan -------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool cut = false;
};

[[noreturn]] void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
// Warnings are not printed; running out of data (the library then pretends the file ended) refuses
// the header, since what follows it was made up.
void jpegEmit(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->cut = true;
}
void jpegOutput(j_common_ptr) {}

std::optional<ImageInfo> jpegInfo(std::string_view bytes) {
  jpeg_decompress_struct decoder;
  JpegErrors errors;
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegExit;
  errors.manager.emit_message = jpegEmit;
  errors.manager.output_message = jpegOutput;
  volatile bool read = false;
  volatile JDIMENSION width = 0, height = 0;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&decoder, TRUE) == JPEG_HEADER_OK && !errors.cut) {
      width = decoder.image_width;
      height = decoder.image_height;
      read = true;
    }
  }
  jpeg_destroy_decompress(&decoder);
  if (!read) return std::nullopt;
  return ImageInfo{ImageType::jpeg, width, height};
}

// --- GIF: the screen descriptor, then the records up to the first image's descriptor --------------

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(static_cast<Source*>(gif->UserData)->take(out, static_cast<size_t>(n)));
}

// Skips extensions until the first image; false on a read error or when the file ends before one.
bool firstImage(GifFileType* gif) {
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
    if (record == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) != GIF_ERROR;
    if (record != EXTENSION_RECORD_TYPE) return false;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    while (block)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
}

std::optional<ImageInfo> gifInfo(std::string_view bytes) {
  Source source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gifRead, &error);
  if (!gif) return std::nullopt;
  std::optional<ImageInfo> out;
  if (firstImage(gif)) {
    // The canvas the frames are drawn on; the first frame's own size where the file gives none.
    int64_t width = gif->SWidth, height = gif->SHeight;
    if (width <= 0 || height <= 0) width = gif->Image.Width, height = gif->Image.Height;
    out = ImageInfo{ImageType::gif, width, height};
  }
  DGifCloseFile(gif, &error);
  return out;
}

// --- WebP: the RIFF header and the first chunk (the canvas of an extended file) -------------------

std::optional<ImageInfo> webpInfo(std::string_view bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK)
    return std::nullopt;
  return ImageInfo{ImageType::webp, features.width, features.height};
}

}  // namespace

std::optional<ImageInfo> imageInfo(std::string_view bytes) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) return pngInfo(bytes);
  if (startsWith(bytes, "\xff\xd8\xff")) return jpegInfo(bytes);
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return gifInfo(bytes);
  if (startsWith(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return webpInfo(bytes);
  return std::nullopt;
}

}  // namespace tarnwick::platform
