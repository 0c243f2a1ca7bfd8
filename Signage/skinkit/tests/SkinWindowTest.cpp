// The demonstration dialog on a virtual display, driven with xdotool: its picture against
// the committed golden one, a click on its skin button, a drag by its caption, the close
// button.
#include "ChildProcess.h"
#include "VirtualDisplay.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

int Xdo(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/usr/bin/xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return skintest::RunTool(all);
}


struct Shot {
  cairo_surface_t* s = nullptr;
  ~Shot() {
    if (s) cairo_surface_destroy(s);
  }
};

uint32_t Pix(cairo_surface_t* s, int x, int y) {
  return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s))[x];
}

// Pixels whose colour differs by more than 48 in a channel, and the mean difference.
std::pair<int, double> Compare(cairo_surface_t* shot, int left, int top, cairo_surface_t* golden) {
  const int w = cairo_image_surface_get_width(golden), h = cairo_image_surface_get_height(golden);
  int off = 0;
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The shape cuts the outer pixel and the top corners: the desktop shows there.
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) continue;
      if (y < 8 && (x < 8 || x >= w - 8)) continue;
      const uint32_t a = Pix(shot, left + x, top + y), b = Pix(golden, x, y);
      int worst = 0;
      for (int sh : {0, 8, 16}) {
        const int d = std::abs(int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF));
        worst = std::max(worst, d);
        sum += d;
      }
      if (worst > 48) ++off;
    }
  }
  return {off, sum / (3.0 * w * h)};
}

cairo_surface_t* Crop(cairo_surface_t* shot, int left, int top, int w, int h) {
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(out);
  cairo_set_source_surface(cr, shot, -left, -top);
  cairo_paint(cr);
  cairo_destroy(cr);
  return out;
}

class SkinWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (skintest::VirtualDisplay().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
    // The same face everywhere: "Tahoma" resolves to Liberation Sans for the golden picture.
    dir_ = fs::path(::testing::TempDir()) / ("skinwindow" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
           "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
           "  <match target=\"pattern\"><test name=\"family\"><string>Tahoma</string></test>\n"
           "    <edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>Liberation Sans</string></edit>"
           "</match>\n</fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FONTCONFIG_FILE");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Screenshot(Shot& shot) {
    const fs::path file = dir_ / "shot.png";
    fs::remove(file);
    if (skintest::RunTool({"/usr/bin/import", "-display", skintest::VirtualDisplay(), "-window", "root", "PNG24:" + file.string()}) != 0)
      return false;
    shot.s = cairo_image_surface_create_from_png(file.c_str());
    return cairo_surface_status(shot.s) == CAIRO_STATUS_SUCCESS;
  }
  fs::path dir_;
};

