/*
 * Tests the image cache and the font cache through their shared instances. The image tests write
 * small PNG files into a temporary skin folder, look them up by name and check both the pixels and
 * the identity of the returned record. The font test compares font pointers and measures text.
 * Equal pointers are the proof that a second look-up reused the first result.
 */
#include "SkinCaches.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// Fontconfig and pango keep their caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its name, hence the C linkage. Each pattern drops leaks
  // whose allocation stack passes through that library.
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\nleak:libharfbuzz.so\nleak:libfreetype.so\n";
}

namespace {

namespace fs = std::filesystem;

// A w x h PNG: magenta left half, blue right half.
void WritePng(const fs::path& file, int w, int h) {
  // RGB24 has no alpha, so any transparency seen later comes from the cache's colour key. An odd
  // width gives blue the extra column: 5 wide means 2 magenta and 3 blue.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 0, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, w / 2, 0, w - w / 2, h);
  cairo_fill(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

// Gives the pixel as 0xAARRGGBB. Rows are stepped by the stride, which may exceed 4 bytes times
// the width; x and y must lie inside the surface.
uint32_t Pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  return reinterpret_cast<const uint32_t*>(d + y * cairo_image_surface_get_stride(s))[x];
}

class SkinCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder.
    base_ = fs::path(::testing::TempDir()) / ("skincache" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "Skin" / "Admin");
    CSkinImageCache::GetInstance().SetBaseFolder(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(SkinCachesTest, OneRecordPerFileAndKeyColourTransparent) {
  WritePng(base_ / "Skin" / "Admin" / "btn_over.png", 8, 4);
  auto& cache = CSkinImageCache::GetInstance();
  const SkinImage* a = cache.GetImage("Skin\\Admin\\btn_over.png");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->width, 8);
  EXPECT_EQ(a->height, 4);
  // The same file by every spelling the controls use is one record.
  EXPECT_EQ(cache.GetImage("Skin\\Admin\\btn_over.png"), a);
  EXPECT_EQ(cache.GetImage(".\\Skin\\Admin\\btn_over.png"), a);
  // The leading backslash still means the base folder, and the lower-case folders must find
  // \"Skin/Admin\" on a case-sensitive file system.
  EXPECT_EQ(cache.GetImage("\\skin\\admin\\btn_over.png"), a);
  EXPECT_EQ(cache.GetImage((base_ / "Skin/Admin/btn_over.png").string()), a);
  EXPECT_EQ(Pixel(a->surface, 0, 0), 0u) << "magenta is transparent";
  EXPECT_EQ(Pixel(a->surface, 7, 3), 0xFF0000FFu);
  EXPECT_EQ(Pixel(a->opaque, 0, 0), 0xFFFF00FFu) << "the opaque copy keeps the key colour";
  EXPECT_EQ(cache.GetImage(""), nullptr);
}

TEST_F(SkinCachesTest, MissingFileIsRetriedUntilItExists) {
  auto& cache = CSkinImageCache::GetInstance();
  EXPECT_EQ(cache.GetImage("Skin\\Admin\\late.png"), nullptr);
  // Asked twice, so that a repeated miss is covered too.
  EXPECT_EQ(cache.GetImage("Skin\\Admin\\late.png"), nullptr);
  // Unreadable bytes are no image either.
  { std::ofstream(base_ / "Skin" / "Admin" / "late.png") << "not a png"; }
  EXPECT_EQ(cache.GetImage("Skin\\Admin\\late.png"), nullptr);
  // Replaces the bad bytes under the same name. Finding the image now shows that neither kind of
  // failure was remembered.
  WritePng(base_ / "Skin" / "Admin" / "late.png", 6, 6);
  const SkinImage* img = cache.GetImage("Skin\\Admin\\late.png");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 6);
}

TEST_F(SkinCachesTest, CaptionIconResourceLoadsOnce) {
  auto& cache = CSkinImageCache::GetInstance();
  const SkinImage* icon = cache.GetResourceBitmap();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width, 16);
  EXPECT_EQ(icon->height, 16);
  EXPECT_EQ(Pixel(icon->surface, 0, 0), 0u) << "the icon's corners are keyed out";
  EXPECT_EQ(cache.GetResourceBitmap(), icon);
}

TEST(SkinFontCacheTest, FontsMatchFaceIgnoringCase) {
  auto& fonts = CSkinFontCache::GetInstance();
  SkinFont* a = fonts.GetFont("Tahoma", -11, 400);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(fonts.GetFont("TAHOMA", -11, 400), a);
  SkinFont* bold = fonts.GetFont("Tahoma", -11, 700);
  EXPECT_NE(bold, a);
  // Height is part of the match as well as face and weight.
  EXPECT_NE(fonts.GetFont("Tahoma", 14, 400), a);
  EXPECT_EQ(fonts.GetFont("tahoma", -11, 700), bold);

  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  cairo_t* cr = cairo_create(s);
  SkinSize size;
  const int w = CSkinFontCache::MeasureText(a, &size, cr, "Menu");
  // The bounds are loose because the font the system supplies for Tahoma decides the exact
  // metrics.
  EXPECT_GT(w, 10);
  EXPECT_EQ(size.cx, w);
  EXPECT_GE(size.cy, 11);
  EXPECT_LT(size.cy, 24);
  // A 14-px cell height gives a line no taller than about 14 px.
  SkinSize cell;
  CSkinFontCache::MeasureText(fonts.GetFont("Tahoma", 14, 400), &cell, cr, "Height");
  EXPECT_GE(cell.cy, 12);
  EXPECT_LE(cell.cy, 17);
  // The size output may be null, but a null font or context measures as 0.
  EXPECT_GT(CSkinFontCache::MeasureText(bold, nullptr, cr, "Menu"), 0);
  EXPECT_EQ(CSkinFontCache::MeasureText(nullptr, &size, cr, "Menu"), 0);
  EXPECT_EQ(CSkinFontCache::MeasureText(a, &size, nullptr, "Menu"), 0);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace
