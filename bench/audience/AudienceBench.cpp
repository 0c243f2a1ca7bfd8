// The whole analysis pass on a rendered audience scene, one frame after another on one core:
// passes per second in audience and in dual mode, the passes each whole-frame scan takes, and
// beside it OpenCV's LBP frontal cascade detecting faces on the same frames in the same run.
//   audience_bench [--seconds 60] [--mode audience|dual|both] [--records] [--cost-table FILE] [--scene-only]
// Each whole-frame scan step's largest time is printed beside its cost in AMData/ModuleCost.txt
// (the bench fails when one is over); --scene-only leaves the crowded frames below out.
// --records prints the records the engine wrote, on a clock that runs at the scene's pace
// (the engine's own step timing then reads 0, so every step runs).
// --cost-table writes the step times measured over the modes run as the engine's module cost
// table (the format AMData/ModuleCost.txt is read in). The scheduler runs a step only when its
// cost still fits the frame's allowance, so a whole-frame scan's step is costed at the most it
// was seen to take, with a margin, over the frames a scan meets: the scene, and frames crowded
// with faces (rendered ones, front and turned, and real ones over real photographs where
// python3-skimage and opencv-doc are installed) that the engine runs on and that the two
// scanners also scan whole with no viewer masked.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <FaceScene.h>
#ifdef AUDIENCE_BENCH_REAL
#include <RealFaces.h>
#endif
#include <inference/AIManager.h>
#include <inference/CostScheduler.h>
#include <inference/UserTable.h>
#include <facedetect/FrontalFaceDetector.h>
#include <facedetect/MultiViewFaceDetector.h>
#include <manager/UAFramePool.h>

