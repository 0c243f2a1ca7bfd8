/*
 * Shares a per-frame time allowance among module queues whose jobs advance one step at a time.
 * Initialize builds the queues and a cost table may then replace step costs. Queue admits jobs
 * against the ceiling; Run makes them due when a module's countdown expires, picks modules by
 * priority and age, and calls their entry while the next step fits. SetStep moves a job on, and
 * Run removes it once its step passes the table. The allowance history derives the next allowance
 * from past budgets and use.
 */
#include "CostScheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <manager/UALog.h>

namespace {

constexpr const char* kModuleNames[UA_MOD_COUNT] = {"FaceDetector",      "FaceTracker",    "HeadPoseDetector",
                                                    "GenderAgeDetector", "MVFaceDetector", "PeopleTracker"};
// Largest step cost a file may set: 100 s.
constexpr double kMaxCost = 1000000.0;

int64_t ElapsedUs(UATimeValue later, UATimeValue earlier) {
  UATimeValue d = UATimeDiff(later, earlier);
  return static_cast<int64_t>(d.sec) * 1000000 + d.usec;
}

}  // namespace

int CostScheduler::Module::Queued() const {
  const int size = static_cast<int>(ring.size());
  if (size == 0) return 0;
  return (tail - head + size) % size;
}

// One slot stays free, since head equal to tail already means empty: a ring of 4 holds 3 jobs.
bool CostScheduler::Module::Full() const {
  const int size = static_cast<int>(ring.size());
  return size == 0 || (tail + 1) % size == head;
}

// Cost of one job spread over the period. Step 0 marks a cancelled job and never runs, so it is
// left out: costs {9, 30, 50} with period 4 give 20.
float CostScheduler::Average(const Module& m) {
  float sum = 0.0f;
  for (size_t i = 1; i < m.stepCosts.size(); ++i) sum += static_cast<float>(m.stepCosts[i]);
  return m.period >= 1 ? sum / static_cast<float>(m.period) : sum;
}

bool CostScheduler::Initialize(bool carry, int carryCap, float ceiling, const std::vector<UAModuleDef>& table) {
  ready_ = false;
  modules_.clear();
  for (const UAModuleDef& def : table) {
    // The ring gives up one slot to tell full from empty, and step 0 cannot run, so two of each is
    // the least.
    if (def.queueSize < 2 || def.stepCosts.size() < 2) {
      UA_LOG("module %s: queue of %d and %zu steps cannot run !!!\n", def.name.c_str(), def.queueSize,
             def.stepCosts.size());
      modules_.clear();
      return false;
    }
    Module m;
    m.enabled = true;
    m.name = def.name.substr(0, 63);
    m.ring.assign(static_cast<size_t>(def.queueSize), UAJob{});
    m.priority = def.priority;
    m.stepCosts = def.stepCosts;
    m.runLimit = def.runLimit;
    m.period = def.period;
    if (m.period < 1) {
      // A period below 1 would never end: the module would never become due.
      UA_LOG("period of %d frames for %s taken as 1\n", m.period, m.name.c_str());
      m.period = 1;
    }
    // Run lowers the countdown before testing it for 0, so offset 0 makes the module due on the
    // first run that finds a job, offset 2 on the third.
    m.countdown = 1 + def.startOffset;
    m.entry = def.entry;
    m.averageCost = Average(m);
    modules_.push_back(std::move(m));
  }
  carry_ = carry;
  carried_ = 0;
  carryCap_ = carryCap;
  ceiling_ = ceiling;
  reserved_ = 0.0f;
  quotaPhase_ = 0;
  ready_ = true;
  return true;
}

bool CostScheduler::ReadCostTable(const std::string& path) {
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    UA_LOG("cost table (%s) cannot be opened !!!\n", path.c_str());
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at the end and on failure alike; the flag must be read before fclose.
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  if (readError) {
    UA_LOG("cost table (%s) cannot be read !!!\n", path.c_str());
    return false;
  }
  return ParseCostTable(text);
}

