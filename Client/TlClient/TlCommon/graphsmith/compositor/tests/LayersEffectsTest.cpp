// Effects, the text-message layer and the identify layer, read back from the output.
#include "../Effects.h"
#include "Scene.h"

#include <platform/Time.h>

namespace {

using namespace graphsmith;
using scene::Rgb;

// Checks moving and overlaid content by setting it to a known moment and probing a few pixels of
// the picture read back. The fixture opens a compositor with a fixed background and supplies a
// two-colour source and plain textures; a test triggers an effect or moves a layer, calls Read to
// refresh the stored picture, and looks at it through At. Effects are registered on the wizard
// before the source they belong to is attached, and are started through the mixer with a start
// time on the tick clock. The text and identify layers are set on the engine and stay out of sight
// until SetRun(true).
const Rgb kBg{0x60, 0x40, 0x20};
const Rgb kRed{255, 0, 0}, kBlue{0, 0, 255};

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputSettings s;
    s.frameRate = 0;
    window_ = CreateCompositorWindow(s);
    wizard_ = CreateWizard();
    ASSERT_EQ(wizard_->Initialize(0, window_, nullptr), S_OK);
    ASSERT_EQ(wizard_->GetRenderEngine(&engine_), S_OK);
    ASSERT_EQ(engine_->GetMixerControl(&mixer_), S_OK);
    ASSERT_EQ(engine_->GetDevice(&device_), S_OK);
    // kBg has to be this same colour as an Rgb, since the tests expect kBg wherever nothing is
    // drawn.
    ASSERT_EQ(mixer_->SetBackgroundColor(scene::kBackground), S_OK);
  }
  void TearDown() override { wizard_->Terminate(); }

  // Replaces px_, the picture At looks into. Without a new Read after a change, At would still
  // give the old pixels.
  void Read() {
    int w = 0, h = 0;
    ASSERT_EQ(wizard_->ReadFrame(&w, &h, &px_), S_OK);
  }
  Rgb At(int x, int y) const { return scene::At(px_, 1920, x, y); }

  // A full-output source: left half red, right half blue.
  DWORD AttachTwoColour() {
    // Takes up the effects registered before it: in the effect test the first source attached
    // after SetInEffect has the effect and the second has none.
    std::shared_ptr<IVideoSink> sink;
    DWORD id = 0;
    EXPECT_EQ(wizard_->Attach(&sink, &id), S_OK);
    auto px = std::make_shared<std::vector<uint8_t>>(16 * 16 * 4, 0);
    // Pixels are four bytes with blue first, so offset 2 makes the left eight columns red and
    // offset 0 the right eight blue.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) (*px)[(y * 16 + x) * 4 + (x < 8 ? 2 : 0)] = 255;
    VideoFrame f;
    f.width = f.height = 16;
    f.plane[0] = px->data();
    f.pitch[0] = 64;
    f.keep = px;
    f.presentNs = VideoFrame::kShowAtOnce;
    sink->PushFrame(std::move(f));
    sinks_.push_back(sink);
    return id;
  }

  // The colour comes in memory order, blue, green, red, alpha, not as in Rgb. The rows are filled
  // as one run of w * h pixels with no padding.
  std::shared_ptr<Texture> Solid(int w, int h, TextureFormat fmt, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    std::shared_ptr<Texture> t;
    EXPECT_EQ(device_->CreateTexture(w, h, fmt, &t), S_OK);
    uint8_t* p = t->Lock();
    for (int i = 0; i < w * h; ++i) p[i * 4] = b, p[i * 4 + 1] = g, p[i * 4 + 2] = r, p[i * 4 + 3] = a;
    t->Unlock();
    return t;
  }

  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IMultiVMR9RenderEngine> engine_;
  std::shared_ptr<IMultiVMR9MixerControl> mixer_;
  std::shared_ptr<IRenderDevice> device_;
  std::vector<std::shared_ptr<IVideoSink>> sinks_;
  std::vector<uint8_t> px_;
};

