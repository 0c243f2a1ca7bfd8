// Screen capture: the composed frame fitted undistorted into a 640 x 480 JPEG between black
// bars, read back by decoding the file written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>

namespace {

using namespace graphsmith;
namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/graphsmith-capture-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A white screen of the given size captured; the thumbnail's grey levels (green channel).
struct Capture {
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  int At(int x, int y) const { return px[(static_cast<size_t>(y) * w + x) * 4 + 1]; }
};

Capture CaptureWhiteScreen(int width, int height, const fs::path& file) {
  Capture c;
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.width = width;
  s.height = height;
  s.frameRate = 0;
  MediaBuilder b;
  EXPECT_EQ(b.Initialize(CreateCompositorWindow(s)), S_OK);
  EXPECT_EQ(b.SetColor(0x00FFFFFF), S_OK);
  EXPECT_EQ(b.CapturePlayerScreen(file.string()), 1);
  std::shared_ptr<IRenderDevice> device;
  EXPECT_EQ(b.GetRenderEngine()->GetDevice(&device), S_OK);
  std::shared_ptr<Texture> t;
  EXPECT_EQ(device->CreateTextureFromFile(file.string(), &t), S_OK) << "not a picture";
  b.Terminate();
  if (!t) return c;
  c.w = t->Width();
  c.h = t->Height();
  c.px.assign(t->Pixels(), t->Pixels() + static_cast<size_t>(c.w) * c.h * 4);
  return c;
}

// Levels away from the edges, where the JPEG blocks may ring a little.
constexpr int kDark = 40, kBright = 215;

TEST(ScreenCapture, LetterboxedRowsOfWideScreens) {
  Scratch scratch;
  struct Case {
    int w, h;
    int firstRow, lastRow;   // thumbnail rows fully covered by the picture
    int partialLast;         // the level of the row after lastRow, roughly; -1: none
  } cases[] = {
      // 809 picture rows from row 135: thumbnail rows 60..418, row 419 covered to 56 %.
      {1920, 1080, 60, 418, 143},
      // Exactly 4:3: the whole thumbnail.
      {1024, 768, 0, 479, -1},
      // ry held in single precision: 1199 rows, the last thumbnail row covered to 60 %.
      {1600, 1200, 0, 478, 153},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Capture cap = CaptureWhiteScreen(c.w, c.h, scratch.dir / "shot.jpg");
    ASSERT_EQ(cap.w, 640);
    ASSERT_EQ(cap.h, 480);
    for (int x : {5, 320, 634}) {
      for (int y = 0; y < 480; ++y) {
        int v = cap.At(x, y);
        if (y >= c.firstRow + 2 && y <= c.lastRow - 2) EXPECT_GT(v, kBright) << x << "," << y;
        if (y < c.firstRow - 2 || (c.partialLast < 0 ? y > c.lastRow + 2 : y > c.lastRow + 3))
          EXPECT_LT(v, kDark) << x << "," << y;
      }
      if (c.firstRow > 0) {
        EXPECT_LT(cap.At(x, c.firstRow - 1), 128);
        EXPECT_GT(cap.At(x, c.firstRow), 128);
      }
      if (c.partialLast >= 0) EXPECT_NEAR(cap.At(x, c.lastRow + 1), c.partialLast, 45) << x;
      else EXPECT_GT(cap.At(x, 479), kBright);
    }
  }
}

TEST(ScreenCapture, PillarboxedColumnsOfA1280x1024Screen) {
  Scratch scratch;
  // The picture 1200 wide from column 40 of the canvas: thumbnail columns 20..619.
  Capture cap = CaptureWhiteScreen(1280, 1024, scratch.dir / "shot.jpg");
  ASSERT_EQ(cap.w, 640);
  for (int y : {2, 240, 477})
    for (int x = 0; x < 640; ++x) {
      int v = cap.At(x, y);
      if (x <= 17 || x >= 622) EXPECT_LT(v, kDark) << x << "," << y;
      if (x >= 22 && x <= 617) EXPECT_GT(v, kBright) << x << "," << y;
    }
  EXPECT_LT(cap.At(19, 240), 128);
  EXPECT_GT(cap.At(20, 240), 128);
  EXPECT_GT(cap.At(619, 240), 128);
  EXPECT_LT(cap.At(620, 240), 128);
}

TEST(ScreenCapture, AnswersZeroWithoutAFrameOrAPlaceToWrite) {
  Scratch scratch;
  MediaBuilder idle;
  EXPECT_EQ(idle.CapturePlayerScreen((scratch.dir / "a.jpg").string()), 0);
  EXPECT_FALSE(fs::exists(scratch.dir / "a.jpg"));

  OutputSettings s;
  s.width = 320;
  s.height = 240;
  s.frameRate = 0;
  MediaBuilder b;
  ASSERT_EQ(b.Initialize(CreateCompositorWindow(s)), S_OK);
  EXPECT_EQ(b.CapturePlayerScreen(""), 0);
  EXPECT_EQ(b.CapturePlayerScreen((scratch.dir / "missing" / "a.jpg").string()), 0);
  // A capture replaces an older file whole and leaves nothing beside it.
  fs::path file = scratch.dir / "b.jpg";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
  EXPECT_EQ(b.CapturePlayerScreen(file.string()), 1);
  EXPECT_GT(fs::file_size(file), 100u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(scratch.dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
  b.Terminate();
}

}  // namespace
