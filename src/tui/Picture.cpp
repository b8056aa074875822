#include "tui/Picture.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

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

struct Owned {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;
  PangoFontDescription* plain = nullptr;
  PangoFontDescription* bold = nullptr;
  ~Owned() {
    if (plain) pango_font_description_free(plain);
    if (bold) pango_font_description_free(bold);
    // From GObject itself: the program's other g_object_unref loads the keychain library.
    if (layout)
      if (auto unref = ondemand::symbol<void (*)(gpointer)>("libgobject-2.0.so.0", "g_object_unref")) unref(layout);
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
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

}  // namespace

bool paintPicture(const Grid& grid, const std::string& path) {
  if (grid.width() < 1 || grid.height() < 1) return false;
  // Every library must be there before anything is drawn.
  for (const char* so :
       {"libcairo.so.2", "libpango-1.0.so.0", "libpangocairo-1.0.so.0", "libgobject-2.0.so.0", "libfontconfig.so.1"})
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

  for (int y = 0; y < grid.height(); ++y) {
    for (int x = 0; x < grid.width(); ++x) {
      const Cell& c = grid.at(x, y);
      const double left = x * kCellWidth, top = y * kCellHeight;
      // Fills stay sharp: no half-covered pixel at a cell's edge.
      cairo_set_antialias(o.cr, CAIRO_ANTIALIAS_NONE);
      setColour(o.cr, c.bg.value_or(colour::screen));
      cairo_rectangle(o.cr, left, top, kCellWidth, kCellHeight);
      cairo_fill(o.cr);
      if (c.continuation() || c.ch == " ") continue;
      if (c.ch == "\u2580" && c.fg) {
        setColour(o.cr, *c.fg);
        cairo_rectangle(o.cr, left, top, kCellWidth, kCellHeight / 2.0);
        cairo_fill(o.cr);
        continue;
      }
      cairo_set_antialias(o.cr, CAIRO_ANTIALIAS_DEFAULT);
      std::string shown = visible(c.ch);
      pango_layout_set_font_description(o.layout, c.bold ? o.bold : o.plain);
      pango_layout_set_text(o.layout, shown.data(), static_cast<int>(shown.size()));
      double baseline = (y + 1) * kCellHeight - 1 - descent;
      double layoutTop = baseline - pango_layout_get_baseline(o.layout) / double(PANGO_SCALE);
      setColour(o.cr, c.fg.value_or(colour::bright));
      cairo_move_to(o.cr, left, layoutTop);
      pango_cairo_show_layout(o.cr, o.layout);
    }
  }
  cairo_surface_flush(o.surface);

  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
  if (cairo_surface_write_to_png(o.surface, temporary.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::error_code ec;
    fs::remove(temporary, ec);
    return false;
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace tarnwick::tui
