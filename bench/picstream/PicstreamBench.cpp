// A 1080p desktop streamed at 30 frames a second with a tenth of the screen changing in
// each frame: datagrams sent on loopback to a started receiver, decoded into its display
// buffer and composed by the media builder's compositor into memory at 30 frames a second.
// The same pictures then go as JPEG frames (quality 85, 4:2:0) through the same receiver
// and compositor. Printed for both: CPU per frame and the latency from the first datagram
// of a frame to the composed picture that shows it. The sender and the probe that watches
// the display and the composed picture run on the bench's own thread; the receiving side's
// CPU is the process's less that thread's.
#include <sys/resource.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>
#include <imgunpack/ColorConvert.h>
#include <picstream/PicStreamSource.h>
#include <platform/DebugOut.h>

#include "Client/TlClient/TlCommon/imgunpack/tests/ScreenEncoder.h"
#include "PicSender.h"

using namespace picstream;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 150;
constexpr int kMarkX = 8, kMarkY = 8, kMark = 32;  // a block whose grey level numbers the frame

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The calling thread's CPU: the sender and the probe.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

uint8_t MarkLevel(int k) { return static_cast<uint8_t>(40 + (k * 48) % 176); }

// Frame k: the desktop with a 640 x 324 window (a tenth of the screen) whose content and
// place change every frame, and the frame's mark (in the stream's own row order).
zavo::test::Picture Frame(const zavo::test::Picture& base, const zavo::test::Picture& other, int k) {
  zavo::test::Picture p = base;
  const int ww = 640, wh = 324;
  const int x0 = (k * 64) % (kW - ww), y0 = (k * 36) % (kH - wh);
  for (int y = 0; y < wh; ++y)
    for (int x = 0; x < ww; ++x)
      for (int c = 0; c < 3; ++c) p.at(c, x0 + x, y0 + y) = other.at(c, (x + k * 8) % kW, (y + k * 4) % kH);
  for (int y = 0; y < kMark; ++y)
    for (int x = 0; x < kMark; ++x) {
      p.at(0, kMarkX + x, kMarkY + y) = MarkLevel(k);
      p.at(1, kMarkX + x, kMarkY + y) = 128;
      p.at(2, kMarkX + x, kMarkY + y) = 128;
    }
  return p;
}

struct Result {
  double cpuPerFrameMs = 0, idlePerFrameMs = 0, benchPerFrameMs = 0, decodedP50 = 0, decodedP95 = 0, composedP50 = 0, composedP95 = 0;
  int shown = 0;
  int decodeMs = -1;  // the receiver's mean decode time of its last one-second window
  size_t bytesPerFrame = 0;
};

// The mark's green level as the display holds it.
uint8_t MarkGreen(int k) {
  zavo::test::Picture one(1, 1);
  one.at(0, 0, 0) = MarkLevel(k);
  one.at(1, 0, 0) = 128;
  one.at(2, 0, 0) = 128;
  uint8_t bgr[4] = {};
  zavo::yuv444_to_bgr24_scalar(bgr, one.planes.data(), 1, 1);
  return bgr[1];
}

double Percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

