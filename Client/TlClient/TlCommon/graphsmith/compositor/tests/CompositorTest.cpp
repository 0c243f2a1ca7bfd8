// The compositor in memory: scene composition, frame timing, ids and refusals.
#include "Scene.h"

#include <platform/Time.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using namespace graphsmith;
using scene::Rgb;

// Drives a whole compositor through its public interfaces and judges it by the pixels, counters
// and result codes it returns. The fixture gives each test a scratch directory, and Open builds
// the window, the wizard and the mixer in the order they depend on each other. Most tests then
// attach sinks or build the shared scene, push frames, and read a picture back at a frame rate of
// 0; one runs the timed output instead, and one captures while a second thread redraws. Sinks and
// streams are addressed by the ids the wizard hands out, so an id is usable until its Detach.
class Compositor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() / ("gc_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The wizard is null when a test ends before Open made one. It is terminated before the
    // directory with its pictures goes.
    if (wizard_) wizard_->Terminate();
    std::filesystem::remove_all(dir_);
  }
  // Must run before wizard_, window_, mixer_ or engine_ is used. It returns void because the
  // ASSERT macros need that. A rate of 0 leaves composing to the test's own reads and redraws,
  // while a positive one makes the output compose by itself.
  void Open(int frameRate = 0) {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.frameRate = frameRate;
    window_ = CreateCompositorWindow(s);
    ASSERT_TRUE(window_);
    wizard_ = CreateWizard();
    ASSERT_EQ(wizard_->Initialize(0, window_, nullptr), S_OK);
    std::shared_ptr<IMultiVMR9RenderEngine> engine;
    ASSERT_EQ(wizard_->GetRenderEngine(&engine), S_OK);
    ASSERT_EQ(engine->GetMixerControl(&mixer_), S_OK);
    engine_ = engine;
  }
  // Reads a new picture on each call, so calling it also moves the frame queue on: two calls in a
  // row are two output pictures. It returns a value and so can only use EXPECT; after a failed
  // read with no pixels it gives -1 in each channel, which no real pixel holds.
  Rgb Pixel(int x, int y) {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(wizard_->ReadFrame(&w, &h, &px), S_OK);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    if (px.empty()) return Rgb{-1, -1, -1};
    return scene::At(px, w, x, y);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IMultiVMR9RenderEngine> engine_;
  std::shared_ptr<IMultiVMR9MixerControl> mixer_;
};

TEST_F(Compositor, SceneComposesToComputedPixels) {
  Open();
  scene::Build(*wizard_, scene::MakeQuadrantPicture(dir_));
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_EQ(wizard_->ReadFrame(&w, &h, &px), S_OK);
  ASSERT_EQ(px.size(), 1920u * 1080u * 4u);
  for (const scene::Point& p : scene::Expected()) {
    int ox, oy;
    // The expected points are given on the canvas, and ToOutput finds where each lands in the
    // output.
    scene::ToOutput(p.cx, p.cy, &ox, &oy);
    EXPECT_TRUE(scene::Near(scene::At(px, w, ox, oy), p.want, p.tol)) << p.what << " at canvas " << p.cx << ","
                                                                       << p.cy;
  }
  // Nothing of the hidden source, nor of the picture's left half (red, blue), shows.
  for (size_t i = 0; i < px.size(); i += 4 * 997) {
    // Bytes lie as blue, green, red, unused, so red is read at i + 2. The stride of 997 pixels has
    // no common factor with the row width of 1920, so the sampled columns shift from row to row;
    // it takes 2080 of the 2073600 pixels.
    Rgb c{px[i + 2], px[i + 1], px[i]};
    EXPECT_FALSE(c.r < 10 && c.g > 245 && c.b > 245) << "hidden source at byte " << i;
    EXPECT_FALSE(c.r > 245 && c.g < 10 && c.b < 10) << "left half of the picture at byte " << i;
  }
}

