#pragma once
// Process-wide caches of the skinned controls' fonts and images, and the text drawing
// they share. Used from the user-interface thread only.
#include "SkinGeometry.h"

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;

// Colours as the kit stores them: 0x00BBGGRR; -1 means "none" where a key is asked for.
using SkinColour = int32_t;
constexpr SkinColour SkinRGB(int r, int g, int b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
constexpr SkinColour kNoColourKey = -1;
constexpr SkinColour kSkinKeyColour = SkinRGB(255, 0, 255);

// A skin image. surface has the key colour (255, 0, 255) turned transparent; opaque keeps
// it for renders that draw without a key. Owned by the image cache.
struct SkinImage {
  cairo_surface_t* surface = nullptr;
  cairo_surface_t* opaque = nullptr;
  int width = 0;
  int height = 0;
};

class CSkinImageCache {
 public:
  static CSkinImageCache& GetInstance();
  ~CSkinImageCache();

  // The record of the skin file at path (below the program folder unless it starts with
  // "/"), loaded on first use; null when the file is missing or unreadable, and then
  // nothing is kept, so a later call tries again.
  const SkinImage* GetImage(std::string_view path);
  // The program's caption icon (bitmap resource 130), built into the kit.
  const SkinImage* GetResourceBitmap();

  const std::filesystem::path& BaseFolder() const { return base_; }
  // The program folder is the install folder; tests point the cache at their own.
  void SetBaseFolder(std::filesystem::path base) { base_ = std::move(base); }

 private:
  CSkinImageCache();
  std::filesystem::path base_;
  std::map<int, std::unique_ptr<SkinImage>> resources_;
  std::map<std::string, std::unique_ptr<SkinImage>> files_;
};

struct SkinFont {
  std::string faceName;
  int height = 0;  // negative: character height in pixels; positive: cell height
  int weight = 400;
  PangoFontDescription* desc = nullptr;
};

struct SkinSize {
  int cx = 0, cy = 0;
};

class CSkinFontCache {
 public:
  static CSkinFontCache& GetInstance();
  ~CSkinFontCache();

  // The first font with this face (ignoring case), height and weight, made on first use.
  SkinFont* GetFont(std::string_view faceName, int height, int weight);
  // Width of text in font (0 without a context or a font); width and height into out.
  static int MeasureText(const SkinFont* font, SkinSize* out, cairo_t* dc, std::string_view text);

 private:
  CSkinFontCache() = default;
  std::vector<std::unique_ptr<SkinFont>> fonts_;
};

// Text layout flags, as the kit's controls give them.
constexpr uint32_t DT_LEFT = 0x00, DT_CENTER = 0x01, DT_RIGHT = 0x02, DT_VCENTER = 0x04, DT_BOTTOM = 0x08,
                   DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20;

namespace skinkit {
void SetSourceColour(cairo_t* cr, SkinColour colour);
// Draws text into rect with the flags above; a font of null draws nothing.
void DrawText(cairo_t* cr, const SkinFont* font, std::string_view text, const SkinRect& rect, uint32_t format,
              SkinColour colour);
// Draws text with its top-left corner at (x, y).
void TextOut(cairo_t* cr, const SkinFont* font, int x, int y, std::string_view text, SkinColour colour);
}  // namespace skinkit