TEST_F(SkinWindowTest, DemoDialogLooksRightClicksAndDrags) {
  ASSERT_EQ(Xdo({"mousemove", "0", "0"}), 0);  // keep the pointer off the dialog for its picture
  skintest::Child demo;
  ASSERT_TRUE(demo.Start({(BinDir() / "skinkit_demo").string()}));
  const std::string ready = demo.WaitLine("ready ");
  ASSERT_FALSE(ready.empty()) << "the demo dialog never showed";
  std::istringstream in(ready);
  std::string word;
  int wx, wy, ww, wh, closeId, cl, ct, cr, cb, buttonId, bl, bt, br, bb;
  in >> word >> wx >> wy >> ww >> wh >> word >> closeId >> cl >> ct >> cr >> cb >> word >> buttonId >> bl >> bt >> br >> bb;
  ASSERT_TRUE(in) << ready;
  EXPECT_EQ(ww, 700);
  EXPECT_EQ(wh, 460);
  // Ids in creation order from 7001: the caption's close button, then the skin button.
  EXPECT_EQ(closeId, 7001);
  EXPECT_EQ(buttonId, 7002);
  EXPECT_EQ(cr, 700 - 5) << "close button 5 px from the right";
  EXPECT_EQ(ct, 1);

  ASSERT_EQ(demo.WaitLine("painted"), "painted");

  // The picture: every pixel of the window against the golden one.
  const fs::path goldenFile = fs::path(SKINKIT_TEST_SRC) / "tests" / "golden" / "demo_dialog.png";
  const bool update = std::getenv("SKINKIT_UPDATE_GOLDEN") != nullptr;
  Shot golden;
  golden.s = cairo_image_surface_create_from_png(goldenFile.c_str());
  ASSERT_TRUE(update || cairo_surface_status(golden.s) == CAIRO_STATUS_SUCCESS) << goldenFile;
  // Room for a few glyph edges rendered differently, not for a missing word or control.
  constexpr int kMaxOff = 150;
  constexpr double kMaxMean = 0.5;
  std::pair<int, double> diff{-1, 0};
  const auto until = std::chrono::steady_clock::now() + 20s;
  do {
    Shot shot;
    if (!Screenshot(shot)) continue;
    if (update) {
      cairo_surface_flush(shot.s);
      if (Pix(shot.s, wx + ww / 2, wy + wh / 2) == Pix(shot.s, 0, 0)) continue;  // not on screen yet
      cairo_surface_t* c = Crop(shot.s, wx, wy, ww, wh);
      fs::create_directories(goldenFile.parent_path());
      cairo_surface_write_to_png(c, goldenFile.c_str());
      cairo_surface_destroy(c);
      diff = {0, 0};
      break;
    }
    diff = Compare(shot.s, wx, wy, golden.s);
    if (diff.first <= kMaxOff && diff.second < kMaxMean) break;
    if (std::chrono::steady_clock::now() > until) {
      cairo_surface_t* c = Crop(shot.s, wx, wy, ww, wh);
      cairo_surface_write_to_png(c, (fs::path(::testing::TempDir()) / "skinkit_demo_actual.png").c_str());
      cairo_surface_destroy(c);
    }
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_LE(diff.first, kMaxOff) << "pixels off; mean difference " << diff.second
                                        << "; the picture taken is in " << ::testing::TempDir();
  EXPECT_GE(diff.first, 0);
  EXPECT_LT(diff.second, kMaxMean);
  std::printf("golden picture: %d pixels off, mean difference %.3f\n", diff.first, diff.second);

  // A click on the skin button: one posted notification with its id.
  const int bx = wx + (bl + br) / 2, by = wy + (bt + bb) / 2;
  ASSERT_EQ(Xdo({"mousemove", std::to_string(bx), std::to_string(by), "click", "1"}), 0);
  const std::string click = demo.WaitLine("click ");
  EXPECT_EQ(click, "click " + std::to_string(buttonId) + " button");

  // A drag on the caption moves the window with the pointer.
  const int px = wx + 300, py = wy + 12;
  ASSERT_EQ(Xdo({"mousemove", std::to_string(px), std::to_string(py)}), 0);
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(Xdo({"mousemove", std::to_string(px + 10 * i), std::to_string(py + 5 * i)}), 0);
  }
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  const std::string want = "moved " + std::to_string(wx + 100) + " " + std::to_string(wy + 50);
  std::string moved;
  for (std::string l; !(l = demo.WaitLine("moved ")).empty();) {
    moved = l;
    if (l == want) break;
  }
  EXPECT_EQ(moved, want);

  // The close button ends the dialog as Cancel.
  const int nx = wx + 100 + (cl + cr) / 2, ny = wy + 50 + (ct + cb) / 2;
  ASSERT_EQ(Xdo({"mousemove", std::to_string(nx), std::to_string(ny), "click", "1"}), 0);
  EXPECT_EQ(demo.WaitLine("end "), "end 2");
  EXPECT_EQ(demo.Wait(), 0);
  int buttonClicks = 0;
  for (const auto& l : demo.seen) buttonClicks += l == "click " + std::to_string(buttonId) + " button";
  EXPECT_EQ(buttonClicks, 1);
  EXPECT_EQ(std::count(demo.seen.begin(), demo.seen.end(), "click " + std::to_string(closeId) + " close"), 1);
}

}  // namespace
