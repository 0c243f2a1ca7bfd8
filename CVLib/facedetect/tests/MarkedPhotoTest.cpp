// The shipped detectors on whole real photographs that no training used: libdlib's testing
// photographs (25 marked faces, five of them clearly turned), as they are and turned 15 degrees
// either way. The frontal detector (full scan and the engine's six-part cycle) finds at least as
// many faces as OpenCV's LBP frontal cascade on the same pictures, with no more false faces.
// Skipped when the package's photographs are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/objdetect.hpp>

#include "FrontalFaceDetector.h"
#include "RealFaces.h"

namespace {

struct Rect {
  double x, y, w, h;
};

// A face is found by a box whose centre lies within 40 % of the face's width of the face's
// centre and whose width is between half and twice the face's.
bool Finds(const Rect& d, const facekit::real::MarkedFace& f) {
  const double dx = d.x + d.w / 2 - (f.left + f.width / 2), dy = d.y + d.h / 2 - (f.top + f.height / 2);
  return std::fabs(dx) <= 0.4 * f.width && std::fabs(dy) <= 0.4 * f.width && d.w >= 0.5 * f.width &&
         d.w <= 2.0 * f.width;
}

struct Count {
  int faces = 0, found = 0, falseFaces = 0;
};

using Detector = std::function<std::vector<Rect>(const facekit::GreyImage&)>;

Count Score(const Detector& det, const std::vector<facekit::real::MarkedPicture>& pictures) {
  Count c;
  for (const auto& pic : pictures) {
    const std::vector<Rect> boxes = det(pic.image);
    std::vector<bool> used(boxes.size(), false);
    for (const auto& f : pic.faces) {
      ++c.faces;
      for (size_t i = 0; i < boxes.size(); ++i) {
        if (!used[i] && Finds(boxes[i], f)) {
          used[i] = true;
          ++c.found;
          break;
        }
      }
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
      bool onFace = used[i];
      for (const auto& f : pic.faces) {
        onFace = onFace || Finds(boxes[i], f);
      }
      c.falseFaces += onFace ? 0 : 1;
    }
  }
  return c;
}

std::vector<Rect> Faces(CFrontalFaceDetector& det) {
  std::vector<Rect> out;
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    int x, y, w, h;
    det.GetFace(i, x, y, w, h);
    out.push_back({double(x), double(y), double(w), double(h)});
  }
  return out;
}

// The testing photographs as they are and turned 15 degrees either way.
std::vector<facekit::real::MarkedPicture> TestPictures() {
  std::vector<facekit::real::MarkedPicture> pictures =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "testing_with_face_landmarks.xml");
  const size_t level = pictures.size();
  for (size_t i = 0; i < level; ++i) {
    pictures.push_back(facekit::real::Turned(pictures[i], 15));
    pictures.push_back(facekit::real::Turned(pictures[i], -15));
  }
  return pictures;
}

TEST(MarkedPhotographs, FrontalDetectorFindsAsManyFacesAsOpenCvLbp) {
  const std::vector<facekit::real::MarkedPicture> pictures = TestPictures();
  if (pictures.empty()) {
    GTEST_SKIP() << "no marked photographs in " << facekit::real::kDlibFaces << " (package libdlib-dev)";
  }
  cv::CascadeClassifier lbp;
  ASSERT_TRUE(lbp.load("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml")) << "package opencv-data";
  cv::setNumThreads(1);
  CFrontalFaceDetector frontal;
  ASSERT_EQ(frontal.Initialize(20), 1);
  const Count full = Score(
      [&](const facekit::GreyImage& img) {
        frontal.Detect(img.pixels.data(), img.width, img.height, img.width, 24, 500, 3);
        return Faces(frontal);
      },
      pictures);
  const Count cycle = Score(
      [&](const facekit::GreyImage& img) {
        const int parts = frontal.StartCycle(img.pixels.data(), img.width, img.height, 6, 10);
        for (int p = 0; p < parts; ++p) {
          frontal.Step();
        }
        return Faces(frontal);
      },
      pictures);
  const Count opencv = Score(
      [&](const facekit::GreyImage& img) {
        std::vector<cv::Rect> found;
        const cv::Mat m(img.height, img.width, CV_8UC1, const_cast<uint8_t*>(img.pixels.data()));
        lbp.detectMultiScale(m, found, 1.1, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
        std::vector<Rect> out;
        for (const auto& r : found) {
          out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
        }
        return out;
      },
      pictures);
  std::printf("%d faces in %zu pictures: full scan %d found, %d false; six-part cycle %d found, %d false; "
              "OpenCV LBP %d found, %d false\n",
              full.faces, pictures.size(), full.found, full.falseFaces, cycle.found, cycle.falseFaces, opencv.found,
              opencv.falseFaces);
  ASSERT_EQ(full.faces, 75);
  EXPECT_GE(full.found, opencv.found);
  EXPECT_LE(full.falseFaces, opencv.falseFaces);
  EXPECT_GE(cycle.found, opencv.found);
  EXPECT_LE(cycle.falseFaces, opencv.falseFaces);
}

}  // namespace