// Three quarters of a turn show the quarter-turned output (checked above) upside down, and
// half a turn the upright output upside down, pixel for pixel.
TEST_F(Compositor, EachTurnShowsTheCanvasAsItsAngleTurnsIt) {
  Open();
  scene::Build(*wizard_, scene::MakeQuadrantPicture(dir_));
  // Turns the output and reads it back. The scene is not rebuilt between angles, so any difference
  // between the pictures comes from the turn.
  auto read = [&](DWORD angle) {
    EXPECT_EQ(wizard_->SetRotation(angle), S_OK);
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(wizard_->ReadFrame(&w, &h, &px), S_OK);
    EXPECT_EQ(px.size(), 1920u * 1080u * 4u);
    return px;
  };
  const std::vector<uint8_t> quarter = read(90), threeQuarters = read(270), upright = read(0), half = read(180);
  ASSERT_EQ(threeQuarters.size(), quarter.size());
  ASSERT_EQ(half.size(), upright.size());
  // Counts the pixels of a that differ from b turned by 180 degrees: (x, y) is held against (1919
  // - x, 1079 - y), so (0, 0) meets (1919, 1079). Three bytes are compared, as the fourth carries
  // no colour.
  auto upsideDown = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t differ = 0;
    for (int y = 0; y < 1080; ++y)
      for (int x = 0; x < 1920; ++x)
        if (std::memcmp(&a[(static_cast<size_t>(y) * 1920 + x) * 4],
                        &b[(static_cast<size_t>(1079 - y) * 1920 + (1919 - x)) * 4], 3) != 0)
          ++differ;
    return differ;
  };
  EXPECT_EQ(upsideDown(threeQuarters, quarter), 0u) << "pixels out of place at 270";
  EXPECT_EQ(upsideDown(half, upright), 0u) << "pixels out of place at 180";
  // The scene must not look the same upside down, or the check for 180 above would also pass with
  // no turn at all.
  EXPECT_FALSE(upright == half) << "half a turn changed nothing";
}

TEST_F(Compositor, ZOrderChangesAtSortAndHigherIsOnTop) {
  Open();
  std::shared_ptr<IVideoSink> a, b;
  DWORD ida = 0, idb = 0;
  ASSERT_EQ(wizard_->Attach(&a, &ida), S_OK);
  ASSERT_EQ(wizard_->Attach(&b, &idb), S_OK);
  // No output rectangle is set for either source, yet both cover the centre pixel, so that pixel
  // tells which one is on top.
  a->PushFrame(scene::SolidBgrx(16, 16, Rgb{255, 0, 0}));
  b->PushFrame(scene::SolidBgrx(16, 16, Rgb{0, 0, 255}));
  // Equal z: attach order, the later on top.
  EXPECT_TRUE(scene::Near(Pixel(960, 540), Rgb{0, 0, 255}, 0));
  // Only a is raised; b keeps the z it was attached with. The blue read that follows shows the new
  // value is held back until SortZOrder.
  ASSERT_EQ(mixer_->SetZOrder(ida, 5), S_OK);
  EXPECT_TRUE(scene::Near(Pixel(960, 540), Rgb{0, 0, 255}, 0)) << "z applies at SortZOrder";
  ASSERT_EQ(mixer_->SortZOrder(), S_OK);
  EXPECT_TRUE(scene::Near(Pixel(960, 540), Rgb{255, 0, 0}, 0));
  DWORD z = 0;
  ASSERT_EQ(mixer_->GetZOrder(ida, &z), S_OK);
  EXPECT_EQ(z, 5u);
}

TEST_F(Compositor, FramePickedByTimestamp) {
  Open();
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  ASSERT_EQ(wizard_->Attach(&sink, &id), S_OK);
  // presentNs is compared with the wall clock in nanoseconds, so the frame times are offsets from
  // one reading of it.
  const int64_t now = plat::WallNs();
  auto frame = [](Rgb c, int64_t at) {
    VideoFrame f = scene::SolidBgrx(8, 8, c);
    f.presentNs = at;
    return f;
  };
  // An hour ahead stays in the future however slowly the test runs.
  const int64_t hour = 3600LL * 1000000000LL;
  sink->PushFrame(frame(Rgb{255, 0, 0}, now - 20000000));    // late
  sink->PushFrame(frame(Rgb{0, 255, 0}, now - 10000000));    // newest due
  sink->PushFrame(frame(Rgb{0, 0, 255}, now + hour));        // not yet
  EXPECT_TRUE(scene::Near(Pixel(10, 10), Rgb{0, 255, 0}, 0));
  // Of the two frames already due, the newer is shown and counted once, and the older is counted
  // as dropped. The future frame counts as neither while it waits.
  EXPECT_EQ(sink->FramesShown(), 1u);
  EXPECT_EQ(sink->FramesDropped(), 1u);
  EXPECT_TRUE(scene::Near(Pixel(10, 10), Rgb{0, 255, 0}, 0)) << "a future frame waits";

  // A full queue drops its oldest frames.
  sink->Flush();
  for (int i = 0; i < 10; ++i) sink->PushFrame(frame(Rgb{i, i, i}, now + hour));
  // The 1 is the late frame from before. Ten pushes that drop 4 leave 6 in the queue; the frame
  // thrown out by Flush is not part of the sum.
  EXPECT_EQ(sink->FramesDropped(), 1u + 4u);
  // This goes in behind frames that are an hour away and must still be shown by the next read.
  sink->PushFrame(frame(Rgb{1, 2, 3}, VideoFrame::kShowAtOnce));
  EXPECT_TRUE(scene::Near(Pixel(10, 10), Rgb{1, 2, 3}, 0));

  long w = 0, h = 0;
  ASSERT_EQ(wizard_->GetVideoSize(id, &w, &h), S_OK);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 8);
}