namespace {

constexpr const char* kPeerCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml";

// Time of every job step by module and step: least, largest, sum, runs and each run, in ms.
struct StepTimes {
  struct Cell {
    double least = 0, largest = 0, sum = 0;
    long runs = 0;
    std::vector<double> each;
    // The time that the share q of the runs stays within.
    double Within(double q) const {
      if (each.empty()) return 0;
      std::vector<double> sorted = each;
      std::sort(sorted.begin(), sorted.end());
      return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
    }
  };
  std::array<std::array<Cell, 8>, UA_MOD_COUNT> cells{};
  void Add(int module, int step, double ms) {
    if (module < 0 || module >= UA_MOD_COUNT || step < 1 || step >= 8) return;
    Cell& c = cells[static_cast<size_t>(module)][static_cast<size_t>(step)];
    c.least = c.runs == 0 ? ms : std::min(c.least, ms);
    c.largest = std::max(c.largest, ms);
    c.sum += ms;
    ++c.runs;
    c.each.push_back(ms);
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
        a.each.insert(a.each.end(), b.each.begin(), b.each.end());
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

// The scan job step being timed. The engine's job for a scan step does more than the scanner's
// step: the first copies the frame and blanks the known viewers (it asks the user table for
// their boxes first), the last moves the found boxes to the present frame and makes users of
// them (user table calls after the scanner's step). The scheduler times the whole job, so the
// step's time runs from the first of those calls to the last.
struct JobClock {
  StepTimes* times = nullptr;
  StepTimes* beyond = nullptr;  // the job's time beyond the scanner's step
  int module = -1;
  int step = 0;
  double start = 0;
  double ms = 0;
  double scanMs = 0;
  double begun = -1;  // when the next scan step's job began, before the scanner ran
  void Close() {
    if (module >= 0) {
      times->Add(module, step, ms);
      beyond->Add(module, step, std::max(0.0, ms - scanMs));
    }
    module = -1;
  }
};

// Counts the passes between the start of a whole-frame scan and its completion.
class TimedScanner : public IUADetectorAdapter {
 public:
  TimedScanner(std::unique_ptr<IUADetectorAdapter> inner, const int* pass, int module, JobClock* clock)
      : inner_(std::move(inner)), pass_(pass), module_(module), clock_(clock) {}
  bool Initialize(int w, int h) override { return inner_->Initialize(w, h); }
  void UseConfig(const UAConfigValues& c) override { inner_->UseConfig(c); }
  void SetSizes(int a, int b, int c) override { inner_->SetSizes(a, b, c); }
  void RunStep(int step, const uint8_t* image, int w, int h) override {
    clock_->Close();
    if (step == 1) started_ = *pass_;
    const double t0 = step == 1 && clock_->begun >= 0 ? clock_->begun : CpuMs();
    clock_->begun = -1;
    const double s0 = CpuMs();
    inner_->RunStep(step, image, w, h);
    const double s1 = CpuMs();
    clock_->module = module_;
    clock_->step = step;
    clock_->start = t0;
    clock_->ms = s1 - t0;
    clock_->scanMs = s1 - s0;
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
  JobClock* clock_;
  int started_ = 0;
};

// The user table with the time of each tracker, head-pose and gender/age job step taken.
class TimedUsers : public IUAUserTable {
 public:
  TimedUsers(std::unique_ptr<UserTable> inner, StepTimes* times, JobClock* clock)
      : inner_(std::move(inner)), times_(times), clock_(clock) {}
  bool Initialize(IUAJobServices* s, int w, int h) override { return inner_->Initialize(s, w, h); }
  void Reset() override { inner_->Reset(); }
  void BeginStep(std::vector<UAAudienceRecord>* a, std::vector<UAPedestrianRecord>* p) override { inner_->BeginStep(a, p); }
  // Asked only when a scan's first step begins.
  std::vector<UABox> AudienceBoxes() const override {
    clock_->Close();
    clock_->begun = CpuMs();
    return inner_->AudienceBoxes();
  }
  std::vector<UABox> PedestrianBoxes() const override { return inner_->PedestrianBoxes(); }
  // The four below run inside the job of a scan's last step.
  bool TrackProbe(UABox& b, const UAFrame& f, const UAFrame& t) override {
    return Within([&] { return inner_->TrackProbe(b, f, t); });
  }
  int Match(const std::vector<UABox>& d, bool p, std::vector<int>& m) override {
    return Within([&] { return inner_->Match(d, p, m); });
  }
  int CreateAudience(const std::vector<UABox>& d, const std::vector<int>& m, UAFrame& f, int n) override {
    return Within([&] { return inner_->CreateAudience(d, m, f, n); });
  }
  int CreatePedestrians(const std::vector<UABox>& d, UAFrame& f, int n) override {
    return Within([&] { return inner_->CreatePedestrians(d, f, n); });
  }
  bool Active(int u) const override { return inner_->Active(u); }
  bool Serves(int m, int u) const override { return inner_->Serves(m, u); }
  void Track(int user, int step, UAFrame& frame, int n) override {
    clock_->Close();
    const int module = inner_->Active(user) && inner_->At(user).kind == 0 ? UA_MOD_PEOPLE_TRACKER : UA_MOD_FACE_TRACKER;
    const double t0 = CpuMs();
    inner_->Track(user, step, frame, n);
    times_->Add(module, step, CpuMs() - t0);
  }
  void Pose(int user, int step, UAFrame& frame) override {
    clock_->Close();
    const double t0 = CpuMs();
    inner_->Pose(user, step, frame);
    times_->Add(UA_MOD_HEAD_POSE, step, CpuMs() - t0);
  }
  bool GenderAge(int user, int step, UAFrame& frame) override {
    clock_->Close();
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
  // A call inside the open scan step's job: the step lasts at least until it returns.
  template <typename F>
  std::invoke_result_t<F> Within(F&& call) {
    auto out = call();
    if (clock_->module >= 0) clock_->ms = CpuMs() - clock_->start;
    return out;
  }
  std::unique_ptr<UserTable> inner_;
  StepTimes* times_;
  JobClock* clock_;
};

// The steps each module has (the engine's module table), and their names in the table file.
constexpr std::array<int, UA_MOD_COUNT> kModuleSteps{8, 2, 2, 4, 8, 2};
constexpr std::array<const char*, UA_MOD_COUNT> kModuleTitles{"FaceDetector",      "FaceTracker",    "HeadPoseDetector",
                                                            "GenderAgeDetector", "MVFaceDetector", "PeopleTracker"};

// A whole-frame scan's step may take this much more than the most it was seen to take: frames
// fuller than the measured ones, and a neighbour's load on the memory the core shares.
constexpr double kScanMargin = 0.20;

bool IsScan(int module) { return module == UA_MOD_FACE_DETECTOR || module == UA_MOD_MV_FACE_DETECTOR; }

// Cost in ms by module and step.
using ScanCosts = std::array<std::array<double, 8>, UA_MOD_COUNT>;

// The measured table; a step that never ran keeps the engine's built-in cost (no line). The
// engine takes the third number as the step's cost: the scans' steps get their bound there,
// the other modules' steps (one job per viewer, many a frame) their average.
bool WriteCostTable(const std::string& path, const StepTimes& t, const ScanCosts& bounds, const std::string& what) {
  std::ofstream out(path);
  char margin[16];
  std::snprintf(margin, sizeof margin, "%.0f", kScanMargin * 100);
  out << "// Module step costs in ms, measured by audience_bench on one otherwise idle core over\n";
  // One source of frames a line.
  for (size_t from = 0; from < what.size();) {
    const size_t next = what.find(", and ", from);
    out << "// " << what.substr(from, next == std::string::npos ? std::string::npos : next - from)
        << (next == std::string::npos ? ".\n" : ",\n");
    from = next == std::string::npos ? what.size() : next + 2;
  }
  out << "// FaceDetector and MVFaceDetector (whole-frame scans): least, largest, bound, runs. The\n"
      << "// scheduler starts a step only when its cost still fits the frame, so the bound is the most\n"
      << "// the step took on any one picture (the least of three scans of it) plus the most the\n"
      << "// engine's job spent beyond it (99 % of jobs), or what 99 % of the engine's jobs took if\n"
      << "// more, plus " << margin << " %. Least and largest are of single runs: the largest may hold\n"
      << "// the machine's interrupts and the host's preemption.\n"
      << "// Other modules: least, largest, average, runs. The engine takes ceil(third number x 10) in\n"
      << "// 0.1 ms as each step's cost.\n";
  for (int m = 0; m < UA_MOD_COUNT; ++m) {
    out << "[" << kModuleTitles[static_cast<size_t>(m)] << "]\n";
    for (int step = 1; step < kModuleSteps[static_cast<size_t>(m)]; ++step) {
      const StepTimes::Cell& c = t.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
      if (c.runs == 0) continue;
      const double cost = IsScan(m) ? bounds[static_cast<size_t>(m)][static_cast<size_t>(step)]
                                    : c.sum / static_cast<double>(c.runs);
      char line[128];
      std::snprintf(line, sizeof line, "%d %.3f %.3f %.3f %ld\n", step, c.least, c.largest, cost, c.runs);
      out << line;
    }
  }
  out.close();
  return static_cast<bool>(out);
}

// The scans' step costs in ms of a table file, as the engine reads them (0 where none).
ScanCosts ReadScanCosts(const std::string& path) {
  ScanCosts out{};
  std::ifstream in(path);
  std::string line;
  int module = UA_MOD_FACE_DETECTOR;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first.rfind("//", 0) == 0) continue;
    if (first[0] == '[') {
      module = -1;
      for (int m = 0; m < UA_MOD_COUNT; ++m) {
        if (first == "[" + std::string(kModuleTitles[static_cast<size_t>(m)]) + "]") module = m;
      }
      continue;
    }
    double least = 0, largest = 0, third = 0;
    const int step = std::atoi(first.c_str());
    if (module >= 0 && (fields >> least >> largest >> third) && step >= 0 && step < 8) {
      out[static_cast<size_t>(module)][static_cast<size_t>(step)] = std::ceil(third * 10) / 10;
    }
  }
  return out;
}

// Grey frames crowded with faces: three to five across the frame, 40-150 pixels wide, front
// and turned to either side, over non-face textures.
std::vector<facekit::GreyImage> CrowdedRendered(int count, uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<facekit::GreyImage> out;
  for (int i = 0; i < count; ++i) {
    facekit::GreyImage f(864, 486);
    facekit::FillTexture(f, rng);
    const int faces = 3 + i % 3;
    for (int k = 0; k < faces; ++k) {
      const double w = rng.Uniform(40, 150);
      const double cx = (k + 0.5) * 864.0 / faces + rng.Uniform(-15, 15);
      const double cy = rng.Uniform(w * 0.7, 486 - w * 0.7);
      const int view = rng.Int(0, 2);
      facekit::RenderFace(f, view == 0 ? facekit::RandomFrontalParams(rng, cx, cy, w, 5)
                                       : facekit::RandomHalfProfileParams(rng, cx, cy, w, view));
    }
    out.push_back(std::move(f));
  }
  return out;
}

#ifdef AUDIENCE_BENCH_REAL
// Real faces (python3-skimage's training crops) three to five across frames cut from face-free
// photographs, every fourth frame without faces; none of the pictures the detectors' benches
// measure on. Empty when the packages' pictures are missing.
std::vector<facekit::GreyImage> CrowdedReal(int count, uint64_t seed) {
  namespace real = facekit::real;
  real::Crops crops;
  std::string error;
  const std::vector<facekit::GreyImage> pictures = real::LoadPictures(real::TrainingPictures());
  if (!real::LoadCrops(real::kLfwSubset, crops, error) || pictures.empty() || crops.trainFaces.empty()) return {};
  facekit::Random rng(seed);
  std::vector<facekit::GreyImage> out;
  size_t next = 0;
  for (int i = 0; i < count; ++i) {
    facekit::GreyImage f(864, 486);
    real::FillFromPicture(f, pictures[static_cast<size_t>(i) % pictures.size()], rng);
    const int faces = i % 4 == 3 ? 0 : 3 + i % 3;
    for (int k = 0; k < faces; ++k, ++next) {
      const double w = rng.Uniform(40, 150);
      const double cx = (k + 0.5) * 864.0 / faces + rng.Uniform(-15, 15);
      const double cy = rng.Uniform(w * 0.8, 486 - w * 0.8);
      real::PasteCrop(f, crops.trainFaces[next % crops.trainFaces.size()], cx, cy, w, rng.Uniform(-8, 8),
                      rng.Int(0, 1) == 1);
    }
    if (i % 2 == 1) real::Degrade(f, rng);
    out.push_back(std::move(f));
  }
  return out;
}
#endif

// The pictures as a camera would show them to the engine: BGR, each held for `hold` frames.
std::vector<std::vector<uint8_t>> AsVideo(const std::vector<facekit::GreyImage>& pictures, int hold) {
  std::vector<std::vector<uint8_t>> out;
  for (const facekit::GreyImage& g : pictures) {
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(g.height, g.width, CV_8UC1, const_cast<uint8_t*>(g.pixels.data())), bgr,
                 cv::COLOR_GRAY2BGR);
    for (int k = 0; k < hold; ++k) out.emplace_back(bgr.data, bgr.data + bgr.total() * 3);
  }
  return out;
}

// Each picture scanned whole by the engine's two scanners, step by step, with no viewer masked
// (the first step's copy of the frame included, as in the engine's job), three times over:
// every run into `runs`, and per picture the least of its three into `perPicture`. The least
// is the step's own time on that picture; the others may hold an interrupt, a page fault or a
// neighbour's use of the shared cache.
void ScanWhole(const std::vector<facekit::GreyImage>& pictures, const UAConfigValues& cfg, StepTimes& runs,
               StepTimes& perPicture) {
  UAInferenceParts p = UAMakeEngineParts();
  const std::pair<IUADetectorAdapter*, int> scanners[2] = {{p.frontalScanner.get(), UA_MOD_FACE_DETECTOR},
                                                           {p.profileScanner.get(), UA_MOD_MV_FACE_DETECTOR}};
  for (const auto& [scanner, module] : scanners) {
    scanner->UseConfig(cfg);
    if (!scanner->Initialize(864, 486)) {
      std::fprintf(stderr, "a scanner cannot start (run from the folder holding AMData/)\n");
      std::exit(1);
    }
  }
  constexpr int kRepeats = 3;
  std::vector<uint8_t> work(864 * 486);
  for (const facekit::GreyImage& g : pictures) {
    for (const auto& [scanner, module] : scanners) {
      std::array<std::array<double, kRepeats>, 8> ms{};
      for (int r = 0; r < kRepeats; ++r) {
        for (int step = 1; step <= 7; ++step) {
          const double t0 = CpuMs();
          if (step == 1) std::memcpy(work.data(), g.pixels.data(), work.size());
          scanner->RunStep(step, work.data(), g.width, g.height);
          ms[static_cast<size_t>(step)][static_cast<size_t>(r)] = CpuMs() - t0;
          runs.Add(module, step, ms[static_cast<size_t>(step)][static_cast<size_t>(r)]);
        }
      }
      for (int step = 1; step <= 7; ++step) {
        auto& t = ms[static_cast<size_t>(step)];
        std::sort(t.begin(), t.end());
        perPicture.Add(module, step, t[0]);
      }
    }
  }
}

// A set of frames the scans' steps were timed on.
struct ScanSet {
  std::string name;
  StepTimes perPicture;  // each picture's scan step, the least of three runs
  StepTimes runs;        // every run of those scans
  StepTimes engine;      // the engine's scan jobs on the pictures (none for the scene)
  StepTimes beyond;      // their time beyond the scanner's step
};

// The cost of a scan step: the most it took on any picture plus the most the engine's job spent
// beyond it, or what the engine's jobs stayed within (they meet frames fresh from the camera,
// not in the cache), whichever is more, plus the margin.
ScanCosts ScanBounds(const std::vector<ScanSet>& sets) {
  ScanCosts out{};
  for (const int m : {UA_MOD_FACE_DETECTOR, UA_MOD_MV_FACE_DETECTOR}) {
    for (int step = 1; step <= 7; ++step) {
      double scan = 0, beyond = 0, job = 0;
      for (const ScanSet& set : sets) {
        const size_t mi = static_cast<size_t>(m), si = static_cast<size_t>(step);
        scan = std::max(scan, set.perPicture.cells[mi][si].largest);
        // An interrupt may land in one job of hundreds: the job's own work is what 99 % stay within.
        beyond = std::max(beyond, set.beyond.cells[mi][si].Within(0.99));
        job = std::max(job, set.engine.cells[mi][si].Within(0.99));
      }
      out[static_cast<size_t>(m)][static_cast<size_t>(step)] = std::max(scan + beyond, job) * (1 + kScanMargin);
    }
  }
  return out;
}

// Each scan step per set of frames beside its cost in the table: the largest of the pictures'
// own times (OVER when above the cost), every run's largest, and the engine's job's largest and
// what it spent beyond the scanner's step. Counts the steps over their cost.
int PrintScanFit(const std::vector<ScanSet>& sets, const ScanCosts& costs) {
  int over = 0;
  std::printf("whole-frame scan steps in ms: per set of frames, the largest of the pictures' own step times\n"
              "(least of three scans) against the table's cost; in brackets every run's largest, and the\n"
              "engine's jobs: largest, what 99 %% stay within (against the cost), what 99 %% spend beyond\n"
              "the scanner's step:\n");
  for (const int m : {UA_MOD_FACE_DETECTOR, UA_MOD_MV_FACE_DETECTOR}) {
    for (int step = 1; step <= 7; ++step) {
      const double cost = costs[static_cast<size_t>(m)][static_cast<size_t>(step)];
      std::printf("  %-14s %d cost %5.2f:", kModuleTitles[static_cast<size_t>(m)], step, cost);
      for (const ScanSet& set : sets) {
        const auto& own = set.perPicture.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
        const auto& run = set.runs.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
        const auto& job = set.engine.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
        const auto& beyond = set.beyond.cells[static_cast<size_t>(m)][static_cast<size_t>(step)];
        if (own.runs == 0) continue;
        const bool fits = own.largest <= cost;
        over += fits ? 0 : 1;
        std::printf("  %s %.2f%s (%.2f", set.name.c_str(), own.largest, fits ? "" : " OVER", run.largest);
        if (job.runs > 0) {
          std::printf(", job %.2f, 99 %% %.2f%s, beyond the scan %.2f", job.largest, job.Within(0.99),
                      job.Within(0.99) > cost ? " OVER" : "", beyond.Within(0.99));
          over += job.Within(0.99) > cost ? 1 : 0;
        }
        std::printf(")");
      }
      std::printf("\n");
    }
  }
  return over;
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
  StepTimes beyond;  // of the scans' job steps: the time beyond the scanner's step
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
  JobClock clock;
  clock.times = &res.times;
  clock.beyond = &res.beyond;
  AIManager ai([&] {
    UAInferenceParts p = UAMakeEngineParts();
    auto f = std::make_unique<TimedScanner>(std::move(p.frontalScanner), &pass, UA_MOD_FACE_DETECTOR, &clock);
    auto m = std::make_unique<TimedScanner>(std::move(p.profileScanner), &pass, UA_MOD_MV_FACE_DETECTOR, &clock);
    frontal = f.get();
    profile = m.get();
    p.frontalScanner = std::move(f);
    p.profileScanner = std::move(m);
    p.users = std::make_unique<TimedUsers>(std::make_unique<UserTable>(), &res.times, &clock);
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
    clock.Close();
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
  bool sceneOnly = false;
  std::string costTable;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
    else if (std::strcmp(argv[i], "--records") == 0) records = true;
    else if (std::strcmp(argv[i], "--cost-table") == 0 && i + 1 < argc) costTable = argv[++i];
    else if (std::strcmp(argv[i], "--scene-only") == 0) sceneOnly = true;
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
  StepTimes measured, sceneBeyond;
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
    sceneBeyond.Merge(r.beyond);
    modesRun += (modesRun.empty() ? "" : " and ") + name;
  }
  // The scans' steps on the scene's frames (every tenth, scanned whole) and on frames crowded
  // with faces: the engine on them in the same modes, each picture held for eight frames (a scan
  // spans seven), and each picture scanned whole.
  std::vector<ScanSet> sets(1);
  sets[0].name = "scene";
  {
    std::vector<facekit::GreyImage> sample;
    for (size_t i = 0; i < frames.size(); i += 10) {
      facekit::GreyImage g(s.width, s.height);
      cv::Mat grey(s.height, s.width, CV_8UC1, g.pixels.data());
      cv::cvtColor(cv::Mat(s.height, s.width, CV_8UC3, frames[i].data()), grey, cv::COLOR_BGR2GRAY);
      sample.push_back(std::move(g));
    }
    ScanWhole(sample, cfg, sets[0].runs, sets[0].perPicture);
    sets[0].engine = measured;
    sets[0].beyond = sceneBeyond;
  }
  std::string what = std::to_string(frames.size()) + " frames of the rendered audience scene in " + modesRun +
                     " mode";
  if (!sceneOnly) {
    std::vector<std::pair<std::string, std::vector<facekit::GreyImage>>> crowds;
    crowds.emplace_back("rendered", CrowdedRendered(60, 6262));
#ifdef AUDIENCE_BENCH_REAL
    crowds.emplace_back("real", CrowdedReal(60, 6363));
#endif
    for (const auto& [crowd, pictures] : crowds) {
      if (pictures.empty()) {
        std::printf("%s crowded frames: pictures missing (python3-skimage, opencv-doc), left out\n", crowd.c_str());
        continue;
      }
      ScanSet set;
      set.name = crowd;
      ScanWhole(pictures, cfg, set.runs, set.perPicture);
      const std::vector<std::vector<uint8_t>> video = AsVideo(pictures, 8);
      for (const int moduleSet : {7, 15}) {
        if ((moduleSet == 7 && mode == "dual") || (moduleSet == 15 && mode == "audience")) continue;
        const Result r = Run(video, s, moduleSet, cfg, false);
        set.engine.Merge(r.times);
        set.beyond.Merge(r.beyond);
      }
      std::printf("%s crowded frames: %zu pictures, 3-5 faces on most\n", crowd.c_str(), pictures.size());
      measured.Merge(set.engine);
      measured.Merge(set.runs);
      what += ", and " + std::to_string(pictures.size()) + " pictures crowded with " + crowd +
              " faces (the engine on each for 8 frames; each scanned whole)";
      sets.push_back(std::move(set));
    }
  }
  measured.Merge(sets[0].runs);
  failures += PrintScanFit(sets, ReadScanCosts(cfg.COST_TB_FILE)) > 0 ? 1 : 0;
  if (!costTable.empty()) {
    if (!WriteCostTable(costTable, measured, ScanBounds(sets), what)) {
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
