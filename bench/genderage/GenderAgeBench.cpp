// One face through the gender and age engine on one core: alignment with lighting, the
// three descriptors, both predictions and the whole pass; beside them OpenCV producing the
// same outputs: the lighting chain (log, 7 x 7 filter, exp, stretch, equalisation, table) on
// the aligned face, and the same 8468 descriptor values with OpenCV's whole-image operations:
// each Gabor kernel's real and imaginary response over the face (filter2D) and their magnitude,
// read at its 186 points; the dense-SIFT derivative filters (sepFilter2D) and the eight
// orientation responses over the face, read at the 304 positions the descriptor uses; and
// HOGDescriptor with the same 16 x 16 window, 4 x 4 cells and 8 signed bins at the 21 HOG points
// (whose votes are spread over neighbouring bins and cells, unlike ours: alike, not equal).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <genderage/GAEInterface.h>

#include "AgeKit.h"

namespace {

// TL_BENCH_ITERATIONS fixes the iteration count, so that runs under an instruction counter
// differ by exactly the iterations added (bench/layout/instructions.sh).
void Fixed(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("TL_BENCH_ITERATIONS")) b->Iterations(std::atoi(n));
}

struct Sample {
  agekit::ToyFace face;
  std::vector<uint8_t> aligned;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> out;
    facekit::Random rng(777);
    CGAEInterface gae;
    gae.InitExtractors();
    const float pose[3] = {0, 0, 0};
    for (int i = 0; i < 16; ++i) {
      Sample s{agekit::MakeToyFace(rng, i % 2, i % 3), std::vector<uint8_t>(GAE_FACE_PIXELS)};
      gae.AlignFace(s.aligned.data(), s.face.picture.pixels.data(), s.face.picture.width, s.face.picture.height,
                    s.face.landmarks.data(), pose);
      out.push_back(std::move(s));
    }
    return out;
  }();
  return samples;
}

GAEEngine& Engine() {
  static GAEEngine* engine = [] {
    auto* e = new GAEEngine;
    if (e->Initialize(GAE_MODEL_DIR) != 0) {
      std::fprintf(stderr, "models missing in %s\n", GAE_MODEL_DIR);
    }
    return e;
  }();
  return *engine;
}

const float kPose[3] = {0, 0, 0};

void AlignOne(const Sample& s, std::vector<uint8_t>& out) {
  Engine().AlignFace(out.data(), s.face.picture.pixels.data(), s.face.picture.width, s.face.picture.height,
                     s.face.landmarks.data(), kPose);
}

void WholeFace(const Sample& s, std::vector<uint8_t>& face) {
  float g[2], a[3];
  int gl, al;
  AlignOne(s, face);
  Engine().SetNormalizedFace(face.data());
  Engine().ExtractFeatures();
  Engine().PredictGender(g, &gl);
  Engine().PredictAge(a, &al);
  benchmark::DoNotOptimize(gl + al);
}

void BM_AlignAndLight(benchmark::State& state) {
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  size_t i = 0;
  for (auto _ : state) AlignOne(Samples()[i++ % Samples().size()], face);
}
BENCHMARK(BM_AlignAndLight)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_LightOnly(benchmark::State& state) {
  CGAELightPrep lp;
  lp.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  std::vector<uint8_t> face;
  size_t i = 0;
  for (auto _ : state) {
    face = Samples()[i++ % Samples().size()].aligned;  // in place: the copy is counted on our side
    lp.Normalize(face.data(), GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  }
}
BENCHMARK(BM_LightOnly)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_ExtractFeatures(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    Engine().SetNormalizedFace(Samples()[i++ % Samples().size()].aligned.data());
    benchmark::DoNotOptimize(Engine().ExtractFeatures());
  }
}
BENCHMARK(BM_ExtractFeatures)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_PredictBoth(benchmark::State& state) {
  Engine().SetNormalizedFace(Samples()[0].aligned.data());
  Engine().ExtractFeatures();
  float g[2], a[3];
  int gl, al;
  for (auto _ : state) {
    Engine().PredictGender(g, &gl);
    Engine().PredictAge(a, &al);
  }
}
BENCHMARK(BM_PredictBoth)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_WholeFace(benchmark::State& state) {
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  size_t i = 0;
  for (auto _ : state) WholeFace(Samples()[i++ % Samples().size()], face);
}
BENCHMARK(BM_WholeFace)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

