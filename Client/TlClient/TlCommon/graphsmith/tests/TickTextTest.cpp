// The ticker overlay: measuring, fallback font, the long-message texture and bitmap, the
// crawl as the composed frame shows it, and refusals of sizes no layer could hold.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <graphsmith/CairoText.h>
#include <graphsmith/MediaBuilder.h>
#include <graphsmith/TickText.h>

namespace {

// The font libraries keep what they loaded to the end of the process; the thread's font map
// is given back after the last test, so the leak checker counts only what the text drawing
// itself leaves. Cairo's font caches and fontconfig's configuration stay: they hang off
// static data, which the checker sees, and emptying them asserts while a font is still held
// (fontconfig's, when the font map's loader thread or cairo's cache still holds one).
class FontCaches : public ::testing::Environment {
 public:
  void TearDown() override { pango_cairo_font_map_set_default(nullptr); }
};
const auto* const kFontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

using namespace graphsmith;

constexpr int kW = 1920, kH = 1080;

// Records what the ticker hands the layer; answers can be made to fail.
struct RecordingTMLayer : IMultiVMR9TMLayer {
  HRESULT failTexture = S_OK, failBitmap = S_OK;
  std::shared_ptr<Texture> msg, bk;
  int bmpW = 0, bmpH = 0;
  size_t bmpBytes = 0;
  float pos[8] = {};
  int ints[3] = {};
  int pixels[6] = {};
  HRESULT SetMsgTexture(std::shared_ptr<Texture> t) override {
    if (FAILED(failTexture)) return failTexture;
    msg = std::move(t);
    return S_OK;
  }
  HRESULT SetMsgBitmap(int w, int h, std::vector<uint8_t> px) override {
    if (FAILED(failBitmap)) return failBitmap;
    bmpW = w, bmpH = h, bmpBytes = px.size();
    return S_OK;
  }
  HRESULT SetBkTexture(std::shared_ptr<Texture> t) override {
    bk = std::move(t);
    return S_OK;
  }
  HRESULT SetRun(bool) override { return S_OK; }
  HRESULT SetBkTransparent(bool) override { return S_OK; }
  HRESULT SetBkTransparency(uint16_t) override { return S_OK; }
  HRESULT SetMsgPosition(float a, float b, float c, float d, float x, float y, float w, float h, int r, int sw,
                         int sh) override {
    float v[8] = {a, b, c, d, x, y, w, h};
    std::copy(v, v + 8, pos);
    ints[0] = r, ints[1] = sw, ints[2] = sh;
    return S_OK;
  }
  HRESULT SetBkPosition(float, float, float, float, float, float, float, float, int, int, int) override {
    return S_OK;
  }
  HRESULT Move(float, float) override { return S_OK; }
  HRESULT MovePixels(int a, int b, int c, int d, int e, int f) override {
    int v[6] = {a, b, c, d, e, f};
    std::copy(v, v + 6, pixels);
    return S_OK;
  }
};

// A player window composed into memory, with the builder's own layers.
struct Screen {
  std::shared_ptr<ICompositorWindow> window;
  MediaBuilder builder;
  std::shared_ptr<IRenderDevice> device;
  explicit Screen(int w = kW, int h = kH) {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = w;
    s.height = h;
    s.frameRate = 0;
    window = CreateCompositorWindow(s);
    EXPECT_EQ(builder.Initialize(window), S_OK);
    EXPECT_EQ(builder.GetRenderEngine()->GetDevice(&device), S_OK);
    EXPECT_EQ(builder.SetColor(0x00204060), S_OK);
  }
  ~Screen() { builder.Terminate(); }
  std::vector<uint8_t> Frame() {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(builder.GetWizard()->ReadFrame(&w, &h, &px), S_OK);
    return px;
  }
};

// Compares a region of a frame with a committed picture, channel by channel;
// TL_UPDATE_GOLDEN=1 writes the picture instead.
void ExpectGolden(const std::string& name, const std::vector<uint8_t>& frame, int frameW, int x0, int y0, int w,
                  int h, int step = 1) {
  const int ow = w / step, oh = h / step;
  std::vector<uint8_t> got(static_cast<size_t>(ow) * oh * 4);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int dy = 0; dy < step; ++dy)
          for (int dx = 0; dx < step; ++dx)
            sum += frame[((static_cast<size_t>(y0 + y * step + dy)) * frameW + x0 + x * step + dx) * 4 + c];
        got[(static_cast<size_t>(y) * ow + x) * 4 + c] = static_cast<uint8_t>(sum / (step * step));
        got[(static_cast<size_t>(y) * ow + x) * 4 + 3] = 255;
      }
  std::string path = (std::filesystem::path(__FILE__).parent_path() / "golden" / (name + ".png")).string();
  if (const char* u = std::getenv("TL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    ASSERT_TRUE(text::SavePng(path, ow, oh, got)) << path;
    return;
  }
  int gw = 0, gh = 0;
  std::vector<uint8_t> want;
  ASSERT_TRUE(text::LoadPng(path, &gw, &gh, &want)) << path << " (TL_UPDATE_GOLDEN=1 writes it)";
  ASSERT_EQ(gw, ow);
  ASSERT_EQ(gh, oh);
  int off = 0, worst = 0;
  for (size_t i = 0; i < got.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      int d = std::abs(got[i + c] - want[i + c]);
      worst = std::max(worst, d);
      if (d > 16) {
        ++off;
        break;
      }
    }
  // Anti-aliased edges may move a little between font engine builds.
  EXPECT_LE(off, ow * oh / 500) << name << ": " << off << " pixels off, worst channel difference " << worst;
}

