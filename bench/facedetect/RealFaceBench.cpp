// Face detectors on real faces, side by side in one run: the frontal detector (full Detect and
// a step-mode cycle), the multi-view detector, OpenCV's Haar and LBP frontal cascades and, when
// libdlib is there, its HOG face detector. Each row gives faces found by width (under 40, 40-80,
// over 80 pixels) and by turn (looking at the camera or clearly turned, from the marked points),
// false faces per frame and the time of a full scan (one core). The frame sets:
// - held-out crops: python3-skimage's face crops that no training saw, pasted at 40-200 pixels
//   into 864 x 486 frames cut from face-free photographs that training never saw either, and
//   face-free frames cut from the same photographs;
// - validation: what training choices are judged on, set aside from the training material:
//   the validation crops pasted the same way and libdlib's two validation photographs, as they
//   are and turned 15 degrees either way;
// - test: libdlib's testing photographs (25 marked faces), as they are and turned 15 degrees
//   either way; measured only, never used to choose;
// - rendered faces over texture.
// Then head-pose points on the test photographs' faces as our detectors box them.
// --mv-dir DIR measures the multi-view models of another folder; --only NAME keeps the detectors
// whose name starts so (and the frontal one, whose finds the multi-view's are counted against);
// --sets LIST (letters c, v, t, r) runs only those sets.
//   realface_bench [--frames N] [--headpose-only] [--headpose-model FILE] [--mv-dir DIR] [--only NAME] [--sets cvtr]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "FaceKit.h"
#include "FrontalFaceDetector.h"
#include "MultiViewFaceDetector.h"
#include "headpose/C3DASMRegressionTracking.h"
#include "RealFaceScore.h"
#include "RealFaces.h"

#ifdef REALFACE_BENCH_DLIB
#include <dlib/image_processing/frontal_face_detector.h>
#endif