TEST(EffectNames, LooksAndDirections) {
  // The table pins how names are matched: "Fade In" and "fade in" give different looks, so case
  // counts there, while the option "t2b" works in lower case. An empty option, or one that names
  // no direction such as "Y", falls back to L2R.
  struct Case {
    const char* name;
    const char* option;
    EffectLook look;
    EffectDir dir;
  } cases[] = {
      {"Qel_Fx_Push2::PushMe", "R2L", EffectLook::Push, EffectDir::R2L},
      {"Qel_Fx_Reveal2::BlindsFantasy3", "t2b", EffectLook::Blinds, EffectDir::T2B},
      {"Qel_Fx_Reveal2::Blocks", "", EffectLook::Blocks, EffectDir::L2R},
      {"Qel_Fx_Reveal2::Curtain", "B2T", EffectLook::Wipe, EffectDir::B2T},
      {"Qel_Fx_Slide::Wipe", "L2R", EffectLook::Wipe, EffectDir::L2R},
      {"Qel_Fx_FlyOn::Dissolve", "", EffectLook::Cut, EffectDir::L2R},
      {"Fade In", "", EffectLook::Cut, EffectDir::L2R},
      {"fade in", "", EffectLook::Dissolve, EffectDir::L2R},
      {"Qel_Fx_Spin3D::Cube", "Y", EffectLook::Dissolve, EffectDir::L2R},
  };
  for (const Case& c : cases) {
    // Out-of-range numbers are passed on purpose: 0 divisions become 8, and a delay of -5 becomes
    // 0.
    EffectSpec fx = MakeEffect(c.name, c.option, 1000, 0, -5);
    EXPECT_EQ(fx.look, c.look) << c.name;
    EXPECT_EQ(fx.dir, c.dir) << c.name;
    EXPECT_EQ(fx.div, 8) << c.name;
    EXPECT_EQ(fx.delayMs, 0u) << c.name;
  }
}

TEST_F(Output, InAndOutEffectsRunOnTheTickClock) {
  // A thousand seconds, so that a slow machine cannot spoil the checks: a whole second of delay
  // moves an effect by 0.1%, about 2 pixels of 1920, and the probes lie 480 pixels from the
  // middle.
  const uint32_t longMs = 1000000;
  // Push from the left, halfway: the right half of the picture (blue) fills the left half.
  ASSERT_TRUE(wizard_->SetInEffect("Qel_Fx_Push2::PushMe", "L2R", "In", longMs, 0, 0));
  ASSERT_TRUE(wizard_->SetOutEffect("Qel_Fx_Reveal2::Wipe", "L2R", "Out", longMs, 0, 0));
  DWORD id = AttachTwoColour();
  DWORD plain = AttachTwoColour();
  EXPECT_FALSE(mixer_->DoInEffect(plain, plat::TickCount())) << "no effect registered for it";
  // The second source was attached later and covers the whole output, so it would hide the one
  // under test.
  ASSERT_EQ(mixer_->Show(plain, false), S_OK);

  // The start is given as half the length ago, which puts the effect at its midpoint at once,
  // without waiting.
  ASSERT_TRUE(mixer_->DoInEffect(id, plat::TickCount() - longMs / 2));
  Read();
  // Halfway, the picture is shifted 960 pixels to the left, so column 480 shows its column 1440,
  // which is blue, and column 1440 is bare.
  EXPECT_TRUE(scene::Near(At(480, 540), kBlue, 0));
  EXPECT_TRUE(scene::Near(At(1440, 540), kBg, 0));

  // A start still delayed shows nothing yet; a start long past shows the source whole.
  ASSERT_TRUE(mixer_->DoInEffect(id, plat::TickCount() + longMs / 2));
  Read();
  EXPECT_TRUE(scene::Near(At(480, 540), kBg, 0));
  // Twice the length ago is past the end, and the source must then stand in its normal place.
  ASSERT_TRUE(mixer_->DoInEffect(id, plat::TickCount() - 2 * longMs));
  Read();
  EXPECT_TRUE(scene::Near(At(480, 540), kRed, 0));
  EXPECT_TRUE(scene::Near(At(1440, 540), kBlue, 0));

  // Wiping out left to right: halfway, the left half is cleared.
  ASSERT_TRUE(mixer_->DoOutEffect(id, plat::TickCount() - longMs / 2));
  Read();
  EXPECT_TRUE(scene::Near(At(480, 540), kBg, 0));
  EXPECT_TRUE(scene::Near(At(1440, 540), kBlue, 0));
  // Ended: out of sight until shown again.
  ASSERT_TRUE(mixer_->DoOutEffect(id, plat::TickCount() - 2 * longMs));
  Read();
  EXPECT_TRUE(scene::Near(At(1440, 540), kBg, 0));
  // Read a second time, because the source must stay hidden in later pictures too, not just in the
  // one that finds the effect ended.
  Read();
  EXPECT_TRUE(scene::Near(At(1440, 540), kBg, 0));
  ASSERT_EQ(mixer_->Show(id, true), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(1440, 540), kBlue, 0));
}

