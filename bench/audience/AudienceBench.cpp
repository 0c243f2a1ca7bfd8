// The whole analysis pass on a rendered audience scene, one frame after another on one core:
// passes per second in audience and in dual mode, the passes each whole-frame scan takes, and
// beside it OpenCV's LBP frontal cascade detecting faces on the same frames in the same run.
//   audience_bench [--seconds 60] [--mode audience|dual|both] [--records] [--cost-table FILE]
// --records prints the records the engine wrote, on a clock that runs at the scene's pace
// (the engine's own step timing then reads 0, so every step runs).
// --cost-table writes the step times measured over the modes run as the engine's module cost
// table (the format AMData/ModuleCost.txt is read in).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <inference/CostScheduler.h>
#include <inference/UserTable.h>
#include <facedetect/FrontalFaceDetector.h>
#include <facedetect/MultiViewFaceDetector.h>
#include <manager/UAFramePool.h>

namespace {

constexpr const char* kPeerCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml";

// Time of every job step by module and step: least, largest, sum and runs, in ms.
struct StepTimes {
  struct Cell {
    double least = 0, largest = 0, sum = 0;
    long runs = 0;
  };
  std::array<std::array<Cell, 8>, UA_MOD_COUNT> cells{};
  void Add(int module, int step, double ms) {
    if (module < 0 || module >= UA_MOD_COUNT || step < 1 || step >= 8) return;
    Cell& c = cells[static_cast<size_t>(module)][static_cast<size_t>(step)];
    c.least = c.runs == 0 ? ms : std::min(c.least, ms);
    c.largest = std::max(c.largest, ms);
    c.sum += ms;
    ++c.runs;
  }
  void Merge(const StepTimes& o) {
    for (size_t m = 0; m < cells.size(); ++m) {
      for (size_t k = 0; k < cells[m].size(); ++k) {
        const Cell& b = o.cells[m][k];
        if (b.runs == 0) continue;
        Cell& a = cells[m][k];
        a.least = a.runs == 0 ? b.least : std::min(a.least, b.least);
        a.largest = std::max(a.largest, b.largest);
        a.sum += b.sum;
        a.runs += b.runs;
      }
    }
  }
};

// Time the calling thread ran on its core, in ms. The bench measures with it, and outside
// --records it is the engine's clock: work of other programs on the machine then counts
// neither against a pass nor in the step costs, as on a core of its own.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Counts the passes between the start of a whole-frame scan and its completion.
class TimedScanner : public IUADetectorAdapter {
 public:
  TimedScanner(std::unique_ptr<IUADetectorAdapter> inner, const int* pass, int module, StepTimes* times)
      : inner_(std::move(inner)), pass_(pass), module_(module), times_(times) {}
  bool Initialize(int w, int h) override { return inner_->Initialize(w, h); }
  void UseConfig(const UAConfigValues& c) override { inner_->UseConfig(c); }
  void SetSizes(int a, int b, int c) override { inner_->SetSizes(a, b, c); }
  void RunStep(int step, const uint8_t* image, int w, int h) override {
    if (step == 1) started_ = *pass_;
    const double t0 = CpuMs();
    inner_->RunStep(step, image, w, h);
    times_->Add(module_, step, CpuMs() - t0);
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
  int module_;
  StepTimes* times_;
  int started_ = 0;
};

// The user table with the time of each tracker, head-pose and gender/age job step taken.
class TimedUsers : public IUAUserTable {
 public:
  TimedUsers(std::unique_ptr<UserTable> inner, StepTimes* times) : inner_(std::move(inner)), times_(times) {}
  bool Initialize(IUAJobServices* s, int w, int h) override { return inner_->Initialize(s, w, h); }
  void Reset() override { inner_->Reset(); }
  void BeginStep(std::vector<UAAudienceRecord>* a, std::vector<UAPedestrianRecord>* p) override { inner_->BeginStep(a, p); }
  std::vector<UABox> AudienceBoxes() const override { return inner_->AudienceBoxes(); }
  std::vector<UABox> PedestrianBoxes() const override { return inner_->PedestrianBoxes(); }
  bool TrackProbe(UABox& b, const UAFrame& f, const UAFrame& t) override { return inner_->TrackProbe(b, f, t); }
  int Match(const std::vector<UABox>& d, bool p, std::vector<int>& m) override { return inner_->Match(d, p, m); }
  int CreateAudience(const std::vector<UABox>& d, const std::vector<int>& m, UAFrame& f, int n) override {
    return inner_->CreateAudience(d, m, f, n);
  }
  int CreatePedestrians(const std::vector<UABox>& d, UAFrame& f, int n) override { return inner_->CreatePedestrians(d, f, n); }
  bool Active(int u) const override { return inner_->Active(u); }
  bool Serves(int m, int u) const override { return inner_->Serves(m, u); }
  void Track(int user, int step, UAFrame& frame, int n) override {
    const int module = inner_->Active(user) && inner_->At(user).kind == 0 ? UA_MOD_PEOPLE_TRACKER : UA_MOD_FACE_TRACKER;
    const double t0 = CpuMs();
    inner_->Track(user, step, frame, n);
    times_->Add(module, step, CpuMs() - t0);
  }
  void Pose(int user, int step, UAFrame& frame) override {
    const double t0 = CpuMs();
    inner_->Pose(user, step, frame);
    times_->Add(UA_MOD_HEAD_POSE, step, CpuMs() - t0);
  }
  bool GenderAge(int user, int step, UAFrame& frame) override {
    const double t0 = CpuMs();
    const bool counted = inner_->GenderAge(user, step, frame);
    times_->Add(UA_MOD_GENDER_AGE, step, CpuMs() - t0);
    return counted;
  }
  void Leave(int u) override { inner_->Leave(u); }
  void EndStep(int w, std::vector<UAAudienceRecord>& a, std::vector<UAPedestrianRecord>& p) override { inner_->EndStep(w, a, p); }
  void AfterCollect(std::vector<UAAudienceRecord>& a, std::vector<UAPedestrianRecord>& p) override { inner_->AfterCollect(a, p); }
  IUAStepAdapter* Tracker() override { return inner_->Tracker(); }
  IUAStepAdapter* HeadPose() override { return inner_->HeadPose(); }
  IUAStepAdapter* GenderAgeAdapter() override { return inner_->GenderAgeAdapter(); }