TEST(TickText, MeasuresAsTheFontMetricsSayAndKeepsTheFallbackName) {
  auto layer = std::make_shared<RecordingTMLayer>();
  Screen screen(64, 36);
  struct Case {
    const char* font;
    const char* kept;   // the name held after measuring
    float width;        // advance widths from the faces' metrics at 50 px
    float height;       // ascent + descent
  } cases[] = {
      {"Liberation Sans", "Liberation Sans", (1479 + 1139 + 455 + 455 + 1139) * 50.f / 2048, (1854 + 434) * 50.f / 2048},
      {"Arial", "Arial", (1479 + 1139 + 455 + 455 + 1139) * 50.f / 2048, (1854 + 434) * 50.f / 2048},
      // Not installed: replaced by the fixed-pitch fallback, five cells of 1229 units.
      {"No Such Face Tilora", TickText::kFallbackFont, 5 * 1229 * 50.f / 2048, (1705 + 615) * 50.f / 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    TickText t;
    ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
    ASSERT_EQ(t.SetFont(c.font, 50, 0, 0x00FFFFFF), S_OK);
    ASSERT_EQ(t.SetMessageInfo("Hello", kW), S_OK);
    EXPECT_EQ(t.GetFontName(), c.kept);
    EXPECT_NEAR(t.GetTextWidth(), c.width, 0.05f);
    EXPECT_NEAR(t.GetTextHeight(), c.height, 1.0f);
    EXPECT_EQ(t.GetMsgWidth(), static_cast<int>(t.GetTextWidth()));
    EXPECT_EQ(t.GetMsgHeight(), static_cast<int>(t.GetTextHeight()));
    EXPECT_FALSE(t.IsShortMessage());
    // The replacement is what the message is drawn with.
    ASSERT_EQ(t.CreateMessage(1, 1, kW), S_OK);
    EXPECT_EQ(layer->bmpW, t.GetMsgWidth());
  }
}

TEST(TickText, MessagePositionIsNormalisedToTheScreen) {
  Screen screen(64, 36);
  auto layer = std::make_shared<RecordingTMLayer>();
  TickText t;
  ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
  // 80 'c' and 8 digits of Liberation Sans at 54 px measure 2400.26 x 60.33.
  ASSERT_EQ(t.SetFont("Liberation Sans", 54, 0, 0x00FFFFFF), S_OK);
  ASSERT_EQ(t.SetMessageInfo(std::string(80, 'c') + "00000000", kW), S_OK);
  ASSERT_EQ(t.GetMsgWidth(), 2400);
  ASSERT_EQ(t.GetMsgHeight(), 60);
  ASSERT_EQ(t.SetMessagePosition(0, 1020, kW, kH), S_OK);
  const float want[8] = {0.f, 0.f, 1.f, 1.f, 0.f, 1020.f / 1080, 1.25f, 60.f / 1080};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(layer->pos[i], want[i]) << i;
  EXPECT_EQ(layer->ints[0], 0);
  EXPECT_EQ(layer->ints[1], kW);
  EXPECT_EQ(layer->ints[2], kH);
  // The pixel move negates the position it is given.
  ASSERT_EQ(t.Move(100, 7, kW, 60, 0, 0), S_OK);
  const int moved[6] = {-100, -7, kW, 60, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(layer->pixels[i], moved[i]) << i;
}

TEST(TickText, LongMessageReportsWhatDidNotReachTheLayer) {
  Screen screen(64, 36);
  struct Case {
    HRESULT failTexture, failBitmap;
  } cases[] = {{E_FAIL, S_OK}, {S_OK, E_INVALIDARG}, {S_OK, S_OK}};
  for (const Case& c : cases) {
    auto layer = std::make_shared<RecordingTMLayer>();
    layer->failTexture = c.failTexture;
    layer->failBitmap = c.failBitmap;
    TickText t;
    ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
    ASSERT_EQ(t.SetFont("Liberation Sans", 40, 1, 0x0000FFFF), S_OK);
    ASSERT_EQ(t.SetMessageInfo("Breaking news on the wall", kW), S_OK);
    HRESULT want = FAILED(c.failTexture) ? c.failTexture : c.failBitmap;
    EXPECT_EQ(t.CreateMessage(1, 1, kW), want);
    if (want == S_OK) {
      ASSERT_NE(layer->msg, nullptr);
      EXPECT_EQ(layer->msg->Width(), kW);
      EXPECT_EQ(layer->msg->Height(), t.GetMsgHeight());
      EXPECT_EQ(layer->bmpBytes, static_cast<size_t>(t.GetMsgWidth()) * t.GetMsgHeight() * 4);
      // The background takes the height of the message handed over.
      ASSERT_EQ(t.CreateColorBackground(kW), S_OK);
      ASSERT_NE(layer->bk, nullptr);
      EXPECT_EQ(layer->bk->Height(), t.GetMsgHeight());
    }
  }
}

TEST(TickText, RefusesSizesNoMessageMayTakeAndMissingObjects) {
  Screen screen(64, 36);
  auto layer = std::make_shared<RecordingTMLayer>();
  {
    TickText t;
    EXPECT_EQ(t.SetMessageInfo("x", kW), E_POINTER);  // nothing set
    EXPECT_EQ(t.CreateMessage(1, 1), E_POINTER);
    EXPECT_EQ(t.SetMessagePosition(0, 0, kW, kH), E_POINTER);
    EXPECT_FALSE(t.SetRun(true));
    EXPECT_EQ(t.SetTMLayer(screen.window, nullptr, layer), E_POINTER);
    EXPECT_EQ(t.SetFont("", 50, 0, 0), E_FAIL);
  }
  struct Case {
    int fontSize;
    std::string text;
    HRESULT want;
  } cases[] = {
      {100000, "x", E_POINTER},                          // no font of that size is made
      {0, "x", E_POINTER},
      {2000, std::string(4095, 'W'), E_INVALIDARG},      // millions of pixels wide
      {50, "", E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fontSize);
    TickText t;
    ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
    ASSERT_EQ(t.SetFont("Liberation Sans", c.fontSize, 0, 0), S_OK);
    EXPECT_EQ(t.SetMessageInfo(c.text, kW), c.want);
  }
  TickText t;
  ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
  EXPECT_EQ(t.CreateImageBackground(kW, "a.p"), E_INVALIDARG);
  EXPECT_EQ(t.CreateImageBackground(kW, "/nonexistent/bk.png"), VFW_E_NOT_FOUND);
}

TEST(TickText, WrapIsSwitchedOnOnceAndBackToClampAtTheEnd) {
  Screen screen(64, 36);
  auto layer = std::make_shared<RecordingTMLayer>();
  {
    TickText t;
    ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
    bool done = true;
    t.SetWrap(&done);
    EXPECT_FALSE(screen.device->GetTextureWrap()) << "a done flag touches nothing";
    done = false;
    t.SetWrap(&done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(screen.device->GetTextureWrap());
  }
  EXPECT_FALSE(screen.device->GetTextureWrap());
}

// The ticker as the player drives it: a long message on a coloured band at the bottom of
// the screen, crawled leftwards in pixel steps.
TEST(TickText, CrawlShiftsTheComposedTextByItsSteps) {
  Screen screen;
  std::shared_ptr<IMultiVMR9TMLayer> layer;
  ASSERT_EQ(screen.builder.CreateTMLayer(&layer), S_OK);
  TickText t;
  ASSERT_EQ(t.SetTMLayer(screen.window, screen.device, layer), S_OK);
  ASSERT_EQ(t.SetFont("Arial", 40, 1, 0x0000FFFF), S_OK);  // yellow, bold
  ASSERT_EQ(t.SetBkColor(0x00800000), S_OK);               // navy
  ASSERT_EQ(t.SetMessageInfo("Tilora wall ticker: crawling text", kW), S_OK);
  const int h = t.GetMsgHeight();
  ASSERT_EQ(t.CreateMessage(1, 1, kW), S_OK);
  ASSERT_EQ(t.CreateColorBackground(kW), S_OK);
  const int top = kH - h;
  ASSERT_EQ(t.SetBackgroundPosition(0, top, kW, kH), S_OK);
  ASSERT_EQ(t.SetMessagePosition(0.f, 0.f, 1.f, 1.f, 0.f, static_cast<float>(top) / kH, 1.f,
                                 static_cast<float>(h) / kH, kW, kH),
            S_OK);
  ASSERT_TRUE(t.SetRun(true));
  int pos = 100;
  ASSERT_EQ(t.Move(pos, 0, kW, h, 0, 0), S_OK);
  std::vector<uint8_t> before = screen.Frame();
  ExpectGolden("ticker_band", before, kW, 0, top, 640, h);

  constexpr int kStep = 8;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.Move(pos -= kStep, 0, kW, h, 0, 0), S_OK);
  std::vector<uint8_t> after = screen.Frame();
  int textPixels = 0;
  for (int y = top; y < kH; ++y)
    for (int x = 0; x + 5 * kStep < kW; ++x) {
      const uint8_t* a = &after[(static_cast<size_t>(y) * kW + x) * 4];
      const uint8_t* b = &before[(static_cast<size_t>(y) * kW + x + 5 * kStep) * 4];
      ASSERT_TRUE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) << "at " << x << "," << y;
      if (a[1] > 0x80) ++textPixels;  // yellow has green, navy has none
    }
  EXPECT_GT(textPixels, 1000);
  // Above the band the scene is untouched.
  const uint8_t* above = &after[(static_cast<size_t>(top - 1) * kW + 500) * 4];
  EXPECT_EQ(above[2], 0x60);
  EXPECT_EQ(above[1], 0x40);
  EXPECT_EQ(above[0], 0x20);
}

}  // namespace
