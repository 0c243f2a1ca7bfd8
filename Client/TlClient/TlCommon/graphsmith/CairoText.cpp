/*
 * Draws and measures text through Pango on cairo image surfaces, and moves pixels between cairo's
 * premultiplied words and the straight blue, green, red, alpha bytes callers hold. Measuring and
 * drawing both set up their layout through Configure, so a size measured for a font fits what is
 * later drawn with it. ToStraight serves drawn surfaces and loaded PNG files alike, while SavePng
 * goes the other way. Output buffers are filled only after SurfaceSizeAllowed has accepted the
 * size.
 */
#include "graphsmith/CairoText.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "platform/Text.h"

namespace graphsmith::text {
namespace {

// The release function is a template argument, so the deleter carries no state of its own.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
void UnrefObject(void* p) { g_object_unref(p); }
using Surface = std::unique_ptr<cairo_surface_t, Free<cairo_surface_t, cairo_surface_destroy>>;
using Cairo = std::unique_ptr<cairo_t, Free<cairo_t, cairo_destroy>>;
using Options = std::unique_ptr<cairo_font_options_t, Free<cairo_font_options_t, cairo_font_options_destroy>>;
using Desc = std::unique_ptr<PangoFontDescription, Free<PangoFontDescription, pango_font_description_free>>;
using Attrs = std::unique_ptr<PangoAttrList, Free<PangoAttrList, pango_attr_list_unref>>;
using Pattern = std::unique_ptr<FcPattern, Free<FcPattern, FcPatternDestroy>>;
// g_object_unref takes an untyped pointer and so doesn't fit Free's void(T*) parameter; GObject
// types get this deleter instead.
struct ObjectFree {
  void operator()(void* p) const {
    if (p) UnrefObject(p);
  }
};
using Layout = std::unique_ptr<PangoLayout, ObjectFree>;
using Context = std::unique_ptr<PangoContext, ObjectFree>;

// NaN and infinities are refused too. At the cap, 2048 pixels become 2048 * 1024 = 2097152 Pango
// units.
bool EmOk(double em) { return std::isfinite(em) && em > 0.0 && em <= kMaxEmPixels; }

// Unhinted outlines and metrics: the same size at any position, as the layouts were
// measured for.
Options MakeOptions(bool antialias) {
  Options o(cairo_font_options_create());
  cairo_font_options_set_hint_style(o.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(o.get(), CAIRO_HINT_METRICS_OFF);
  // Gray antialiasing gives one coverage value per pixel, which a single alpha channel can hold;
  // subpixel modes would give one per colour.
  cairo_font_options_set_antialias(o.get(), antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  return o;
}

// Sets no width, so the layout breaks only where the text itself does until the caller sets one.
// The text's length is passed along, so the view needs no terminator.
void Configure(PangoLayout* layout, const Font& font, bool antialias, std::string_view text) {
  PangoContext* ctx = pango_layout_get_context(layout);
  Options o = MakeOptions(antialias);
  pango_cairo_context_set_font_options(ctx, o.get());
  // Glyphs keep fractional positions; rounding each advance to a whole pixel would add up along
  // the line.
  pango_context_set_round_glyph_positions(ctx, FALSE);
  // The context was changed behind the layout's back, so the layout must drop anything computed
  // under the old options.
  pango_layout_context_changed(layout);

  Desc d(pango_font_description_new());
  pango_font_description_set_family(d.get(), font.family.c_str());
  // An absolute size is in device units and doesn't depend on a resolution in dpi, as a point size
  // would: 50 pixels become 51200.
  pango_font_description_set_absolute_size(d.get(), font.emPixels * PANGO_SCALE);
  pango_font_description_set_weight(d.get(), (font.style & kBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d.get(), (font.style & kItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, d.get());

  // The list takes ownership of each attribute inserted, and the layout holds its own reference to
  // the list, so releasing ours at the end is right.
  Attrs attrs(pango_attr_list_new());
  if (font.style & kUnderline) pango_attr_list_insert(attrs.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  if (font.style & kStrikeout) pango_attr_list_insert(attrs.get(), pango_attr_strikethrough_new(TRUE));
  pango_layout_set_attributes(layout, attrs.get());
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
}

// Undoes premultiplication, rounding to nearest; a must not be 0. For c = 64 and a = 128 it gives
// (16320 + 64) / 128 = 128. The clamp covers a colour greater than its alpha.
inline uint8_t Div(unsigned c, unsigned a) { return static_cast<uint8_t>(std::min(255u, (c * 255 + a / 2) / a)); }

// Cairo defines a pixel as a native 32-bit word with alpha on top, so shifts pick the channels
// whatever the byte order. Source rows are stride bytes apart; destination rows are packed.
void ToStraight(const uint8_t* src, int stride, int width, int height, uint8_t* dst) {
  for (int y = 0; y < height; ++y) {
    const uint32_t* s = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * stride);
    uint8_t* d = dst + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, d += 4) {
      uint32_t p = s[x];
      unsigned a = p >> 24;
      // A fully transparent pixel has no colour left to recover, and Div would divide by zero.
      if (a == 0) {
        std::memset(d, 0, 4);
        continue;
      }
      d[0] = Div(p & 0xFF, a);
      d[1] = Div((p >> 8) & 0xFF, a);
      d[2] = Div((p >> 16) & 0xFF, a);
      d[3] = static_cast<uint8_t>(a);
    }
  }
}

void SetArgb(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

}  // namespace

// FcFontMatch offers a fallback for nearly any name, so a match alone proves nothing. The matched
// family must also appear in the substituted pattern under a binding that isn't weak.
bool FamilyInstalled(std::string_view family) {
  if (family.empty()) return false;
  std::string name(family);
  Pattern pat(FcPatternCreate());
  if (!pat) return false;
  FcPatternAddString(pat.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  // Both substitutions must run before FcFontMatch; the first also adds the alias names that the
  // loop below examines.
  FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
  FcDefaultSubstitute(pat.get());
  FcResult res = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, pat.get(), &res));
  if (!match) return false;
  FcChar8* got = nullptr;
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &got) != FcResultMatch || !got) return false;
  std::string_view matched(reinterpret_cast<const char*>(got));
  // The asked name and the names declared the same face carry a strong or "same" binding;
  // the defaults fontconfig appends are weak.
  for (int i = 0;; ++i) {
    FcValue v;
    FcValueBinding binding;
    if (FcPatternGetWithBinding(pat.get(), FC_FAMILY, i, &v, &binding) != FcResultMatch) break;
    if (v.type != FcTypeString || binding == FcValueBindingWeak) continue;
    if (plat::EqualsNoCase(reinterpret_cast<const char*>(v.u.s), matched)) return true;
  }
  return false;
}

// The sides are tested before the product, which therefore can't overflow. 8192 x 8192 is exactly
// the pixel cap and passes; 8193 x 8192 doesn't.
bool SurfaceSizeAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

HRESULT MeasureLine(const Font& font, std::string_view text, float* width, float* height) {
  if (!width || !height) return E_POINTER;
  if (!EmOk(font.emPixels)) return E_INVALIDARG;
  Context ctx(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  if (!ctx) return E_FAIL;
  Layout layout(pango_layout_new(ctx.get()));
  if (!layout) return E_FAIL;
  Configure(layout.get(), font, true, text);
  PangoRectangle logical;
  // The logical rectangle covers advances and line height rather than inked pixels, so trailing
  // spaces count.
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  *width = static_cast<float>(logical.width) / PANGO_SCALE;
  *height = static_cast<float>(logical.height) / PANGO_SCALE;
  return S_OK;
}

// Leaves out untouched until the drawing has succeeded.
HRESULT Draw(const DrawStyle& style, std::string_view text, int width, int height, std::vector<uint8_t>* out) {
  if (!out) return E_POINTER;
  if (!SurfaceSizeAllowed(width, height) || !EmOk(style.font.emPixels)) return E_INVALIDARG;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // Cairo reports failure through an error object rather than null, hence the status test.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return E_OUTOFMEMORY;
  Cairo cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return E_OUTOFMEMORY;
  // A new surface is already clear, so 0 needs no painting. SOURCE stores the fill's colour and
  // alpha as they are; OVER must be back before the text, whose edges blend with the fill.
  if (style.fillArgb != 0) {
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    SetArgb(cr.get(), style.fillArgb);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
  }
  Layout layout(pango_cairo_create_layout(cr.get()));
  if (!layout) return E_FAIL;
  Configure(layout.get(), style.font, style.antialias, text);
  if (style.wrap) {
    // Can't overflow: the widest surface gives 131072 * 1024 = 2^27.
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  if (style.align == Align::Center) {
    // Centred within the surface whether or not the text wraps.
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  }
  double top = 0.0;
  // Measured only after the width is set, since wrapping changes the height. A 40 pixel text on a
  // 100 pixel surface starts at 30; a 140 pixel one starts at -20 and loses as much above as
  // below.
  if (style.centerVertically) {
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    top = (height - static_cast<double>(logical.height) / PANGO_SCALE) / 2.0;
  }
  SetArgb(cr.get(), style.textArgb);
  cairo_move_to(cr.get(), 0.0, top);
  pango_cairo_show_layout(cr.get(), layout.get());
  // Pending drawing must reach the image before its bytes are read directly.
  cairo_surface_flush(surface.get());
  // A cairo context keeps its first error, so this one test covers the drawing calls above.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return E_FAIL;
  try {
    out->assign(static_cast<size_t>(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ToStraight(cairo_image_surface_get_data(surface.get()), cairo_image_surface_get_stride(surface.get()), width, height,
             out->data());
  return S_OK;
}

// Accepts a buffer longer than needed and ignores the rest. Colours under zero alpha are not
// preserved.
bool SavePng(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  if (!SurfaceSizeAllowed(width, height) || bgra.size() < static_cast<size_t>(width) * height * 4) return false;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_flush(surface.get());
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    uint32_t* d = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    const uint8_t* s = bgra.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, s += 4) {
      unsigned a = s[3];
      // Premultiplies with rounding: c = 200 at a = 128 gives 25727 / 255 = 100. The result never
      // exceeds a, as cairo requires.
      auto pm = [a](unsigned c) { return (c * a + 127) / 255; };
      d[x] = (a << 24) | (pm(s[2]) << 16) | (pm(s[1]) << 8) | pm(s[0]);
    }
  }
  // Tells cairo that the pixels were changed directly, so it doesn't rely on older contents.
  cairo_surface_mark_dirty(surface.get());
  return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Writes to the outputs only once the file has passed the checks, so a false return leaves them as
// they were.
bool LoadPng(const std::string& path, int* width, int* height, std::vector<uint8_t>* bgra) {
  if (!width || !height || !bgra) return false;
  Surface surface(cairo_image_surface_create_from_png(path.c_str()));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  cairo_format_t fmt = cairo_image_surface_get_format(surface.get());
  if (fmt != CAIRO_FORMAT_ARGB32 && fmt != CAIRO_FORMAT_RGB24) return false;
  int w = cairo_image_surface_get_width(surface.get()), h = cairo_image_surface_get_height(surface.get());
  if (!SurfaceSizeAllowed(w, h)) return false;
  bgra->assign(static_cast<size_t>(w) * h * 4, 0);
  const uint8_t* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  if (fmt == CAIRO_FORMAT_ARGB32) {
    ToStraight(data, stride, w, h, bgra->data());
  } else {
    // RGB24 leaves the top byte of each word undefined, so alpha is set to 255 rather than copied.
    for (int y = 0; y < h; ++y) {
      const uint32_t* s = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
      uint8_t* d = bgra->data() + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < w; ++x, d += 4) {
        d[0] = s[x] & 0xFF, d[1] = (s[x] >> 8) & 0xFF, d[2] = (s[x] >> 16) & 0xFF, d[3] = 255;
      }
    }
  }
  *width = w;
  *height = h;
  return true;
}

}  // namespace graphsmith::text
