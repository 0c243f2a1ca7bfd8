// Learns the multi-view detector's front cascade from real faces and writes the three model files
// the engine ships:
//   tl_facekit_mvtrain --seed N --side-seed M --out-dir CVLib/facedetect/models
// The front view learns the training part of python3-skimage's face crops (mirrored, shifted,
// scaled, turned, lit, blurred, noised and JPEG-compressed) pasted over face-free photographs of
// python3-skimage and opencv-doc, with rendered faces as a supplement, and mines its non-faces
// from those photographs. No real half-profiles are at hand: the left and right views are the
// rendered ones of tl_facekit_mvmodel for the side seed. The build does not run this.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FaceKit.h"
#include "MultiViewImage.h"
#include "RealFaces.h"

namespace {

using facekit::GreyImage;
using facekit::Random;

// Share of the front view's faces drawn from real crops; the rest are rendered.
constexpr double kRealShare = 0.5;
// A crop's eyes, nose and mouth fill less of its width than a rendered face's do of its width:
// crops are pasted this much wider, so that both kinds of face fill the window alike and the
// detector boxes rendered faces as tightly as before.
constexpr double kRealScale = 1.2;
// Shares of faces whose whole piece is degraded: real crops, rendered faces.
constexpr double kDegradeReal = 0.5;
constexpr double kDegradeRendered = 0.25;
constexpr int kBankVariants = 2;      // bank pictures per face-free photograph
constexpr int kRenderedBank = 10;     // rendered texture and noise pictures in the bank
constexpr double kTurn = 12;          // degrees either way

facekit::ViewMaterial RealMaterial(const facekit::real::Crops& crops, const std::vector<GreyImage>& pictures,
                                   Random& rng) {
  facekit::ViewMaterial m;
  for (int v = 0; v < kBankVariants; ++v) {
    for (const GreyImage& pic : pictures) {
      GreyImage img(864, 486);
      facekit::real::FillFromPicture(img, pic, rng);
      // Face-sized squares of other things: a pasted crop's edge alone is no face.
      for (int i = rng.Int(0, 12); i > 0; --i) {
        const auto& c = crops.trainNonFaces[rng.Int(0, int(crops.trainNonFaces.size()) - 1)];
        facekit::real::PasteCrop(img, c, rng.Uniform(30, img.width - 30), rng.Uniform(30, img.height - 30),
                                 rng.Uniform(20, 140), rng.Uniform(-kTurn, kTurn), rng.Int(0, 1) == 1);
      }
      // Half stay as photographed: smooth parts without noise are no face either.
      if (v % 2 == 1) {
        facekit::real::Degrade(img, rng);
      }
      m.bank.push_back(std::move(img));
    }
  }
  // Rendered texture and noise, as the audience scenes draw their backgrounds.
  for (int i = 0; i < kRenderedBank; ++i) {
    GreyImage img(864, 486);
    if (i % 5 == 3) {
      facekit::FillUniformNoise(img, rng);
    } else if (i % 5 == 4) {
      facekit::FillFlatNoise(img, rng);
    } else {
      facekit::FillTexture(img, rng);
    }
    m.bank.push_back(std::move(img));
  }
  // Real faces vary more than rendered ones, and real pictures hold more that looks like a face:
  // larger stages, learnt against more background windows.
  m.stageSizes = {16, 24, 32, 40, 48, 56, 64, 64, 64, 16, 16, 16, 12, 12, 14, 14, 16, 16};
  m.backgroundWindows = 20000;
  m.scannedLevels = 2000;
  m.keepEarly = 0.99;
  m.keep = 0.99;
  m.facePartWindows = 6000;
  m.windowCandidates = 4000;
  m.backgroundShare = 0.6;
  m.positives = 16000;
  // Faces not learnt from score lower than the ones learnt from: the minimum score of a merged
  // face sits higher among the latter's window scores, which leaves few false faces.
  m.belowMinScore = 0.3;
  const std::vector<GreyImage>* faces = &crops.trainFaces;
  m.drawFace = [faces](GreyImage& img, Random& r, int view, double cx, double cy, double width) {
    const bool real = view == 0 && r.Uniform() < kRealShare;
    if (real) {
      const GreyImage& crop = (*faces)[r.Int(0, int(faces->size()) - 1)];
      const double angle = r.Uniform(-kTurn, kTurn);
      const bool mirror = r.Int(0, 1) == 1;
      facekit::real::PasteCrop(img, crop, cx, cy, width * kRealScale, angle, mirror);
    } else {
      const facekit::FaceParams p = view == 0 ? facekit::RandomFrontalParams(r, cx, cy, width, 8)
                                              : facekit::RandomHalfProfileParams(r, cx, cy, width, view);
      facekit::RenderFace(img, p);
    }
    if (r.Uniform() < (real ? kDegradeReal : kDegradeRendered)) {
      facekit::real::Degrade(img, r);
    }
  };
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long seed = 1, sideSeed = 325;
  const char* dir = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--side-seed") == 0) {
      sideSeed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--out-dir") == 0) {
      dir = argv[i + 1];
    }
  }
  if (!dir) {
    std::fprintf(stderr, "usage: %s --seed N --side-seed M --out-dir DIR\n", argv[0]);
    return 2;
  }
  facekit::real::Crops crops;
  std::string error;
  if (!facekit::real::LoadCrops(facekit::real::kLfwSubset, crops, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::vector<GreyImage> pictures = facekit::real::LoadPictures(facekit::real::TrainingPictures());
  if (pictures.size() < 10) {
    std::fprintf(stderr, "too few face-free pictures (%zu)\n", pictures.size());
    return 1;
  }
  Random rng(seed);
  const facekit::ViewMaterial real = RealMaterial(crops, pictures, rng);

  std::vector<uint8_t> models[3];
  std::vector<std::thread> workers;
  for (int view = 0; view < 3; ++view) {
    workers.emplace_back([&, view] {
      models[view] = facekit::WriteViewModel(view == 0 ? facekit::GenerateViewModel(view, seed, real)
                                                       : facekit::GenerateViewModel(view, sideSeed));
    });
  }
  for (auto& t : workers) {
    t.join();
  }
  for (int view = 0; view < 3; ++view) {
    const std::vector<uint8_t>& bytes = models[view];
    const std::string path = std::string(dir) + "/" + mvfd::kModelFiles[view];
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
