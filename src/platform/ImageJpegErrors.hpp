#pragma once
// libjpeg's error handling for the image readers and the encoder: a fatal error jumps back to the
// caller's setjmp instead of exiting, warnings are not printed, and running out of data is noted so
// the caller refuses what the library would otherwise make up. Include <cstdio> and <jpeglib.h>
// first.
#include <jerror.h>

#include <csetjmp>

namespace tarnwick::platform::imaging {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool cut = false;
};

[[noreturn]] inline void jpegExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
inline void jpegEmit(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegErrors*>(c->err)->cut = true;
}
inline void jpegOutput(j_common_ptr) {}

// Puts the handlers in place; returns the manager for the struct's `err`.
inline jpeg_error_mgr* quietErrors(JpegErrors& errors) {
  jpeg_error_mgr* m = jpeg_std_error(&errors.manager);
  m->error_exit = jpegExit;
  m->emit_message = jpegEmit;
  m->output_message = jpegOutput;
  return m;
}

}  // namespace tarnwick::platform::imaging
