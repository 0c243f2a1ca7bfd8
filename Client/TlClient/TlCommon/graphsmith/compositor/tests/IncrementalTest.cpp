// The memory output recomposes only what changed between output frames: after each
// change the picture must equal the one a fresh compositor composes of the same scene.
#include "Scene.h"

#include <cstring>

namespace {

using namespace graphsmith;
using scene::Rgb;

// Compares an output that is changed step by step with one built from nothing in the same state,
// so that leftovers of partial recomposition show as differing pixels. State describes the scene
// as plain values, and Side owns a compositor and turns a State into calls on it, issuing some of
// them only where the state differs from the one before. The main test keeps one live Side through
// all the steps and makes a fresh one after each, while a second test checks the edges of a
// blended area of odd width. On a Side, Open comes first, then Apply, then Read.
struct State {
  Rgb aColour{200, 30, 30};
  _NORMALIZEDRECT aSrc{0.f, 0.f, 1.f, 1.f}, aDst{0.f, 0.f, 0.5f, 1.f};
  bool aVisible = true;
  DWORD aZ = 1;
  // Goes from true to false only: Apply detaches B but never attaches it again, so a later true
  // would address a stream that is gone.
  bool bAttached = true;
  _NORMALIZEDRECT bDst{0.5f, 0.5f, 1.f, 1.f};
  float bAlpha = 1.f;
  DWORD bZ = 2;
  COLORREF background = scene::kBackground;
  DWORD rotation = 0;
  // The total number of moves since the start, not a change. Apply issues just the missing ones,
  // so it may grow but not shrink: from 7 to 12 the live side moves 5 times and a fresh one 12
  // times.
  int crawlSteps = 0;
  bool tickerRun = true;
};

// Exact comparison of floats is right here, because an unchanged rectangle is a copy of the same
// values.
bool SameRect(const _NORMALIZEDRECT& a, const _NORMALIZEDRECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// One compositor in memory with a BGRx source A, an I420 source B and a ticker.
class Side {
 public:
  // Uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it fails. Both sources
  // are attached here, A before B, and Apply sets their places and order later.
  void Open() {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.frameRate = 0;
    window_ = CreateCompositorWindow(s);
    ASSERT_TRUE(window_);
    wizard_ = CreateWizard();
    ASSERT_EQ(wizard_->Initialize(0, window_, nullptr), S_OK);
    std::shared_ptr<IMultiVMR9RenderEngine> engine;
    ASSERT_EQ(wizard_->GetRenderEngine(&engine), S_OK);
    ASSERT_EQ(engine->GetMixerControl(&mixer_), S_OK);
    std::shared_ptr<IRenderDevice> device;
    ASSERT_EQ(engine->GetDevice(&device), S_OK);
    ASSERT_EQ(wizard_->Attach(&sinkA_, &a_), S_OK);
    ASSERT_EQ(wizard_->Attach(&sinkB_, &b_), S_OK);

    // A band of light glyph columns on a half-transparent dark strip.
    std::shared_ptr<Texture> t;
    ASSERT_EQ(device->CreateTexture(600, 40, TextureFormat::A8R8G8B8, &t), S_OK);
    uint8_t* px = t->Lock();
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 600; ++x) {
        uint8_t* p = px + (y * 600 + x) * 4;
        // Glyph columns are 9 of every 20 pixels wide and fill rows 9 to 31, so the strip has
        // sharp edges that reveal a crawl redrawn in the wrong place.
        const bool glyph = x % 20 < 9 && y > 8 && y < 32;
        p[0] = p[1] = p[2] = glyph ? 230 : 10;
        p[3] = glyph ? 255 : 128;
      }
    t->Unlock();
    ticker_ = CreateTMLayer();
    ASSERT_EQ(ticker_->SetMsgTexture(t), S_OK);
    // Shows the whole 600 x 40 texture at its own size, with its corner at (192, 972).
    ASSERT_EQ(ticker_->SetMsgPosition(0, 0, 1, 1, 0.1f, 0.9f, 600.f / 1920, 40.f / 1080, 0, 1920, 1080), S_OK);
    ASSERT_EQ(ticker_->SetRun(true), S_OK);
    ASSERT_EQ(engine->SetTMLayer(ticker_), S_OK);
  }

  // Puts the scene in state s; before is the state it is in, or null for a fresh one.
  void Apply(const State& s, const State* before) {
    // A new frame is pushed only when the colour changes. In other steps the live side must go on
    // showing the frame it already has.
    if (!before || before->aColour.r != s.aColour.r || before->aColour.g != s.aColour.g ||
        before->aColour.b != s.aColour.b)
      sinkA_->PushFrame(scene::SolidBgrx(64, 48, s.aColour));
    // B gets its one frame when the side is fresh; later changes move or fade that same frame.
    if (!before && s.bAttached) sinkB_->PushFrame(scene::TwoToneI420(64, 48, scene::kLeftTone, scene::kRightTone));
    if (before && before->bAttached && !s.bAttached) {
      ASSERT_EQ(wizard_->Detach(b_), S_OK);
    }
    if (!s.bAttached && !before) {
      ASSERT_EQ(wizard_->Detach(b_), S_OK);
    }
    if (!before || !SameRect(before->aSrc, s.aSrc) || !SameRect(before->aDst, s.aDst)) {
      ASSERT_EQ(mixer_->SetOutputRect(a_, &s.aSrc, &s.aDst, 64, 48), S_OK);
    }
    // From here on most values are set again even if they are the same, so a repeated setting must
    // leave the picture right as well.
    ASSERT_EQ(mixer_->Show(a_, s.aVisible), S_OK);
    ASSERT_EQ(mixer_->SetZOrder(a_, s.aZ), S_OK);
    if (s.bAttached) {
      _NORMALIZEDRECT all;
      ASSERT_EQ(mixer_->SetOutputRect(b_, &all, &s.bDst, 64, 48), S_OK);
      ASSERT_EQ(mixer_->SetAlpha(b_, s.bAlpha), S_OK);
      ASSERT_EQ(mixer_->SetZOrder(b_, s.bZ), S_OK);
    }
    // The z values set above take effect only with this call.
    ASSERT_EQ(mixer_->SortZOrder(), S_OK);
    ASSERT_EQ(mixer_->SetBackgroundColor(s.background), S_OK);
    ASSERT_EQ(wizard_->SetRotation(s.rotation), S_OK);
    // The same moves in the same order on both sides: the offsets add up alike.
    for (int i = before ? before->crawlSteps : 0; i < s.crawlSteps; ++i) ticker_->Move(-5.f / 1920, 0.f);
    ASSERT_EQ(ticker_->SetRun(s.tickerRun), S_OK);
  }

  std::vector<uint8_t> Read() {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(wizard_->ReadFrame(&w, &h, &px), S_OK);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    return px;
  }

  ~Side() {
    if (wizard_) wizard_->Terminate();
  }

 private:
  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IMultiVMR9MixerControl> mixer_;
  std::shared_ptr<IVideoSink> sinkA_, sinkB_;
  std::shared_ptr<IMultiVMR9TMLayer> ticker_;
  DWORD a_ = 0, b_ = 0;
};

// Pixels that differ in colour (the fourth byte is unused), with the first of them.
::testing::AssertionResult SamePicture(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // Empty pictures count as a failure, so two reads that both failed cannot pass as equal.
  if (got.size() != want.size() || got.empty()) return ::testing::AssertionFailure() << "sizes differ or empty";
  size_t diff = 0, first = 0;
  for (size_t i = 0; i < got.size(); i += 4)
    if (std::memcmp(&got[i], &want[i], 3) != 0 && diff++ == 0) first = i / 4;
  if (diff == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff << " pixels differ, the first at (" << first % 1920 << ","
                                       << first / 1920 << ")";
}

TEST(CompositorIncremental, EachChangeGivesThePictureOfAFreshCompositor) {
  struct Step {
    const char* what;
    void (*change)(State&);
  };
  // The steps build on each other: each one changes the state left by those before it, so their
  // order matters.
  const Step steps[] = {
      {"a new frame of A", [](State& s) { s.aColour = Rgb{20, 210, 40}; }},
      {"B moved over A", [](State& s) { s.bDst = _NORMALIZEDRECT{0.3f, 0.2f, 0.8f, 0.7f}; }},
      {"B half see-through, an odd width",
       [](State& s) {
         s.bAlpha = 0.5f;
         s.bDst = _NORMALIZEDRECT{0.1f, 0.1f, 0.1f + 333.f / 1920, 0.5f};
       }},
      {"B more opaque, in place", [](State& s) { s.bAlpha = 0.8f; }},
      {"A hidden", [](State& s) { s.aVisible = false; }},
      {"A shown above B", [](State& s) { s.aVisible = true, s.aZ = 3; }},
      {"background colour", [](State& s) { s.background = 0x00112233; }},
      {"ticker crawled", [](State& s) { s.crawlSteps = 7; }},
      {"A cropped to its right half", [](State& s) { s.aSrc = _NORMALIZEDRECT{0.5f, 0.f, 1.f, 1.f}; }},
      {"A in a smaller place", [](State& s) { s.aDst = _NORMALIZEDRECT{0.05f, 0.05f, 0.45f, 0.6f}; }},
      {"ticker stopped", [](State& s) { s.tickerRun = false; }},
      {"B detached", [](State& s) { s.bAttached = false; }},
      {"output turned", [](State& s) { s.rotation = 90; }},
      {"turned back, ticker crawled on", [](State& s) { s.rotation = 0, s.crawlSteps = 12, s.tickerRun = true; }},
  };
  Side live;
  ASSERT_NO_FATAL_FAILURE(live.Open());
  State state;
  ASSERT_NO_FATAL_FAILURE(live.Apply(state, nullptr));
  // Composes the starting scene once, so that the first step already has an earlier picture to be
  // updated.
  live.Read();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    State next = state;
    step.change(next);
    // Needs both states: next is the goal, and state is what the live compositor shows now. state
    // is advanced only after this.
    ASSERT_NO_FATAL_FAILURE(live.Apply(next, &state));
    state = next;
    const std::vector<uint8_t> got = live.Read();
    // Made anew for each step and ended with it, so no earlier picture can influence the
    // reference.
    Side fresh;
    ASSERT_NO_FATAL_FAILURE(fresh.Open());
    ASSERT_NO_FATAL_FAILURE(fresh.Apply(state, nullptr));
    EXPECT_TRUE(SamePicture(got, fresh.Read()));
  }
}

// Half see-through rows whose width is no multiple of the blend's block: every pixel,
// the last included, is mixed alike.
TEST(CompositorIncremental, BlendCoversOddWidths) {
  Side side;
  ASSERT_NO_FATAL_FAILURE(side.Open());
  State s;
  s.bAlpha = 0.5f;
  // 0.1 * 1920 = 192 and 192 + 333 = 525, which is the first column outside.
  s.bDst = _NORMALIZEDRECT{0.1f, 0.1f, 0.1f + 333.f / 1920, 0.5f};  // x 192..524, y 108..540
  ASSERT_NO_FATAL_FAILURE(side.Apply(s, nullptr));
  const std::vector<uint8_t> px = side.Read();
  ASSERT_FALSE(px.empty());
  // B lies over A, so the expected colour inside is an even mix of B's tone, converted to RGB, and
  // A's colour.
  const Rgb left = scene::Bt709(scene::kLeftTone.y, scene::kLeftTone.u, scene::kLeftTone.v);
  const Rgb right = scene::Bt709(scene::kRightTone.y, scene::kRightTone.u, scene::kRightTone.v);
  struct {
    int x, y;
    Rgb want;
  } points[] = {
      {192, 108, scene::Blend(left, s.aColour, 0.5f)},  {195, 300, scene::Blend(left, s.aColour, 0.5f)},
      {521, 300, scene::Blend(right, s.aColour, 0.5f)}, {522, 300, scene::Blend(right, s.aColour, 0.5f)},
      {523, 539, scene::Blend(right, s.aColour, 0.5f)}, {524, 300, scene::Blend(right, s.aColour, 0.5f)},
      {525, 300, s.aColour},                            {191, 300, s.aColour},
  };
  // The points take in the first and the last four columns and the first and last rows. Columns
  // 191 and 525 lie just outside, where A must show unmixed, since A reaches to column 959.
  for (const auto& p : points) {
    SCOPED_TRACE(::testing::Message() << "at " << p.x << "," << p.y);
    EXPECT_TRUE(scene::Near(scene::At(px, 1920, p.x, p.y), p.want, 3));
  }
}

}  // namespace
