// A scripted analysis core for the wizard tests: while the file "face" exists in the
// folder CG_WIZARD_DIR names, every pass reports one viewer at (300, 120), 120 x 120;
// while "hang" exists, a pass does not return (as a stuck engine), and "hanging" says so.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <manager/UAEngine.h>
#include <manager/UAPass.h>

namespace {

class WizardPass : public IUAPass {
 public:
  bool Initialize(const UAPassInit& init) override {
    route_ = init.route;
    return true;
  }
  bool Pass(UAFrame&, const uint8_t*, int, int) override {
    const char* dir = std::getenv("CG_WIZARD_DIR");
    if (dir != nullptr && std::filesystem::exists(std::string(dir) + "/hang")) {
      std::ofstream(std::string(dir) + "/hanging") << "1";
      while (std::filesystem::exists(std::string(dir) + "/hang")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::error_code ec;
      std::filesystem::remove(std::string(dir) + "/hanging", ec);
    }
    if (dir == nullptr || !route_ || !std::filesystem::exists(std::string(dir) + "/face")) return true;
    UAAudienceRecord a{};
    a.id = 1;
    a.box[0] = 300;
    a.box[1] = 120;
    a.box[2] = 120;
    a.box[3] = 120;
    UAReport r{};
    r.valid = 1;
    r.audienceCount = 1;
    r.audience = &a;
    route_.adapter(route_.instance, &r);
    return true;
  }
  void ResetKeepTotals() override {}
  void SetTrafficRect(const int32_t*) override {}

 private:
  UAReportRoute route_;
};

struct Install {
  Install() {
    UAEngineHooks hooks;
    hooks.makePass = [] { return std::unique_ptr<IUAPass>(new WizardPass); };
    UASetEngineHooks(hooks);
  }
} g_install;

}  // namespace
