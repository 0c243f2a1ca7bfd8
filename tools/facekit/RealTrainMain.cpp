// Learns the frontal cascade's tables from real faces (the training part of python3-skimage's
// face crops, heavily varied: mirrored, shifted, scaled, turned, lit, blurred, noised and
// JPEG-compressed over real face-free photographs, and the faces of libdlib's training
// photographs that are not set aside for validation and look at the camera, mirrored, turned up
// to 25 degrees in the picture and taken down from their own size; those clearly turned aside
// are learnt as no face), with rendered faces as a supplement, and
// writes the table source that the engine compiles in:
//   tl_facekit_train --seed N --out CVLib/facedetect/FrontalModelTables.cpp
// Needs the packages python3-skimage, opencv-doc and libdlib-dev; the build does not run it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FaceKit.h"
#include "RealFaces.h"

namespace {

using facekit::GreyImage;
using facekit::Random;
using facekit::WindowCodes;

constexpr int kRealFaces = 8000;
constexpr int kRealOffScale = 4000;
constexpr int kRenderedFaces = 1500;
constexpr int kSceneFaces = 2500;
constexpr int kTurnedFaces = 16000;
constexpr int kNonFaceCrops = 4000;
constexpr int kPictureCanvases = 900;
constexpr int kWindowsPerCanvas = 40;
constexpr size_t kNegativesPerStage = 60000;
constexpr int kPhotoFaces = 6000;
constexpr int kPhotoOffScale = 2000;
constexpr int kPhotoTurned = 2000;
constexpr double kFacingShift = 0.1;

struct Material {
  facekit::real::Crops crops;
  std::vector<GreyImage> pictures;
  // libdlib's training photographs, less those set aside for validation.
  std::vector<facekit::real::MarkedPicture> photos;
};

// A canvas of a real picture with one crop pasted at its centre; the window is cut where the
// crop's face box is `share` of the window's width.
bool CropWindow(const Material& m, const GreyImage& crop, Random& rng, double share, WindowCodes& out) {
  const double width = rng.Uniform(26, 96);
  const int side = static_cast<int>(width * 2.2) + 8;
  GreyImage img(side, side);
  facekit::real::FillFromPicture(img, m.pictures[rng.Int(0, int(m.pictures.size()) - 1)], rng);
  const double cx = side / 2.0 + rng.Uniform(-2, 2), cy = side / 2.0 + rng.Uniform(-2, 2);
  const facekit::FaceBox box =
      facekit::real::PasteCrop(img, crop, cx, cy, width, rng.Uniform(-12, 12), rng.Int(0, 1) == 1);
  facekit::real::Degrade(img, rng);
  const double q = 22.0 * share / box.w;
  const int lw = std::max(30, static_cast<int>(side * q));
  const double k = static_cast<double>(lw) / side;
  std::vector<uint16_t> codes;
  facekit::CodeImage(img, lw, lw, codes);
  const double fx = (box.x + box.w / 2) * k, fy = (box.y + box.h / 2) * k;
  const int wx = static_cast<int>(std::lround(fx - 11 + rng.Uniform(-1.0, 1.0)));
  const int wy = static_cast<int>(std::lround(fy - 12 + rng.Uniform(-1.0, 1.0)));
  return facekit::TakeWindow(codes, lw, lw, wx, wy, out);
}

std::vector<WindowCodes> CropWindows(const Material& m, const std::vector<GreyImage>& crops, Random& rng, int count,
                                     bool wrongScale) {
  std::vector<WindowCodes> out;
  while (static_cast<int>(out.size()) < count) {
    const GreyImage& crop = crops[rng.Int(0, int(crops.size()) - 1)];
    double share = rng.Uniform(0.92, 1.08);
    if (wrongScale) {
      share = rng.Int(0, 1) == 0 ? rng.Uniform(0.55, 0.8) : rng.Uniform(1.25, 1.6);
    }
    WindowCodes w;
    if (CropWindow(m, crop, rng, share, w)) {
      out.push_back(w);
    }
  }
  return out;
}

// A window on a face of a marked photograph as the detector frames it: mirrored or not, turned
// up to 25 degrees in the picture, from the face at its own size or from the picture made
// smaller first, taken down to the window's level as the detector takes a level down.
bool PhotoWindow(const facekit::real::MarkedPicture& pic, const facekit::real::MarkedFace& face, Random& rng,
                 double share, WindowCodes& out) {
  const facekit::FaceBox b = facekit::real::DetectorFrame(face);
  const double cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  const double shrink = rng.Int(0, 1) == 0 ? 1.0 : rng.Uniform(0.5, 1.0);
  const double turn = rng.Uniform(-25, 25) * M_PI / 180, m = rng.Int(0, 1) == 1 ? -1 : 1;
  const double w = b.w * shrink;
  const int side = static_cast<int>(w * 2.2) + 8;
  const double a = shrink * std::cos(turn), s = shrink * std::sin(turn);
  const double A[2][2] = {{a * m, -s}, {s * m, a}};
  const double ox = side / 2.0 + rng.Uniform(-2, 2), oy = side / 2.0 + rng.Uniform(-2, 2);
  const cv::Mat affine =
      (cv::Mat_<double>(2, 3) << A[0][0], A[0][1], ox - (A[0][0] * cx + A[0][1] * cy), A[1][0], A[1][1],
       oy - (A[1][0] * cx + A[1][1] * cy));
  GreyImage src = pic.image;
  cv::Mat from(src.height, src.width, CV_8UC1, src.pixels.data());
  if (shrink < 0.8) {
    // As a camera further away sees less detail.
    cv::GaussianBlur(from, from, cv::Size(0, 0), 0.45 / shrink);
  }
  GreyImage img(side, side);
  cv::Mat to(side, side, CV_8UC1, img.pixels.data());
  cv::warpAffine(from, to, affine, to.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  if (rng.Int(0, 1) == 0) {
    facekit::real::Degrade(img, rng);
  }
  const double q = 22.0 * share / w;
  const int lw = std::max(30, static_cast<int>(side * q));
  const double k = static_cast<double>(lw) / side;
  std::vector<uint16_t> codes;
  facekit::CodeImage(img, lw, lw, codes);
  const int wx = static_cast<int>(std::lround(ox * k - 11 + rng.Uniform(-1.0, 1.0)));
  const int wy = static_cast<int>(std::lround(oy * k - 12 + rng.Uniform(-1.0, 1.0)));
  return facekit::TakeWindow(codes, lw, lw, wx, wy, out);
}

// Faces looking at the camera (the nose within a tenth of the jaw's width of its middle), or
// (turned) heads clearly turned aside, which are no viewers.
std::vector<WindowCodes> PhotoWindows(const Material& m, Random& rng, int count, bool wrongScale, bool turned) {
  std::vector<std::pair<const facekit::real::MarkedPicture*, const facekit::real::MarkedFace*>> faces;
  for (const auto& pic : m.photos) {
    for (const auto& f : pic.faces) {
      if (turned ? facekit::real::IsTurned(f) : std::fabs(facekit::real::NoseShift(f)) <= kFacingShift) {
        faces.emplace_back(&pic, &f);
      }
    }
  }
  std::vector<WindowCodes> out;
  while (!faces.empty() && static_cast<int>(out.size()) < count) {
    const auto& [pic, face] = faces[size_t(rng.Int(0, int(faces.size()) - 1))];
    double share = rng.Uniform(0.92, 1.08);
    if (wrongScale) {
      share = rng.Int(0, 1) == 0 ? rng.Uniform(0.55, 0.8) : rng.Uniform(1.25, 1.6);
    }
    WindowCodes w;
    if (PhotoWindow(*pic, *face, rng, share, w)) {
      out.push_back(w);
    }
  }
  return out;
}

// Rendered faces as the audience scenes draw them too: some without noise on a smooth slope,
// turned up to 12 degrees, or (turned) 35-65 degrees to a side, which is no frontal face: a
// passer-by looking along the street must not count as a viewer.
std::vector<WindowCodes> RenderedWindows(Random& rng, int count, bool turned) {
  std::vector<WindowCodes> out;
  std::vector<uint16_t> codes;
  while (static_cast<int>(out.size()) < count) {
    const double width = rng.Uniform(28, 100);
    const int side = static_cast<int>(width * 2.0) + 8;
    GreyImage img(side, side);
    const bool clean = rng.Int(0, 2) == 0;
    if (clean) {
      const double base = rng.Uniform(60, 200), gx = rng.Uniform(-40, 40) / side, gy = rng.Uniform(-40, 40) / side;
      for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
          img.at(x, y) = static_cast<uint8_t>(std::clamp(base + gx * x + gy * y + rng.Normal() * rng.Uniform(0, 3), 0.0, 255.0));
        }
      }
    } else {
      facekit::FillBackground(img, rng);
    }
    const double cx = side / 2.0 + rng.Uniform(-2, 2), cy = side / 2.0 + rng.Uniform(-2, 2);
    facekit::FaceParams p = facekit::RandomFrontalParams(rng, cx, cy, width, 12);
    if (turned) {
      p.yaw = (rng.Int(0, 1) == 0 ? -1 : 1) * rng.Uniform(35, 65);
    }
    if (clean) {
      p.noise = 0;
      p.lightX = p.lightY = 0;
    }
    const facekit::RenderedFace face = facekit::RenderFace(img, p);
    const double q = 22.0 * rng.Uniform(0.92, 1.08) / width;
    const int lw = std::max(30, static_cast<int>(side * q));
    const double k = static_cast<double>(lw) / side;
    facekit::CodeImage(img, lw, lw, codes);
    const double fx = (face.box.x + face.box.w / 2) * k, fy = (face.box.y + face.box.h / 2) * k;
    const int wx = static_cast<int>(std::lround(fx - 11 + rng.Uniform(-1.0, 1.0)));
    const int wy = static_cast<int>(std::lround(fy - 12 + rng.Uniform(-1.0, 1.0)));
    WindowCodes w;
    if (facekit::TakeWindow(codes, lw, lw, wx, wy, w)) {
      out.push_back(w);
    }
  }
  return out;
}