// The peer: the same lighting chain in OpenCV.
struct OpenCvLight {
  cv::Mat kernel, lut;
  OpenCvLight() {
    CGAELightPrep lp;
    lp.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
    kernel = cv::Mat(7, 7, CV_32F, const_cast<float*>(lp.Kernel().data())).clone();
    lut = cv::Mat(1, 256, CV_8U, const_cast<uint8_t*>(lp.MatchingTable().data())).clone();
  }
  void Run(const cv::Mat& in, cv::Mat& out) const {
    cv::Mat f, filtered;
    in.convertTo(f, CV_32F, 1.0 / 255, 0.01);
    cv::log(f, f);
    cv::filter2D(f, filtered, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    cv::exp(filtered, filtered);
    cv::normalize(filtered, filtered, 0, 255, cv::NORM_MINMAX);
    filtered.convertTo(out, CV_8U);
    cv::equalizeHist(out, out);
    cv::LUT(out, lut, out);
  }
};

// Our three descriptors alone, as ExtractFeatures runs them (without the z-scores and the
// join, which the peer does not do either).
struct OurDescriptors {
  CGAEGaborExtractionInt gabor;
  CGAEDenseSift sift;
  CGAEHogFeatureCls hog;
  std::vector<float> gaborOut = std::vector<float>(GAE_GABORDIM), siftOut = std::vector<float>(GAE_DENSIFTDIM),
                     hogOut = std::vector<float>(GAE_HOGDIM);
  OurDescriptors() {
    sift.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT, 32, 16);
    hog.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  }
  float Run(const uint8_t* face) {
    gabor.Extract(face, GAE_FACE_HEIGHT, GAE_FACE_WIDTH, gaborOut.data());
    sift.Extract(face, GAE_FACE_WIDTH, GAE_FACE_HEIGHT, siftOut.data());
    hog.ComputeGradients(face, GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
    hog.DescribePoints(&kGAEHogPoints[0][0], GAE_HOG_POINTS, hogOut.data());
    hog.ReleaseGradients();
    return gaborOut[0] + siftOut[0] + hogOut[0];
  }
};

// The peer: the same three descriptors as an OpenCV user writes them, with whole-image
// operations: each filter over the whole face, then read where the descriptor needs it.
struct OpenCvDescriptors {
  std::vector<cv::Mat> re, im;
  std::vector<std::array<int, 2>> gaborPoints, siftPoints;
  std::vector<cv::Point> hogCorners;
  cv::Mat derivative, smoothing;
  // Ours: 4 x 4 cells of 8 signed bins, each pixel in one bin of one cell; OpenCV shares each
  // pixel between two bins and four cells, so its values are alike, not equal.
  cv::HOGDescriptor hog{cv::Size(16, 16), cv::Size(16, 16), cv::Size(16, 16), cv::Size(4, 4), 8, 1, -1,
                        cv::HOGDescriptor::L2Hys, 0.2, false, 64, true};
  std::vector<float> gaborOut, siftOut, hogOut;
  cv::Mat real, imag, response, magnitude, along, orientation[8];
  OpenCvDescriptors() {
    for (const auto& k : GAEGaborKernels()) {
      cv::Mat r(k.size, k.size, CV_16S, const_cast<int16_t*>(k.re.data())), i(k.size, k.size, CV_16S,
                                                                            const_cast<int16_t*>(k.im.data()));
      re.emplace_back();
      im.emplace_back();
      r.convertTo(re.back(), CV_32F);
      i.convertTo(im.back(), CV_32F);
    }
    for (const auto& p : CGAEGaborExtractionInt::GridPoints()) gaborPoints.push_back({p[0], p[1]});
    for (const auto& p : CGAEGaborExtractionInt::FacialPoints()) gaborPoints.push_back({p[0], p[1]});
    CGAEDenseSift sift;
    sift.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT, 32, 16);
    siftPoints = sift.Points();
    for (const auto& p : kGAEHogPoints) {
      const int x = std::clamp(static_cast<int>(p[0]), 7, GAE_FACE_WIDTH - 9);
      const int y = std::clamp(static_cast<int>(p[1]), 7, GAE_FACE_HEIGHT - 9);
      hogCorners.emplace_back(x - 7, y - 7);
    }
    derivative = (cv::Mat_<float>(1, 5) << 1862, 1708, 0, -1708, -1862);
    smoothing = (cv::Mat_<float>(1, 5) << 128, 573, 945, 573, 128);
    gaborOut.resize(GAE_GABORDIM);
    siftOut.resize(GAE_DENSIFTDIM);
  }
  float Run(const cv::Mat& face) {
    cv::Mat f;
    face.convertTo(f, CV_32F);
    // Gabor: each kernel's real and imaginary response over the whole face (zero outside it),
    // their magnitude, read at the points.
    const int grid = GAE_GABOR_GRID_POINTS;
    for (size_t k = 0; k < re.size(); ++k) {
      cv::filter2D(f, real, CV_32F, re[k], cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
      cv::filter2D(f, imag, CV_32F, im[k], cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
      cv::magnitude(real, imag, response);
      for (int pass = 0; pass < 2; ++pass) {
        const int first = pass == 0 ? 0 : grid, count = pass == 0 ? grid : GAE_GABOR_FACIAL_POINTS;
        float* out = gaborOut.data() + (pass == 0 ? 0 : GAE_GABOR_FILTERS * grid) + k * size_t(count);
        for (int i = 0; i < count; ++i) {
          const auto& p = gaborPoints[size_t(first + i)];
          out[i] = response.at<float>(p[1], p[0]);
        }
      }
    }
    // Dense SIFT: the derivative images, then each orientation's response over the whole face
    // (the gradient's part along it, to the ninth power, times the magnitude), read at each
    // sub-block of each point.
    cv::Mat v, h;
    cv::sepFilter2D(face, v, CV_32F, derivative, smoothing.t(), cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
    cv::sepFilter2D(face, h, CV_32F, smoothing, derivative.t(), cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
    cv::magnitude(v, h, magnitude);
    const cv::Mat flat = magnitude == 0;
    for (int o = 0; o < 8; ++o) {
      cv::addWeighted(v, std::cos(o * 0.785398163f), h, std::sin(o * 0.785398163f), 0, along);
      cv::divide(along, magnitude, along);
      along.setTo(0, flat);
      cv::pow(along, 9, along);
      cv::multiply(along, magnitude, orientation[o]);
      orientation[o] = cv::max(orientation[o], 0.0f);
    }
    float* out = siftOut.data();
    for (const auto& p : siftPoints) {
      for (int s = 0; s < 16; ++s) {
        const int x = p[0] + (s / 4) * 8 - 15, y = p[1] + (s % 4) * 8 - 15;
        for (int o = 0; o < 8; ++o) out[8 * s + o] = orientation[o].at<float>(y, x);
      }
      const float n = static_cast<float>(cv::norm(cv::Mat(1, 128, CV_32F, out)));
      if (n > 1) {
        cv::Mat d(1, 128, CV_32F, out);
        d = cv::min(d / n, 0.2f);
        cv::normalize(d, d);
      }
      out += 128;
    }
    hog.compute(face, hogOut, cv::Size(8, 8), cv::Size(0, 0), hogCorners);
    return gaborOut[0] + siftOut[0] + hogOut[0];
  }
};

void BM_OpenCvLight(benchmark::State& state) {
  OpenCvLight peer;
  cv::Mat out;
  size_t i = 0;
  for (auto _ : state) {
    const auto& s = Samples()[i++ % Samples().size()];
    peer.Run(cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data())), out);
  }
}
BENCHMARK(BM_OpenCvLight)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_Descriptors(benchmark::State& state) {
  OurDescriptors ours;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ours.Run(Samples()[i++ % Samples().size()].aligned.data()));
}
BENCHMARK(BM_Descriptors)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

void BM_OpenCvDescriptors(benchmark::State& state) {
  OpenCvDescriptors peer;
  size_t i = 0;
  for (auto _ : state) {
    const auto& s = Samples()[i++ % Samples().size()];
    benchmark::DoNotOptimize(
        peer.Run(cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data()))));
  }
}
BENCHMARK(BM_OpenCvDescriptors)->Unit(benchmark::kMicrosecond)->Apply(Fixed);

