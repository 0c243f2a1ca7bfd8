// The whole analysis pass on a rendered audience scene, one frame after another on one core:
// passes per second in audience and in dual mode, the passes each whole-frame scan takes, and
// beside it OpenCV's LBP frontal cascade detecting faces on the same frames in the same run.
//   audience_bench [--seconds 60] [--mode audience|dual|both] [--records]
// --records prints the records the engine wrote, on a clock that runs at the scene's pace
// (the engine's own step timing then reads 0, so every step runs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <FaceScene.h>
#include <inference/AIManager.h>
#include <inference/UserTable.h>

namespace {

constexpr const char* kPeerCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml";

// Counts the passes between the start of a whole-frame scan and its completion.
class TimedScanner : public IUADetectorAdapter {
 public:
  explicit TimedScanner(std::unique_ptr<IUADetectorAdapter> inner, const int* pass) : inner_(std::move(inner)), pass_(pass) {}
  bool Initialize(int w, int h) override { return inner_->Initialize(w, h); }
  void UseConfig(const UAConfigValues& c) override { inner_->UseConfig(c); }
  void SetSizes(int a, int b, int c) override { inner_->SetSizes(a, b, c); }
  void RunStep(int step, const uint8_t* image, int w, int h) override {
    if (step == 1) started_ = *pass_;
    inner_->RunStep(step, image, w, h);
    if (inner_->Completed()) {
      spans.push_back(*pass_ - started_ + 1);
    }
  }
  bool SearchRegion(const UABox& r, const uint8_t* image, int w, int h) override { return inner_->SearchRegion(r, image, w, h); }
  void Reset() override { inner_->Reset(); }
  int State() const override { return inner_->State(); }
  bool Completed() const override { return inner_->Completed(); }
  const std::vector<UABox>& Boxes() const override { return inner_->Boxes(); }
  std::vector<int> spans;

 private:
  std::unique_ptr<IUADetectorAdapter> inner_;
  const int* pass_;
  int started_ = 0;
};

struct Collected {
  std::vector<UAAudienceRecord> audience;
  std::vector<UAPedestrianRecord> pedestrians;
  uint32_t counted = 0;
};

void OnReport(void* instance, UAReport* r) {
  auto* c = static_cast<Collected*>(instance);
  for (uint32_t i = 0; i < r->audienceCount; ++i) {
    if (r->audience[i].finalRecord == 1) c->audience.push_back(r->audience[i]);
  }
  for (uint32_t i = 0; i < r->pedestrianCount; ++i) {
    if (r->pedestrians[i].finalRecord == 1) c->pedestrians.push_back(r->pedestrians[i]);
  }
  c->counted = r->countedPassers;
}

void ToNV12(const std::vector<uint8_t>& bgr, int w, int h, UAFrame& f, std::vector<uint8_t>& raw) {
  cv::Mat src(h, w, CV_8UC3, const_cast<uint8_t*>(bgr.data()));
  cv::Mat yuv;
  cv::cvtColor(src, yuv, cv::COLOR_BGR2YUV_I420);
  raw.assign(yuv.data, yuv.data + static_cast<size_t>(w) * h * 3 / 2);
  const size_t n = static_cast<size_t>(w) * h;
  std::memcpy(f.luma.data(), raw.data(), n);
  std::memcpy(f.u.data(), raw.data() + n, n / 4);
  std::memcpy(f.v.data(), raw.data() + n + n / 4, n / 4);
}

struct Result {
  double passesPerSecond = 0;
  double worstMs = 0;
  int longestScan = 0;
  int scans = 0;
  Collected records;
};

Result Run(const std::vector<std::vector<uint8_t>>& frames, const facescene::Scene& s, int moduleSet,
           const UAConfigValues& cfg, bool sceneClock) {
  Result res;
  int pass = 0;
  TimedScanner* frontal = nullptr;
  TimedScanner* profile = nullptr;
  AIManager ai([&] {
    UAInferenceParts p = UAMakeEngineParts();
    auto f = std::make_unique<TimedScanner>(std::move(p.frontalScanner), &pass);
    auto m = std::make_unique<TimedScanner>(std::move(p.profileScanner), &pass);
    frontal = f.get();
    profile = m.get();
    p.frontalScanner = std::move(f);
    p.profileScanner = std::move(m);
    return p;
  });
  UAPassInit init;
  init.config = cfg;
  init.moduleSet = moduleSet;
  init.maxSavedCost = cfg.MAX_SAVED_COST;
  init.allowedCostPerFrame = static_cast<float>(cfg.ALLOWED_COST_PER_FRAME);
  init.costTableFile = cfg.COST_TB_FILE;
  init.width = s.width;
  init.height = s.height;
  init.reportPeriodMs = 1000;
  init.route = UAReportRoute{&res.records, &OnReport};
  if (!ai.Initialize(init)) {
    std::fprintf(stderr, "the analysis pass cannot start (run from the folder holding AMData/)\n");
    std::exit(1);
  }
  const int32_t rect[4] = {100, 60, 664, 380};
  ai.SetTrafficRect(rect);
  UAFrame frame;
  UAFrameAllocate(frame, s.width, s.height);
  // Records carry scene time: the clock moves one frame interval per pass.
  int64_t sceneUs = 1000000;
  if (sceneClock) {
    UASetTimeSource([&sceneUs] {
      return UATimeValue{static_cast<int32_t>(sceneUs / 1000000), static_cast<int32_t>(sceneUs % 1000000)};
    });
  }
  std::vector<uint8_t> raw;
  double total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ToNV12(frames[i], s.width, s.height, frame, raw);
    pass = static_cast<int>(i);
    frame.hold = UA_HOLD_PASS;
    const auto t0 = std::chrono::steady_clock::now();
    ai.Pass(frame, raw.data(), 33333, static_cast<int>(i) + 1);
    sceneUs += 1000000 / s.fps;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total += ms;
    res.worstMs = std::max(res.worstMs, ms);
  }
  UASetTimeSource(nullptr);
  res.passesPerSecond = frames.size() / (total / 1000.0);
  for (TimedScanner* t : {frontal, profile}) {
    for (int n : t->spans) res.longestScan = std::max(res.longestScan, n);
    res.scans += static_cast<int>(t->spans.size());
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::string mode = "both";
  bool records = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
    else if (std::strcmp(argv[i], "--records") == 0) records = true;
  }
  // The engine reads AMData/ beside the programs.
  const std::string exe = std::string(realpath("/proc/self/exe", nullptr));
  if (chdir(exe.substr(0, exe.rfind('/')).c_str()) != 0) return 1;
  std::ifstream ini("AMData/UAConfig_Win32.ini");
  std::stringstream text;
  text << ini.rdbuf();
  UAConfigValues cfg;
  UAParseConfigText(text.str(), cfg);

