// Head pose on rendered faces 60-200 pixels wide, on one core: the whole estimate per face; the
// descriptor pass (gradients of the 80 x 80 normalised face and 13 descriptors) beside OpenCV's
// HOGDescriptor with the same window, 4 x 4 cells of 4 x 4 pixels and 8 signed orientation bins
// (128 values a point, as ours) at the same 13 points; the pose fit beside OpenCV's solvePnP
// (iterative) on the same 13 landmarks. The two descriptors are alike in size and layout but
// not equal (the program prints how they differ and how close they come): ours takes 5 x 5
// weighted differences for the gradient and puts each pixel's magnitude into one orientation
// bin of one cell; OpenCV takes [-1 0 1] differences and shares each pixel between its two
// nearest bins and its four nearest cells, which costs it more per pixel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "C3DASMRegressionTracking.h"
#include "PoseTrainSet.h"

namespace {

// TL_BENCH_ITERATIONS fixes the iteration count, so that runs under an instruction counter
// differ by exactly the iterations added (bench/layout/instructions.sh).
void Fixed(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("TL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
}

struct Face {
  posekit::PoseSample sample;
  std::vector<uint8_t> norm;  // 80 x 80
  std::array<float, 26> landmarks{};
};

C3DASMRegressionTrackingCls& Estimator() {
  static C3DASMRegressionTrackingCls* e = [] {
    auto* p = new C3DASMRegressionTrackingCls;
    if (p->Initialize(HEADPOSE_MODEL_FILE) != 0) {
      std::fprintf(stderr, "no model at %s\n", HEADPOSE_MODEL_FILE);
      std::exit(1);
    }
    return p;
  }();
  return *e;
}

const std::vector<Face>& Faces() {
  static const std::vector<Face> faces = [] {
    std::vector<Face> out;
    facekit::Random rng(31337);
    for (int i = 0; i < 32; ++i) {
      Face f;
      f.sample = posekit::RenderPoseSample(rng, 60, 200, 30);
      f.norm.resize(80 * 80);
      PoseSimilarity sim;
      Estimator().Tracker().NormaliseFace(f.sample.image.pixels.data(), f.sample.image.width,
                                          f.sample.image.height, f.sample.box.data(), sim, f.norm.data());
      for (int k = 0; k < 13; ++k) {
        f.landmarks[2 * k] = static_cast<float>(f.sample.face.landmarks[k].x);
        f.landmarks[2 * k + 1] = static_cast<float>(f.sample.face.landmarks[k].y);
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return faces;
}

// The tracker's start points in the normalised frame, rounded for OpenCV's integer windows.
std::vector<float> StartPoints() {
  const float* m = Estimator().Tracker().MeanShape();
  return std::vector<float>(m, m + 26);
}

void OursDescriptors(CPEHogFeatureCls& hog, const Face& f, const std::vector<float>& pts, float* out) {
  hog.ComputeGradients(f.norm.data(), 80, 80);
  hog.DescribePoints(pts.data(), 13, out);
}

// 16 x 16 window and block, 4 x 4 cells, 8 bins over the full circle, clipped at 0.2 as ours.
cv::HOGDescriptor PeerHog() {
  return cv::HOGDescriptor(cv::Size(16, 16), cv::Size(16, 16), cv::Size(16, 16), cv::Size(4, 4), 8, 1, -1,
                           cv::HOGDescriptor::L2Hys, 0.2, false, 64, true);
}

void PeerDescriptors(const cv::HOGDescriptor& hog, const Face& f, const std::vector<cv::Point>& at,
                     std::vector<float>& out) {
  const cv::Mat m(80, 80, CV_8UC1, const_cast<uint8_t*>(f.norm.data()));
  hog.compute(m, out, cv::Size(8, 8), cv::Size(0, 0), at);
}

std::vector<cv::Point> PeerPoints(const std::vector<float>& pts) {
  std::vector<cv::Point> at;
  for (int k = 0; k < 13; ++k) {
    at.emplace_back(static_cast<int>(pts[2 * k]) - 7, static_cast<int>(pts[2 * k + 1]) - 7);  // window corner
  }
  return at;
}

const std::vector<cv::Point3f>& ModelPoints() {
  static const std::vector<cv::Point3f> pts = [] {
    std::vector<cv::Point3f> p;
    for (const auto& m : facekit::kModelPoints) {
      p.emplace_back(static_cast<float>(m[0]), static_cast<float>(-m[1]), static_cast<float>(-m[2]));
    }
    return p;
  }();
  return pts;
}

void PeerPose(const Face& f, cv::Mat& rvec, cv::Mat& tvec) {
  std::vector<cv::Point2f> img;
  for (int k = 0; k < 13; ++k) {
    img.emplace_back(f.landmarks[2 * k], f.landmarks[2 * k + 1]);
  }
  const cv::Matx33d camera(600, 0, f.sample.image.width / 2.0, 0, 600, f.sample.image.height / 2.0, 0, 0, 1);
  cv::solvePnP(ModelPoints(), img, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
}

void BM_EstimatePose(benchmark::State& state) {
  size_t i = 0;
  float landmarks[26], angles[3];
  for (auto _ : state) {
    const Face& f = Faces()[i++ % Faces().size()];
    benchmark::DoNotOptimize(Estimator().EstimatePose(f.sample.image.pixels.data(), f.sample.image.width,
                                                      f.sample.image.height, f.sample.box.data(), landmarks, angles));
  }
}
BENCHMARK(BM_EstimatePose)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_Descriptors(benchmark::State& state) {
  CPEHogFeatureCls hog;
  hog.Init(80, 80);
  const auto pts = StartPoints();
  std::vector<float> out(13 * 128);
  size_t i = 0;
  for (auto _ : state) {
    OursDescriptors(hog, Faces()[i++ % Faces().size()], pts, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Descriptors)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_OpenCvHog(benchmark::State& state) {
  const cv::HOGDescriptor hog = PeerHog();
  const auto at = PeerPoints(StartPoints());
  std::vector<float> out;
  size_t i = 0;
  for (auto _ : state) {
    PeerDescriptors(hog, Faces()[i++ % Faces().size()], at, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_OpenCvHog)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_FitPose(benchmark::State& state) {
  float param[6], proj[26];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Estimator().Tracker().FitPose(Faces()[i++ % Faces().size()].landmarks.data(), param, proj));
  }
}
BENCHMARK(BM_FitPose)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_OpenCvSolvePnP(benchmark::State& state) {
  cv::Mat rvec, tvec;
  size_t i = 0;
  for (auto _ : state) {
    PeerPose(Faces()[i++ % Faces().size()], rvec, tvec);
  }
}
BENCHMARK(BM_OpenCvSolvePnP)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

template <typename F>
double MeanUs(F&& call, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    call(Faces()[i % Faces().size()]);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

// Ours and the peer in alternating blocks, so that a busy machine slows both alike: the
// median of each side's block means and the median of the blocks' ratios.
struct Compared {
  double ours, peer, ratio;
};
template <typename A, typename B>
Compared Alternate(A&& ours, B&& peer, int perBlock, int blocks = 9) {
  std::vector<double> a, b, r;
  for (int k = 0; k < blocks; ++k) {
    a.push_back(MeanUs(ours, perBlock));
    b.push_back(MeanUs(peer, perBlock));
    r.push_back(a.back() / b.back());
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(a), median(b), median(r)};
}

// Mean over faces and points of the cosine between our descriptor and OpenCV's at a point.
double MeanCosine(CPEHogFeatureCls& hog, const cv::HOGDescriptor& peer, const std::vector<float>& pts,
                  const std::vector<cv::Point>& at) {
  std::vector<float> ours(13 * 128), theirs;
  double sum = 0;
  int n = 0;
  for (const Face& f : Faces()) {
    OursDescriptors(hog, f, pts, ours.data());
    PeerDescriptors(peer, f, at, theirs);
    if (theirs.size() != ours.size()) return -1;
    for (size_t k = 0; k < 13; ++k) {
      double ab = 0, aa = 0, bb = 0;
      for (size_t i = k * 128; i < (k + 1) * 128; ++i) {
        ab += double(ours[i]) * theirs[i];
        aa += double(ours[i]) * ours[i];
        bb += double(theirs[i]) * theirs[i];
      }
      sum += aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
      ++n;
    }
  }
  return sum / std::max(1, n);
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("TL_BENCH_ITERATIONS") != nullptr) {
    return 0;  // counted runs want the benchmarks alone
  }

  CPEHogFeatureCls hog;
  hog.Init(80, 80);
  const auto pts = StartPoints();
  const auto at = PeerPoints(pts);
  const cv::HOGDescriptor peer = PeerHog();
  std::vector<float> ours(13 * 128), theirs;
  const Compared desc = Alternate([&](const Face& f) { OursDescriptors(hog, f, pts, ours.data()); },
                                  [&](const Face& f) { PeerDescriptors(peer, f, at, theirs); }, 400);
  std::printf("descriptor pass %.1f us, OpenCV HOG %.1f us per 80x80 face and 13 points: ratio %.2f (ours / OpenCV)\n",
              desc.ours, desc.peer, desc.ratio);
  std::printf("  both 128 values a point (4 x 4 cells of 8 signed bins, Gaussian window, clipped at 0.2); ours: 5 x 5\n"
              "  gradient, each pixel in one bin of one cell; OpenCV: [-1 0 1] gradient, each pixel shared between\n"
              "  two bins and four cells. Mean cosine between the two at the same points: %.3f\n",
              MeanCosine(hog, peer, pts, at));
  float param[6], proj[26];
  cv::Mat rvec, tvec;
  const Compared fit = Alternate([&](const Face& f) { Estimator().Tracker().FitPose(f.landmarks.data(), param, proj); },
                                 [&](const Face& f) { PeerPose(f, rvec, tvec); }, 400);
  std::printf("pose fit %.1f us, OpenCV solvePnP %.1f us per 13 landmarks: ratio %.2f (ours / OpenCV)\n", fit.ours,
              fit.peer, fit.ratio);
  return 0;
}
