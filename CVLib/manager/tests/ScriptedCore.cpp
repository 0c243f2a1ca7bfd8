/*
 * Puts a scripted core behind the engine's pass interface, so that tests decide what a pass yields
 * and can see what the engine asked for. A test sets up CoreScript, the engine builds a
 * ScriptedCore through MakeScriptedCore, and each pass checks its frame, runs the test's action,
 * hands the scripted records to a real ReportCollector and then notes the pass in CoreScript. That
 * one object is shared by the test and the engine's thread, and its mutex guards the lists and
 * counters. The frame coder, work folder and error capture give these tests their input and
 * surroundings.
 */
#include "ScriptedCore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uatest {

// Lays out a full luma plane followed by chroma in interleaved U, V pairs, half as many bytes
// again: 419,904 + 209,952 for the default size.
std::vector<uint8_t> MakeFrame(uint32_t code, int width, int height) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> f(pixels * 3 / 2);
  const uint8_t c = static_cast<uint8_t>(code);
  std::fill(f.begin(), f.begin() + pixels, c);
  for (size_t i = pixels; i + 1 < f.size(); i += 2) {
    f[i] = static_cast<uint8_t>(c ^ 0x55);
    f[i + 1] = static_cast<uint8_t>(c ^ 0xAA);
  }
  // Written after the fill, which it overwrites. Code 0x102 gives the bytes 2, 1, 0, 0 and a fill
  // value of 2, so codes that share a low byte still differ here.
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(code >> (8 * i));
  return f;
}

namespace {

bool AllEqual(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != v) return false;
  }
  return true;
}

}  // namespace

bool CheckFrame(const uint8_t* raw, const UAFrame& frame, uint32_t* code) {
  uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c |= static_cast<uint32_t>(raw[i]) << (8 * i);
  *code = c;
  const uint8_t b = static_cast<uint8_t>(c);
  const size_t pixels = static_cast<size_t>(frame.width) * frame.height;
  // The first four bytes carry the code and need not equal the fill value, so they are left out.
  if (!AllEqual(raw + 4, pixels - 4, b)) return false;
  for (size_t i = pixels; i + 1 < pixels * 3 / 2; i += 2) {
    if (raw[i] != static_cast<uint8_t>(b ^ 0x55) || raw[i + 1] != static_cast<uint8_t>(b ^ 0xAA)) return false;
  }
  // The decoded luma must repeat the raw code bytes as well, which shows that both come from the
  // same frame.
  if (std::memcmp(frame.luma.data(), raw, 4) != 0 || !AllEqual(frame.luma.data() + 4, pixels - 4, b)) return false;
  // The interleaved pairs must have been split into two planes of a quarter of the pixels each.
  return AllEqual(frame.u.data(), pixels / 4, static_cast<uint8_t>(b ^ 0x55)) &&
         AllEqual(frame.v.data(), pixels / 4, static_cast<uint8_t>(b ^ 0xAA));
}

CoreScript& CoreScript::Get() {
  static CoreScript script;
  return script;
}

void CoreScript::Clear() {
  std::lock_guard<std::mutex> lock(m);
  failInit = false;
  verifyFrames = true;
  onPass = nullptr;
  liveAudience.clear();
  finalAudience.clear();
  inits.clear();
  passes.clear();
  rects.clear();
  resets = 0;
  destroyed = 0;
  torn = 0;
}

// n counts the passes since the last Clear, not since this call. To wait for a new pass, take
// PassCount before sending the frame and wait for one more. Returns false when the limit runs out.
bool CoreScript::WaitPasses(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m);
  return cv.wait_for(lock, limit, [&] { return passes.size() >= n; });
}

size_t CoreScript::PassCount() {
  std::lock_guard<std::mutex> lock(m);
  return passes.size();
}

UAPassInit CoreScript::LastInit() {
  std::lock_guard<std::mutex> lock(m);
  return inits.empty() ? UAPassInit{} : inits.back();
}

namespace {

class ScriptedCore : public IUAPass {
 public:
  ~ScriptedCore() override {
    auto& s = CoreScript::Get();
    std::lock_guard<std::mutex> lock(s.m);
    ++s.destroyed;
  }

  bool Initialize(const UAPassInit& init) override {
    auto& s = CoreScript::Get();
    {
      std::lock_guard<std::mutex> lock(s.m);
      // Noted before the scripted failure, so a refused start shows up in inits too.
      s.inits.push_back(init);
    }
    if (s.failInit) return false;
    return collector_.Initialize(init.moduleSet, init.reportPeriodMs, init.route, init.width, init.height,
                                 init.config.AIA_NUM_MAX_USER_FOR_AMREPORT, init.config.NUM_MAX_USER);
  }

