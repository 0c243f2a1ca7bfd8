// The cost scheduler: six module queues of job steps, admission against a cost ceiling,
// the per-frame run within an allowance, and the allowance history. Costs are in 0.1 ms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <manager/UAUtil.h>

// Module numbers, in table order.
enum UAModule : int {
  UA_MOD_FACE_DETECTOR = 0,
  UA_MOD_FACE_TRACKER = 1,
  UA_MOD_HEAD_POSE = 2,
  UA_MOD_GENDER_AGE = 3,
  UA_MOD_MV_FACE_DETECTOR = 4,
  UA_MOD_PEOPLE_TRACKER = 5,
  UA_MOD_COUNT = 6,
};

using UAJobEntry = std::function<void(int key, int step, UAFrame& frame)>;

struct UAModuleDef {
  std::string name;
  int queueSize = 0;
  std::vector<int> stepCosts;  // steps 0..n-1
  int period = 1;
  int priority = 0;
  int startOffset = 0;
  int runLimit = 0;  // 0 = none
  UAJobEntry entry;
};

struct UAJob {
  int key = 0;
  int step = 0;  // 0 = cancelled
};

class CostScheduler {
 public:
  struct Module {
    bool enabled = false;
    std::string name;
    std::vector<UAJob> ring;
    int head = 0;
    int tail = 0;
    int priority = 0;
    int age = 0;
    int due = 0;
    int countdown = 1;
    std::vector<int> stepCosts;
    int runs = 0;
    int runLimit = 0;
    int period = 1;
    float averageCost = 0.0f;
    UAJobEntry entry;
    int cancelled = 0;

    int Queued() const;
    bool Full() const;
  };

  bool Initialize(bool carry, int carryCap, float ceiling, const std::vector<UAModuleDef>& table);
  // Reads the cost table file; false rejects it (the table may be partly replaced).
  bool ReadCostTable(const std::string& path);
  // The same over text already read (one line at most 1023 characters is looked at).
  bool ParseCostTable(std::string_view text);

  bool Queue(int module, int key, bool costCheck);
  bool Cancel(int module, int key);
  void SetStep(int module, int step);
  void SetWait(int module, int frames);
  void ShortenWait(int module, int frames);
  bool NextCost(int* largest) const;
  // Sum of all step costs of a module.
  float CostSum(int module) const;
  float AverageCost(int module) const;
  // Runs the due jobs that fit the allowance; returns the jobs run.
  int Run(int frameNumber, int allowance, UAFrame& frame, int* used = nullptr);
  void Reset();

  float Reserved() const { return reserved_; }
  void SetReserved(float v) { reserved_ = v; }
  float Ceiling() const { return ceiling_; }
  int QuotaPhase() const { return quotaPhase_; }
  bool Ready() const { return ready_; }
  const Module& Get(int module) const { return modules_[static_cast<size_t>(module)]; }
  int ModuleCount() const { return static_cast<int>(modules_.size()); }

 private:
  bool Valid(int module) const { return module >= 0 && module < static_cast<int>(modules_.size()); }
  void Compact(Module& m);
  void DropCancelledHead(Module& m);
  static float Average(const Module& m);

  bool ready_ = false;
  std::vector<Module> modules_;
  bool carry_ = false;
  int carried_ = 0;
  int carryCap_ = 0;
  float ceiling_ = 0.0f;
  float reserved_ = 0.0f;
  int quotaPhase_ = 0;
};

// Two rings of budget given and time used per step (0.1 ms), summed over the last 150.
class UAAllowanceHistory {
 public:
  static constexpr int kSlots = 151;
  static constexpr int kWindow = 150;
  void Clear();
  void Add(int budget, int used);
  // max(budget sum + budget - used sum, trunc(budget * 0.5)).
  int Allowance(int budget) const;
  int64_t BudgetSum() const { return budgetSum_; }
  int64_t UsedSum() const { return usedSum_; }

 private:
  std::array<int, kSlots> budget_{};
  std::array<int, kSlots> used_{};
  int next_ = 0;
  int count_ = 0;
  int64_t budgetSum_ = 0;
  int64_t usedSum_ = 0;
};