Result Run(const char* name, const std::vector<picsender::Datagrams>& frames, int port) {
  graphsmith::MediaBuilder b;
  graphsmith::OutputSettings s;
  s.kind = graphsmith::OutputSettings::Kind::Memory;
  s.width = kW;
  s.height = kH;
  s.frameRate = kFps;
  b.SetGraphFactory(graphsmith::CreateGstGraphFactory());
  Result res;
  if (b.Initialize(graphsmith::CreateCompositorWindow(s)) != S_OK) return res;
  StreamReceiverManager receivers;
  picsender::Sender send("127.0.0.1", port);
  // The receiver needs its first picture before the source exists: frame 0 until then.
  PictureStreamSettings ps;
  ps.port = port;
  ps.windowMs = 1000;
  graphsmith::DWORD id = 0;
  HRESULT hr = E_FAIL;
  std::atomic<bool> started{false};
  std::thread starter([&] {
    hr = StartPictureStream(b, receivers, ps, id);
    started = true;
  });
  for (int i = 0; i < 40 && !started; ++i) {
    send.Send(frames[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  starter.join();
  if (hr != S_OK) {
    std::printf("%s: the receiver showed no picture (hr 0x%x)\n", name, static_cast<unsigned>(hr));
    return res;
  }
  b.Play(id);
  StreamReceiver* r = receivers.FindReceiver(id);
  auto wizard = b.GetWizard();
  const int n = static_cast<int>(frames.size()) - 1;
  const auto period = std::chrono::microseconds(1000000 / kFps);

  // The cost of showing a still picture at 30 frames a second, for as long as the run.
  double cpu0 = CpuSeconds(), own0 = ThreadCpuSeconds();
  std::this_thread::sleep_for(period * n);
  res.idlePerFrameMs = ((CpuSeconds() - cpu0) - (ThreadCpuSeconds() - own0)) * 1000.0 / n;

  std::vector<double> decoded, composed;
  size_t bytes = 0;
  std::vector<uint8_t> px;
  const size_t markRow = kMarkY + kMark / 2, markCol = kMarkX + kMark / 2;
  cpu0 = CpuSeconds();
  own0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  for (int k = 1; k <= n; ++k) {
    std::this_thread::sleep_until(start + period * k);
    const auto sent = Clock::now();
    send.Send(frames[k]);
    for (auto& d : frames[k]) bytes += d.size();
    const uint8_t green = MarkGreen(k);
    // Into the display buffer (a pixel looked at every half millisecond) ...
    bool inDisplay = false;
    while (Clock::now() < sent + period && !inDisplay) {
      const uint8_t* d = r->GetDisplayBuffer();
      inDisplay = d && std::abs(int(d[markRow * DisplayStride(kW) + markCol * 3 + 1]) - green) <= 6;
      if (!inDisplay) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!inDisplay) continue;
    decoded.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    // ... and, for every tenth frame, onto the composed picture (bottom-up: the mark's
    // stream row is counted from the bottom).
    if (k % 10 != 0) continue;
    while (Clock::now() < sent + 4 * period) {
      int w = 0, h = 0;
      wizard->ReadFrame(&w, &h, &px);
      const size_t at = (static_cast<size_t>(kH - 1 - markRow) * kW + markCol) * 4;
      if (w == kW && h == kH && std::abs(int(px[at + 1]) - green) <= 6) {
        composed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const double own = ThreadCpuSeconds() - own0;
  const double cpu = CpuSeconds() - cpu0 - own;
  res.decodeMs = r->MeanDecodeTime();
  b.DeleteSource(id, true);
  receivers.DeleteReceiver(id);
  b.Terminate();
  res.cpuPerFrameMs = cpu * 1000.0 / n;
  res.benchPerFrameMs = own * 1000.0 / n;
  res.shown = static_cast<int>(decoded.size());
  res.decodedP50 = Percentile(decoded, 50);
  res.decodedP95 = Percentile(decoded, 95);
  res.composedP50 = Percentile(composed, 50);
  res.composedP95 = Percentile(composed, 95);
  res.bytesPerFrame = bytes / n;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  // "zavo" or "jpeg" runs one path only (for profiling), "both" both; a second argument
  // sets the number of rounds (3).
  const std::string only = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  plat::SetDebugEnabled(false);
  if (!graphsmith::InitMedia(TL_PLUGIN_DIR)) {
    std::printf("GStreamer did not start\n");
    return 1;
  }
  const zavo::test::Picture base = zavo::test::MakeDesktop(kW, kH, 0);
  const zavo::test::Picture other = zavo::test::MakeDesktop(kW, kH, 7);
  std::vector<zavo::test::Picture> pics;
  for (int k = 0; k <= kFrames; ++k) pics.push_back(Frame(base, other, k));

  // Picture stream: an intra picture every 2 s, predicted pictures between.
  zavo::test::ScreenEncoderConfig cfg;
  cfg.width = kW;
  cfg.height = kH;
  zavo::test::ScreenEncoder enc(cfg);
  std::vector<picsender::Datagrams> zavoFrames, jpegFrames;
  uint16_t intra = 0, pred = 0;
  for (int k = 0; k <= kFrames; ++k) {
    const bool isIntra = k % (2 * kFps) == 0;
    picsender::ZavoFrameInfo info;
    info.type = isIntra ? 257 : 258;
    info.width = kW;
    info.height = kH;
    info.intraCount = isIntra ? ++intra : intra;
    info.predictedCount = isIntra ? pred : ++pred;
    info.frameId = static_cast<uint16_t>(k % 10000);
    zavoFrames.push_back(
        picsender::ZavoDatagrams(picsender::ZavoFrame(enc.Encode(pics[k], isIntra), info), info.frameId, 8192));
  }
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> bgr(DisplayStride(kW) * kH);
  for (int k = 0; k <= kFrames && only != "zavo"; ++k) {
    zavo::yuv444_to_bgr24_scalar(bgr.data(), pics[k].planes.data(), kW, kH);
    unsigned char* out = nullptr;
    unsigned long len = 0;
    tjCompress2(tj, bgr.data(), kW, static_cast<int>(DisplayStride(kW)), kH, TJPF_BGR, &out, &len, TJSAMP_420, 85, 0);
    jpegFrames.push_back(picsender::JpegDatagrams(std::vector<uint8_t>(out, out + len), kW, kH));
    tjFree(out);
  }
  tjDestroy(tj);

  const int port = 30000 + getpid() % 20000;
  std::printf("1080p desktop, %d frames at %d fps, a tenth of the screen changing each frame\n", kFrames, kFps);
  std::printf("CPU per frame: the receiving side while streaming (the process less the bench's sender and probe\n"
              "thread), less the cost of composing a still picture; bench: the sender and probe thread\n");
  std::printf("latency: first datagram sent -> picture in the display buffer / in the composed frame (p50, p95)\n");
  std::printf("decode: the receiver's mean milliseconds in the decoder per picture (ZAVO decoder or JPEG codec)\n");
  std::printf("%-15s %9s %9s %7s %7s %17s %17s %9s %11s %6s\n", "path", "CPU", "CPU-still", "bench", "decode",
              "to display", "to composed", "shown", "bytes/frame", "load");
  // Rounds alternate the two paths so that both meet the same machine load.
  std::vector<double> ratios, wholeRatios;
  for (int round = 0; round < rounds; ++round) {
    Result z, j;
    double load[2] = {0, 0};
    if (only != "jpeg") {
      z = Run("picture stream", zavoFrames, port + 2 * round);
      getloadavg(&load[0], 1);
    }
    if (only != "zavo") {
      j = Run("JPEG", jpegFrames, port + 2 * round + 1);
      getloadavg(&load[1], 1);
    }
    int k = 0;
    for (auto [name, r] : {std::pair{"picture stream", z}, std::pair{"JPEG", j}})
      std::printf("%-15s %7.2fms %7.2fms %5.2fms %5dms %7.1f/%6.1fms %7.1f/%6.1fms %5d/%d %11zu %6.1f\n", name,
                  r.cpuPerFrameMs, r.cpuPerFrameMs - r.idlePerFrameMs, r.benchPerFrameMs, r.decodeMs, r.decodedP50,
                  r.decodedP95, r.composedP50, r.composedP95, r.shown, kFrames, r.bytesPerFrame, load[k++]);
    const double zs = z.cpuPerFrameMs - z.idlePerFrameMs, js = j.cpuPerFrameMs - j.idlePerFrameMs;
    if (js > 0 && zs > 0) {
      ratios.push_back(zs / js);
      // The same with the bench's own thread counted in, as the process sees it.
      wholeRatios.push_back((zs + z.benchPerFrameMs) / (js + j.benchPerFrameMs));
      std::printf("round %d: picture stream / JPEG, CPU of the stream path = %.2f; with the sender and probe = %.2f\n",
                  round + 1, ratios.back(), wholeRatios.back());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  if (!ratios.empty())
    std::printf("picture stream / JPEG over %zu rounds, median: CPU of the stream path = %.2f (goal: at most 0.50); "
                "with the sender and probe = %.2f\n",
                ratios.size(), median(ratios), median(wholeRatios));
  return 0;
}