template <typename F>
double MeanUs(F&& call, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) call(Samples()[size_t(i) % Samples().size()]);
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

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("TL_BENCH_ITERATIONS") != nullptr) {
    return 0;  // counted runs want the benchmarks alone
  }

  CGAELightPrep lp;
  lp.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  OpenCvLight light;
  OurDescriptors ours;
  OpenCvDescriptors desc;
  std::vector<uint8_t> face;
  cv::Mat out;
  auto mat = [](const Sample& s) {
    return cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data()));
  };
  const Compared lighting = Alternate(
      [&](const Sample& s) {
        face = s.aligned;
        lp.Normalize(face.data(), GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
      },
      [&](const Sample& s) { light.Run(mat(s), out); }, 400);
  const Compared descriptors =
      Alternate([&](const Sample& s) { ours.Run(s.aligned.data()); }, [&](const Sample& s) { desc.Run(mat(s)); }, 40);
  // How far the peer's values are from ours on one face, as a share of each descriptor's largest value.
  ours.Run(Samples()[0].aligned.data());
  desc.Run(mat(Samples()[0]));
  auto apart = [](const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0, diff = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      largest = std::max(largest, std::fabs(a[i]));
      diff = std::max(diff, std::fabs(a[i] - b[i]));
    }
    return a.size() == b.size() && largest > 0 ? diff / largest : 1.0f;
  };
  std::printf("peer against ours, largest difference / largest value: Gabor %.4f, dense SIFT %.4f, HOG %.4f\n",
              apart(ours.gaborOut, desc.gaborOut), apart(ours.siftOut, desc.siftOut), apart(ours.hogOut, desc.hogOut));
  std::printf("lighting: %.1f us per face, OpenCV %.1f us for the same picture: ratio %.2f (ours / OpenCV)\n",
              lighting.ours, lighting.peer, lighting.ratio);
  std::printf("descriptors: %.1f us per face, OpenCV %.1f us for 8468 values (HOG alike, not equal): ratio %.2f (ours / OpenCV)\n",
              descriptors.ours, descriptors.peer, descriptors.ratio);
  return 0;
}