TEST_F(Output, DissolveAndBlindsHalfway) {
  const uint32_t longMs = 1000000;
  // A name that matches no known effect falls back to a dissolve.
  ASSERT_TRUE(wizard_->SetInEffect("Some_Unknown::Effect", "", "In", longMs, 0, 0));
  DWORD fade = AttachTwoColour();
  ASSERT_TRUE(mixer_->DoInEffect(fade, plat::TickCount() - longMs / 2));
  Read();
  // Half of red over the background is about (176, 32, 16).
  EXPECT_TRUE(scene::Near(At(480, 540), scene::Blend(kRed, kBg, 0.5f), 3));
  // Removes the faded source, so that the gaps between the blinds show the background.
  ASSERT_EQ(wizard_->Detach(fade), S_OK);

  // Four vertical blinds opening left to right, halfway: each strip's left half shows.
  ASSERT_TRUE(wizard_->SetInEffect("Qel_Fx_Reveal2::BlindsFantasy3", "L2R", "In", longMs, 4, 0));
  DWORD blinds = AttachTwoColour();
  ASSERT_TRUE(mixer_->DoInEffect(blinds, plat::TickCount() - longMs / 2));
  Read();
  // Four strips are 480 pixels wide and half open, so each shows its first 240. Column 100 is in
  // the open part and 380 is not; 1540 and 1860 lie 100 and 420 into the last strip.
  EXPECT_TRUE(scene::Near(At(100, 540), kRed, 0));
  EXPECT_TRUE(scene::Near(At(380, 540), kBg, 0));
  EXPECT_TRUE(scene::Near(At(1540, 540), kBlue, 0));
  EXPECT_TRUE(scene::Near(At(1860, 540), kBg, 0));
}

TEST_F(Output, TextLayerCrawls) {
  std::shared_ptr<IMultiVMR9TMLayer> tm = CreateTMLayer();
  ASSERT_EQ(engine_->SetTMLayer(tm), S_OK);
  std::shared_ptr<IMultiVMR9TMLayer> got;
  ASSERT_EQ(engine_->GetTMLayer(&got), S_OK);
  EXPECT_EQ(got, tm);

  // A 200 x 50 message: left half opaque red, right half clear; shown 1:1 at (200, 500).
  std::shared_ptr<Texture> msg = Solid(200, 50, TextureFormat::A8R8G8B8, 0, 0, 255, 255);
  // Only alpha is cleared, and the colour bytes stay red, so the right half vanishes only if alpha
  // is respected.
  uint8_t* p = msg->Lock();
  for (int y = 0; y < 50; ++y)
    for (int x = 100; x < 200; ++x) p[(y * 200 + x) * 4 + 3] = 0;
  msg->Unlock();
  ASSERT_EQ(tm->SetMsgTexture(msg), S_OK);
  // After the source rectangle come the place and the size, both as fractions of the 1920 x 1080
  // output named at the end.
  ASSERT_EQ(tm->SetMsgPosition(0, 0, 1, 1, 200.f / 1920, 500.f / 1080, 200.f / 1920, 50.f / 1080, 0, 1920, 1080),
            S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(250, 520), kBg, 0)) << "not shown before SetRun(true)";
  ASSERT_EQ(tm->SetRun(true), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(250, 520), kRed, 0));
  EXPECT_TRUE(scene::Near(At(350, 520), kBg, 0));

  // Half a message length to the right: clamped, nothing follows it in.
  ASSERT_EQ(tm->Move(0.5f, 0.f), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(250, 520), kBg, 0));
  EXPECT_TRUE(scene::Near(At(350, 520), kRed, 0));
  EXPECT_TRUE(scene::Near(At(420, 520), kBg, 0)) << "stays inside its rectangle";
  // Three quarters, wrapped: the message repeats into the space it left.
  ASSERT_EQ(tm->Move(0.25f, 0.f), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(220, 520), kBg, 0));
  ASSERT_EQ(device_->SetTextureWrap(true), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(220, 520), kRed, 0));
  EXPECT_TRUE(scene::Near(At(300, 520), kBg, 0));
  EXPECT_TRUE(scene::Near(At(380, 520), kRed, 0));
  ASSERT_EQ(device_->SetTextureWrap(false), S_OK);

  // Background: opaque blue strip at half transparency under the clear part.
  ASSERT_EQ(tm->SetBkTexture(Solid(200, 50, TextureFormat::X8R8G8B8, 255, 0, 0, 0)), S_OK);
  ASSERT_EQ(tm->SetBkPosition(0, 0, 1, 1, 200.f / 1920, 500.f / 1080, 200.f / 1920, 50.f / 1080, 0, 1920, 1080),
            S_OK);
  ASSERT_EQ(tm->SetBkTransparent(true), S_OK);
  ASSERT_EQ(tm->SetBkTransparency(50), S_OK);
  Read();
  // With wrapping off again, the moved message leaves column 220 free, so only the strip mixes
  // with the background there.
  EXPECT_TRUE(scene::Near(At(220, 520), scene::Blend(kBlue, kBg, 0.5f), 3));
  // Stopping the layer takes away the strip along with the message.
  ASSERT_EQ(tm->SetRun(false), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(220, 520), kBg, 0));
}