 private:
  std::unique_ptr<UserTable> inner_;
  StepTimes* times_;
};

// The steps each module has (the engine's module table), and their names in the table file.
constexpr std::array<int, UA_MOD_COUNT> kModuleSteps{8, 2, 2, 4, 8, 2};
constexpr std::array<const char*, UA_MOD_COUNT> kModuleTitles{"FaceDetector",      "FaceTracker",    "HeadPoseDetector",
                                                            "GenderAgeDetector", "MVFaceDetector", "PeopleTracker"};

// The measured table; a step that never ran keeps the engine's built-in cost (no line).
bool WriteCostTable(const std::string& path, const StepTimes& t, const std::string& what) {
  std::ofstream out(path);
  out << "// Module step costs in ms (least, largest, average, runs), measured by audience_bench on\n"
      << "// " << what << ", one core. The engine takes ceil(average x 10) as each step's cost.\n";
  for (int m = 0; m < UA_MOD_COUNT; ++m) {
    out << "[" << kModuleTitles[static_cast<size_t>(m)] << "]\n";
    for (int step = 1; step < kModuleSteps[static_cast<size_t>(m)]; ++step) {
      const StepTimes::Cell& c = t.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
      if (c.runs == 0) continue;
      char line[128];
      std::snprintf(line, sizeof line, "%d %.3f %.3f %.3f %ld\n", step, c.least, c.largest, c.sum / c.runs, c.runs);
      out << line;
    }
  }
  out.close();
  return static_cast<bool>(out);
}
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
  StepTimes times;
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
    auto f = std::make_unique<TimedScanner>(std::move(p.frontalScanner), &pass, UA_MOD_FACE_DETECTOR, &res.times);
    auto m = std::make_unique<TimedScanner>(std::move(p.profileScanner), &pass, UA_MOD_MV_FACE_DETECTOR, &res.times);
    frontal = f.get();
    profile = m.get();
    p.frontalScanner = std::move(f);
    p.profileScanner = std::move(m);
    p.users = std::make_unique<TimedUsers>(std::make_unique<UserTable>(), &res.times);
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
  // Frames come from a pool as in the engine: the history and the scans keep earlier frames
  // (the tracker moves boxes from the frame they were found on).
  UAFramePool pool;
  if (!pool.Fill(9, s.width, s.height)) {
    std::fprintf(stderr, "no memory for the frames\n");
    std::exit(1);
  }
  // Records carry scene time: the clock moves one frame interval per pass.
  int64_t sceneUs = 1000000;
  if (sceneClock) {
    UASetTimeSource([&sceneUs] {
      return UATimeValue{static_cast<int32_t>(sceneUs / 1000000), static_cast<int32_t>(sceneUs % 1000000)};
    });
  } else {
    UASetTimeSource([] {
      const int64_t us = static_cast<int64_t>(CpuMs() * 1000.0);
      return UATimeValue{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
    });
  }
  std::vector<uint8_t> raw;
  double total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    UAFrame* taken = pool.TakeFree();
    if (taken == nullptr) {
      std::fprintf(stderr, "no free frame\n");
      std::exit(1);
    }
    UAFrame& frame = *taken;
    ToNV12(frames[i], s.width, s.height, frame, raw);
    pass = static_cast<int>(i);
    frame.hold |= UA_HOLD_PASS;
    const double t0 = CpuMs();
    ai.Pass(frame, raw.data(), 33333, static_cast<int>(i) + 1);
    frame.hold &= ~UA_HOLD_PASS;
    sceneUs += 1000000 / s.fps;
    const double ms = CpuMs() - t0;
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
  std::string costTable;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
    else if (std::strcmp(argv[i], "--records") == 0) records = true;
    else if (std::strcmp(argv[i], "--cost-table") == 0 && i + 1 < argc) costTable = argv[++i];
  }
  // A relative table path is the caller's, before the bench moves to its own folder.
  if (!costTable.empty() && costTable[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd != nullptr) costTable = std::string(cwd) + "/" + costTable;
    std::free(cwd);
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
  StepTimes measured;
  std::string modesRun;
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
    measured.Merge(r.times);
    modesRun += (modesRun.empty() ? "" : " and ") + name;
  }
  if (!costTable.empty()) {
    char what[128];
    std::snprintf(what, sizeof what, "%zu rendered %dx%d frames in %s mode", frames.size(), s.width, s.height,
                  modesRun.c_str());
    if (!WriteCostTable(costTable, measured, what)) {
      std::fprintf(stderr, "cannot write %s\n", costTable.c_str());
      ++failures;
    } else {
      std::printf("cost table (%s mode) written to %s\n", modesRun.c_str(), costTable.c_str());
    }
  }

