// Cairo, Pango and fontconfig, loaded the first time a snapshot is painted (see base/OnDemand.hpp):
// the terminal client's other runs, and every other mode, map none of them.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <png.h>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kCairo = "libcairo.so.2";
constexpr const char* kPango = "libpango-1.0.so.0";
constexpr const char* kPangoCairo = "libpangocairo-1.0.so.0";
constexpr const char* kFontconfig = "libfontconfig.so.1";

}  // namespace

TARNWICK_ON_DEMAND(kCairo, cairo_surface_t*, cairo_image_surface_create, (cairo_format_t f, int w, int h), (f, w, h),
                   nullptr)
TARNWICK_ON_DEMAND(kCairo, cairo_status_t, cairo_surface_status, (cairo_surface_t * s), (s), CAIRO_STATUS_NO_MEMORY)
TARNWICK_ON_DEMAND(kCairo, cairo_t*, cairo_create, (cairo_surface_t * s), (s), nullptr)
TARNWICK_ON_DEMAND(kCairo, cairo_status_t, cairo_status, (cairo_t * cr), (cr), CAIRO_STATUS_NO_MEMORY)
TARNWICK_ON_DEMAND(kCairo, void, cairo_set_antialias, (cairo_t * cr, cairo_antialias_t a), (cr, a), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_set_source_rgb, (cairo_t * cr, double r, double g, double b), (cr, r, g, b), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_rectangle, (cairo_t * cr, double x, double y, double w, double h),
                   (cr, x, y, w, h), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_fill, (cairo_t * cr), (cr), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_move_to, (cairo_t * cr, double x, double y), (cr, x, y), )
TARNWICK_ON_DEMAND(kCairo, unsigned char*, cairo_image_surface_get_data, (cairo_surface_t * s), (s), nullptr)
TARNWICK_ON_DEMAND(kCairo, int, cairo_image_surface_get_width, (cairo_surface_t * s), (s), 0)
TARNWICK_ON_DEMAND(kCairo, int, cairo_image_surface_get_height, (cairo_surface_t * s), (s), 0)
TARNWICK_ON_DEMAND(kCairo, int, cairo_image_surface_get_stride, (cairo_surface_t * s), (s), 0)
TARNWICK_ON_DEMAND(kCairo, void, cairo_destroy, (cairo_t * cr), (cr), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_surface_destroy, (cairo_surface_t * s), (s), )
TARNWICK_ON_DEMAND(kCairo, void, cairo_surface_flush, (cairo_surface_t * s), (s), )

TARNWICK_ON_DEMAND(kPangoCairo, PangoLayout*, pango_cairo_create_layout, (cairo_t * cr), (cr), nullptr)
TARNWICK_ON_DEMAND(kPangoCairo, void, pango_cairo_show_layout, (cairo_t * cr, PangoLayout* l), (cr, l), )
TARNWICK_ON_DEMAND(kPango, PangoFontDescription*, pango_font_description_new, (void), (), nullptr)
TARNWICK_ON_DEMAND(kPango, void, pango_font_description_set_family, (PangoFontDescription * d, const char* family),
                   (d, family), )
TARNWICK_ON_DEMAND(kPango, void, pango_font_description_set_weight, (PangoFontDescription * d, PangoWeight w), (d, w), )
TARNWICK_ON_DEMAND(kPango, void, pango_font_description_set_absolute_size, (PangoFontDescription * d, double size),
                   (d, size), )
TARNWICK_ON_DEMAND(kPango, void, pango_font_description_free, (PangoFontDescription * d), (d), )
TARNWICK_ON_DEMAND(kPango, void, pango_layout_set_font_description, (PangoLayout * l, const PangoFontDescription* d),
                   (l, d), )
TARNWICK_ON_DEMAND(kPango, void, pango_layout_set_text, (PangoLayout * l, const char* text, int length),
                   (l, text, length), )