  bool Pass(UAFrame& frame, const uint8_t* raw, int budget, int frameNumber) override {
    auto& s = CoreScript::Get();
    PassSeen seen;
    seen.frameNumber = frameNumber;
    seen.budget = budget;
    // With checking switched off the frame counts as intact and its code stays 0.
    seen.intact = !s.verifyFrames || CheckFrame(raw, frame, &seen.code);
    frame.hold |= UA_HOLD_HISTORY;  // kept like the core's history keeps it
    // Only the latest frame stays held: the new one is marked, then the one before it is let go.
    if (last_ != nullptr) last_->hold &= ~UA_HOLD_HISTORY;
    last_ = &frame;
    std::function<void(UAFrame&, int, int)> action;
    std::vector<UAAudienceRecord> live;
    std::vector<UAAudienceRecord> finals;
    {
      std::lock_guard<std::mutex> lock(s.m);
      action = s.onPass;
      live = s.liveAudience;
      // The swap empties the shared list, so finals go to one pass only, while the live records
      // are copied and come again.
      finals.swap(s.finalAudience);
    }
    // Called without the lock, so an action may use CoreScript's locking methods; the mutex is not
    // recursive.
    if (action) action(frame, budget, frameNumber);
    UAPassRecords r;
    UAAudienceRecord none{};
    UAPedestrianRecord noPed{};
    r.liveAudience = live.empty() ? &none : live.data();
    r.liveAudienceCount = static_cast<int>(live.size());
    r.finalAudience = finals.empty() ? &none : finals.data();
    r.finalAudienceCount = static_cast<int>(finals.size());
    r.livePedestrians = r.finalPedestrians = &noPed;
    collector_.Collect(&r, frameNumber, UATimeNow());
    {
      std::lock_guard<std::mutex> lock(s.m);
      // Noted only after Collect has returned, so a test woken by WaitPasses finds the collecting
      // of that pass done.
      s.passes.push_back(seen);
      if (!seen.intact) ++s.torn;
    }
    s.cv.notify_all();
    return true;
  }

  void ResetKeepTotals() override {
    last_ = nullptr;
    collector_.ResetKeepTotals();
    auto& s = CoreScript::Get();
    std::lock_guard<std::mutex> lock(s.m);
    ++s.resets;
  }

  void SetTrafficRect(const int32_t rect[4]) override {
    collector_.SetTrafficRect(rect);
    auto& s = CoreScript::Get();
    std::lock_guard<std::mutex> lock(s.m);
    s.rects.push_back({rect[0], rect[1], rect[2], rect[3]});
  }

 private:
  ReportCollector collector_;
  UAFrame* last_ = nullptr;
};

}  // namespace

std::unique_ptr<IUAPass> MakeScriptedCore() { return std::make_unique<ScriptedCore>(); }

WorkFolder::WorkFolder() {
  old_ = std::filesystem::current_path();
  std::string tmpl = (std::filesystem::temp_directory_path() / "uaengine-XXXXXX").string();
  // mkdtemp writes the chosen name into tmpl, which is why the string must be modifiable.
  char* made = ::mkdtemp(tmpl.data());
  dir_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir_ / "AMData");
  std::ofstream(dir_ / "AMData" / "ModuleCost.txt") << "// no costs\n";
  // The engine's ./AMData paths resolve against the working directory, which belongs to the whole
  // process.
  std::filesystem::current_path(dir_);
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  // Leaves the folder before deleting it. The error_code forms keep a failure from throwing out of
  // the destructor.
  std::filesystem::current_path(old_, ec);
  std::filesystem::remove_all(dir_, ec);
}

void WorkFolder::WriteConfig(const std::string& text) {
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk when the call returns.
  std::ofstream(dir_ / "AMData" / "UAConfig_Win32.ini", std::ios::trunc) << text;
}

void WorkFolder::RemoveConfig() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "AMData" / "UAConfig_Win32.ini", ec);
}

std::string StandardConfig(const std::string& extraLines) {
  // The extra lines come last, so a key repeated there overrides the standard one: tests add
  // AIA_REPORT_PERIOD = 0 to replace the 1000.
  return "[Common]\n"
         "NUM_MAX_USER = 10\n"
         "COST_TB_FILE = ./AMData/ModuleCost.txt\n"
         "AIA_NUM_MAX_USER_FOR_AMREPORT = 100\n"
         "AIA_REPORT_PERIOD = 1000\n" +
         extraLines;
}

StderrCapture::StderrCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "uaengine-err-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  path_ = tmpl;
  // Keeps the real standard error for the destructor. The redirection acts on the descriptor, so
  // it also catches output from the engine's thread.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::Text() {
  // Opens the file by its path with a separate read position, so it can be called repeatedly while
  // writing goes on.
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace uatest
