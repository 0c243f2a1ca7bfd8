// YUV frames in every colour standard a decoder states, I420 and NV12, shown at their own
// size (converted straight onto the output) and scaled: each shows the colour its standard
// gives, worked out here from the standard's own constants.
#include "Scene.h"

#include <memory>
#include <string>
#include <vector>

namespace colourstandards {

using namespace graphsmith;
using scene::Rgb;

// Pushes flat YUV frames through an in-memory compositor and checks that the RGB read back matches
// a conversion worked out here in double precision. One test walks a table of standards, and for
// each format and sample builds two frames with Flat, gives one to a sink placed at the frame's
// own size and one to a sink that scales it, then reads a single picture and probes the centre of
// both places. Expected does the reference conversion from the standard's two luma weights, so it
// shares no code with the compositor it judges.
constexpr int kSide = 64;  // the frame, square
constexpr int kTolerance = 3;

struct Standard {
  const char* name;
  YuvMatrix matrix;
  bool fullRange;
  double kr, kb;
};

// Undoes the range scaling, then solves for RGB: red and blue come from the colour differences,
// green from the luma equation with both known. Clamping waits until the end, because green needs
// the unclipped red and blue. BT.709 with Y110 U80 V170 gives yn 0.429, cb -0.214, cr 0.188, hence
// 185, 97, 8. The red sample in BT.601 drives green to about -0.02, which clamps to 0.
Rgb Expected(const Standard& st, int y, int u, int v) {
  const double yn = st.fullRange ? y / 255.0 : (y - 16) / 219.0;
  const double cb = st.fullRange ? (u - 128) / 255.0 : (u - 128) / 224.0;
  const double cr = st.fullRange ? (v - 128) / 255.0 : (v - 128) / 224.0;
  const double r = yn + 2 * (1 - st.kr) * cr, b = yn + 2 * (1 - st.kb) * cb;
  const double g = (yn - st.kr * r - st.kb * b) / (1 - st.kr - st.kb);
  auto c = [](double x) { return static_cast<int>(std::lround(std::clamp(x * 255.0, 0.0, 255.0))); };
  return Rgb{c(r), c(g), c(b)};
}

// Builds one buffer of 64 * 64 * 3 / 2 = 6144 bytes: 4096 of luma, then 2048 of chroma. NV12
// interleaves U and V in rows of 64 bytes; I420 splits the chroma into 1024 bytes of U and 1024 of
// V in rows of 32.
VideoFrame Flat(FrameFormat format, FrameColour colour, int y, int u, int v) {
  auto px = std::make_shared<std::vector<uint8_t>>(kSide * kSide * 3 / 2);
  std::fill(px->begin(), px->begin() + kSide * kSide, static_cast<uint8_t>(y));
  uint8_t* c = px->data() + kSide * kSide;
  VideoFrame f;
  f.format = format;
  f.width = f.height = kSide;
  f.colour = colour;
  f.plane[0] = px->data();
  f.pitch[0] = kSide;
  if (format == FrameFormat::NV12) {
    for (int i = 0; i < kSide * kSide / 2; i += 2) c[i] = static_cast<uint8_t>(u), c[i + 1] = static_cast<uint8_t>(v);
    f.plane[1] = c;
    f.pitch[1] = kSide;
  } else {
    std::fill(c, c + kSide * kSide / 4, static_cast<uint8_t>(u));
    std::fill(c + kSide * kSide / 4, c + kSide * kSide / 2, static_cast<uint8_t>(v));
    f.plane[1] = c;
    f.plane[2] = c + kSide * kSide / 4;
    f.pitch[1] = f.pitch[2] = kSide / 2;
  }
  // The planes are raw pointers into px, so the frame must hold the buffer itself to outlive this
  // function.
  f.keep = px;
  f.presentNs = VideoFrame::kShowAtOnce;
  return f;
}

TEST(ColourStandards, EachFrameShowsTheColourItsStandardGives) {
  const Standard standards[] = {
      {"BT.601", YuvMatrix::BT601, false, 0.299, 0.114},   {"BT.601 full (JPEG)", YuvMatrix::BT601, true, 0.299, 0.114},
      {"BT.709", YuvMatrix::BT709, false, 0.2126, 0.0722}, {"BT.709 full", YuvMatrix::BT709, true, 0.2126, 0.0722},
      {"BT.2020", YuvMatrix::BT2020, false, 0.2627, 0.0593}, {"BT.2020 full", YuvMatrix::BT2020, true, 0.2627, 0.0593},
  };
  // A mid colour, a saturated blue and a saturated red.
  const int samples[][3] = {{110, 80, 170}, {40, 230, 118}, {70, 100, 225}};
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.frameRate = 0;
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  ASSERT_EQ(wizard->Initialize(0, window, nullptr), S_OK);
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  ASSERT_EQ(wizard->GetRenderEngine(&engine), S_OK);
  ASSERT_EQ(engine->GetMixerControl(&mixer), S_OK);
  std::shared_ptr<IVideoSink> own, scaled;
  DWORD a = 0, b = 0;
  ASSERT_EQ(wizard->Attach(&own, &a), S_OK);
  ASSERT_EQ(wizard->Attach(&scaled, &b), S_OK);
  // Serves as the source rectangle of both sinks; it has no initialiser, so its extent is the
  // type's own default.
  const _NORMALIZEDRECT whole;
  // At its own size at an odd place of the output; scaled over its right half.
  const _NORMALIZEDRECT ownPlace{101.f / s.width, 33.f / s.height, (101.f + kSide) / s.width,
                                 (33.f + kSide) / s.height};
  const _NORMALIZEDRECT right{0.5f, 0.f, 1.f, 1.f};
  ASSERT_EQ(mixer->SetOutputRect(a, &whole, &ownPlace, kSide, kSide), S_OK);
  ASSERT_EQ(mixer->SetOutputRect(b, &whole, &right, kSide, kSide), S_OK);
  for (const Standard& st : standards)
    for (FrameFormat format : {FrameFormat::I420, FrameFormat::NV12})
      for (const auto& yuv : samples) {
        const std::string what = std::string(st.name) + (format == FrameFormat::NV12 ? " NV12" : " I420") + " Y" +
                                 std::to_string(yuv[0]) + " U" + std::to_string(yuv[1]) + " V" + std::to_string(yuv[2]);
        const FrameColour colour{st.matrix, st.fullRange};
        // Each sink gets a frame with its own buffer, and both are pushed before the one
        // ReadFrame, so the two probes below look at the same picture.
        own->PushFrame(Flat(format, colour, yuv[0], yuv[1], yuv[2]));
        scaled->PushFrame(Flat(format, colour, yuv[0], yuv[1], yuv[2]));
        int w = 0, h = 0;
        std::vector<uint8_t> px;
        ASSERT_EQ(wizard->ReadFrame(&w, &h, &px), S_OK);
        const Rgb want = Expected(st, yuv[0], yuv[1], yuv[2]);
        // The centre of the unscaled place is (101 + 32, 33 + 32) = (133, 65), well inside the
        // frame's edges.
        EXPECT_TRUE(scene::Near(scene::At(px, w, 101 + kSide / 2, 33 + kSide / 2), want, kTolerance)) << what << " own size";
        EXPECT_TRUE(scene::Near(scene::At(px, w, 3 * w / 4, h / 2), want, kTolerance)) << what << " scaled";
      }
  wizard->Terminate();
}

}  // namespace colourstandards