TARNWICK_ON_DEMAND(kPango, int, pango_layout_get_baseline, (PangoLayout * l), (l), 0)
TARNWICK_ON_DEMAND(kPango, PangoContext*, pango_layout_get_context, (PangoLayout * l), (l), nullptr)
TARNWICK_ON_DEMAND(kPango, PangoFontMetrics*, pango_context_get_metrics,
                   (PangoContext * c, const PangoFontDescription* d, PangoLanguage* lang), (c, d, lang), nullptr)
TARNWICK_ON_DEMAND(kPango, int, pango_font_metrics_get_descent, (PangoFontMetrics * m), (m), 0)
TARNWICK_ON_DEMAND(kPango, void, pango_font_metrics_unref, (PangoFontMetrics * m), (m), )

TARNWICK_ON_DEMAND(kFontconfig, FcPattern*, FcNameParse, (const FcChar8* name), (name), nullptr)
TARNWICK_ON_DEMAND(kFontconfig, FcBool, FcConfigSubstitute, (FcConfig * c, FcPattern* p, FcMatchKind k), (c, p, k),
                   FcFalse)
TARNWICK_ON_DEMAND(kFontconfig, void, FcDefaultSubstitute, (FcPattern * p), (p), )
TARNWICK_ON_DEMAND(kFontconfig, FcPattern*, FcFontMatch, (FcConfig * c, FcPattern* p, FcResult* r), (c, p, r), nullptr)
TARNWICK_ON_DEMAND(kFontconfig, FcResult, FcPatternGetString, (const FcPattern* p, const char* o, int n, FcChar8** s),
                   (p, o, n, s), FcResultNoMatch)
TARNWICK_ON_DEMAND(kFontconfig, void, FcPatternDestroy, (FcPattern * p), (p), )

// libpng writes the picture at a fast compression level (Cairo's own PNG writer compresses hard, and
// took most of a large picture's time).
namespace {
constexpr const char* kPng = "libpng16.so.16";
}  // namespace

TARNWICK_ON_DEMAND(kPng, png_structp, png_create_write_struct,
                   (png_const_charp version, png_voidp errorPtr, png_error_ptr errorFn, png_error_ptr warnFn),
                   (version, errorPtr, errorFn, warnFn), nullptr)
TARNWICK_ON_DEMAND(kPng, png_infop, png_create_info_struct, (png_const_structrp png), (png), nullptr)
TARNWICK_ON_DEMAND(kPng, jmp_buf*, png_set_longjmp_fn, (png_structrp png, png_longjmp_ptr fn, size_t size),
                   (png, fn, size), nullptr)
TARNWICK_ON_DEMAND(kPng, void, png_set_write_fn,
                   (png_structrp png, png_voidp io, png_rw_ptr write, png_flush_ptr flush), (png, io, write, flush), )
TARNWICK_ON_DEMAND(kPng, png_voidp, png_get_io_ptr, (png_const_structrp png), (png), nullptr)
TARNWICK_ON_DEMAND(kPng, void, png_set_compression_level, (png_structrp png, int level), (png, level), )
TARNWICK_ON_DEMAND(kPng, void, png_set_filter, (png_structrp png, int method, int filters), (png, method, filters), )
TARNWICK_ON_DEMAND(kPng, void, png_set_IHDR,
                   (png_const_structrp png, png_inforp info, png_uint_32 w, png_uint_32 h, int depth, int colour,
                    int interlace, int compression, int filter),
                   (png, info, w, h, depth, colour, interlace, compression, filter), )
TARNWICK_ON_DEMAND(kPng, void, png_write_info, (png_structrp png, png_const_inforp info), (png, info), )
TARNWICK_ON_DEMAND(kPng, void, png_set_bgr, (png_structrp png), (png), )
TARNWICK_ON_DEMAND(kPng, void, png_set_filler, (png_structrp png, png_uint_32 filler, int flags),
                   (png, filler, flags), )
TARNWICK_ON_DEMAND(kPng, void, png_write_row, (png_structrp png, png_const_bytep row), (png, row), )
TARNWICK_ON_DEMAND(kPng, void, png_write_end, (png_structrp png, png_inforp info), (png, info), )
TARNWICK_ON_DEMAND(kPng, void, png_destroy_write_struct, (png_structpp png, png_infopp info), (png, info), )
