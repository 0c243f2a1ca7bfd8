// A scripted analysis core behind the engine's OPSE_ functions: it notes every start in
// the folder CG_SCRIPT_DIR names (init.txt), counts passes (passes.txt) and, on the first
// pass of the first start, reports one woman of age class 1 who stayed 3,500 ms and left,
// standing in a box at (CG_SCRIPT_BOX_X, 100), 80 x 80. With CG_SCRIPT_EVERY=n, every n-th
// pass of any start also reports a person who left, each with an id of its own from 100 on.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <manager/UAEngine.h>
#include <manager/UAPass.h>

// Luma of the first and last pixel of the first row of the latest frame, for tests that
// run the shell in their own process.
std::atomic<int> g_cgLeftLuma{-1};
std::atomic<int> g_cgRightLuma{-1};

namespace {

std::string Dir() {
  const char* d = std::getenv("CG_SCRIPT_DIR");
  return d != nullptr ? d : "";
}

int g_starts = 0;
int g_leavers = 0;

class ScriptedPass : public IUAPass {
 public:
  bool Initialize(const UAPassInit& init) override {
    route_ = init.route;
    ++g_starts;
    if (!Dir().empty()) {
      std::ofstream(Dir() + "/init.txt", std::ios::app) << "start " << g_starts << " modules " << init.moduleSet
                                                        << " size " << init.width << "x" << init.height << "\n";
    }
    return true;
  }
  bool Pass(UAFrame&, const uint8_t* raw, int, int) override {
    ++passes_;
    if (raw != nullptr) {
      g_cgLeftLuma = raw[0];
      g_cgRightLuma = raw[863];
    }
    if (!Dir().empty() && passes_ % 10 == 1) std::ofstream(Dir() + "/passes.txt", std::ios::app) << "pass\n";
    const char* every = std::getenv("CG_SCRIPT_EVERY");
    if (every != nullptr && std::atoi(every) > 0 && passes_ % std::atoi(every) == 0 && route_) {
      UAAudienceRecord a{};
      a.id = static_cast<uint32_t>(100 + g_leavers++);
      a.gender = 1;
      a.firstSeen = 1000;
      a.lastSeen = 2000;
      a.dwellTime = 1000;
      a.box[0] = 300;
      a.box[1] = 100;
      a.box[2] = 80;
      a.box[3] = 80;
      a.finalRecord = 1;
      UAReport r{};
      r.valid = 1;
      r.audienceCount = 1;
      r.audience = &a;
      route_.adapter(route_.instance, &r);
    }
    if (passes_ == 1 && g_starts == 1 && route_) {
      UAAudienceRecord a{};
      a.id = 7;
      a.gender = 2;
      a.ageClass = 1;
      a.firstSeen = 1000;
      a.lastSeen = 4500;
      a.dwellTime = 3500;
      a.attentionTime = 2000;
      const char* x = std::getenv("CG_SCRIPT_BOX_X");
      a.box[0] = x != nullptr ? std::atoi(x) : 200;
      a.box[1] = 100;
      a.box[2] = 80;
      a.box[3] = 80;
      a.finalRecord = 1;
      UAReport r{};
      r.valid = 1;
      r.audienceCount = 1;
      r.audience = &a;
      route_.adapter(route_.instance, &r);
    }
    return true;
  }
  void ResetKeepTotals() override {}
  void SetTrafficRect(const int32_t*) override {}

 private:
  UAReportRoute route_;
  int passes_ = 0;
};

struct Install {
  Install() {
    UAEngineHooks hooks;
    hooks.makePass = [] { return std::unique_ptr<IUAPass>(new ScriptedPass); };
    UASetEngineHooks(hooks);
  }
} g_install;

}  // namespace
