// Writes a scripted audience scene as a video and its truth file:
//   tl_facescene --out scene.avi --truth scene.txt [--seconds 60]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/videoio.hpp>

#include "FaceScene.h"

int main(int argc, char** argv) {
  std::string out, truth;
  double seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else if (std::strcmp(argv[i], "--truth") == 0) truth = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  if (out.empty() || !(seconds > 0 && seconds <= 600)) {
    std::fprintf(stderr, "usage: %s --out video.avi [--truth truth.txt] [--seconds 1..600]\n", argv[0]);
    return 2;
  }
  const facescene::Scene s = facescene::MakeScene(seconds);
  // Lossless: the FFmpeg MJPEG writer takes no quality setting, and its default compression
  // hides most rendered faces from the frontal detector.
  cv::VideoWriter w(out, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), s.fps, cv::Size(s.width, s.height));
  if (!w.isOpened()) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  std::vector<uint8_t> bgr;
  const int frames = static_cast<int>(s.seconds * s.fps);
  for (int i = 0; i < frames; ++i) {
    facescene::RenderFrame(s, i, bgr);
    w.write(cv::Mat(s.height, s.width, CV_8UC3, bgr.data()));
  }
  w.release();
  if (!truth.empty()) {
    std::ofstream t(truth);
    t << facescene::TruthText(s);
    if (!t) return 1;
  }
  return 0;
}
