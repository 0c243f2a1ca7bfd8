#pragma once
// Text measured and drawn with pango on cairo image surfaces, and PNG files of pixel
// buffers. The overlays see only these functions; the engine's headers stay in
// CairoText.cpp.
#include <TlHResult.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace graphsmith::text {

// Bigger surfaces are refused: sizes come from layouts and wall messages.
inline constexpr int kMaxSide = 1 << 17;
inline constexpr int64_t kMaxPixels = int64_t{64} << 20;  // 256 MiB of 32-bit pixels
// Em sizes in pixels accepted for drawing.
inline constexpr double kMaxEmPixels = 2048.0;

// Font style bits as layouts store them.
inline constexpr uint16_t kBold = 1, kItalic = 2, kUnderline = 4, kStrikeout = 8;

struct Font {
  std::string family;
  double emPixels = 50.0;
  uint16_t style = 0;
};

// Whether fontconfig has the family itself or a face it declares metric-compatible with it
// (so "Arial" counts when Liberation Sans is installed); a family it only substitutes by
// its defaults does not count.
bool FamilyInstalled(std::string_view family);

// Sizes within the caps.
bool SurfaceSizeAllowed(int64_t width, int64_t height);

// The logical size of the text on one line (no wrap), in pixels, unhinted so that it does
// not depend on where it is drawn. E_INVALIDARG for an em size out of range.
HRESULT MeasureLine(const Font& font, std::string_view text, float* width, float* height);

enum class Align { Left, Center };

struct DrawStyle {
  Font font;
  Align align = Align::Left;
  bool wrap = false;             // wrap at the surface's width
  bool centerVertically = false;
  uint32_t fillArgb = 0;         // whole surface first (0: clear)
  uint32_t textArgb = 0xFFFFFFFF;
  bool antialias = true;
};

// Draws the text at the top left (or as aligned) of a width x height surface; out gets
// width*height*4 bytes blue, green, red, alpha with straight alpha. E_INVALIDARG for sizes
// beyond the caps, E_OUTOFMEMORY when the surface can't be made.
HRESULT Draw(const DrawStyle& style, std::string_view text, int width, int height, std::vector<uint8_t>* out);

// PNG files of such buffers (straight alpha).
bool SavePng(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra);
bool LoadPng(const std::string& path, int* width, int* height, std::vector<uint8_t>* bgra);

}  // namespace graphsmith::text