// Costs change line by line, so a rejected table keeps what the lines before the bad one set.
// Lines ahead of the first section header go to module 0.
bool CostScheduler::ParseCostTable(std::string_view text) {
  int module = UA_MOD_FACE_DETECTOR;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    // Like a line read into 1,024 bytes: a longer line comes in pieces of 1,023.
    size_t end = text.find('\n', pos);
    size_t len = (end == std::string_view::npos ? text.size() : end + 1) - pos;
    if (len > 1023) len = 1023;
    std::string line(text.substr(pos, len));
    pos += len;
    ++lineNo;
    // Text stops at a NUL, as a C string would.
    line.resize(std::strlen(line.c_str()));

    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    if (*p == '\0') continue;
    if (p[0] == '/' && p[1] == '/') continue;
    if (p[0] == '[') {
      const char* close = std::strchr(p + 1, ']');
      std::string name = close ? std::string(p + 1, close) : std::string();
      int found = -1;
      for (int i = 0; i < UA_MOD_COUNT; ++i) {
        if (close && name == kModuleNames[i]) found = i;
      }
      if (found < 0) {
        UA_LOG("cost table line %d: unknown module section, table rejected !!!\n", lineNo);
        return false;
      }
      module = found;
      continue;
    }
    // step index, least, largest, average (ms) and run count.
    char* q = nullptr;
    errno = 0;
    long long step = std::strtoll(p, &q, 10);
    bool ok = q != p;
    double values[3] = {0, 0, 0};
    for (int i = 0; ok && i < 3; ++i) {
      const char* s = q;
      values[i] = std::strtof(s, &q);
      ok = q != s;
    }
    if (ok) {
      const char* s = q;
      (void)std::strtoll(s, &q, 10);
      ok = q != s;
    }
    if (!ok) {
      UA_LOG("cost table line %d: fewer than five values, table rejected !!!\n", lineNo);
      return false;
    }
    if (module >= static_cast<int>(modules_.size())) continue;
    Module& m = modules_[static_cast<size_t>(module)];
    if (step < 0 || step >= static_cast<long long>(m.stepCosts.size())) {
      UA_LOG("cost table line %d: step %lld outside the %zu steps of %s, line ignored\n", lineNo, step,
             m.stepCosts.size(), m.name.c_str());
      continue;
    }
    const double average = values[2];
    if (!std::isfinite(average) || average < 0.0 || average * 10.0 > kMaxCost) {
      UA_LOG("cost table line %d: average %g ms is not a usable cost, line ignored\n", lineNo, average);
      continue;
    }
    // Milliseconds become units of 0.1 ms, rounded up so that a short step does not become free:
    // 1.23 ms gives 13.
    m.stepCosts[static_cast<size_t>(step)] = static_cast<int>(std::ceil(static_cast<float>(average) * 10.0f));
    m.averageCost = Average(m);
  }
  return true;
}

// Slides live jobs towards the head in their order. The write index never passes the read index,
// so no job is overwritten before it has been moved.
void CostScheduler::Compact(Module& m) {
  const int size = static_cast<int>(m.ring.size());
  int write = m.head;
  for (int read = m.head; read != m.tail; read = (read + 1) % size) {
    if (m.ring[static_cast<size_t>(read)].step == 0) continue;
    if (read != write) m.ring[static_cast<size_t>(write)] = m.ring[static_cast<size_t>(read)];
    write = (write + 1) % size;
  }
  m.tail = write;
  // Due already left out the cancelled jobs when they were cancelled.
  m.cancelled = 0;
}

// Cancelled jobs behind a live one stay until they reach the head or Compact removes them. due is
// left alone because lowering it is Cancel's work.
void CostScheduler::DropCancelledHead(Module& m) {
  const int size = static_cast<int>(m.ring.size());
  while (m.head != m.tail && m.ring[static_cast<size_t>(m.head)].step == 0) {
    m.head = (m.head + 1) % size;
    if (m.cancelled > 0) --m.cancelled;
  }
}

