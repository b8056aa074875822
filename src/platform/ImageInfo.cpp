// Header reads: PNG chunks walked here, the other formats through their own libraries (libjpeg-turbo,
// giflib, libwebp), each of which reads its markers, extensions or chunks up to the first image
// without inflating or keeping any of them. libjpeg reports a fatal error by calling a handler that
// must not return; its own prints and exits, so ours jumps back to the caller, which then refuses the
// data. Between setjmp and the jump only C frames and trivially destructible locals live, and what is
// read after the jump is volatile.
#include "platform/ImageInfo.hpp"

#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

// clang-format off: jpeglib.h needs <cstdio> first.
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <webp/decode.h>

#include "platform/ImageJpegErrors.hpp"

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
// Walked by hand rather than through libpng: png_read_info inflates every compressed text and colour
// profile chunk before the first image data (megabytes each), while the size is all in IHDR. Each
// chunk after IHDR costs its 12-byte frame; only the critical ones before the image data are checked.

uint32_t bigEndian32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint32_t pngCrc(std::string_view bytes) {
  static constexpr auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (char b : bytes) crc = table[(crc ^ static_cast<unsigned char>(b)) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The bit depths each colour type allows, as the format defines them.
bool pngDepthFits(unsigned type, unsigned depth) {
  switch (type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

std::optional<ImageInfo> pngInfo(std::string_view bytes) {
  constexpr size_t kSignature = 8;
  constexpr uint32_t kLongestChunk = 0x7FFFFFFFu;
  constexpr uint32_t kWidest = 0x7FFFFFFFu;
  size_t at = kSignature;
  bool sawHeader = false, sawPalette = false;
  uint32_t width = 0, height = 0;
  unsigned colour = 0;
  for (;;) {
    if (bytes.size() - at < 8) return std::nullopt;
    const uint32_t length = bigEndian32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    for (char c : type)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    if (length > kLongestChunk) return std::nullopt;
    // The image data's type is where the headers end: its contents are never looked at.
    if (type == "IDAT") {
      // A palette image cannot be drawn without its palette.
      if (!sawHeader || (colour == 3 && !sawPalette)) return std::nullopt;
      return ImageInfo{ImageType::png, width, height};
    }
    if (bytes.size() - at - 8 < static_cast<size_t>(length) + 4) return std::nullopt;
    const std::string_view data = bytes.substr(at + 8, length);
    const bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical &&
        pngCrc(bytes.substr(at + 4, 4 + static_cast<size_t>(length))) != bigEndian32(bytes, at + 8 + length))
      return std::nullopt;
    if (!sawHeader) {
      if (type != "IHDR" || length != 13) return std::nullopt;
      width = bigEndian32(data, 0);
      height = bigEndian32(data, 4);
      const auto depth = static_cast<unsigned char>(data[8]);
      colour = static_cast<unsigned char>(data[9]);
      if (width == 0 || height == 0 || width > kWidest || height > kWidest) return std::nullopt;
      if (!pngDepthFits(colour, depth) || data[10] != 0 || data[11] != 0 || static_cast<unsigned char>(data[12]) > 1)
        return std::nullopt;
      sawHeader = true;
    } else if (type == "PLTE") {
      if (sawPalette || length == 0 || length % 3 != 0 || length > 768) return std::nullopt;
      sawPalette = true;
    } else if (critical) {
      // A second header, an end before any image data, or a critical chunk no decoder knows.
      return std::nullopt;
    }
    at += 12 + static_cast<size_t>(length);
  }
}

// --- JPEG: the markers up to the first scan -------------------------------------------------------

std::optional<ImageInfo> jpegInfo(std::string_view bytes) {
  jpeg_decompress_struct decoder;
  imaging::JpegErrors errors;
  decoder.err = imaging::quietErrors(errors);
  volatile bool read = false;
  volatile JDIMENSION width = 0, height = 0;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&decoder);
    // Headers need a few tables; a frame that asks for more than this is refused, not served.
    decoder.mem->max_memory_to_use = 16L << 20;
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