// Each of the four frames breaks one field of an otherwise good frame, and the sink has to count
// it as dropped without it reaching the picture.
TEST_F(Compositor, BadFramesAreDroppedNotDrawn) {
  Open();
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  ASSERT_EQ(wizard_->Attach(&sink, &id), S_OK);
  // A COLORREF holds red in its lowest byte, so 0x00010203 is red 3, green 2, blue 1, the colour
  // expected below.
  ASSERT_EQ(mixer_->SetBackgroundColor(0x00010203), S_OK);
  VideoFrame noPlane = scene::SolidBgrx(8, 8, Rgb{255, 255, 255});
  noPlane.plane[0] = nullptr;
  VideoFrame shortPitch = scene::SolidBgrx(8, 8, Rgb{255, 255, 255});
  // Eight pixels of four bytes need a pitch of at least 32, so 8 would make the rows overlap.
  shortPitch.pitch[0] = 8;
  VideoFrame huge = scene::SolidBgrx(8, 8, Rgb{255, 255, 255});
  huge.width = 100000;
  VideoFrame noChroma = scene::TwoToneI420(8, 8, {60, 180, 100}, {60, 180, 100});
  noChroma.plane[2] = nullptr;
  for (VideoFrame* f : {&noPlane, &shortPitch, &huge, &noChroma}) sink->PushFrame(std::move(*f));
  EXPECT_EQ(sink->FramesDropped(), 4u);
  EXPECT_TRUE(scene::Near(Pixel(4, 4), Rgb{3, 2, 1}, 0));

  // After Detach the sink takes nothing.
  ASSERT_EQ(wizard_->Detach(id), S_OK);
  // The test still owns the sink after Detach, so the call itself is valid; the frame just has
  // nowhere to go.
  sink->PushFrame(scene::SolidBgrx(8, 8, Rgb{255, 255, 255}));
  EXPECT_TRUE(scene::Near(Pixel(4, 4), Rgb{3, 2, 1}, 0));
}

// Neither frame sets its colour field, so the test pins what the default means, first for NV12 in
// two buffers and then for I420 in one.
TEST_F(Compositor, YuvFramesUseBt709) {
  Open();
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  ASSERT_EQ(wizard_->Attach(&sink, &id), S_OK);
  auto y = std::make_shared<std::vector<uint8_t>>(16 * 16, 120);
  auto uv = std::make_shared<std::vector<uint8_t>>(16 * 8);
  // The 128 chroma bytes are 8 rows of 8 pairs, U first and V second.
  for (size_t i = 0; i < uv->size(); i += 2) (*uv)[i] = 100, (*uv)[i + 1] = 160;
  VideoFrame f;
  f.format = FrameFormat::NV12;
  f.width = f.height = 16;
  f.plane[0] = y->data();
  f.plane[1] = uv->data();
  f.pitch[0] = f.pitch[1] = 16;
  // Luma and chroma live in separate buffers here, so keep holds a pair that owns both.
  f.keep = std::make_shared<std::pair<decltype(y), decltype(uv)>>(y, uv);
  f.presentNs = VideoFrame::kShowAtOnce;
  sink->PushFrame(std::move(f));
  EXPECT_TRUE(scene::Near(Pixel(960, 540), scene::Bt709(120, 100, 160), 3));

  // I420 in one buffer, planes back to back as decoders hand them over.
  auto one = std::make_shared<std::vector<uint8_t>>(16 * 16 + 2 * 8 * 8);
  std::fill(one->begin(), one->begin() + 256, 60);
  std::fill(one->begin() + 256, one->begin() + 320, 180);
  std::fill(one->begin() + 320, one->end(), 100);
  VideoFrame g;
  g.format = FrameFormat::I420;
  g.width = g.height = 16;
  g.plane[0] = one->data();
  // Luma takes 16 * 16 = 256 bytes and each chroma plane 8 * 8 = 64, which puts U at 256 and V at
  // 320.
  g.plane[1] = one->data() + 256;
  g.plane[2] = one->data() + 320;
  g.pitch[0] = 16;
  g.pitch[1] = g.pitch[2] = 8;
  g.keep = one;
  g.presentNs = VideoFrame::kShowAtOnce;
  sink->PushFrame(std::move(g));
  EXPECT_TRUE(scene::Near(Pixel(960, 540), scene::Bt709(60, 180, 100), 3));
}