// Adds a job at step 1 without raising due, so it waits for the next expiry of the countdown.
// Duplicate keys are accepted.
bool CostScheduler::Queue(int module, int key, bool costCheck) {
  if (!ready_ || !Valid(module)) return false;
  Module& m = modules_[static_cast<size_t>(module)];
  if (!m.enabled || !(ceiling_ > reserved_)) return false;
  // The new job, the live jobs of all modules and the reservation must fit together. With ceiling
  // 100, reservation 20, two live jobs of 30 and a new one of 15, the sum is 95 and passes.
  if (costCheck) {
    float pending = 0.0f;
    for (const Module& o : modules_) {
      int live = o.Queued() - o.cancelled;
      if (live > 0) pending += o.averageCost * static_cast<float>(live);
    }
    if (!(ceiling_ >= m.averageCost + pending + reserved_)) return false;
  }
  // Cancelled jobs still hold their slots, so compaction can make room in a full ring.
  if (m.Full()) {
    if (m.cancelled == 0) return false;
    Compact(m);
    if (m.Full()) return false;
  }
  m.ring[static_cast<size_t>(m.tail)] = UAJob{key, 1};
  m.tail = (m.tail + 1) % static_cast<int>(m.ring.size());
  return true;
}

// Marks matching jobs with step 0 instead of removing them, so head and tail stay put even when an
// entry cancels jobs during Run.
bool CostScheduler::Cancel(int module, int key) {
  if (!Valid(module)) return false;
  Module& m = modules_[static_cast<size_t>(module)];
  const int size = static_cast<int>(m.ring.size());
  const int steps = static_cast<int>(m.stepCosts.size());
  // Copied because due shrinks inside the loop: with due 3 and matches at positions 0 and 2, the
  // first lowers due to 2, yet position 2 must still count.
  const int dueWindow = m.due;
  bool found = false;
  int k = 0;
  for (int i = m.head; i != m.tail; i = (i + 1) % size, ++k) {
    UAJob& job = m.ring[static_cast<size_t>(i)];
    if (job.key != key || job.step < 1 || job.step >= steps) continue;
    job.step = 0;
    ++m.cancelled;
    if (k < dueWindow && m.due > 0) --m.due;
    found = true;
  }
  return found;
}

// Acts on the first live job, which during an entry call is the one being run unless it was
// cancelled. A step at or past the table size ends the job; an unchanged step runs again.
void CostScheduler::SetStep(int module, int step) {
  if (!Valid(module)) return;
  Module& m = modules_[static_cast<size_t>(module)];
  DropCancelledHead(m);
  if (m.head != m.tail) m.ring[static_cast<size_t>(m.head)].step = step;
}

void CostScheduler::SetWait(int module, int frames) {
  if (!Valid(module)) return;
  Module& m = modules_[static_cast<size_t>(module)];
  if (frames < 1) {
    // A countdown that starts at 0 would pass below it and never expire.
    UA_LOG("wait of %d frames for %s taken as 1\n", frames, m.name.c_str());
    frames = 1;
  }
  if (m.due == 0) m.countdown = frames;
}

// Run tests for exactly 0, so the countdown must stay at 1 or more: from 5, a cut of 4 leaves 1,
// and a cut of 5 is ignored.
void CostScheduler::ShortenWait(int module, int frames) {
  if (!Valid(module)) return;
  Module& m = modules_[static_cast<size_t>(module)];
  if (m.due == 0 && frames < m.countdown) m.countdown -= frames;
}

// Looks at the first live job of each module, due or not, and steps over cancelled ones without
// freeing them.
bool CostScheduler::NextCost(int* largest) const {
  int best = 0;
  for (const Module& m : modules_) {
    const int size = static_cast<int>(m.ring.size());
    int i = m.head;
    while (i != m.tail && m.ring[static_cast<size_t>(i)].step == 0) i = (i + 1) % size;
    if (i == m.tail) continue;
    int step = m.ring[static_cast<size_t>(i)].step;
    if (step >= 0 && step < static_cast<int>(m.stepCosts.size())) best = std::max(best, m.stepCosts[static_cast<size_t>(step)]);
  }
  if (largest) *largest = best;
  return best > 0;
}

