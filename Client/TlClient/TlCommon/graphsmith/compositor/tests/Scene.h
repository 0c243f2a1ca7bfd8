/*
 * Gives compositor tests a scene whose pixel colours can be worked out beforehand, and the means
 * to compare them. Build lays out the sources through the mixer and pushes one frame to each sink;
 * Expected lists canvas points with the colour and tolerance wanted there, computed by Bt709 and
 * Blend from the same constants. ToOutput turns such a point into output coordinates, At reads the
 * captured pixel and Near judges it. The rectangles in Build and the points in Expected depend on
 * each other, so a change to one needs the other checked.
 */
#pragma once
// The test scene: a picture of solid quadrants, a pushed BGRx source and a two-tone I420
// source, cropped, blended, reordered, one hidden, on a coloured background, turned 90°.
#include <graphsmith/compositor/MultiVMR9.h>

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace scene {

using namespace graphsmith;

// Plain ints, so differences in Near can go below zero and a value such as -1 can stand for no
// colour read.
struct Rgb {
  int r, g, b;
};

// Converts limited-range BT.709 YUV, where black is y = 16 and neutral chroma is 128. For
// kRightTone (120, 100, 160), c is about 121.1 and the result is (178, 110, 62). Values outside 0
// to 255 are clamped before rounding.
inline Rgb Bt709(int y, int u, int v) {
  double c = 1.164383 * (y - 16);
  auto clip = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 255.0))); };
  return Rgb{clip(c + 1.792741 * (v - 128)), clip(c - 0.213249 * (u - 128) - 0.532909 * (v - 128)),
             clip(c + 2.112402 * (u - 128))};
}

inline Rgb Blend(Rgb top, Rgb under, float alpha) {
  // Alpha is first rounded to 8 bits: 0.5 becomes 128 / 255, about 0.502. Red 200 over 255 then
  // gives 227.
  float a = std::lround(alpha * 255.f) / 255.f;
  auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1.f - a))); };
  return Rgb{mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

// Expects tightly packed rows of four bytes per pixel in the order blue, green, red, unused. There
// is no bounds check, so x and y must lie inside the picture.
inline Rgb At(const std::vector<uint8_t>& bgrx, int width, int x, int y) {
  const uint8_t* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
  return Rgb{p[2], p[1], p[0]};
}

// Compares channel by channel, the tolerance included; 0 demands an exact match.
inline ::testing::AssertionResult Near(Rgb got, Rgb want, int tol) {
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                       << "," << want.g << "," << want.b << ") within " << tol;
}

// A picture file of four solid quadrants: red, green / blue, white.
inline std::string MakeQuadrantPicture(const std::filesystem::path& dir) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 200, 200, 24, SDL_PIXELFORMAT_RGB24);
  auto fill = [s](int x, int y, Uint8 r, Uint8 g, Uint8 b) {
    SDL_Rect rc{x, y, 100, 100};
    SDL_FillRect(s, &rc, SDL_MapRGB(s->format, r, g, b));
  };
  fill(0, 0, 255, 0, 0);
  fill(100, 0, 0, 255, 0);
  fill(0, 100, 0, 0, 255);
  fill(100, 100, 255, 255, 255);
  // The file goes into a directory the caller has created and has to remove.
  std::string path = (dir / "quadrants.bmp").string();
  SDL_SaveBMP(s, path.c_str());
  SDL_FreeSurface(s);
  return path;
}

inline VideoFrame SolidBgrx(int w, int h, Rgb c) {
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = static_cast<uint8_t>(c.b);
    (*px)[i + 1] = static_cast<uint8_t>(c.g);
    (*px)[i + 2] = static_cast<uint8_t>(c.r);
    (*px)[i + 3] = 0;
  }
  VideoFrame f;
  f.format = FrameFormat::BGRx;
  f.width = w;
  f.height = h;
  f.plane[0] = px->data();
  f.pitch[0] = w * 4;
  // plane[0] is a bare pointer into px, so the frame carries shared ownership of the buffer to
  // keep it valid after this function returns.
  f.keep = px;
  // Callers that test timing overwrite this with a due time before pushing.
  f.presentNs = VideoFrame::kShowAtOnce;
  return f;
}

// Left half one YUV tone, right half another; separate plane buffers.
struct Tone {
  int y, u, v;
};
// Width and height must be even, as the chroma planes are exactly half the size each way.
inline VideoFrame TwoToneI420(int w, int h, Tone left, Tone right) {
  struct Planes {
    std::vector<uint8_t> y, u, v;
  };
  auto p = std::make_shared<Planes>();
  p->y.resize(static_cast<size_t>(w) * h);
  p->u.resize(static_cast<size_t>(w / 2) * (h / 2));
  p->v.resize(p->u.size());
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p->y[r * w + c] = static_cast<uint8_t>(c < w / 2 ? left.y : right.y);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      // The chroma edge at w / 4 lies under the luma edge at w / 2: for a width of 64, column 16
      // and column 32.
      bool l = c < w / 4;
      p->u[r * (w / 2) + c] = static_cast<uint8_t>(l ? left.u : right.u);
      p->v[r * (w / 2) + c] = static_cast<uint8_t>(l ? left.v : right.v);
    }
  VideoFrame f;
  f.format = FrameFormat::I420;
  f.width = w;
  f.height = h;
  f.plane[0] = p->y.data();
  f.plane[1] = p->u.data();
  f.plane[2] = p->v.data();
  f.pitch[0] = w;
  f.pitch[1] = f.pitch[2] = w / 2;
  f.keep = p;
  f.presentNs = VideoFrame::kShowAtOnce;
  return f;
}

