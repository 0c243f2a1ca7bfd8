// The identify screens: the box inside the margins, its translucent fill, the text centred
// in it at the sizes the window's width asks for, as the composed frame shows them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <graphsmith/CairoText.h>
#include <graphsmith/IdentifyText.h>
#include <graphsmith/MediaBuilder.h>

namespace {

using namespace graphsmith;

// Checks the identify screens along two paths. With a real layer, the text class draws a texture,
// the builder's compositor blends it over a plain ground, and the tests read the frame back to
// probe colours, measure the dark text and compare it with a stored picture. With a recording
// layer nothing is composed, and the tests look at the texture, position and data handed over. In
// both, the layer has to be set before the message is created.
struct Rgb {
  int r, g, b;
};
// The same colour that TextScreen passes to SetColor as 0x00204060: red sits in the lowest byte
// there, so 0x60 is red and 0x20 is blue. Change both together.
const Rgb kBg{0x60, 0x40, 0x20};

// Stands in for the compositor's layer and keeps the last values it was given. The name and
// address are copied into strings, so they stay valid after the caller's views are gone.
struct RecordingIdentifyLayer : IMultiVMR9IdentifyLayer {
  std::string name, address;
  DWORD ms = 0;
  // In the order of SetPosition's arguments: 0 to 3 hold a to d, 4 to 7 hold x, y, w, h.
  float pos[8] = {};
  std::shared_ptr<Texture> texture;
  HRESULT SetIdentifyData(DWORD d, std::string_view n, std::string_view a) override {
    ms = d, name = n, address = a;
    return S_OK;
  }
  HRESULT SetRun(bool) override { return S_OK; }
  HRESULT SetPosition(float a, float b, float c, float d, float x, float y, float w, float h) override {
    float v[8] = {a, b, c, d, x, y, w, h};
    std::copy(v, v + 8, pos);
    return S_OK;
  }
  HRESULT SetTexture(std::shared_ptr<Texture> t) override {
    texture = std::move(t);
    return S_OK;
  }
};

// A compositor drawing into memory, with the builder that owns its wizard and device. The
// destructor terminates the builder before any member is released. A text object declared after
// the screen in a test is destroyed before it.
struct TextScreen {
  int w, h;
  std::shared_ptr<ICompositorWindow> window;
  MediaBuilder builder;
  std::shared_ptr<IRenderDevice> device;
  TextScreen(int width, int height) : w(width), h(height) {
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
  ~TextScreen() { builder.Terminate(); }
  std::vector<uint8_t> Frame() {
    int fw = 0, fh = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(builder.GetWizard()->ReadFrame(&fw, &fh, &px), S_OK);
    return px;
  }
  // Pixels are four bytes in the order blue, green, red, unused, in rows without padding, so red
  // is read from byte 2. The point must lie inside the screen and px must be a whole frame.
  Rgb At(const std::vector<uint8_t>& px, int x, int y) const {
    const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
    return Rgb{p[2], p[1], p[0]};
  }
};

// Ink of the text: the dark pixels' bounding box.
struct Box {
  // Starts inside out, so the first dark pixel sets all four edges. If r is still -1 afterwards,
  // no ink was found; callers check that before using the box.
  int l = INT_MAX, t = INT_MAX, r = -1, b = -1;
};
// A red value below 60 tells text from the rest: the ground has 96 and the translucent fill about
// 181. Paler pixels on the glyphs' edges are left out, and both ends of the box are inclusive.
Box Ink(const TextScreen& s, const std::vector<uint8_t>& px) {
  Box box;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      if (s.At(px, x, y).r < 60) {
        box.l = std::min(box.l, x), box.r = std::max(box.r, x);
        box.t = std::min(box.t, y), box.b = std::max(box.b, y);
      }
  return box;
}

// Compares a reduced copy of the frame, so small differences in glyph edges average out. With step
// 8, a 1920x1080 frame becomes 240x135, each pixel the mean of 64. Rows or columns left over by
// the division are dropped.
void ExpectGolden(const std::string& name, const TextScreen& s, const std::vector<uint8_t>& frame, int step) {
  const int ow = s.w / step, oh = s.h / step;
  std::vector<uint8_t> got(static_cast<size_t>(ow) * oh * 4);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      int sum[3] = {0, 0, 0};
      for (int dy = 0; dy < step; ++dy)
        for (int dx = 0; dx < step; ++dx)
          for (int c = 0; c < 3; ++c) sum[c] += frame[(static_cast<size_t>(y * step + dy) * s.w + x * step + dx) * 4 + c];
      uint8_t* o = &got[(static_cast<size_t>(y) * ow + x) * 4];
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(sum[c] / (step * step));
      o[3] = 255;
    }
  std::string path = (std::filesystem::path(__FILE__).parent_path() / "golden" / (name + ".png")).string();
  // In update mode the picture is written to the source tree and the function returns, so nothing
  // is compared in that run.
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
        // A pixel counts once, however many of its channels differ by more than 16. At 240x135 the
        // limit below is 32400 / 500, so 64 pixels may be off.
        ++off;
        break;
      }
    }
  EXPECT_LE(off, ow * oh / 500) << name << ": " << off << " pixels off, worst channel difference " << worst;
}