float CostScheduler::CostSum(int module) const {
  if (!Valid(module)) return 0.0f;
  float sum = 0.0f;
  for (int c : modules_[static_cast<size_t>(module)].stepCosts) sum += static_cast<float>(c);
  return sum;
}

float CostScheduler::AverageCost(int module) const {
  return Valid(module) ? modules_[static_cast<size_t>(module)].averageCost : 0.0f;
}

// Gives each module with due jobs at most one turn, best first. The table cost decides whether a
// step may start, but measured time is what leaves the allowance. The result counts entry calls,
// so one job running three steps counts as three.
int CostScheduler::Run(int /*frameNumber*/, int allowance, UAFrame& frame, int* used) {
  struct Candidate {
    int module;
    int cost;
  };
  std::vector<Candidate> candidates;
  for (int i = 0; i < static_cast<int>(modules_.size()); ++i) {
    Module& m = modules_[static_cast<size_t>(i)];
    if (!m.enabled || m.Queued() == 0) continue;
    // Jobs left over from an earlier run age the module, which helps it in pick, and start its run
    // count afresh.
    if (m.due > 0) {
      ++m.age;
      m.runs = 0;
    }
    --m.countdown;
    bool expired = false;
    if (m.countdown == 0) {
      m.countdown = m.period;
      m.runs = 0;
      // Compacting first makes due count live jobs and brings the first of them to the head.
      if (m.cancelled > 0) Compact(m);
      m.due = m.Queued();
      expired = true;
    }
    if (!expired && m.due == 0) continue;
    const int step = m.ring[static_cast<size_t>(m.head)].step;
    int cost = step >= 0 && step < static_cast<int>(m.stepCosts.size()) ? m.stepCosts[static_cast<size_t>(step)] : -1;
    candidates.push_back({i, cost});
  }

  int b = allowance + (carry_ ? carried_ : 0);
  const int given = b;
  int jobsRun = 0;
  UATimeValue previous = UATimeNow();
  // A lower priority number wins, then the greater age. On a full tie the module earlier in the
  // table is kept.
  auto better = [this](const Candidate& a, const Candidate& c) {
    const Module& ma = modules_[static_cast<size_t>(a.module)];
    const Module& mc = modules_[static_cast<size_t>(c.module)];
    if (ma.priority != mc.priority) return ma.priority < mc.priority;
    return ma.age > mc.age;
  };
  auto pick = [&]() -> int {
    int best = -1;
    // In one run out of three, aged modules still below their run limit go ahead of the others
    // whatever their priority. If there are none, the normal order applies.
    if (quotaPhase_ == 2) {
      for (int i = 0; i < static_cast<int>(candidates.size()); ++i) {
        const Module& m = modules_[static_cast<size_t>(candidates[static_cast<size_t>(i)].module)];
        if (m.age == 0 || (m.runLimit > 0 && m.runs >= m.runLimit)) continue;
        if (best < 0 || better(candidates[static_cast<size_t>(i)], candidates[static_cast<size_t>(best)])) best = i;
      }
      if (best >= 0) return best;
    }
    for (int i = 0; i < static_cast<int>(candidates.size()); ++i) {
      if (best < 0 || better(candidates[static_cast<size_t>(i)], candidates[static_cast<size_t>(best)])) best = i;
    }
    return best;
  };

  bool stop = false;
  while (!stop && !candidates.empty()) {
    const int at = pick();
    const int module = candidates[static_cast<size_t>(at)].module;
    candidates.erase(candidates.begin() + at);
    Module& m = modules_[static_cast<size_t>(module)];
    if (m.due <= 0) break;
    const int size = static_cast<int>(m.ring.size());
    const int steps = static_cast<int>(m.stepCosts.size());
    bool first = true;
    for (;;) {
      DropCancelledHead(m);
      if (m.head == m.tail) {
        stop = first;
        break;
      }
      const UAJob job = m.ring[static_cast<size_t>(m.head)];
      if (job.step < 1 || job.step >= steps) {
        // A step outside the table cannot run: the job ends here.
        UA_LOG("%s job with step %d ended\n", m.name.c_str(), job.step);
        m.head = (m.head + 1) % size;
        if (--m.due <= 0) {
          m.due = 0;
          m.age = 0;
          break;
        }
        continue;
      }
      // If the first step of a turn does not fit, the whole run ends, so a less urgent module
      // cannot slip ahead with a cheaper step. Later on, only this module's turn ends.
      if (m.stepCosts[static_cast<size_t>(job.step)] > b) {
        stop = first;
        break;
      }
      first = false;
      if (m.entry) m.entry(job.key, job.step, frame);
      ++jobsRun;
      const UATimeValue now = UATimeNow();
      const int64_t us = ElapsedUs(now, previous);
      previous = now;
      if (m.head != m.tail) {
        const UAJob& after = m.ring[static_cast<size_t>(m.head)];
        if (after.key == job.key && after.step >= steps) {
          m.head = (m.head + 1) % size;
          if (--m.due <= 0) {
            m.due = 0;
            m.age = 0;
          }
        }
      }
      ++m.runs;
      const bool turnOver = m.runLimit > 0 && m.runs == m.runLimit;
      // Units of 0.1 ms, rounded down: 250 us count as 2. A clock that went back counts as 0.
      const int64_t spent = us < 0 ? 0 : us / 100;
      if (spent >= b) {
        b = 0;
        stop = true;
        break;
      }
      b -= static_cast<int>(spent);
      if (turnOver || m.due <= 0) break;
    }
  }
  if (carry_) carried_ = std::min(carried_ + b, carryCap_);
  // An overrun is reported as the amount given: 50 given and 80 spent leave b at 0 and used at 50.
  if (used) *used = given - b;
  quotaPhase_ = (quotaPhase_ + 1) % 3;
  return jobsRun;
}

