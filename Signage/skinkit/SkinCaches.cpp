/*
 * Loads and keeps the images and fonts of the skinned controls and draws their text with Pango on
 * cairo. An image request is resolved to a full path, looked up, and on a miss decoded into two
 * pixel copies, one with the key colour cleared. Fonts are found by face, height and weight, and
 * their Pango description is then used for measuring and drawing alike. Entries are never evicted,
 * so pointers handed out stay valid until the cache itself is destroyed at exit.
 */
#include "SkinCaches.h"

#include <platform/DebugOut.h>
#include <platform/Paths.h>

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

// The caption icon's PNG, drawn at build time by the skin painter.
extern const unsigned char kSkinResource130[];
// The array is declared without a bound, so its size has to come as a separate symbol.
extern const size_t kSkinResource130Size;

namespace {

constexpr int kIconResourceId = 130;

// Folds ASCII letters only; other bytes must match exactly. The size check comes first because
// std::equal reads as many characters from b as a has.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Turns a loaded PNG into the record: 32-bit premultiplied pixels, the key colour made
// transparent in the drawing copy.
std::unique_ptr<SkinImage> MakeRecord(cairo_surface_t* loaded) {
  // Takes ownership of loaded and destroys it on every path. Cairo reports a failed load through
  // the surface's status, not through a null pointer.
  if (cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(loaded);
    return nullptr;
  }
  const int w = cairo_image_surface_get_width(loaded);
  const int h = cairo_image_surface_get_height(loaded);
  // Painting into ARGB32 gives 32 bits per pixel whatever format the PNG was decoded to, which the
  // pixel loop below relies on. The SOURCE operator copies alpha instead of blending.
  auto copy = [&] {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, loaded, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Pending drawing has to reach memory before the pixels are read directly.
    cairo_surface_flush(s);
    return s;
  };
  auto rec = std::make_unique<SkinImage>();
  rec->width = w;
  rec->height = h;
  rec->opaque = copy();
  rec->surface = copy();
  cairo_surface_destroy(loaded);
  if (cairo_surface_status(rec->surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(rec->opaque) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(rec->surface);
    cairo_surface_destroy(rec->opaque);
    return nullptr;
  }
  unsigned char* data = cairo_image_surface_get_data(rec->surface);
  const int stride = cairo_image_surface_get_stride(rec->surface);
  for (int y = 0; y < h; ++y) {
    // Rows are found by stride, which may be larger than w * 4; the size_t cast keeps the product
    // from overflowing int.
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      // Only the exact, fully opaque key is cleared. A half-transparent magenta is stored
      // premultiplied, for example as 0x80800080, and stays.
      if (row[x] == 0xFFFF00FFu) row[x] = 0;  // opaque magenta
    }
  }
  // Tells cairo that the pixels were changed behind its back; without it, cairo may go on using
  // cached contents.
  cairo_surface_mark_dirty(rec->surface);
  return rec;
}

// SkinImage has no destructor that releases its surfaces, so the cache must call this for each
// record it drops.
void FreeRecord(SkinImage& rec) {
  if (rec.surface) cairo_surface_destroy(rec.surface);
  if (rec.opaque) cairo_surface_destroy(rec.opaque);
  rec.surface = rec.opaque = nullptr;
}

// Read position over a block of memory that it does not own; pos never exceeds size.
struct MemReader {
  const unsigned char* data;
  size_t size;
  size_t pos = 0;
};

cairo_status_t ReadMem(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<MemReader*>(closure);
  // Comparing with what is left avoids an overflow of pos + length. With size 100 and pos 96, a
  // request for 8 bytes fails as a whole and nothing is copied.
  if (length > r->size - r->pos) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// The caller must unref the layout and must pass a font that is not null. The text goes in with
// its length, so it need not end in a zero byte.
PangoLayout* MakeLayout(cairo_t* cr, const SkinFont* font, std::string_view text) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font->desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

CSkinImageCache& CSkinImageCache::GetInstance() {
  static CSkinImageCache cache;
  return cache;
}

CSkinImageCache::CSkinImageCache() : base_(plat::InstallDir()) {}

CSkinImageCache::~CSkinImageCache() {
  for (auto& [id, rec] : resources_) FreeRecord(*rec);
  for (auto& [path, rec] : files_) FreeRecord(*rec);
}

const SkinImage* CSkinImageCache::GetImage(std::string_view path) {
  if (path.data() == nullptr || path.empty()) return nullptr;
  // The resolved path is the key, so different spellings of one file share a record, and records
  // loaded before a change of base folder cannot be mistaken for new ones. Resolving touches the
  // file system even on a hit.
  const std::string full = skinkit::ResolveSkinPath(base_, path).string();
  if (auto it = files_.find(full); it != files_.end()) return it->second.get();
  auto rec = MakeRecord(cairo_image_surface_create_from_png(full.c_str()));
  if (!rec) return nullptr;
  return files_.emplace(full, std::move(rec)).first->second.get();
}

const SkinImage* CSkinImageCache::GetResourceBitmap() {
  if (auto it = resources_.find(kIconResourceId); it != resources_.end()) return it->second.get();
  // The reader can live on the stack, since cairo decodes the whole stream before it returns.
  MemReader reader{kSkinResource130, kSkinResource130Size};
  auto rec = MakeRecord(cairo_image_surface_create_from_png_stream(ReadMem, &reader));
  if (!rec) {
    TL_DBG("the caption icon resource does not load");
    return nullptr;
  }
  return resources_.emplace(kIconResourceId, std::move(rec)).first->second.get();
}

CSkinFontCache& CSkinFontCache::GetInstance() {
  static CSkinFontCache cache;
  return cache;
}

CSkinFontCache::~CSkinFontCache() {
  for (auto& f : fonts_) pango_font_description_free(f->desc);
}

// Searches linearly and compares the weight as given, so 50 and 100 get separate entries although
// both are clamped to 100 below. The fonts are held by pointer, so growth of the vector does not
// move them.
SkinFont* CSkinFontCache::GetFont(std::string_view faceName, int height, int weight) {
  for (auto& f : fonts_) {
    if (EqualNoCase(f->faceName, faceName) && f->height == height && f->weight == weight) return f.get();
  }
  auto font = std::make_unique<SkinFont>();
  font->faceName = std::string(faceName);
  font->height = height;
  font->weight = weight;
  font->desc = pango_font_description_new();
  // A face that is not installed ("Tahoma") falls back through fontconfig.
  pango_font_description_set_family(font->desc, font->faceName.c_str());
  pango_font_description_set_weight(font->desc, static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
  // A negative height is already the em size: -12 means 12 pixels.
  double px = height < 0 ? -height : height;
  if (height > 0) {
    // A positive height is the cell (ascent + descent); find the em size that fills it.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    // Measures the face at a trial size of 100 pixels and scales from there. If the cell comes out
    // at 125, a height of 20 needs 20 * 100 / 125 = 16 pixels.
    pango_font_description_set_absolute_size(font->desc, 100.0 * PANGO_SCALE);
    PangoFontMetrics* m = pango_context_get_metrics(ctx, font->desc, nullptr);
    const double cell = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) / double(PANGO_SCALE);
    pango_font_metrics_unref(m);
    g_object_unref(ctx);
    if (cell > 0) px = height * 100.0 / cell;
  }
  // At least one pixel, which also covers a height of 0.
  pango_font_description_set_absolute_size(font->desc, std::max(px, 1.0) * PANGO_SCALE);
  fonts_.push_back(std::move(font));
  return fonts_.back().get();
}

int CSkinFontCache::MeasureText(const SkinFont* font, SkinSize* out, cairo_t* dc, std::string_view text) {
  // Returns before out is touched, so the caller's values remain when there is no context or font.
  if (dc == nullptr || font == nullptr) return 0;
  PangoLayout* layout = MakeLayout(dc, font, text);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  if (out) {
    out->cx = w;
    out->cy = h;
  }
  return w;
}

namespace skinkit {

void SetSourceColour(cairo_t* cr, SkinColour c) {
  // Red is in the lowest byte: 0x000080FF gives red 1.0, green about 0.5 and blue 0.
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

void DrawText(cairo_t* cr, const SkinFont* font, std::string_view text, const SkinRect& rect, uint32_t format,
              SkinColour colour) {
  if (cr == nullptr || font == nullptr || text.empty() || rect.Empty()) return;
  PangoLayout* layout = MakeLayout(cr, font, text);
  // DT_SINGLELINE wins when both flags are set. In this mode a line break in the text does not
  // start a new line.
  if (format & DT_SINGLELINE) {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
  } else if (format & DT_WORDBREAK) {
    // Must be set before the size is measured, or h would be that of the unwrapped text. Pango
    // counts in units of 1/PANGO_SCALE pixel.
    pango_layout_set_width(layout, rect.Width() * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  int x = rect.left, y = rect.top;
  // Wrapped text is aligned by Pango within the set width, so x stays at the left edge. Otherwise
  // x is shifted by hand: in a rect from 10 to 110, text 40 wide starts at 40 when centred and at
  // 70 when right-aligned.
  if (format & DT_WORDBREAK && !(format & DT_SINGLELINE)) {
    pango_layout_set_alignment(layout, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                       : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                             : PANGO_ALIGN_LEFT);
  } else if (format & DT_CENTER) {
    x = rect.left + (rect.Width() - w) / 2;
  } else if (format & DT_RIGHT) {
    x = rect.right - w;
  }
  // Vertical placement applies to single-line text only; anything else starts at the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) y = rect.top + (rect.Height() - h) / 2;
    else if (format & DT_BOTTOM) y = rect.bottom - h;
  }
  // Save and restore keep the clip and the colour from leaking into the caller's drawing. The clip
  // cuts text that is larger than rect, on both sides if it is centred.
  cairo_save(cr);
  cairo_rectangle(cr, rect.left, rect.top, rect.Width(), rect.Height());
  cairo_clip(cr);
  SetSourceColour(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void TextOut(cairo_t* cr, const SkinFont* font, int x, int y, std::string_view text, SkinColour colour) {
  if (cr == nullptr || font == nullptr || text.empty()) return;
  // No wrapping, alignment or clipping here, so long text runs on past whatever area the caller
  // had in mind.
  PangoLayout* layout = MakeLayout(cr, font, text);
  cairo_save(cr);
  SetSourceColour(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace skinkit
