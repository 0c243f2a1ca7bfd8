// Multi-view face detection in step mode on 864 x 486 frames with front, left and right faces,
// on one core: the cycle's start and each of its six parts beside its cost in the engine's
// module table (AMData/ModuleCost.txt beside the programs: the engine's cost of a step is the
// row's third number rounded up to 0.1 ms), and a full Detect. The scheduler starts a step only
// when its cost fits what is left of the frame, so the last lines compare each step's largest
// time over many cycles with its cost; the program fails when one is over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FaceKit.h"
#include "StepCosts.h"
#include "MultiViewFaceDetector.h"

namespace {

constexpr int kWidth = 864;
constexpr int kHeight = 486;
// The start's and the six parts' costs in ms, read from the module table's multi-view rows
// (steps 1 to 7) as the engine reads them; 0 where the table has none.
const std::vector<double>& Budgets() {
  static const std::vector<double> costs = stepcosts::ReadCosts(MODULE_COST_FILE, "[MVFaceDetector]", false);
  return costs;
}

const std::vector<facekit::GreyImage>& Frames() {
  static const std::vector<facekit::GreyImage> frames = [] {
    std::vector<facekit::GreyImage> out;
    facekit::Random rng(5151);
    for (int i = 0; i < 8; ++i) {
      facekit::GreyImage f(kWidth, kHeight);
      facekit::FillTexture(f, rng);
      const double centres[3][2] = {{140, 160}, {420, 300}, {700, 220}};
      for (int view = 0; view < 3; ++view) {
        const double w = rng.Uniform(40, 140);
        const auto p = view == 0 ? facekit::RandomFrontalParams(rng, centres[view][0], centres[view][1], w, 5)
                                 : facekit::RandomHalfProfileParams(rng, centres[view][0], centres[view][1], w, view);
        facekit::RenderFace(f, p);
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

CMultiViewFaceDetector& Detector() {
  static CMultiViewFaceDetector det;
  // As the engine's scanner: the frame memory is taken before the first scan.
  static const bool ready =
      det.Initialize(1, 0, std::string(MVFD_MODEL_DIR) + "/") == 1 && det.Reserve(kWidth, kHeight);
  if (!ready) {
    std::fprintf(stderr, "models missing in %s\n", MVFD_MODEL_DIR);
    std::exit(1);
  }
  return det;
}

void BM_StartCycle(benchmark::State& state) {
  auto& det = Detector();
  size_t frame = 0;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    benchmark::DoNotOptimize(det.StartCycle(f.pixels.data(), kWidth, kHeight, 20, 330, 6, 3));
  }
  char label[32];
  std::snprintf(label, sizeof label, "cost %.1f ms", Budgets()[0]);
  state.SetLabel(label);
}
BENCHMARK(BM_StartCycle)->Unit(benchmark::kMillisecond);

void BM_StepPart(benchmark::State& state) {
  const int part = static_cast<int>(state.range(0));
  auto& det = Detector();
  size_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& f = Frames()[frame++ % Frames().size()];
    det.StartCycle(f.pixels.data(), kWidth, kHeight, 20, 330, 6, 3);
    det.ResetCycle();
    for (int k = 0; k < part; ++k) {
      det.Step();
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(det.Step());
  }
  char label[32];
  std::snprintf(label, sizeof label, "cost %.1f ms", Budgets()[size_t(part) + 1]);
  state.SetLabel(label);
}
BENCHMARK(BM_StepPart)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_Detect(benchmark::State& state) {
  auto& det = Detector();
  size_t frame = 0;
  int faces = 0;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    faces += det.Detect(f.pixels.data(), kWidth, kHeight, 20, 330, 3);
  }
  state.counters["faces/frame"] = benchmark::Counter(faces, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Each part's median and largest time over many cycles, against its cost.
  auto& det = Detector();
  constexpr int kCycles = 120;
  std::vector<double> starts, times[6];
  for (int c = 0; c < kCycles; ++c) {
    const auto& f = Frames()[c % Frames().size()];
    const auto s0 = std::chrono::steady_clock::now();
    det.StartCycle(f.pixels.data(), kWidth, kHeight, 20, 330, 6, 3);
    starts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
    det.ResetCycle();
    for (int part = 0; part < 6; ++part) {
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
  line("start ", starts, Budgets()[0]);
  for (int part = 0; part < 6; ++part) {
    char name[16];
    std::snprintf(name, sizeof name, "part %d", part);
    line(name, times[part], Budgets()[size_t(part) + 1]);
  }
  std::printf("%d of the start and 6 parts over their cost in %d cycles\n", over, kCycles);
  return over == 0 ? 0 : 1;
}
