// Frontal face detection on 864 x 486 frames with three rendered faces, on one core: each of
// the six step-mode slices against its cost in the engine's module table (AMData/ModuleCost.txt
// beside the programs; the last lines compare each slice's largest time over many cycles with
// it, and the program fails when one is over), a full Detect, and OpenCV's LBP frontal cascade
// (detectMultiScale, same face range) on the same frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "FaceKit.h"
#include "StepCosts.h"
#include "FrontalFaceDetector.h"

namespace {

constexpr int kWidth = 864;
constexpr int kHeight = 486;
constexpr const char* kPeerCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml";

// The cycle start's and the six slices' costs in ms, read from the module table's frontal rows
// (steps 1 to 7) as the engine reads them; 0 where the table has none.
const std::vector<double>& Costs() {
  static const std::vector<double> costs = stepcosts::ReadCosts(MODULE_COST_FILE, "[FaceDetector]", true);
  return costs;
}

const std::vector<facekit::GreyImage>& Frames() {
  static const std::vector<facekit::GreyImage> frames = [] {
    std::vector<facekit::GreyImage> out;
    facekit::Random rng(4242);
    for (int i = 0; i < 8; ++i) {
      facekit::GreyImage f(kWidth, kHeight);
      facekit::FillTexture(f, rng);
      const double widths[3] = {rng.Uniform(48, 70), rng.Uniform(90, 130), rng.Uniform(160, 200)};
      const double centres[3][2] = {{130, 150}, {390, 300}, {680, 240}};
      for (int k = 0; k < 3; ++k) {
        facekit::RenderFace(f, facekit::RandomFrontalParams(rng, centres[k][0], centres[k][1], widths[k], 5));
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

void BM_StepSlice(benchmark::State& state) {
  const int slice = static_cast<int>(state.range(0));
  CFrontalFaceDetector det;
  det.Initialize(20);
  size_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& f = Frames()[frame++ % Frames().size()];
    det.StartCycle(f.pixels.data(), kWidth, kHeight, 6, 10);
    for (int k = 0; k < slice; ++k) {
      det.Step();
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(det.Step());
  }
  char label[32];
  std::snprintf(label, sizeof label, "cost %.1f ms", Costs()[size_t(slice) + 1]);
  state.SetLabel(label);
}
BENCHMARK(BM_StepSlice)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_Detect(benchmark::State& state) {
  CFrontalFaceDetector det;
  det.Initialize(20);
  size_t frame = 0;
  int faces = 0;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    det.Detect(f.pixels.data(), kWidth, kHeight, kWidth, 24, 500, 3);
    faces += det.GetFaceCount();
  }
  state.counters["faces/frame"] = benchmark::Counter(faces, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

void BM_OpenCvLbp(benchmark::State& state) {
  cv::CascadeClassifier peer;
  if (!peer.load(kPeerCascade)) {
    state.SkipWithError("peer cascade missing (package opencv-data)");
    return;
  }
  size_t frame = 0;
  int faces = 0;
  std::vector<cv::Rect> found;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    const cv::Mat m(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(f.pixels.data()));
    peer.detectMultiScale(m, found, 1.1, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
    faces += static_cast<int>(found.size());
  }
  state.counters["faces/frame"] = benchmark::Counter(faces, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OpenCvLbp)->Unit(benchmark::kMillisecond);

// Mean wall time of one call over the frames, for the ratio line.
template <typename F>
double MeanMs(F&& call, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    call(Frames()[i % Frames().size()]);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  CFrontalFaceDetector det;
  det.Initialize(20);
  cv::CascadeClassifier peer;
  if (!peer.load(kPeerCascade)) {
    std::printf("peer cascade %s missing\n", kPeerCascade);
    return 1;
  }
  std::vector<cv::Rect> found;
  const double ours = MeanMs([&](const facekit::GreyImage& f) { det.Detect(f.pixels.data(), kWidth, kHeight, kWidth, 24, 500, 3); }, 24);
  const double theirs = MeanMs(
      [&](const facekit::GreyImage& f) {
        const cv::Mat m(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(f.pixels.data()));
        peer.detectMultiScale(m, found, 1.1, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
      },
      24);
  std::printf("full Detect %.2f ms, OpenCV LBP frontal %.2f ms per 864x486 frame: ratio %.2f (ours / OpenCV)\n", ours,
              theirs, ours / theirs);

  // Each slice's median and largest time over many cycles, against its cost.
  constexpr int kCycles = 120;
  std::vector<double> starts, times[6];
  for (int c = 0; c < kCycles; ++c) {
    const auto& f = Frames()[c % Frames().size()];
    const auto s0 = std::chrono::steady_clock::now();
    const int parts = det.StartCycle(f.pixels.data(), kWidth, kHeight, 6, 10);
    starts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
    for (int part = 0; part < std::min(parts, 6); ++part) {
      const auto t0 = std::chrono::steady_clock::now();
      det.Step();
      times[part].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  int over = 0;
  const size_t frames = Frames().size();
  auto line = [&](const char* name, const std::vector<double>& t, double cost) {
    over += stepcosts::Line(name, t, frames, cost);
  };
  line("start  ", starts, Costs()[0]);
  for (int part = 0; part < 6; ++part) {
    char name[16];
    std::snprintf(name, sizeof name, "slice %d", part);
    line(name, times[part], Costs()[size_t(part) + 1]);
  }
  std::printf("%d of the start and 6 slices over their cost in %d cycles\n", over, kCycles);
  return over == 0 ? 0 : 1;
}
