// Our side: the compositor in memory output, driven at 60 output frames a second the way
// the ticker drives it (move the message, then Redraw), fed by a thread that hands over
// each layer's frames ahead of their time.
#include <graphsmith/compositor/MultiVMR9.h>
#include <platform/Time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BenchScene.h"

namespace bench {

using namespace graphsmith;

namespace {

// Returns whether the call succeeded, so setup steps can be chained with || and stop at the first
// failure. Messages go to stderr, which leaves stdout to the result line.
bool Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) std::fprintf(stderr, "ours: %s failed, hr = 0x%08x\n", what, static_cast<unsigned>(hr));
  return SUCCEEDED(hr);
}

// Turns a pixel rectangle into edges, not sizes, as fractions of the output: x = 960 and w = 960
// on a 1920 wide output give 0.5 and 1.0.
_NORMALIZEDRECT Fraction(int x, int y, int w, int h) {
  return _NORMALIZEDRECT{static_cast<float>(x) / kOutWidth, static_cast<float>(y) / kOutHeight,
                         static_cast<float>(x + w) / kOutWidth, static_cast<float>(y + h) / kOutHeight};
}

// Whether the last composed frame shows the scene, and its layers' PSNR.
bool CheckPicture(IMultiVMR9Wizard& wizard, const FramePool& pool, double* psnr) {
  int w = 0, h = 0;
  std::vector<uint8_t> bgrx;
  // A failed read or another size returns early and leaves *psnr as it was.
  if (FAILED(wizard.ReadFrame(&w, &h, &bgrx)) || w != kOutWidth || h != kOutHeight) return false;
  *psnr = LayersPsnr(bgrx.data(), static_cast<size_t>(w) * 4, pool);
  return bench::PictureLooksRight(bgrx.data(), static_cast<size_t>(w) * 4);
}

}  // namespace

