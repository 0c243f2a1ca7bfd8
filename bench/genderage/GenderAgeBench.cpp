// One face through the gender and age engine on one core: alignment with lighting, the
// three descriptors, both predictions and the whole pass; beside them OpenCV doing the same
// lighting chain (log, 7 x 7 filter, exp, stretch, equalisation, table) and the descriptor
// filtering (the 18 Gabor kernels over the face with filter2D, a HOG descriptor of the face).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <genderage/GAEInterface.h>

#include "AgeKit.h"

namespace {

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
BENCHMARK(BM_AlignAndLight)->Unit(benchmark::kMicrosecond);

void BM_LightOnly(benchmark::State& state) {
  CGAELightPrep lp;
  lp.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  std::vector<uint8_t> face;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    face = Samples()[i++ % Samples().size()].aligned;
    state.ResumeTiming();
    lp.Normalize(face.data(), GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  }
}
BENCHMARK(BM_LightOnly)->Unit(benchmark::kMicrosecond);

void BM_ExtractFeatures(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    Engine().SetNormalizedFace(Samples()[i++ % Samples().size()].aligned.data());
    benchmark::DoNotOptimize(Engine().ExtractFeatures());
  }
}
BENCHMARK(BM_ExtractFeatures)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_PredictBoth)->Unit(benchmark::kMicrosecond);

void BM_WholeFace(benchmark::State& state) {
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  size_t i = 0;
  for (auto _ : state) WholeFace(Samples()[i++ % Samples().size()], face);
}
BENCHMARK(BM_WholeFace)->Unit(benchmark::kMicrosecond);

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

// The peer: Gabor responses by filtering the whole face with each kernel, and a HOG
// descriptor of the face.
struct OpenCvDescriptors {
  std::vector<cv::Mat> re, im;
  cv::HOGDescriptor hog{cv::Size(64, 80), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 8};
  OpenCvDescriptors() {
    for (const auto& k : GAEGaborKernels()) {
      cv::Mat r(k.size, k.size, CV_16S, const_cast<int16_t*>(k.re.data())), i(k.size, k.size, CV_16S,
                                                                            const_cast<int16_t*>(k.im.data()));
      re.emplace_back();
      im.emplace_back();
      r.convertTo(re.back(), CV_32F);
      i.convertTo(im.back(), CV_32F);
    }
  }
  float Run(const cv::Mat& face) {
    cv::Mat f, a, b;
    face.convertTo(f, CV_32F);
    float sum = 0;
    for (size_t k = 0; k < re.size(); ++k) {
      cv::filter2D(f, a, CV_32F, re[k], cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
      cv::filter2D(f, b, CV_32F, im[k], cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
      sum += a.at<float>(40, 32) + b.at<float>(40, 32);
    }
    std::vector<float> desc;
    hog.compute(face, desc);
    return sum + desc[0];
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
BENCHMARK(BM_OpenCvLight)->Unit(benchmark::kMicrosecond);

void BM_OpenCvDescriptors(benchmark::State& state) {
  OpenCvDescriptors peer;
  size_t i = 0;
  for (auto _ : state) {
    const auto& s = Samples()[i++ % Samples().size()];
    benchmark::DoNotOptimize(
        peer.Run(cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data()))));
  }
}
BENCHMARK(BM_OpenCvDescriptors)->Unit(benchmark::kMicrosecond);

template <typename F>
double MeanUs(F&& call, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) call(Samples()[size_t(i) % Samples().size()]);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  CGAELightPrep lp;
  lp.Init(GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
  OpenCvLight light;
  OpenCvDescriptors desc;
  std::vector<uint8_t> face;
  cv::Mat out;
  const double oursLight = MeanUs(
      [&](const Sample& s) {
        face = s.aligned;
        lp.Normalize(face.data(), GAE_FACE_WIDTH, GAE_FACE_HEIGHT);
      },
      400);
  const double peerLight = MeanUs(
      [&](const Sample& s) {
        light.Run(cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data())), out);
      },
      400);
  const double oursDesc = MeanUs(
      [&](const Sample& s) {
        Engine().SetNormalizedFace(s.aligned.data());
        Engine().ExtractFeatures();
      },
      100);
  const double peerDesc = MeanUs(
      [&](const Sample& s) {
        desc.Run(cv::Mat(GAE_FACE_HEIGHT, GAE_FACE_WIDTH, CV_8U, const_cast<uint8_t*>(s.aligned.data())));
      },
      100);
  std::printf("lighting: %.1f us per face, OpenCV %.1f us: ratio %.2f\n", oursLight, peerLight, oursLight / peerLight);
  std::printf("descriptors: %.1f us per face, OpenCV filtering %.1f us: ratio %.2f\n", oursDesc, peerDesc,
              oursDesc / peerDesc);
  return 0;
}