TEST_F(Compositor, IdsStatesAndRefusals) {
  auto wizard = CreateWizard();
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  // Before Initialize, attaching and redrawing are refused as the wrong state, while Terminate
  // succeeds with nothing to end.
  EXPECT_EQ(wizard->Attach(&sink, &id), VFW_E_WRONG_STATE);
  EXPECT_EQ(wizard->Redraw(), VFW_E_WRONG_STATE);
  EXPECT_EQ(wizard->Terminate(), S_OK);
  EXPECT_EQ(wizard->Initialize(0, nullptr, nullptr), E_POINTER);
  auto gone = CreateCompositorWindow(OutputSettings{});
  gone->Destroy();
  // The failed attempts leave this local wizard unused; the rest of the test works on the
  // fixture's wizard, opened below.
  EXPECT_EQ(wizard->Initialize(0, gone, nullptr), E_UNEXPECTED);
  OutputSettings bad;
  bad.width = 0;
  EXPECT_EQ(CreateCompositorWindow(bad), nullptr);

  Open();
  EXPECT_EQ(wizard_->Initialize(0, window_, nullptr), VFW_E_WRONG_STATE);

  // Ids from Attach, AttachImage and NewStreamID share one allocator: never 0, never twice.
  std::set<DWORD> ids;
  for (int i = 0; i < 5; ++i) {
    // Each round overwrites sink and id, so afterwards id names the last stream attached, which
    // the refusals further down need as a valid id.
    ASSERT_EQ(wizard_->Attach(&sink, &id), S_OK);
    ids.insert(id);
    ids.insert(mixer_->NewStreamID());
  }
  DWORD pic = 0;
  ASSERT_EQ(wizard_->AttachImage(scene::MakeQuadrantPicture(dir_), &pic), S_OK);
  ids.insert(pic);
  // Five rounds of two ids and one picture make 11; a set that came out smaller would mean an id
  // was given twice.
  EXPECT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids.count(0), 0u);
  long w = 0, h = 0;
  ASSERT_EQ(wizard_->GetVideoSize(pic, &w, &h), S_OK);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 200);

  // Far above the few ids handed out here, so no stream has it.
  EXPECT_EQ(wizard_->Detach(987654), VFW_E_NOT_FOUND);
  EXPECT_EQ(mixer_->Show(987654, true), VFW_E_NOT_FOUND);
  // The reversed rectangle has its left edge at 0.5 and its right at 0.2, so its width would be
  // negative.
  _NORMALIZEDRECT r{0, 0, 1, 1}, reversed{0.5f, 0, 0.2f, 1};
  EXPECT_EQ(mixer_->SetOutputRect(id, &r, nullptr, 0, 0), E_POINTER);
  EXPECT_EQ(mixer_->SetOutputRect(id, &reversed, &r, 0, 0), E_INVALIDARG);
  EXPECT_EQ(mixer_->SetAlpha(id, std::nanf("")), E_INVALIDARG);
  EXPECT_EQ(wizard_->SetRotation(45), E_INVALIDARG);
  EXPECT_EQ(wizard_->SetRotation(450), S_OK);  // a turn and a quarter

  EXPECT_EQ(wizard_->AttachImage((dir_ / "missing.png").string(), &id), VFW_E_NOT_FOUND);
  // The file exists but does not decode, which is reported as E_FAIL, apart from the code for a
  // file that is not there.
  std::ofstream(dir_ / "broken.png") << "not a picture";
  EXPECT_EQ(wizard_->AttachImage((dir_ / "broken.png").string(), &id), E_FAIL);

  std::shared_ptr<IRenderDevice> device;
  ASSERT_EQ(engine_->GetDevice(&device), S_OK);
  // The call works in place: 20000 is cut to the limit of 16384 and reported as success, 30 is
  // left alone, and a size of 0 is refused.
  int tw = 20000, th = 30;
  EXPECT_EQ(device->CheckTextureRequirements(&tw, &th), S_OK);
  EXPECT_EQ(tw, 16384);
  EXPECT_EQ(th, 30);
  tw = 0;
  EXPECT_EQ(device->CheckTextureRequirements(&tw, &th), E_INVALIDARG);
  std::shared_ptr<Texture> tex;
  EXPECT_EQ(device->CreateTexture(0, 5, TextureFormat::A8R8G8B8, &tex), E_INVALIDARG);
  ASSERT_EQ(device->CreateTextureFromFile(scene::MakeQuadrantPicture(dir_), &tex), S_OK);
  EXPECT_EQ(tex->Width(), 200);
  // Column 50 of row 150 is at byte (150 * 200 + 50) * 4 = 120200, in the lower left quadrant.
  // Index 0 is blue and index 2 is red.
  const uint8_t* p = tex->Pixels() + (150 * 200 + 50) * 4;  // blue quadrant
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(device->CreateTextureFromFile((dir_ / "missing.png").string(), &tex), VFW_E_NOT_FOUND);

  std::shared_ptr<IMultiVMR9TMLayer> tm;
  EXPECT_EQ(engine_->GetTMLayer(&tm), VFW_E_NOT_FOUND);
  EXPECT_FALSE(engine_->IsDeviceLost());
}