namespace {

using realface::Box;
using realface::Detector;
using realface::Face;
using realface::Frame;
using realface::Run;
using realface::Score;

constexpr int kWidth = 864;
constexpr int kHeight = 486;

Frame BlankFrame() {
  Frame f;
  f.image = facekit::GreyImage(kWidth, kHeight);
  return f;
}

std::vector<Frame> PastedFrames(const std::vector<facekit::GreyImage>& faces,
                                const std::vector<facekit::GreyImage>& pictures, int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  int next = 0;
  for (int i = 0; i < count; ++i) {
    Frame f = BlankFrame();
    facekit::real::FillFromPicture(f.image, pictures[size_t(i) % pictures.size()], rng);
    // Three faces in three columns; widths spread evenly over 40-200 pixels across the run.
    for (int k = 0; k < 3; ++k, ++next) {
      const double w = 40 + (next * 37) % 161;
      const double cx = 144 + 288 * k + rng.Uniform(-40, 40);
      const double cy = rng.Uniform(w * 0.8, kHeight - w * 0.8);
      const auto& crop = faces[size_t(next) % faces.size()];
      const facekit::FaceBox b = facekit::real::PasteCrop(f.image, crop, cx, cy, w, rng.Uniform(-5, 5), false);
      f.faces.push_back({{b.x, b.y, b.w, b.h}});
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> FaceFreeFrames(const std::vector<facekit::GreyImage>& pictures, int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) {
    Frame f = BlankFrame();
    facekit::real::FillFromPicture(f.image, pictures[size_t(i) % pictures.size()], rng);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> RenderedFrames(int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) {
    Frame f = BlankFrame();
    facekit::FillTexture(f.image, rng);
    const double widths[3] = {rng.Uniform(40, 70), rng.Uniform(90, 130), rng.Uniform(160, 200)};
    const double centres[3][2] = {{130, 150}, {390, 300}, {680, 240}};
    for (int k = 0; k < 3; ++k) {
      const auto face = facekit::RenderFace(
          f.image, facekit::RandomFrontalParams(rng, centres[k][0], centres[k][1], widths[k], 5));
      f.faces.push_back({{face.box.x, face.box.y, face.box.w, face.box.h}});
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Box> Frontal(CFrontalFaceDetector& det, const facekit::GreyImage& img) {
  std::vector<Box> out;
  det.Detect(img.pixels.data(), img.width, img.height, img.width, 24, 500, 3);
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    int x, y, w, h;
    det.GetFace(i, x, y, w, h);
    out.push_back({double(x), double(y), double(w), double(h)});
  }
  return out;
}

std::vector<Box> FrontalCycle(CFrontalFaceDetector& det, const facekit::GreyImage& img) {
  std::vector<Box> out;
  const int parts = det.StartCycle(img.pixels.data(), img.width, img.height, 6, 10);
  for (int p = 0; p < parts; ++p) {
    det.Step();
  }
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    int x, y, w, h;
    det.GetFace(i, x, y, w, h);
    out.push_back({double(x), double(y), double(w), double(h)});
  }
  return out;
}

std::vector<Box> MultiView(CMultiViewFaceDetector& det, const facekit::GreyImage& img) {
  std::vector<Box> out;
  const int n = det.Detect(img.pixels.data(), img.width, img.height, 20, std::min(330, img.width), 3);
  for (int i = 0; i < n; ++i) {
    MV_FACE_RECORD r;
    if (det.GetFace(i, r)) {
      out.push_back({double(r.x1), double(r.y1), double(r.x2 - r.x1 + 1), double(r.y2 - r.y1 + 1)});
    }
  }
  return out;
}

std::vector<Box> Cascade(cv::CascadeClassifier& c, const facekit::GreyImage& img, double scaleFactor) {
  std::vector<cv::Rect> found;
  const cv::Mat m(img.height, img.width, CV_8UC1, const_cast<uint8_t*>(img.pixels.data()));
  c.detectMultiScale(m, found, scaleFactor, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
  std::vector<Box> out;
  for (const auto& r : found) {
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

// Frames of marked photographs, each face marked frontal or turned from its points.
std::vector<Frame> MarkedFrames(const std::vector<facekit::real::MarkedPicture>& pictures) {
  std::vector<Frame> out;
  for (const auto& pic : pictures) {
    Frame f;
    f.image = pic.image;
    for (const auto& face : pic.faces) {
      f.faces.push_back({{face.left, face.top, face.width, face.height},
                         facekit::real::IsTurned(face) ? realface::Turn::kTurned : realface::Turn::kFrontal});
    }
    out.push_back(std::move(f));
  }
  return out;
}

// A set of marked photographs as they are and turned 15 degrees either way.
struct TurnedSets {
  std::vector<Frame> level, plus15, minus15;
};

TurnedSets MarkedSets(const std::vector<facekit::real::MarkedPicture>& pictures) {
  TurnedSets s;
  s.level = MarkedFrames(pictures);
  std::vector<facekit::real::MarkedPicture> plus, minus;
  for (const auto& pic : pictures) {
    plus.push_back(facekit::real::Turned(pic, 15));
    minus.push_back(facekit::real::Turned(pic, -15));
  }
  s.plus15 = MarkedFrames(plus);
  s.minus15 = MarkedFrames(minus);
  return s;
}

std::vector<facekit::real::MarkedPicture> LoadMarked(const char* list, bool validationOnly) {
  auto pictures = facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + list);
  if (validationOnly) {
    std::erase_if(pictures, [](const auto& p) { return !facekit::real::IsValidationPicture(p.file); });
  }
  return pictures;
}

struct Entry {
  std::string name;
  Detector det;
};

// Each detector on the set as it is, turned +15 and -15 degrees, and the three together.
void RunTurnedSets(const std::vector<Entry>& entries, const TurnedSets& sets, const std::vector<Frame>& free) {
  for (const Entry& e : entries) {
    Score total, f;
    Run(e.det, free, f);
    const std::pair<const char*, const std::vector<Frame>*> parts[3] = {
        {"", &sets.level}, {" +15", &sets.plus15}, {" -15", &sets.minus15}};
    for (const auto& [suffix, frames] : parts) {
      Score s;
      Run(e.det, *frames, s);
      realface::Print(e.name + suffix, s, {});
      total.Merge(s);
    }
    realface::Print(e.name + " all three", total, f);
  }
}

// Head pose on the real faces of the marked photographs that no training saw, each face as our
// detectors box it (the frontal detector's box, else the multi-view detector's): its fitted eye
// corners, nose tip and mouth corners against the 68 marked points, in shares of the distance
// between the eye centres.
void HeadPoseOnMarkedFaces(const std::vector<Entry>& boxers, const char* modelFile) {
  const auto pictures = LoadMarked("testing_with_face_landmarks.xml", false);
  C3DASMRegressionTrackingCls pose;
  if (pictures.empty() || pose.Initialize(modelFile) != 0) {
    std::printf("\nhead pose: no marked faces (package libdlib-dev) or no model %s\n", modelFile);
    return;
  }
  static constexpr int kPoints[7] = {0, 1, 2, 3, 5, 10, 11};
  static constexpr const char* kNames[7] = {"eye in L", "eye out L", "eye in R", "eye out R", "nose tip", "mouth L",
                                            "mouth R"};
  std::vector<double> faceErrors;
  std::vector<std::vector<double>> pointErrors(7);
  std::vector<std::vector<double>> groupErrors(3);  // eye corners, nose tip, mouth corners
  std::vector<int> boxedBy(boxers.size(), 0);
  int marked = 0;
  for (const auto& pic : pictures) {
    std::vector<std::vector<Box>> found;
    for (const Entry& b : boxers) {
      found.push_back(b.det(pic.image));
    }
    for (const auto& f : pic.faces) {
      ++marked;
      const Box truth{f.left, f.top, f.width, f.height};
      const Box* match = nullptr;
      for (size_t k = 0; k < found.size() && !match; ++k) {
        for (const Box& d : found[k]) {
          if (realface::Finds(d, truth) && (!match || std::fabs(d.w - truth.w) < std::fabs(match->w - truth.w))) {
            match = &d;
          }
        }
        boxedBy[k] += match ? 1 : 0;
      }
      if (!match) {
        continue;
      }
      const int box[4] = {int(match->x), int(match->y), int(match->x + match->w), int(match->y + match->h)};
      float lm[26], angles[3];
      if (pose.EstimatePose(pic.image.pixels.data(), pic.image.width, pic.image.height, box, lm, angles) != 0) {
        continue;
      }
      const auto want = facekit::real::PoseLandmarks(f);
      const double iod = facekit::real::EyeDistance(f);
      double sum = 0;
      for (int k = 0; k < 7; ++k) {
        const int p = kPoints[k];
        const double e = std::hypot(lm[2 * p] - want[p].x, lm[2 * p + 1] - want[p].y) / iod;
        pointErrors[k].push_back(e);
        sum += e;
      }
      faceErrors.push_back(sum / 7);
      const size_t last = pointErrors[0].size() - 1;
      groupErrors[0].push_back((pointErrors[0][last] + pointErrors[1][last] + pointErrors[2][last] + pointErrors[3][last]) / 4);
      groupErrors[1].push_back(pointErrors[4][last]);
      groupErrors[2].push_back((pointErrors[5][last] + pointErrors[6][last]) / 2);
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) {
      return -1.0;
    }
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  std::printf("\nhead pose on %zu of %d held-out marked real faces (boxed:", faceErrors.size(), marked);
  for (size_t k = 0; k < boxers.size(); ++k) {
    std::printf(" %d by %s%s", boxedBy[k], boxers[k].name.c_str(),
                k + 1 < boxers.size() ? "," : "");
  }
  std::printf("; the rest boxed by none):\n");
  std::printf("  median over faces of the mean point error: %.3f of the eye distance (goal 0.08)\n  per point:",
              median(faceErrors));
  for (int k = 0; k < 7; ++k) {
    std::printf(" %s %.3f;", kNames[k], median(pointErrors[k]));
  }
  std::printf("\n  per group: eye corners %.3f; nose tip %.3f; mouth corners %.3f\n", median(groupErrors[0]),
              median(groupErrors[1]), median(groupErrors[2]));
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 40;
  bool headPoseOnly = false;
  const char* headPoseModel = HEADPOSE_MODEL_FILE;
  std::string mvDir = MVFD_MODEL_DIR "/";
  std::string only;
  std::string sets = "cvtr";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::max(4, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--headpose-only") == 0) {
      headPoseOnly = true;
    } else if (std::strcmp(argv[i], "--headpose-model") == 0 && i + 1 < argc) {
      headPoseModel = argv[++i];
    } else if (std::strcmp(argv[i], "--mv-dir") == 0 && i + 1 < argc) {
      mvDir = std::string(argv[++i]) + "/";
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--sets") == 0 && i + 1 < argc) {
      sets = argv[++i];
    }
  }
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  CFrontalFaceDetector frontal;
  frontal.Initialize(20);
  CMultiViewFaceDetector mv;
  const bool mvReady = mv.Initialize(1, 0, mvDir) == 1;
  std::vector<Entry> ours;
  ours.push_back({"frontal Detect", [&](const facekit::GreyImage& i) { return Frontal(frontal, i); }});
  if (mvReady) {
    ours.push_back({"multi-view Detect", [&](const facekit::GreyImage& i) { return MultiView(mv, i); }});
  }
  if (headPoseOnly) {
    HeadPoseOnMarkedFaces(ours, headPoseModel);
    return 0;
  }
  facekit::real::Crops crops;
  std::string error;
  if (!facekit::real::LoadCrops(facekit::real::kLfwSubset, crops, error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  const auto pictures = facekit::real::LoadPictures(facekit::real::BenchPictures());
  if (pictures.empty()) {
    std::printf("no face-free pictures (packages python3-skimage, opencv-doc)\n");
    return 1;
  }
  const std::vector<Frame> heldOut = PastedFrames(crops.heldOutFaces, pictures, frames, 62);
  const std::vector<Frame> validation = PastedFrames(crops.validationFaces, pictures, frames / 2, 65);
  const std::vector<Frame> free = FaceFreeFrames(pictures, frames, 63);
  const std::vector<Frame> rendered = RenderedFrames(frames / 2, 64);
  std::printf("%zu held-out real faces in %d frames of %zu face-free photographs; %d face-free frames; "
              "%d rendered faces\n",
              crops.heldOutFaces.size(), frames, pictures.size(), frames, frames / 2 * 3);

  cv::CascadeClassifier haar, lbp;
  const bool haarReady = haar.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  const bool lbpReady = lbp.load("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml");

  std::vector<Entry> entries;
  entries.push_back(ours[0]);
  entries.push_back({"frontal 6-part cycle", [&](const facekit::GreyImage& i) { return FrontalCycle(frontal, i); }});
  if (mvReady) {
    entries.push_back(ours[1]);
  }
  // The cascades at their usual 1.1 and stepping their scales as full Detect does (same levels).
  CFrontalCascadeCore levels;
  levels.SetLevel(3);
  const double step = 32768.0 / levels.ScaleStep();
  if (haarReady) {
    entries.push_back({"OpenCV Haar", [&](const facekit::GreyImage& i) { return Cascade(haar, i, 1.1); }});
    entries.push_back({"OpenCV Haar (our step)", [&](const facekit::GreyImage& i) { return Cascade(haar, i, step); }});
  }
  if (lbpReady) {
    entries.push_back({"OpenCV LBP", [&](const facekit::GreyImage& i) { return Cascade(lbp, i, 1.1); }});
    entries.push_back({"OpenCV LBP (our step)", [&](const facekit::GreyImage& i) { return Cascade(lbp, i, step); }});
  }
#ifdef REALFACE_BENCH_DLIB
  dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();
  entries.push_back({"dlib HOG (x2 up)", [&](const facekit::GreyImage& i) {
                       // Its window is 80 pixels: the picture is doubled so that faces from 40 count.
                       dlib::array2d<unsigned char> img(i.height, i.width);
                       for (int y = 0; y < i.height; ++y) {
                         std::memcpy(&img[y][0], &i.pixels[size_t(y) * i.width], i.width);
                       }
                       dlib::pyramid_up(img);
                       std::vector<Box> out;
                       for (const auto& r : hog(img)) {
                         out.push_back({r.left() / 2.0, r.top() / 2.0, r.width() / 2.0, r.height() / 2.0});
                       }
                       return out;
                     }});
#endif
  std::erase_if(entries, [&](const Entry& e) {
    return !only.empty() && e.name.compare(0, only.size(), only) != 0 && e.name != "frontal Detect";
  });
  std::vector<Score> heldOutScores;
  if (sets.find('c') != std::string::npos) {
    std::printf("\nheld-out crops pasted into photographs; face-free photographs:\n");
    for (const Entry& e : entries) {
      Score s, f;
      Run(e.det, heldOut, s);
      Run(e.det, free, f);
      realface::Print(e.name, s, f);
      heldOutScores.push_back(s);
    }
  }
  if (sets.find('v') != std::string::npos) {
    const auto photos = LoadMarked("training_with_face_landmarks.xml", true);
    std::printf("\nvalidation: %zu crops pasted into photographs, then %zu photographs (libdlib's training list, "
                "not mined):\n",
                crops.validationFaces.size(), photos.size());
    for (const Entry& e : entries) {
      Score s;
      Run(e.det, validation, s);
      realface::Print(e.name + " crops", s, {});
    }
    RunTurnedSets(entries, MarkedSets(photos), free);
  }
  if (sets.find('t') != std::string::npos) {
    const auto photos = LoadMarked("testing_with_face_landmarks.xml", false);
    if (!photos.empty()) {
      size_t faces = 0, turned = 0;
      for (const auto& p : photos) {
        for (const auto& f : p.faces) {
          ++faces;
          turned += facekit::real::IsTurned(f) ? 1 : 0;
        }
      }
      std::printf("\ntest: libdlib's testing photographs (%zu pictures, %zu faces, %zu clearly turned), as they are "
                  "and turned 15 degrees either way; face-free photographs:\n",
                  photos.size(), faces, turned);
      RunTurnedSets(entries, MarkedSets(photos), free);
    } else {
      std::printf("\ntest: no marked photographs (package libdlib-dev)\n");
    }
  }
  if (sets.find('r') != std::string::npos) {
    std::printf("\nrendered faces over texture:\n");
    for (const Entry& e : entries) {
      Score s;
      Run(e.det, rendered, s);
      realface::Print(e.name, s, {});
    }
  }
  HeadPoseOnMarkedFaces(ours, headPoseModel);
  for (size_t i = 0; i < heldOutScores.size(); ++i) {
    if (entries[i].name == "multi-view Detect") {
      std::printf("\nmulti-view recall on held-out crops / frontal recall: %.2f\n",
                  double(heldOutScores[i].all.found) / std::max(1, heldOutScores[0].all.found));
    }
  }
  return 0;
}