  const facescene::Scene s = facescene::MakeScene(seconds);
  std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(s.seconds * s.fps));
  for (size_t i = 0; i < frames.size(); ++i) facescene::RenderFrame(s, static_cast<int>(i), frames[i]);
  std::printf("%zu rendered %dx%d frames (%.0f s)\n", frames.size(), s.width, s.height, s.seconds);

  int failures = 0;
  std::vector<std::pair<std::string, double>> passMs;
  for (const auto& [name, set] : {std::pair<std::string, int>{"audience", 7}, {"dual", 15}}) {
    if (mode != "both" && mode != name) continue;
    const Result r = Run(frames, s, set, cfg, records);
    std::printf("%-8s mode: %.1f passes/s (worst pass %.2f ms), %d whole-frame scans, longest %d passes\n",
                name.c_str(), r.passesPerSecond, r.worstMs, r.scans, r.longestScan);
    if (records) {
      for (const UAAudienceRecord& a : r.records.audience) {
        std::printf("  audience %u dwell %u ms attention %u ms gender %u age %u\n", a.id, a.dwellTime,
                    a.attentionTime, a.gender, a.ageClass);
      }
      for (const UAPedestrianRecord& p : r.records.pedestrians) {
        std::printf("  passer-by %u became viewer %u\n", p.id, p.becameAudience);
      }
      std::printf("  counted passers-by %u\n", r.records.counted);
    }
    passMs.emplace_back(name, 1000.0 / r.passesPerSecond);
    if (r.passesPerSecond < 25 || r.longestScan > 7) ++failures;
  }

  cv::CascadeClassifier peer;
  if (!peer.load(kPeerCascade)) {
    std::printf("peer cascade %s missing (package opencv-data)\n", kPeerCascade);
    return failures == 0 ? 0 : 1;
  }
  cv::setNumThreads(1);
  double peerMs = 0;
  size_t found = 0;
  const size_t n = std::min<size_t>(frames.size(), 300);
  for (size_t i = 0; i < n; ++i) {
    cv::Mat grey;
    cv::cvtColor(cv::Mat(s.height, s.width, CV_8UC3, frames[i].data()), grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    const auto t0 = std::chrono::steady_clock::now();
    peer.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
    peerMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    found += faces.size();
  }
  peerMs /= static_cast<double>(n);
  std::printf("OpenCV LBP frontal cascade: %.2f ms per frame (%zu faces in %zu frames); a pass at 25/s may take %.1f ms\n",
              peerMs, found, n, 40.0);
  for (const auto& [name, ms] : passMs) {
    std::printf("%s pass %.2f ms per frame against OpenCV's %.2f ms: ratio %.3f (ours / OpenCV)\n", name.c_str(), ms,
                peerMs, ms / peerMs);
  }
  return failures == 0 ? 0 : 1;
}