// Builds the scene, runs the warm-up and the measured window either flat out or slot by slot, then
// checks the last picture and prints one result line. Returns 1 if a checked setup step fails,
// before any frame is pushed.
int RunOurs(const RunMode& mode) {
  const FramePool pool = MakeFramePool();
  const std::vector<uint8_t> message = MakeTickerBitmap();

  OutputSettings settings;
  settings.kind = OutputSettings::Kind::Memory;
  settings.width = kOutWidth;
  settings.height = kOutHeight;
  // The output frames are paced here, so each one's lateness is known.
  settings.frameRate = 0;
  auto window = CreateCompositorWindow(settings);
  auto wizard = CreateWizard();
  if (!window || !wizard || !Check(wizard->Initialize(0, window, nullptr), "Initialize")) return 1;
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  std::shared_ptr<IRenderDevice> device;
  if (!Check(wizard->GetRenderEngine(&engine), "GetRenderEngine") ||
      !Check(engine->GetMixerControl(&mixer), "GetMixerControl") || !Check(engine->GetDevice(&device), "GetDevice"))
    return 1;

  std::shared_ptr<IVideoSink> sinks[kLayers];
  DWORD ids[kLayers] = {};
  for (int l = 0; l < kLayers; ++l) {
    if (!Check(wizard->Attach(&sinks[l], &ids[l]), "Attach")) return 1;
    _NORMALIZEDRECT src;
    Rect r = LayerRect(l);
    _NORMALIZEDRECT dst = Fraction(r.x, r.y, r.w, r.h);
    if (!Check(mixer->SetOutputRect(ids[l], &src, &dst, kInWidth, kInHeight), "SetOutputRect") ||
        !Check(mixer->SetZOrder(ids[l], static_cast<DWORD>(l + 1)), "SetZOrder") ||
        !Check(mixer->Show(ids[l], true), "Show"))
      return 1;
  }
  Check(mixer->SortZOrder(), "SortZOrder");

  std::shared_ptr<Texture> texture;
  if (!Check(device->CreateTexture(kTickerWidth, kTickerHeight, TextureFormat::A8R8G8B8, &texture), "CreateTexture"))
    return 1;
  uint8_t* px = texture->Lock();
  // Copied row by row because the texture's pitch may be larger than the bytes of one message row.
  for (int r = 0; r < kTickerHeight; ++r)
    std::memcpy(px + static_cast<size_t>(r) * texture->Pitch(), &message[static_cast<size_t>(r) * kTickerWidth * 4],
                static_cast<size_t>(kTickerWidth) * 4);
  texture->Unlock();
  auto ticker = CreateTMLayer();
  if (!Check(ticker->SetMsgTexture(texture), "SetMsgTexture") ||
      !Check(ticker->SetMsgPosition(0, 0, 1, 1, 0, static_cast<float>(kTickerY) / kOutHeight,
                                    static_cast<float>(kTickerWidth) / kOutWidth,
                                    static_cast<float>(kTickerHeight) / kOutHeight, 0, kOutWidth, kOutHeight),
             "SetMsgPosition") ||
      !Check(ticker->SetRun(true), "SetRun") || !Check(engine->SetTMLayer(ticker), "SetTMLayer"))
    return 1;

  // Sums the sinks' running totals. The callers subtract a reading taken at the window's start,
  // which keeps warm-up drops out of the result.
  auto droppedInputs = [&] {
    uint64_t n = 0;
    for (auto& s : sinks) n += s->FramesDropped();
    return n;
  };
  int messageOffset = 0;
  // The message crawls one step each output frame and is put back by one period.
  auto crawl = [&] {
    messageOffset += kCrawlPx;
    float dx = -static_cast<float>(kCrawlPx) / kOutWidth;
    // Moves are relative, so the offset is kept only to know when to wrap. Say the crawl is 4 and
    // the period 1000: offset 998 becomes 1002, then 2, and dx is +996 pixels, taking the strip
    // from -998 to -2.
    if (messageOffset >= kTickerPeriod) {
      messageOffset -= kTickerPeriod;
      dx += static_cast<float>(kTickerPeriod) / kOutWidth;
    }
    ticker->Move(dx, 0);
  };
  // The bench counts on the monotonic clock; frames carry wall times, as a player's do.
  const int64_t monoToWall = plat::WallNs() - NowNs();
  // Pushes input frame j to every layer, due at a monotonic time. The pool is reused in a circle,
  // so j may grow without limit.
  auto push = [&](int64_t j, int64_t due) {
    for (int l = 0; l < kLayers; ++l) {
      const auto& f = pool[l][j % kPoolFrames];
      VideoFrame v;
      v.format = FrameFormat::I420;
      v.width = kInWidth;
      v.height = kInHeight;
      v.plane[0] = f->Y(), v.plane[1] = f->U(), v.plane[2] = f->V();
      v.pitch[0] = kInWidth, v.pitch[1] = kInWidth / 2, v.pitch[2] = kInWidth / 2;
      // The planes point into f's memory without a copy, so the frame carries f along with it.
      v.keep = f;
      v.presentNs = due + monoToWall;
      sinks[l]->PushFrame(std::move(v));
    }
  };

  SideResult res;
  if (!mode.paced) {
    const int64_t frames = mode.frames;
    double cpu0 = 0;
    uint64_t dropped0 = 0;
    // The extra last pass only ends the loop; the measured frames are kWarmupFrames up to
    // kWarmupFrames + frames - 1.
    for (int64_t k = 0; k <= kWarmupFrames + frames; ++k) {
      if (k == kWarmupFrames) cpu0 = ProcessCpuSeconds(), dropped0 = droppedInputs();
      if (k == kWarmupFrames + frames) break;
      const int64_t perInput = kOutFps / kInFps;
      if (k % perInput == 0) {
        // Due now, since nothing waits for a schedule here. At 60 output and 30 input frames a
        // second, input 0 goes in at k = 0 and input 1 at k = 2.
        push(k / perInput, NowNs());
        if (k >= kWarmupFrames) res.inPushed += kLayers;
      }
      crawl();
      if (SUCCEEDED(wizard->Redraw()) && k >= kWarmupFrames) ++res.composed;
    }
    res.cpuSeconds = ProcessCpuSeconds() - cpu0;
    res.inDropped = droppedInputs() - dropped0;
    res.expected = static_cast<uint64_t>(frames);
    res.onTime = res.composed;
    // The window's nominal length, not the time it took; the cost of the run is in cpuSeconds.
    res.seconds = static_cast<double>(frames) / kOutFps;
  } else {
    const int64_t windowFrames = static_cast<int64_t>(mode.seconds * kOutFps);
    // Slot 0 lies 200 ms ahead, which gives the feeder time to start.
    const int64_t t0 = NowNs() + 200'000'000;
    const int64_t windowStart = t0 + kWarmupFrames * kOutPeriodNs;
    const int64_t windowEnd = windowStart + windowFrames * kOutPeriodNs;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushedInWindow{0};
    std::thread feeder([&] {
      for (int64_t j = 0; !stop.load(); ++j) {
        const int64_t due = t0 + j * kInPeriodNs;
        SleepUntilNs(due - kLeadNs);
        push(j, due);
        // The start counts and the end does not, so frames fed during warm-up or after the window
        // are left out.
        if (due >= windowStart && due < windowEnd) pushedInWindow += kLayers;
      }
    });

    double cpu0 = 0;
    uint64_t dropped0 = 0;
    const int64_t lastSlot = kWarmupFrames + windowFrames;
    // The body advances k itself. If slot 10 ends 2.3 periods after its due time, slot 11 is
    // skipped and slot 12 is drawn at once. The skipping stops at lastSlot, so the closing
    // readings are still taken.
    for (int64_t k = 0; k <= lastSlot;) {
      const int64_t due = t0 + k * kOutPeriodNs;
      SleepUntilNs(due);
      if (k == kWarmupFrames) cpu0 = ProcessCpuSeconds(), dropped0 = droppedInputs();
      if (k == lastSlot) {
        res.cpuSeconds = ProcessCpuSeconds() - cpu0;
        res.inDropped = droppedInputs() - dropped0;
        break;
      }
      crawl();
      HRESULT hr = wizard->Redraw();
      const int64_t end = NowNs();
      if (k >= kWarmupFrames && SUCCEEDED(hr)) {
        ++res.composed;
        // On time means finished within one period of the slot's start, the same allowance as the
        // peer's max-lateness. Skipped slots and failed redraws are not counted, so they show as a
        // gap to expected.
        if (end <= due + kOutPeriodNs) ++res.onTime;
        res.worstMs = std::max(res.worstMs, static_cast<double>(end - due) / 1e6);
      }
      // Slots already over are not drawn late: the next frame is the next slot to come.
      ++k;
      while (k < lastSlot && t0 + (k + 1) * kOutPeriodNs <= NowNs()) ++k;
    }
    stop = true;
    // The feeder uses this block's locals and the sinks by reference, so it must end before the
    // block does and before the layers are detached. It also makes the pushed count final.
    feeder.join();

    res.seconds = static_cast<double>(windowEnd - windowStart) / 1e9;
    res.expected = static_cast<uint64_t>(windowFrames);
    res.inPushed = pushedInWindow;
  }
  // The readback comes after the last CPU reading, so its cost stays out of the result.
  res.note = CheckPicture(*wizard, pool, &res.psnr) ? "picture-ok" : "picture-WRONG";
  for (auto id : ids) wizard->Detach(id);
  wizard->Terminate();
  std::printf("%s\n", res.Format().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