bool Near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

TEST(IdentifyNumText, BoxFillAndCentredNumberOnFullHd) {
  TextScreen s(1920, 1080);
  std::shared_ptr<IMultiVMR9IdentifyLayer> layer;
  ASSERT_EQ(s.builder.CreateIdentLayer(&layer), S_OK);
  IdentifyNumText num;
  ASSERT_EQ(num.SetIdentLayer(s.window, s.device, layer), S_OK);
  ASSERT_TRUE(num.SetMessageData(7, 600000));
  ASSERT_EQ(num.CreateMessage(1920, 1080), S_OK);
  EXPECT_EQ(num.GetFontSize(), 132);
  ASSERT_TRUE(num.SetRun(true));
  std::vector<uint8_t> px = s.Frame();

  // Margins of 96 and 75 pixels: the box spans 96..1823 by 75..1004.
  const Rgb fill{(255 * 136 + kBg.r * 119 + 127) / 255, (255 * 136 + kBg.g * 119 + 127) / 255,
                 (255 * 136 + kBg.b * 119 + 127) / 255};
  struct Probe {
    int x, y;
    bool inBox;
  } probes[] = {{95, 500, false}, {96, 500, true}, {1823, 500, true}, {1824, 500, false},
                {500, 74, false}, {500, 75, true}, {500, 1004, true}, {500, 1005, false}};
  // The probes come in pairs on either side of each edge, so a box shifted or resized by one pixel
  // fails. The fill is white at 136/255 over the ground: red is (34680 + 11424 + 127) / 255 = 181,
  // green 166, blue 151. The tolerance of 2 leaves room for rounding in the blend.
  for (const Probe& p : probes) {
    Rgb got = s.At(px, p.x, p.y);
    EXPECT_TRUE(Near(got, p.inBox ? fill : kBg, 2))
        << p.x << "," << p.y << ": " << got.r << " " << got.g << " " << got.b;
  }

  // The number, 132 points = 176 pixels: a bold figure stands 1409/2048 em, 121 pixels.
  Box ink = Ink(s, px);
  ASSERT_GE(ink.r, 0) << "no text drawn";
  // Pixels 0 to 1919 have their middle at 959.5, hence the half pixel taken off.
  EXPECT_NEAR((ink.l + ink.r) / 2.0, 960.0 - 0.5, 2.0);
  EXPECT_NEAR((ink.t + ink.b) / 2.0, 540.0 - 0.5, 0.03 * 176) << "the line, not the ink, is centred";
  // Both edges of the ink are inclusive, so the height needs the 1 added.
  EXPECT_NEAR(ink.b - ink.t + 1, 1409.0 / 2048 * 176, 3);
  ExpectGolden("identify_number", s, px, 8);

  // Hidden when the layer is deleted.
  ASSERT_EQ(s.builder.DeleteIdentLayer(), S_OK);
  // Needs a new frame, since px still holds the picture with the box. Tolerance 0: no trace of the
  // fill may remain.
  EXPECT_TRUE(Near(s.At(s.Frame(), 500, 500), kBg, 0));
}

// The size scales with width / 1920 alone: 1280 gives 132 * 1280 / 1920 = 88, although 1024 is
// nearly full height. The screen itself is only 64x36, so the sizes must come from CreateMessage's
// arguments.
TEST(IdentifyNumText, FontSizeFollowsTheWindowWidth) {
  TextScreen s(64, 36);
  auto layer = std::make_shared<RecordingIdentifyLayer>();
  struct Case {
    int width, height, points;
  } cases[] = {{1920, 1080, 132}, {960, 540, 66}, {1280, 1024, 88}, {3840, 2160, 264}};
  for (const Case& c : cases) {
    IdentifyNumText num;
    ASSERT_EQ(num.SetIdentLayer(s.window, s.device, layer), S_OK);
    num.SetMessageData(12, 600000);
    ASSERT_EQ(num.CreateMessage(c.width, c.height), S_OK);
    EXPECT_EQ(num.GetFontSize(), c.points) << c.width;
    // Margins are cut to whole pixels, not rounded: 1080 * 0.07 = 75.6 gives 75. The texture is
    // the window less two margins, 1728x930 for full HD.
    const int mx = static_cast<int>(c.width * 0.05), my = static_cast<int>(c.height * 0.07);
    ASSERT_NE(layer->texture, nullptr);
    EXPECT_EQ(layer->texture->Width(), c.width - 2 * mx);
    EXPECT_EQ(layer->texture->Height(), c.height - 2 * my);
    // The layer takes its place as fractions of the window, so x is 96 / 1920 = 0.05 here for full
    // HD.
    EXPECT_FLOAT_EQ(layer->pos[4], static_cast<float>(mx) / c.width);
    EXPECT_FLOAT_EQ(layer->pos[7], static_cast<float>(c.height - 2 * my) / c.height);
  }
}

