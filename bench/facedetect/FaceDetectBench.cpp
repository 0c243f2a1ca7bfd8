// Frontal face detection on 864 x 486 frames with three rendered faces, on one core: each of
// the six step-mode slices against its cost in the engine's module table (AMData/ModuleCost.txt
// beside the programs; the last lines compare each slice's largest time over many cycles with
// it, and the program fails when one is over), a full Detect, and OpenCV's LBP frontal cascade
// (detectMultiScale, same face range) on the same frames: once stepping its scales as ours does
// (the same number of pyramid levels, the like-for-like time) and once by its usual 1.1. Each
// row gives the faces found of those drawn and the boxes on no face beside the time, since a
// quicker scan that finds fewer faces is no gain.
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

struct Frame {
  facekit::GreyImage image{kWidth, kHeight};
  std::vector<facekit::FaceBox> faces;
};

const std::vector<Frame>& Frames() {
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> out;
    facekit::Random rng(4242);
    for (int i = 0; i < 8; ++i) {
      Frame f;
      facekit::FillTexture(f.image, rng);
      const double widths[3] = {rng.Uniform(48, 70), rng.Uniform(90, 130), rng.Uniform(160, 200)};
      const double centres[3][2] = {{130, 150}, {390, 300}, {680, 240}};
      for (int k = 0; k < 3; ++k) {
        f.faces.push_back(
            facekit::RenderFace(f.image, facekit::RandomFrontalParams(rng, centres[k][0], centres[k][1], widths[k], 5))
                .box);
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

// Full Detect's scale factor between pyramid levels (its level 3), for the peer's scaleFactor.
double OurScaleFactor() {
  CFrontalCascadeCore core;
  core.SetLevel(3);
  return 32768.0 / core.ScaleStep();
}

// A box finds a face when its centre lies within 40 % of the face's width of the face's centre
// and its width is between half and twice the face's (as realface_bench counts).
bool Finds(const cv::Rect& d, const facekit::FaceBox& f) {
  const double dx = d.x + d.width / 2.0 - (f.x + f.w / 2), dy = d.y + d.height / 2.0 - (f.y + f.h / 2);
  return std::fabs(dx) <= 0.4 * f.w && std::fabs(dy) <= 0.4 * f.w && d.width >= 0.5 * f.w && d.width <= 2.0 * f.w;
}

// Faces found and boxes on no face, summed over frames.
struct Tally {
  int faces = 0, found = 0, falseFaces = 0, frames = 0;
  void Add(const Frame& f, const std::vector<cv::Rect>& boxes) {
    ++frames;
    std::vector<bool> used(boxes.size(), false);
    for (const auto& face : f.faces) {
      ++faces;
      for (size_t i = 0; i < boxes.size(); ++i) {
        if (!used[i] && Finds(boxes[i], face)) {
          used[i] = true;
          ++found;
          break;
        }
      }
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      bool onFace = used[i];
      // A second box on a found face is no false face.
      for (const auto& face : f.faces) onFace = onFace || Finds(boxes[i], face);
      falseFaces += onFace ? 0 : 1;
    }
  }
  void Report(benchmark::State& state) const {
    state.counters["recall"] = double(found) / std::max(1, faces);
    state.counters["false/frame"] = double(falseFaces) / std::max(1, frames);
  }
};

std::vector<cv::Rect> OurBoxes(CFrontalFaceDetector& det) {
  std::vector<cv::Rect> out;
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    int x, y, w, h;
    det.GetFace(i, x, y, w, h);
    out.emplace_back(x, y, w, h);
  }
  return out;
}

void PeerDetect(cv::CascadeClassifier& peer, const Frame& f, double scaleFactor, std::vector<cv::Rect>& found) {
  const cv::Mat m(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(f.image.pixels.data()));
  peer.detectMultiScale(m, found, scaleFactor, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
}

void BM_StepSlice(benchmark::State& state) {
  const int slice = static_cast<int>(state.range(0));
  CFrontalFaceDetector det;
  det.Initialize(20);
  size_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto& f = Frames()[frame++ % Frames().size()].image;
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
  Tally tally;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    det.Detect(f.image.pixels.data(), kWidth, kHeight, kWidth, 24, 500, 3);
    state.PauseTiming();
    tally.Add(f, OurBoxes(det));
    state.ResumeTiming();
  }
  tally.Report(state);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

// Argument 0: scales stepped as ours steps them; 1: by OpenCV's usual 1.1.
void BM_OpenCvLbp(benchmark::State& state) {
  cv::CascadeClassifier peer;
  if (!peer.load(kPeerCascade)) {
    state.SkipWithError("peer cascade missing (package opencv-data)");
    return;
  }
  const double scaleFactor = state.range(0) == 0 ? OurScaleFactor() : 1.1;
  size_t frame = 0;
  Tally tally;
  std::vector<cv::Rect> found;
  for (auto _ : state) {
    const auto& f = Frames()[frame++ % Frames().size()];
    PeerDetect(peer, f, scaleFactor, found);
    state.PauseTiming();
    tally.Add(f, found);
    state.ResumeTiming();
  }
  tally.Report(state);
  char label[32];
  std::snprintf(label, sizeof label, "scale step %.3f", scaleFactor);
  state.SetLabel(label);
}
BENCHMARK(BM_OpenCvLbp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Mean wall time of one call over the frames and what the calls found, for the summary lines.
struct Row {
  double ms = 0;
  Tally tally;
};
template <typename F>
Row Measure(F&& call, int rounds) {
  Row row;
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto& f = Frames()[size_t(i) % Frames().size()];
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<cv::Rect> boxes = call(f);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i < int(Frames().size())) row.tally.Add(f, boxes);
  }
  row.ms = total / rounds;
  return row;
}

void PrintRow(const char* name, const Row& r) {
  std::printf("%-36s %7.2f ms  recall %2d/%2d faces  %.2f false faces/frame\n", name, r.ms, r.tally.found,
              r.tally.faces, double(r.tally.falseFaces) / std::max(1, r.tally.frames));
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
  const double step = OurScaleFactor();
  auto peerAt = [&](double scaleFactor) {
    return [&peer, scaleFactor](const Frame& f) {
      std::vector<cv::Rect> found;
      PeerDetect(peer, f, scaleFactor, found);
      return found;
    };
  };
  const Row ours = Measure(
      [&](const Frame& f) {
        det.Detect(f.image.pixels.data(), kWidth, kHeight, kWidth, 24, 500, 3);
        return OurBoxes(det);
      },
      24);
  const Row equal = Measure(peerAt(step), 24);
  const Row usual = Measure(peerAt(1.1), 24);
  std::printf("\nper 864x486 frame, faces 24-500 pixels, %zu frames with %zu drawn faces:\n", Frames().size(),
              Frames().size() * 3);
  char name[64];
  std::snprintf(name, sizeof name, "full Detect (scale step %.3f)", step);
  PrintRow(name, ours);
  std::snprintf(name, sizeof name, "OpenCV LBP frontal, step %.3f", step);
  PrintRow(name, equal);
  PrintRow("OpenCV LBP frontal, step 1.100", usual);
  std::printf("time ratio at equal scale steps %.2f, against OpenCV's 1.1 %.2f (ours / OpenCV)\n", ours.ms / equal.ms,
              ours.ms / usual.ms);

  // Each slice's median and largest time over many cycles, against its cost.
  constexpr int kCycles = 120;
  std::vector<double> starts, times[6];
  for (int c = 0; c < kCycles; ++c) {
    const auto& f = Frames()[c % Frames().size()].image;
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