TEST_F(Output, LongMessageShowsTheBitmapWindow) {
  std::shared_ptr<IMultiVMR9TMLayer> tm = CreateTMLayer();
  ASSERT_EQ(engine_->SetTMLayer(tm), S_OK);
  // A 1000-pixel message, red only in its columns 300..399; the texture is a 200 window.
  std::vector<uint8_t> bmp(1000 * 50 * 4, 0);
  for (int y = 0; y < 50; ++y)
    for (int x = 300; x < 400; ++x) bmp[(y * 1000 + x) * 4 + 2] = 255, bmp[(y * 1000 + x) * 4 + 3] = 255;
  std::shared_ptr<Texture> window;
  ASSERT_EQ(device_->CreateTexture(200, 50, TextureFormat::A8R8G8B8, &window), S_OK);
  // The small texture is what gets drawn; the long bitmap set next is the store that MovePixels
  // fills it from.
  ASSERT_EQ(tm->SetMsgTexture(window), S_OK);
  ASSERT_EQ(tm->SetMsgBitmap(1000, 50, std::move(bmp)), S_OK);
  ASSERT_EQ(tm->SetMsgPosition(0, 0, 1, 1, 0.f, 0.f, 200.f / 1920, 50.f / 1080, 0, 1920, 1080), S_OK);
  ASSERT_EQ(tm->SetRun(true), S_OK);

  // Bitmap column 250 lands on window column 0, so the red columns 300..399 appear at 50..149.
  // Column 20 is before them and 180 after.
  ASSERT_EQ(tm->MovePixels(250, 0, 200, 50, 0, 0), S_OK);  // bitmap 250..449
  Read();
  EXPECT_TRUE(scene::Near(At(20, 20), kBg, 0));
  EXPECT_TRUE(scene::Near(At(100, 20), kRed, 0));
  EXPECT_TRUE(scene::Near(At(180, 20), kBg, 0));
  // Now red begins before the window: bitmap columns 350..399 fill window columns 0..49, and the
  // rest is clear.
  ASSERT_EQ(tm->MovePixels(350, 0, 200, 50, 0, 0), S_OK);  // bitmap 350..549
  Read();
  EXPECT_TRUE(scene::Near(At(20, 20), kRed, 0));
  EXPECT_TRUE(scene::Near(At(100, 20), kBg, 0));
  // An offset outside the bitmap is accepted and must leave the window clear, not showing what the
  // last move put there.
  ASSERT_EQ(tm->MovePixels(-1000000000, -5, 200, 50, 0, 0), S_OK);  // far off the bitmap
  Read();
  EXPECT_TRUE(scene::Near(At(20, 20), kBg, 0));
  // A 1000 x 50 bitmap needs 200000 bytes, so a buffer of 10 is refused.
  EXPECT_EQ(tm->SetMsgBitmap(1000, 50, std::vector<uint8_t>(10)), E_INVALIDARG);
}

TEST_F(Output, IdentifyLayerShowsItsTexture) {
  std::shared_ptr<IMultiVMR9IdentifyLayer> id = CreateIdentifyLayer();
  ASSERT_EQ(engine_->SetIdentifyLayer(id), S_OK);
  // Translucent white (alpha 136) in the box inside the 5% / 7% margins.
  ASSERT_EQ(id->SetTexture(Solid(64, 64, TextureFormat::A8R8G8B8, 255, 255, 255, 136)), S_OK);
  // Covers columns 96 to 1823 and rows 75 to 1004, so column 50, probed below, lies in the left
  // margin.
  ASSERT_EQ(id->SetPosition(0, 0, 1, 1, 96.f / 1920, 75.f / 1080, 1728.f / 1920, 930.f / 1080), S_OK);
  ASSERT_EQ(id->SetIdentifyData(600000, "PC-1", "10.0.0.1"), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(960, 540), kBg, 0));
  ASSERT_EQ(id->SetRun(true), S_OK);
  Read();
  // 136 / 255 is about 0.533, which lifts the background to roughly (181, 166, 151).
  EXPECT_TRUE(scene::Near(At(960, 540), scene::Blend(Rgb{255, 255, 255}, kBg, 136.f / 255), 3));
  EXPECT_TRUE(scene::Near(At(50, 540), kBg, 0)) << "margin";
  // A null layer is accepted and takes the current one off the output.
  ASSERT_EQ(engine_->SetIdentifyLayer(nullptr), S_OK);
  Read();
  EXPECT_TRUE(scene::Near(At(960, 540), kBg, 0));
}

}  // namespace