TEST(IdentifyText, BaseSizeByTextLengthAndTwoCentredLines) {
  TextScreen s(1920, 1080);
  auto layer = std::make_shared<RecordingIdentifyLayer>();
  struct Case {
    size_t nameLen;
    int points;  // the address "10.1.2.3" and the new line add 9
  } cases[] = {{20, 132}, {21, 120}, {40, 120}, {41, 80}, {90, 80}, {91, 65}, {141, 30}, {259, 30}};
  // Each pair sits on either side of a limit in the total length: 20 + 9 = 29 still gets 132
  // points, 21 + 9 = 30 drops to 120. The next drops come at 50 and 100.
  for (const Case& c : cases) {
    IdentifyText idt;
    ASSERT_EQ(idt.SetIdentLayer(s.window, s.device, layer), S_OK);
    ASSERT_TRUE(idt.SetMessageData(600000, std::string(c.nameLen, 'n'), "10.1.2.3"));
    ASSERT_EQ(idt.CreateMessage(1920, 1080), S_OK);
    EXPECT_EQ(idt.GetFontSize(), c.points) << c.nameLen;
    EXPECT_EQ(layer->name, std::string(c.nameLen, 'n'));
    EXPECT_EQ(layer->address, "10.1.2.3");
    EXPECT_EQ(layer->ms, 600000u);
  }
  // The last limit is tested directly on the total length, without a name and address.
  EXPECT_EQ(IdentifyText::BaseFontPoints(499), 30);
  EXPECT_EQ(IdentifyText::BaseFontPoints(500), 10);

  // Composed: name over address, both centred on the screen's middle.
  std::shared_ptr<IMultiVMR9IdentifyLayer> real;
  ASSERT_EQ(s.builder.CreateIdentLayer(&real), S_OK);
  IdentifyText idt;
  ASSERT_EQ(idt.SetIdentLayer(s.window, s.device, real), S_OK);
  ASSERT_TRUE(idt.SetMessageData(600000, "WALL-PC-07", "192.168.10.17"));
  ASSERT_EQ(idt.CreateMessage(1920, 1080), S_OK);
  ASSERT_TRUE(idt.SetRun(true));
  std::vector<uint8_t> px = s.Frame();
  Box ink = Ink(s, px);
  ASSERT_GE(ink.r, 0);
  EXPECT_NEAR((ink.l + ink.r) / 2.0, 959.5, 3.0);
  EXPECT_NEAR((ink.t + ink.b) / 2.0, 539.5, 12.0);
  // The text is 10 + 13 + 1 = 24 characters, so it is drawn at 132 points, where one figure is 121
  // pixels high. Ink taller than two figures cannot come from a single line.
  EXPECT_GT(ink.b - ink.t, 2 * 121) << "two lines";
  ExpectGolden("identify_name", s, px, 8);
}

TEST(IdentifyText, RefusesMissingDataAndObjects) {
  TextScreen s(64, 36);
  auto layer = std::make_shared<RecordingIdentifyLayer>();
  IdentifyText idt;
  EXPECT_FALSE(idt.SetRun(true));
  EXPECT_EQ(idt.SetPosition(0, 0, 1, 1, 0, 0, 1, 1), E_POINTER);
  EXPECT_EQ(idt.CreateMessage(1920, 1080), E_POINTER);
  EXPECT_EQ(idt.SetIdentLayer(nullptr, s.device, layer), E_POINTER);
  // A null device is taken, and refused when drawing.
  ASSERT_EQ(idt.SetIdentLayer(s.window, nullptr, layer), S_OK);
  EXPECT_EQ(idt.CreateMessage(1920, 1080), E_POINTER);
  // A failed draw must not reach the layer.
  EXPECT_EQ(layer->texture, nullptr);

  ASSERT_EQ(idt.SetIdentLayer(s.window, s.device, layer), S_OK);
  ASSERT_TRUE(idt.SetMessageData(5, "PC-1", "10.0.0.1"));
  // Data is taken whole or not at all: the name and the time given here are valid, yet the empty
  // address keeps them out too.
  EXPECT_FALSE(idt.SetMessageData(6, "PC-2", ""));
  EXPECT_FALSE(idt.SetMessageData(6, "", "10.0.0.2"));
  EXPECT_EQ(idt.SetText(""), E_POINTER);
  ASSERT_EQ(idt.CreateMessage(320, 240), S_OK);
  EXPECT_EQ(layer->name, "PC-1") << "the refused data left the held data alone";
  EXPECT_EQ(layer->address, "10.0.0.1");
  EXPECT_EQ(layer->ms, 5u);

  // Window sizes from outside: nothing drawn for none or one beyond any surface.
  layer->texture.reset();
  // Zero, negative and huge sizes. The last one fits an int on each side, but its 40,000,000,000
  // pixels do not fit 32 bits.
  for (auto [w, h] : {std::pair{0, 1080}, std::pair{1920, -5}, std::pair{INT_MAX, INT_MAX}, std::pair{200000, 200000}})
    EXPECT_EQ(idt.CreateMessage(w, h), E_INVALIDARG) << w << "x" << h;
  EXPECT_EQ(layer->texture, nullptr);
}

}  // namespace
