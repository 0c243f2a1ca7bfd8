// A full-HD picture layer composed to 1920x1080, first alone and then under a full-width
// ticker whose long message crawls 8 pixels every output frame (the pixel moves of the
// player, one per frame as at 60 fps). Each case composes kFrames frames back to back, best
// of kRounds runs, measured in process CPU time; the difference is what the ticker costs
// on top of the composition. Goal: at most 1 ms a frame. TL_BENCH_FRAMES sets the frames.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/TickText.h>

namespace {

using namespace graphsmith;

constexpr int kW = 1920, kH = 1080;
constexpr int kRounds = 3;
constexpr int kStep = 8;
constexpr double kGoalMs = 1.0;

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Scene {
  MediaBuilder builder;
  std::shared_ptr<ICompositorWindow> window;
  std::shared_ptr<IVideoSink> sink;
  std::unique_ptr<TickText> ticker;
  int pos = kW;

  bool Open(bool withTicker) {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    window = CreateCompositorWindow(s);
    if (!window || FAILED(builder.Initialize(window))) return false;
    DWORD id = 0;
    if (FAILED(builder.GetWizard()->Attach(&sink, &id))) return false;
    auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kW) * kH * 4);
    for (size_t i = 0; i < px->size(); ++i) (*px)[i] = static_cast<uint8_t>(i * 7 / 4096);
    VideoFrame f;
    f.width = kW;
    f.height = kH;
    f.plane[0] = px->data();
    f.pitch[0] = kW * 4;
    f.keep = px;
    f.presentNs = VideoFrame::kShowAtOnce;
    sink->PushFrame(std::move(f));
    if (!withTicker) return true;

    std::shared_ptr<IMultiVMR9TMLayer> layer;
    std::shared_ptr<IRenderDevice> device;
    if (FAILED(builder.CreateTMLayer(&layer)) || FAILED(builder.GetRenderEngine()->GetDevice(&device))) return false;
    ticker = std::make_unique<TickText>();
    std::string text;
    while (text.size() < 300) text += "Wall news: the quarterly figures are in, and the wall shows them. ";
    if (FAILED(ticker->SetTMLayer(window, device, layer)) || FAILED(ticker->SetFont("Arial", 48, 1, 0x00FFFFFF)) ||
        FAILED(ticker->SetBkColor(0x00600000)) || FAILED(ticker->SetMessageInfo(text, kW)) ||
        FAILED(ticker->CreateMessage(1, 1, kW)))
      return false;
    ticker->SetBgTransparency(true);
    ticker->SetBgTransparency(static_cast<uint16_t>(30));
    const int h = ticker->GetMsgHeight();
    if (FAILED(ticker->CreateColorBackground(kW)) || FAILED(ticker->SetBackgroundPosition(0, kH - h, kW, kH)) ||
        FAILED(ticker->SetMessagePosition(0.f, 0.f, 1.f, 1.f, 0.f, static_cast<float>(kH - h) / kH, 1.f,
                                          static_cast<float>(h) / kH, kW, kH)))
      return false;
    ticker->SetRun(true);
    std::printf("ticker message %dx%d pixels\n", ticker->GetMsgWidth(), h);
    return true;
  }

  void Frame() {
    if (ticker) {
      pos = pos > -ticker->GetMsgWidth() ? pos - kStep : kW;
      ticker->Move(pos, 0, kW, ticker->GetMsgHeight(), 0, 0);
    }
    builder.GetWizard()->Redraw();
  }
};

// CPU milliseconds per frame, best of the rounds; negative when the scene can't be made.
double Measure(bool withTicker, int frames) {
  double best = -1.0;
  for (int r = 0; r < kRounds; ++r) {
    Scene scene;
    if (!scene.Open(withTicker)) return -1.0;
    for (int i = 0; i < 10; ++i) scene.Frame();  // uploads and first-use costs
    double t0 = CpuSeconds();
    for (int i = 0; i < frames; ++i) scene.Frame();
    double ms = (CpuSeconds() - t0) * 1000.0 / frames;
    best = best < 0 ? ms : std::min(best, ms);
    scene.builder.Terminate();
  }
  return best;
}

}  // namespace

int main() {
  int frames = 240;
  if (const char* f = std::getenv("TL_BENCH_FRAMES")) frames = std::max(10, std::atoi(f));
  double base = Measure(false, frames);
  double with = Measure(true, frames);
  if (base < 0 || with < 0) {
    std::printf("ticker bench: the scene could not be made\n");
    return 1;
  }
  double extra = with - base;
  std::printf("composition alone: %.3f ms CPU per frame\n", base);
  std::printf("with a crawling full-width ticker: %.3f ms CPU per frame\n", with);
  std::printf("ticker: %.3f ms CPU per output frame on top of the composition (goal %.1f ms): %s\n", extra, kGoalMs,
              extra <= kGoalMs ? "met" : "missed");
  return 0;
}
