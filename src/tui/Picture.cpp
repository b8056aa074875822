#include "tui/Picture.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <png.h>

#include <csetjmp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/Files.hpp"
#include "base/OnDemand.hpp"

namespace tarnwick::tui {

namespace {

// "Menlo" when fontconfig has it; otherwise the system's monospaced font, whose bold face is its own.
std::string fontFamily() {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Menlo"));
  if (!pattern) return "monospace";
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string family = "monospace";
  FcChar8* name = nullptr;
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name &&
      std::string_view(reinterpret_cast<const char*>(name)) == "Menlo")
    family = "Menlo";
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return family;
}

void setColour(cairo_t* cr, const RGB& c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// A laid-out character and where its baseline sits in the layout.
struct Laid {
  PangoLayout* layout = nullptr;
  double baseline = 0;
};

// Characters laid out once per picture: a grid repeats the same few hundred of them, and shaping is
// most of a cell's cost. Bounded, so a grid of all-different characters lays the rest out anew.
constexpr size_t kLaidOutLimit = 4096;

struct Owned {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;
  PangoFontDescription* plain = nullptr;
  PangoFontDescription* bold = nullptr;
  std::unordered_map<std::string, Laid> laidOut;  // by boldness and the shown text
  ~Owned() {
    if (plain) pango_font_description_free(plain);
    if (bold) pango_font_description_free(bold);
    // From GObject itself: the program's other g_object_unref loads the keychain library.
    if (auto unref = ondemand::symbol<void (*)(gpointer)>("libgobject-2.0.so.0", "g_object_unref")) {
      for (auto& [key, laid] : laidOut) unref(laid.layout);
      if (layout) unref(layout);
    }
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }
  // The layout of `shown` in the plain or bold face: a kept one, else the shared one set anew.
  Laid lay(const std::string& shown, bool isBold) {
    std::string key = (isBold ? "b" : "p") + shown;
    if (auto it = laidOut.find(key); it != laidOut.end()) return it->second;
    PangoLayout* target = layout;
    if (laidOut.size() < kLaidOutLimit) {
      if (PangoLayout* own = pango_cairo_create_layout(cr)) target = own;
    }
    pango_layout_set_font_description(target, isBold ? bold : plain);
    pango_layout_set_text(target, shown.data(), static_cast<int>(shown.size()));
    Laid laid{target, pango_layout_get_baseline(target) / double(PANGO_SCALE)};
    if (target != layout) laidOut.emplace(std::move(key), laid);
    return laid;
  }
};

PangoFontDescription* font(const std::string& family, bool bold) {
  PangoFontDescription* d = pango_font_description_new();
  if (!d) return nullptr;
  pango_font_description_set_family(d, family.c_str());
  pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(d, 14.0 * PANGO_SCALE);
  return d;
}

// The surface (opaque ARGB32: blue, green, red and a filler byte per pixel) as an RGB PNG in `out`.
// Only plain values live here: libpng's errors come back by longjmp.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

bool encodePng(cairo_surface_t* surface, std::string* out) {
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  jmp_buf* jump = png && info ? png_set_longjmp_fn(png, std::longjmp, sizeof(jmp_buf)) : nullptr;
  if (!jump) {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  if (setjmp(*jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPng, nullptr);
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < h; ++y) png_write_row(png, data + static_cast<size_t>(y) * static_cast<size_t>(stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool paintPicture(const Grid& grid, const std::string& path) {
  if (grid.width() < 1 || grid.height() < 1) return false;
  // Every library must be there before anything is drawn.
  for (const char* so : {"libcairo.so.2", "libpango-1.0.so.0", "libpangocairo-1.0.so.0", "libgobject-2.0.so.0",
                         "libfontconfig.so.1", "libpng16.so.16"})
    if (!ondemand::library(so)) return false;
  Owned o;
  o.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, grid.width() * kCellWidth, grid.height() * kCellHeight);
  if (!o.surface || cairo_surface_status(o.surface) != CAIRO_STATUS_SUCCESS) return false;
  o.cr = cairo_create(o.surface);
  if (!o.cr || cairo_status(o.cr) != CAIRO_STATUS_SUCCESS) return false;
  o.layout = pango_cairo_create_layout(o.cr);
  const std::string family = fontFamily();
  o.plain = font(family, false);
  o.bold = font(family, true);
  if (!o.layout || !o.plain || !o.bold) return false;

  // The baseline sits the font's descent above the cell's bottom edge less one pixel.
  double descent = 0;
  if (PangoFontMetrics* m = pango_context_get_metrics(pango_layout_get_context(o.layout), o.plain, nullptr)) {
    descent = pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
  }

  // Backgrounds first, one rectangle per run of equal colour in a row (sharp: no half-covered pixel
  // at a cell's edge), then the half blocks and the characters, so a glyph wider than its cell (a
  // wide character's) is not cut by its neighbour's background.
  cairo_set_antialias(o.cr, CAIRO_ANTIALIAS_NONE);
  for (int y = 0; y < grid.height(); ++y) {
    for (int x = 0; x < grid.width();) {
      const RGB bg = grid.at(x, y).bg.value_or(colour::screen);
      int end = x + 1;
      while (end < grid.width() && grid.at(end, y).bg.value_or(colour::screen) == bg) ++end;
      setColour(o.cr, bg);
      cairo_rectangle(o.cr, x * kCellWidth, y * kCellHeight, (end - x) * kCellWidth, kCellHeight);
      cairo_fill(o.cr);
      x = end;
    }
  }
  for (int y = 0; y < grid.height(); ++y) {
    for (int x = 0; x < grid.width(); ++x) {
      const Cell& c = grid.at(x, y);
      if (c.continuation() || c.ch == " ") continue;
      const double left = x * kCellWidth, top = y * kCellHeight;
      if (c.ch == "\u2580" && c.fg) {
        cairo_set_antialias(o.cr, CAIRO_ANTIALIAS_NONE);
        setColour(o.cr, *c.fg);
        cairo_rectangle(o.cr, left, top, kCellWidth, kCellHeight / 2.0);
        cairo_fill(o.cr);
        continue;
      }
      cairo_set_antialias(o.cr, CAIRO_ANTIALIAS_DEFAULT);
      const Laid laid = o.lay(visible(c.ch), c.bold);
      double baseline = (y + 1) * kCellHeight - 1 - descent;
      setColour(o.cr, c.fg.value_or(colour::bright));
      cairo_move_to(o.cr, left, baseline - laid.baseline);
      pango_cairo_show_layout(o.cr, laid.layout);
    }
  }
  cairo_surface_flush(o.surface);

  std::string png;
  if (!encodePng(o.surface, &png)) return false;
  try {
    files::atomicWrite(path, png, 0644, files::Sync::none);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace tarnwick::tui