constexpr COLORREF kBackground = 0x00204060;  // red 0x60, green 0x40, blue 0x20
// The same colour as kBackground with the channels in Rgb order; change both together.
constexpr Rgb kBackgroundRgb{0x60, 0x40, 0x20};
constexpr Rgb kBgrxColour{200, 100, 50};
constexpr Tone kLeftTone{60, 180, 100};
constexpr Tone kRightTone{120, 100, 160};

// Builds the scene on an initialised wizard. The canvas is 1080 x 1920 (turned 90°).
inline void Build(IMultiVMR9Wizard& wizard, const std::string& picture) {
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  ASSERT_EQ(wizard.GetRenderEngine(&engine), S_OK);
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  ASSERT_EQ(engine->GetMixerControl(&mixer), S_OK);

  DWORD pic = 0, bgrx = 0, yuv = 0, hidden = 0;
  ASSERT_EQ(wizard.AttachImage(picture, &pic), S_OK);
  std::shared_ptr<IVideoSink> bgrxSink, yuvSink, hiddenSink;
  ASSERT_EQ(wizard.Attach(&bgrxSink, &bgrx), S_OK);
  ASSERT_EQ(wizard.Attach(&yuvSink, &yuv), S_OK);
  ASSERT_EQ(wizard.Attach(&hiddenSink, &hidden), S_OK);

  // The right half of the picture (green over white) in the top-left quarter width.
  _NORMALIZEDRECT rightHalf{0.5f, 0.f, 1.f, 1.f}, picDst{0.f, 0.f, 0.5f, 0.25f};
  ASSERT_EQ(mixer->SetOutputRect(pic, &rightHalf, &picDst, 200, 200), S_OK);
  _NORMALIZEDRECT all{0.f, 0.f, 1.f, 1.f}, bgrxDst{0.25f, 0.125f, 0.75f, 0.375f};
  // On the canvas this source covers x 270 to 810 and y 240 to 720, the picture x 0 to 540 and y 0
  // to 480. They overlap in part, so the blend can be checked over the picture and over the
  // background.
  ASSERT_EQ(mixer->SetOutputRect(bgrx, &all, &bgrxDst, 64, 64), S_OK);
  ASSERT_EQ(mixer->SetAlpha(bgrx, 0.5f), S_OK);
  _NORMALIZEDRECT yuvDst{0.f, 0.5f, 1.f, 1.f};
  // The crop leaves just the right tone; the left one in the output would mean the source
  // rectangle was ignored.
  ASSERT_EQ(mixer->SetOutputRect(yuv, &rightHalf, &yuvDst, 64, 64), S_OK);
  ASSERT_EQ(mixer->Show(hidden, false), S_OK);

  // The picture starts above the BGRx source; the swap puts it below.
  ASSERT_EQ(mixer->SetZOrder(pic, 2), S_OK);
  ASSERT_EQ(mixer->SetZOrder(bgrx, 1), S_OK);
  ASSERT_EQ(mixer->SortZOrder(), S_OK);
  ASSERT_EQ(mixer->SetZOrder(pic, 1), S_OK);
  ASSERT_EQ(mixer->SetZOrder(bgrx, 2), S_OK);
  // The hidden source gets the highest order and a frame of its own, so it is Show that has to
  // keep its cyan out of the picture.
  ASSERT_EQ(mixer->SetZOrder(hidden, 9), S_OK);
  // Sorting a second time must apply the swapped orders. With the first order the point (400, 400)
  // would be plain white instead of a blend.
  ASSERT_EQ(mixer->SortZOrder(), S_OK);

  ASSERT_EQ(mixer->SetBackgroundColor(kBackground), S_OK);
  ASSERT_EQ(wizard.SetRotation(90), S_OK);

  bgrxSink->PushFrame(SolidBgrx(64, 64, kBgrxColour));
  yuvSink->PushFrame(TwoToneI420(64, 64, kLeftTone, kRightTone));
  hiddenSink->PushFrame(SolidBgrx(64, 64, Rgb{0, 255, 255}));
}

struct Point {
  int cx, cy;  // on the 1080 x 1920 canvas
  Rgb want;
  // Allowed difference per channel: 0 for the plain background, more where blending or YUV
  // conversion rounds.
  int tol;
  const char* what;
};

// The points keep clear of the edges between areas, where scaling could mix colours. The picture
// is 480 high on the canvas, so its green ends at y = 240: (100, 100) is green and (100, 400)
// white.
inline std::vector<Point> Expected() {
  const Rgb white{255, 255, 255}, green{0, 255, 0};
  const Rgb right = Bt709(kRightTone.y, kRightTone.u, kRightTone.v);
  return {
      {100, 100, green, 1, "picture, top of its right half"},
      {100, 400, white, 1, "picture, bottom of its right half"},
      {400, 400, Blend(kBgrxColour, white, 0.5f), 3, "BGRx at alpha 0.5 over the picture"},
      {700, 300, Blend(kBgrxColour, kBackgroundRgb, 0.5f), 3, "BGRx at alpha 0.5 over the background"},
      {400, 600, Blend(kBgrxColour, kBackgroundRgb, 0.5f), 3, "BGRx below the picture"},
      {900, 100, kBackgroundRgb, 0, "background"},
      {700, 800, kBackgroundRgb, 0, "background between the sources"},
      {200, 1400, right, 3, "I420 right half, left of the output"},
      {900, 1800, right, 3, "I420 right half, right of the output"},
  };
}

// Canvas point to output point: the canvas is turned clockwise onto the 1920 x 1080 output.
inline void ToOutput(int cx, int cy, int* ox, int* oy) {
  *ox = 1919 - cy;
  *oy = cx;
}

}  // namespace scene