// Empties the queues but keeps costs, periods, the reservation and the quota phase. Start offsets
// do not apply again, as every countdown becomes 1.
void CostScheduler::Reset() {
  for (Module& m : modules_) {
    m.head = m.tail = 0;
    m.due = 0;
    m.age = 0;
    m.cancelled = 0;
    m.countdown = 1;
    m.runs = 0;
  }
  carried_ = 0;
}

void UAAllowanceHistory::Clear() {
  budget_.fill(0);
  used_.fill(0);
  next_ = 0;
  count_ = 0;
  budgetSum_ = 0;
  usedSum_ = 0;
}

void UAAllowanceHistory::Add(int budget, int used) {
  // The entry that leaves the window of 150 sits just after the one written.
  const int leaving = (next_ + 1) % kSlots;
  budget_[static_cast<size_t>(next_)] = budget;
  used_[static_cast<size_t>(next_)] = used;
  budgetSum_ += budget;
  usedSum_ += used;
  // Nothing leaves until 150 entries are in. The spare slot keeps the oldest entry from being
  // overwritten before it is subtracted.
  if (count_ >= kWindow) {
    budgetSum_ -= budget_[static_cast<size_t>(leaving)];
    usedSum_ -= used_[static_cast<size_t>(leaving)];
  } else {
    ++count_;
  }
  if (budgetSum_ < 0) budgetSum_ = 0;
  if (usedSum_ < 0) usedSum_ = 0;
  next_ = (next_ + 1) % kSlots;
}

// Unused time is added to the budget and overuse taken off, down to half the budget. With 1000
// given, 900 used and budget 300 the result is 400; with 1400 used, -100 is raised to 150.
int UAAllowanceHistory::Allowance(int budget) const {
  const int64_t a = budgetSum_ + budget - usedSum_;
  const int half = static_cast<int>(budget * 0.5);
  int64_t r = std::max<int64_t>(a, half);
  if (r > INT32_MAX) r = INT32_MAX;
  return static_cast<int>(r);
}
