// Face detectors on real faces, side by side in one run: the frontal detector (full Detect and
// a step-mode cycle), the multi-view detector, OpenCV's Haar and LBP frontal cascades and, when
// libdlib is there, its HOG face detector. The faces are the held-out part of python3-skimage's
// real face crops (never seen by training), pasted at 40-200 pixels into 864 x 486 frames cut
// from face-free photographs that training never saw either; the face-free frames are cut from
// the same photographs. Prints recall, false positives per frame and the time of a full scan
// (one core), then the same on rendered faces. --mv-dir DIR measures the multi-view models of
// another folder; --only NAME keeps the detectors whose name starts so (and the frontal one, whose
// finds the multi-view's are counted against).
//   realface_bench [--frames N] [--headpose-only] [--headpose-model FILE] [--mv-dir DIR] [--only NAME]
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
#include "RealFaces.h"

#ifdef REALFACE_BENCH_DLIB
#include <dlib/image_processing/frontal_face_detector.h>
#endif

namespace {

constexpr int kWidth = 864;
constexpr int kHeight = 486;

struct Box {
  double x, y, w, h;
};

struct Frame {
  facekit::GreyImage image{kWidth, kHeight};
  std::vector<Box> faces;
};

// A detection finds a face when its centre lies within 40 % of the face's width of the face's
// centre and its width is between half and twice the face's.
bool Finds(const Box& d, const Box& f) {
  const double dx = d.x + d.w / 2 - (f.x + f.w / 2), dy = d.y + d.h / 2 - (f.y + f.h / 2);
  return std::fabs(dx) <= 0.4 * f.w && std::fabs(dy) <= 0.4 * f.w && d.w >= 0.5 * f.w && d.w <= 2.0 * f.w;
}

using Detector = std::function<std::vector<Box>(const facekit::GreyImage&)>;

struct Score {
  int faces = 0, found = 0, falsePositives = 0, frames = 0;
  double ms = 0;
  std::vector<int> foundBySize = std::vector<int>(5, 0), facesBySize = std::vector<int>(5, 0);
};

int SizeClass(double w) { return std::clamp(static_cast<int>((w - 40) / 32), 0, 4); }

void Run(const Detector& det, const std::vector<Frame>& frames, Score& s) {
  for (const Frame& f : frames) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Box> found = det(f.image);
    s.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++s.frames;
    std::vector<bool> used(found.size(), false);
    for (const Box& face : f.faces) {
      ++s.faces;
      ++s.facesBySize[SizeClass(face.w)];
      for (size_t i = 0; i < found.size(); ++i) {
        if (!used[i] && Finds(found[i], face)) {
          used[i] = true;
          ++s.found;
          ++s.foundBySize[SizeClass(face.w)];
          break;
        }
      }
    }
    for (size_t i = 0; i < found.size(); ++i) {
      bool onFace = used[i];
      for (const Box& face : f.faces) {
        // A second box on a found face is no false positive of the scene.
        onFace = onFace || Finds(found[i], face);
      }
      s.falsePositives += onFace ? 0 : 1;
    }
  }
}