TEST_F(Compositor, TimedOutputComposesByItself) {
  Open(50);
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  ASSERT_EQ(wizard_->Attach(&sink, &id), S_OK);
  sink->PushFrame(scene::SolidBgrx(8, 8, Rgb{9, 9, 9}));
  // No Redraw: the render thread takes the frame at one of its own output frames.
  IMultiVMR9Wizard::OutputStats st;
  // Polls every 10 ms for about 10 seconds at most, and leaves as soon as the frame was shown and
  // two pictures were composed.
  for (int i = 0; i < 1000 && (sink->FramesShown() == 0 || st.framesComposed < 2); ++i) {
    usleep(10000);
    ASSERT_EQ(wizard_->GetOutputStats(&st), S_OK);
  }
  // Two or more pictures were composed from a single pushed frame, and repeating it must not count
  // as showing it again.
  EXPECT_EQ(sink->FramesShown(), 1u);
  EXPECT_GE(st.framesComposed, 2u);
}

// Captures asked while another thread's redraws compose (the player's effect runners redraw
// as they go) each get their picture. One named an instant just past, as when its caller was
// held up between reading the clock and asking, is composed for itself, not answered with a
// redraw's frame that was never read back.
TEST_F(Compositor, CaptureAskedDuringAnotherThreadsRedrawGetsItsPicture) {
  Open();
  scene::Build(*wizard_, scene::MakeQuadrantPicture(dir_));
  std::atomic<bool> stop{false};
  std::thread redraws([&] {
    while (!stop.load()) wizard_->Redraw();
  });
  constexpr int kReads = 500;
  // Failures are counted rather than asserted in the loop: an early return would destroy a thread
  // that is still joinable, which ends the process.
  int failed = 0;
  for (int i = 0; i < kReads; ++i) {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // Names a time 20 ms back, so the other thread's redraws may already have composed past it
    // when the request arrives.
    const HRESULT hr = wizard_->ReadFrameAt(plat::WallNs() - 20 * 1000000LL, &w, &h, &px);
    if (hr != S_OK || px.size() != 1920u * 1080u * 4u) ++failed;
  }
  stop = true;
  redraws.join();
  EXPECT_EQ(failed, 0) << "of " << kReads << " captures";
}

}  // namespace