  cv::CascadeClassifier peer;
  if (!peer.load(kPeerCascade)) {
    std::printf("peer cascade %s missing (package opencv-data)\n", kPeerCascade);
    return failures == 0 ? 0 : 1;
  }
  cv::setNumThreads(1);
  // Full scans of the same frames: OpenCV's detectMultiScale over every scale, and each of our
  // detectors over a whole six-part cycle (the engine spreads one cycle over six passes).
  CFrontalFaceDetector frontal;
  frontal.Initialize(20);
  CMultiViewFaceDetector mv;
  const bool mvReady = mv.Initialize(1, 0, "AMData/MVFD_DB/") == 1;
  double peerMs = 0, frontalMs = 0, mvMs = 0;
  size_t found = 0, frontalFound = 0, mvFound = 0;
  const size_t n = std::min<size_t>(frames.size(), 300);
  for (size_t i = 0; i < n; ++i) {
    cv::Mat grey;
    cv::cvtColor(cv::Mat(s.height, s.width, CV_8UC3, frames[i].data()), grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    double t0 = CpuMs();
    peer.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(24, 24), cv::Size(500, 500));
    peerMs += CpuMs() - t0;
    found += faces.size();
    t0 = CpuMs();
    const int parts = frontal.StartCycle(grey.data, s.width, s.height, 6, 10);
    for (int p = 0; p < parts; ++p) frontal.Step();
    frontalMs += CpuMs() - t0;
    frontalFound += static_cast<size_t>(frontal.GetFaceCount());
    if (mvReady) {
      t0 = CpuMs();
      mv.StartCycle(grey.data, s.width, s.height, 20, std::min(330, s.width), 6, 3);
      int faceCount = 0;
      for (int p = 0; p < 6; ++p) faceCount = std::max(faceCount, mv.Step());
      mvMs += CpuMs() - t0;
      mvFound += static_cast<size_t>(faceCount);
    }
  }
  peerMs /= static_cast<double>(n);
  frontalMs /= static_cast<double>(n);
  mvMs /= static_cast<double>(n);
  std::printf("full scan of a frame, one core: OpenCV LBP frontal cascade %.2f ms (%zu faces in %zu frames)\n",
              peerMs, found, n);
  std::printf("frontal six-part cycle %.2f ms (%zu faces): ratio %.3f (ours / OpenCV)\n", frontalMs, frontalFound,
              frontalMs / peerMs);
  if (mvReady) {
    std::printf("multi-view six-part cycle %.2f ms (%zu faces): ratio %.3f (ours / OpenCV)\n", mvMs, mvFound,
                mvMs / peerMs);
  }
  for (const auto& [name, ms] : passMs) {
    std::printf("%s pass %.2f ms per frame (a pass at 25/s may take 40 ms)\n", name.c_str(), ms);
  }
  return failures == 0 ? 0 : 1;
}