void PictureCanvas(const Material& m, GreyImage& img, Random& rng) {
  facekit::real::FillFromPicture(img, m.pictures[rng.Int(0, int(m.pictures.size()) - 1)], rng);
  if (rng.Int(0, 2) == 0) {
    // Face-sized squares of other things: the pasted crop's edge alone is no face.
    for (int i = rng.Int(1, 4); i > 0; --i) {
      const auto& c = m.crops.trainNonFaces[rng.Int(0, int(m.crops.trainNonFaces.size()) - 1)];
      facekit::real::PasteCrop(img, c, rng.Uniform(20, img.width - 20), rng.Uniform(20, img.height - 20),
                               rng.Uniform(20, 90), rng.Uniform(-12, 12), rng.Int(0, 1) == 1);
    }
  }
  facekit::real::Degrade(img, rng);
}

std::vector<WindowCodes> PictureWindows(const Material& m, Random& rng) {
  std::vector<WindowCodes> out;
  std::vector<uint16_t> codes;
  for (int i = 0; i < kPictureCanvases; ++i) {
    GreyImage img(160, 160);
    PictureCanvas(m, img, rng);
    const int lw = rng.Int(40, 160);
    facekit::CodeImage(img, lw, lw, codes);
    for (int j = 0; j < kWindowsPerCanvas; ++j) {
      WindowCodes w;
      if (facekit::TakeWindow(codes, lw, lw, rng.Int(0, lw - 22), rng.Int(0, lw - 24), w)) {
        out.push_back(w);
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long seed = 1;
  const char* out = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  if (!out) {
    std::fprintf(stderr, "usage: %s --seed N --out FILE\n", argv[0]);
    return 2;
  }
  Material m;
  std::string error;
  if (!facekit::real::LoadCrops(facekit::real::kLfwSubset, m.crops, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  m.pictures = facekit::real::LoadPictures(facekit::real::TrainingPictures());
  if (m.pictures.size() < 10) {
    std::fprintf(stderr, "too few face-free pictures (%zu)\n", m.pictures.size());
    return 1;
  }
  m.photos =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "training_with_face_landmarks.xml");
  std::erase_if(m.photos, [](const auto& p) { return facekit::real::IsValidationPicture(p.file); });
  if (m.photos.empty()) {
    std::fprintf(stderr, "no marked training photographs in %s (package libdlib-dev)\n", facekit::real::kDlibFaces);
    return 1;
  }
  Random rng(seed);
  std::vector<WindowCodes> pos = CropWindows(m, m.crops.trainFaces, rng, kRealFaces, false);
  const std::vector<WindowCodes> photoFaces = PhotoWindows(m, rng, kPhotoFaces, false, false);
  pos.insert(pos.end(), photoFaces.begin(), photoFaces.end());
  const std::vector<WindowCodes> rendered = facekit::RenderFaceWindows(rng, kRenderedFaces, false);
  pos.insert(pos.end(), rendered.begin(), rendered.end());
  const std::vector<WindowCodes> scenes = RenderedWindows(rng, kSceneFaces, false);
  pos.insert(pos.end(), scenes.begin(), scenes.end());

  // Turned faces first: every one that passes a stage is learnt by the next.
  std::vector<WindowCodes> neg = RenderedWindows(rng, kTurnedFaces, true);
  const auto photoTurned = PhotoWindows(m, rng, kPhotoTurned, false, true);
  neg.insert(neg.end(), photoTurned.begin(), photoTurned.end());
  const size_t priority = neg.size();
  const auto pictureWindows = PictureWindows(m, rng);
  neg.insert(neg.end(), pictureWindows.begin(), pictureWindows.end());
  for (const auto* part : {&m.crops.trainNonFaces}) {
    const auto w = CropWindows(m, *part, rng, kNonFaceCrops, false);
    neg.insert(neg.end(), w.begin(), w.end());
  }
  const auto offScale = CropWindows(m, m.crops.trainFaces, rng, kRealOffScale, true);
  neg.insert(neg.end(), offScale.begin(), offScale.end());
  const auto photoOffScale = PhotoWindows(m, rng, kPhotoOffScale, true, false);
  neg.insert(neg.end(), photoOffScale.begin(), photoOffScale.end());
  const auto renderedNeg = facekit::RenderNegatives(rng);
  neg.insert(neg.end(), renderedNeg.begin(), renderedNeg.end());
  const auto renderedOff = facekit::RenderFaceWindows(rng, kRenderedFaces, true);
  neg.insert(neg.end(), renderedOff.begin(), renderedOff.end());
  std::printf("%zu face windows, %zu non-face windows\n", pos.size(), neg.size());

  const facekit::MiningCanvas canvas = [&m](GreyImage& img, Random& r) {
    if (r.Int(0, 4) == 0) {
      facekit::FillTexture(img, r);
    } else {
      PictureCanvas(m, img, r);
    }
  };
  const facekit::FrontalTables t =
      facekit::BoostFrontalModel(pos, neg, rng, canvas, {0.998, 0.997, 0.995, 0.99}, kNegativesPerStage, priority);

  std::string text = facekit::WriteModelSource(t, seed);
  const size_t eol = text.find('\n');
  char head[512];
  std::snprintf(head, sizeof head,
                "// Frontal cascade tables learnt from real faces with rendered ones as a supplement: generated by\n"
                "//   tl_facekit_train --seed %llu --out CVLib/facedetect/FrontalModelTables.cpp\n"
                "// (tools/facekit; packages python3-skimage, opencv-doc and libdlib-dev). Do not edit.",
                seed);
  text.replace(0, eol, head);
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  return 0;
}
