#include "platform/Heic.hpp"

#if TARNWICK_HAVE_HEIF
#include <dlfcn.h>
#include <libheif/heif.h>
#include <link.h>
#endif

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

#if TARNWICK_HAVE_HEIF
namespace {

heif_error heicAppend(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The stills being encoded; x265's shared tables are let go only while there are none.
std::mutex encodingLock;
int encoding = 0;

struct Encoding {
  Encoding() {
    std::lock_guard lock(encodingLock);
    ++encoding;
  }
  ~Encoding() {
    std::lock_guard lock(encodingLock);
    --encoding;
  }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
};

// The path of the x265 that libheif brought in, if it has been loaded.
std::string loadedX265() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const char* name = info->dlpi_name;
        if (name && std::strstr(name, "/libx265.so")) {
          *static_cast<std::string*>(found) = name;
          return 1;
        }
        return 0;
      },
      &path);
  return path;
}

}  // namespace

void releaseHeic() {
  std::lock_guard lock(encodingLock);
  if (encoding > 0) return;
  const std::string path = loadedX265();
  if (path.empty()) return;
  void* x265 = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!x265) return;
  if (auto cleanup = reinterpret_cast<void (*)()>(::dlsym(x265, "x265_cleanup"))) cleanup();
  ::dlclose(x265);
}

namespace {

std::string encodeHeic(const uint8_t* bgrx, int width, int height, int quality) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
  if (!context) return {};
  heif_encoder* raw = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw).code != heif_error_Ok || !raw) {
    return {};
  }
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(raw, &heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder.get(), std::clamp(quality, 1, 100));
  // Made once a frame for a live viewer: speed over size.
  heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast");
  // x265 makes its frame filter's SAO buffers whether or not the filter is on, and frees them only
  // when it is: with the preset's SAO off, every still would leave ~30 KB behind for good. On, they are
  // freed with the encoder (for a few per cent more encoding time).
  heif_encoder_set_parameter_string(encoder.get(), "x265:sao", "1");

  heif_image* made = nullptr;
  if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &made).code != heif_error_Ok ||
      !made) {
    return {};
  }
  std::unique_ptr<heif_image, void (*)(heif_image*)> image(made, [](heif_image* i) { heif_image_release(i); });
  if (heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8).code != heif_error_Ok) return {};
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride < width * 3) return {};
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = bgrx + size_t(y) * width * 4;
    uint8_t* to = plane + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      to[x * 3] = from[x * 4 + 2];
      to[x * 3 + 1] = from[x * 4 + 1];
      to[x * 3 + 2] = from[x * 4];
    }
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &handle).code != heif_error_Ok) {
    return {};
  }
  if (handle) heif_image_handle_release(handle);
  std::string bytes;
  heif_writer writer{};
  writer.writer_api_version = 1;
  writer.write = heicAppend;
  if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok) return {};
  return bytes;
}

}  // namespace

std::string heicOf(const uint8_t* bgrx, int width, int height, int quality) {
  if (!bgrx || width < 1 || height < 1) return {};
  Encoding counted;
  // x265 and libheif make and free thousands of small blocks a still. Freed on a long-lived thread
  // (the blocking pool's), they would stay for good in that thread's cache of small blocks, tens of
  // kilobytes on each thread that ever encoded one; a thread of its own hands them back as it ends.
  std::string bytes;
  std::exception_ptr failed;
  std::thread([&] {
    try {
      bytes = encodeHeic(bgrx, width, height, quality);
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) std::rethrow_exception(failed);
  return bytes;
}
#else
void releaseHeic() {}
std::string heicOf(const uint8_t*, int, int, int) { return {}; }
#endif

}  // namespace tarnwick::platform