std::vector<Frame> RealFaceFrames(const facekit::real::Crops& crops, const std::vector<facekit::GreyImage>& pictures,
                                  int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  int next = 0;
  for (int i = 0; i < count; ++i) {
    Frame f;
    facekit::real::FillFromPicture(f.image, pictures[size_t(i) % pictures.size()], rng);
    // Three faces in three columns; widths spread evenly over 40-200 pixels across the run.
    for (int k = 0; k < 3; ++k, ++next) {
      const double w = 40 + (next * 37) % 161;
      const double cx = 144 + 288 * k + rng.Uniform(-40, 40);
      const double cy = rng.Uniform(w * 0.8, kHeight - w * 0.8);
      const auto& crop = crops.heldOutFaces[size_t(next) % crops.heldOutFaces.size()];
      const facekit::FaceBox b = facekit::real::PasteCrop(f.image, crop, cx, cy, w, rng.Uniform(-5, 5), false);
      f.faces.push_back({b.x, b.y, b.w, b.h});
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> FaceFreeFrames(const std::vector<facekit::GreyImage>& pictures, int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) {
    Frame f;
    facekit::real::FillFromPicture(f.image, pictures[size_t(i) % pictures.size()], rng);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Frame> RenderedFrames(int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) {
    Frame f;
    facekit::FillTexture(f.image, rng);
    const double widths[3] = {rng.Uniform(40, 70), rng.Uniform(90, 130), rng.Uniform(160, 200)};
    const double centres[3][2] = {{130, 150}, {390, 300}, {680, 240}};
    for (int k = 0; k < 3; ++k) {
      const auto face = facekit::RenderFace(
          f.image, facekit::RandomFrontalParams(rng, centres[k][0], centres[k][1], widths[k], 5));
      f.faces.push_back({face.box.x, face.box.y, face.box.w, face.box.h});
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

void Print(const char* name, const Score& faces, const Score& free) {
  std::printf("%-22s recall %5.1f %% (%3d/%3d)  by width 40-71/72-103/104-135/136-167/168-200:", name,
              100.0 * faces.found / std::max(1, faces.faces), faces.found, faces.faces);
  for (int k = 0; k < 5; ++k) {
    std::printf(" %3.0f", 100.0 * faces.foundBySize[k] / std::max(1, faces.facesBySize[k]));
  }
  std::printf("  false/frame: face-free %.2f, with faces %.2f  scan %.1f ms\n",
              double(free.falsePositives) / std::max(1, free.frames),
              double(faces.falsePositives) / std::max(1, faces.frames),
              (faces.ms + free.ms) / std::max(1, faces.frames + free.frames));
}

// Head pose on the real faces of the marked photographs that no training saw: each face as the
// frontal detector boxes it, its fitted eye corners, nose tip and mouth corners against the 68
// marked points, in shares of the distance between the eye centres.
void HeadPoseOnMarkedFaces(CFrontalFaceDetector& det, const char* modelFile) {
  const auto pictures =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "testing_with_face_landmarks.xml");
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
  int marked = 0;
  for (const auto& pic : pictures) {
    const std::vector<Box> found = Frontal(det, pic.image);
    for (const auto& f : pic.faces) {
      ++marked;
      const Box truth{f.left, f.top, f.width, f.height};
      const Box* match = nullptr;
      for (const Box& d : found) {
        if (Finds(d, truth) && (!match || std::fabs(d.w - truth.w) < std::fabs(match->w - truth.w))) {
          match = &d;
        }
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
  std::printf("\nhead pose on %zu of %d held-out marked real faces (the rest not boxed by the frontal detector):\n",
              faceErrors.size(), marked);
  std::printf("  median over faces of the mean point error: %.3f of the eye distance (goal 0.10)\n  per point:",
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
    }
  }
  cv::setNumThreads(1);  // one core, as the engine's analysis thread
  if (headPoseOnly) {
    CFrontalFaceDetector frontal;
    frontal.Initialize(20);
    HeadPoseOnMarkedFaces(frontal, headPoseModel);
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
  const std::vector<Frame> real = RealFaceFrames(crops, pictures, frames, 62);
  const std::vector<Frame> free = FaceFreeFrames(pictures, frames, 63);
  const std::vector<Frame> rendered = RenderedFrames(frames / 2, 64);
  std::printf("%zu held-out real faces in %d frames of %zu face-free photographs; %d face-free frames; "
              "%d rendered faces\n",
              crops.heldOutFaces.size(), frames, pictures.size(), frames, frames / 2 * 3);

  CFrontalFaceDetector frontal;
  frontal.Initialize(20);
  CMultiViewFaceDetector mv;
  const bool mvReady = mv.Initialize(1, 0, mvDir) == 1;
  cv::CascadeClassifier haar, lbp;
  const bool haarReady = haar.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  const bool lbpReady = lbp.load("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml");

  struct Entry {
    const char* name;
    Detector det;
  };
  std::vector<Entry> entries;
  entries.push_back({"frontal Detect", [&](const facekit::GreyImage& i) { return Frontal(frontal, i); }});
  entries.push_back({"frontal 6-part cycle", [&](const facekit::GreyImage& i) { return FrontalCycle(frontal, i); }});
  if (mvReady) {
    entries.push_back({"multi-view Detect", [&](const facekit::GreyImage& i) { return MultiView(mv, i); }});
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
    return !only.empty() && std::strncmp(e.name, only.c_str(), only.size()) != 0 &&
           std::strcmp(e.name, "frontal Detect") != 0;
  });
  std::printf("\nreal faces (held out), face-free photographs:\n");
  std::vector<Score> realScores;
  for (const Entry& e : entries) {
    Score s, f;
    Run(e.det, real, s);
    Run(e.det, free, f);
    Print(e.name, s, f);
    realScores.push_back(s);
  }
  // Real faces never pasted: libdlib's marked photographs (training and testing lists; no
  // detector here learnt from them), in their own sizes.
  std::vector<Frame> marked;
  for (const char* list : {"training_with_face_landmarks.xml", "testing_with_face_landmarks.xml"}) {
    for (auto& pic : facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + list)) {
      Frame f;
      f.image = std::move(pic.image);
      for (const auto& face : pic.faces) {
        f.faces.push_back({face.left, face.top, face.width, face.height});
      }
      marked.push_back(std::move(f));
    }
  }
  if (!marked.empty()) {
    std::printf("\nreal photographs with marked faces (%zu pictures), face-free photographs:\n", marked.size());
    for (const Entry& e : entries) {
      Score s, f;
      Run(e.det, marked, s);
      Run(e.det, free, f);
      Print(e.name, s, f);
    }
  }
  std::printf("\nrendered faces over texture:\n");
  for (const Entry& e : entries) {
    Score s, none;
    Run(e.det, rendered, s);
    Print(e.name, s, none);
  }
  HeadPoseOnMarkedFaces(frontal, headPoseModel);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (std::strcmp(entries[i].name, "multi-view Detect") == 0) {
      std::printf("\nmulti-view recall on real faces / frontal recall: %.2f\n",
                  double(realScores[i].found) / std::max(1, realScores[0].found));
    }
  }
  return 0;
}
