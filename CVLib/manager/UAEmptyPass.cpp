// Until the analysis pipeline is in place the engine runs a pass that sees nobody: it
// keeps the report period going with empty reports and, like the pipeline, refuses to
// start without a readable cost table.
#include <cstdio>

#include "UALog.h"
#include "UAPass.h"

namespace {

class UAEmptyPass : public IUAPass {
 public:
  bool Initialize(const UAPassInit& init) override {
    std::FILE* f = init.costTableFile.empty() ? nullptr : std::fopen(init.costTableFile.c_str(), "r");
    if (f == nullptr) {
      UA_LOG("cost table (%s) cannot be read !!!\n", init.costTableFile.c_str());
      return false;
    }
    std::fclose(f);
    return collector_.Initialize(init.moduleSet, init.reportPeriodMs, init.route, init.width, init.height,
                                 init.config.AIA_NUM_MAX_USER_FOR_AMREPORT, init.config.NUM_MAX_USER);
  }

  bool Pass(UAFrame& frame, const uint8_t* raw, int, int frameNumber) override {
    if (raw == nullptr) return false;
    frame.hold &= ~UA_HOLD_PASS;
    UAPassRecords records;
    records.liveAudience = records.finalAudience = &noAudience_;
    records.livePedestrians = records.finalPedestrians = &noPedestrian_;
    return collector_.Collect(&records, frameNumber, UATimeNow());
  }

  void ResetKeepTotals() override { collector_.ResetKeepTotals(); }
  void SetTrafficRect(const int32_t rect[4]) override { collector_.SetTrafficRect(rect); }

 private:
  ReportCollector collector_;
  UAAudienceRecord noAudience_{};
  UAPedestrianRecord noPedestrian_{};
};

}  // namespace

std::unique_ptr<IUAPass> UAMakeDefaultPass() { return std::make_unique<UAEmptyPass>(); }
