// A scripted analysis core behind the engine's pass seam, a coded test frame, a working
// folder with AMData/ and a capture of the engine's standard error.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <manager/UAPass.h>

namespace uatest {

constexpr int kWidth = 864;
constexpr int kHeight = 486;
constexpr int kFrameBytes = kWidth * kHeight * 3 / 2;  // 629,856

// A frame whose every byte follows from its code: luma code & 0xFF, U and V its two
// complements, the code itself in the first four luma bytes.
std::vector<uint8_t> MakeFrame(uint32_t code, int width = kWidth, int height = kHeight);
// Reads the code of a raw frame and of its decoded planes; false when either is torn.
bool CheckFrame(const uint8_t* raw, const UAFrame& frame, uint32_t* code);

struct PassSeen {
  int frameNumber = 0;
  int budget = 0;
  uint32_t code = 0;
  bool intact = false;
};

// What the scripted cores of this process were told and saw. One per process: the engine
// builds a new core at every start.
class CoreScript {
 public:
  static CoreScript& Get();
  void Clear();

  // Script.
  std::atomic<bool> failInit{false};
  std::atomic<bool> verifyFrames{true};
  // Runs inside each pass, before the records are collected.
  std::function<void(UAFrame& frame, int budget, int frameNumber)> onPass;
  // Records the next passes hand the collector (live audience / live passers-by).
  std::vector<UAAudienceRecord> liveAudience;
  std::vector<UAAudienceRecord> finalAudience;  // handed over once, then cleared

  // Observations.
  std::mutex m;
  std::condition_variable cv;
  std::vector<UAPassInit> inits;
  std::vector<PassSeen> passes;
  std::vector<std::array<int32_t, 4>> rects;
  int resets = 0;
  int destroyed = 0;
  int torn = 0;

  bool WaitPasses(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t PassCount();
  UAPassInit LastInit();
};

std::unique_ptr<IUAPass> MakeScriptedCore();

// A working folder holding AMData/ with the given configuration text and a cost table;
// the process works in it while the object lives.
class WorkFolder {
 public:
  WorkFolder();
  ~WorkFolder();
  void WriteConfig(const std::string& text);
  void RemoveConfig();
  std::filesystem::path Path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

// The configuration the shipped file gives, with the cost table of the work folder.
std::string StandardConfig(const std::string& extraLines = "");

// Standard error of the process goes to a file while the object lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();  // what was written so far

 private:
  int saved_ = -1;
  std::string path_;
};

}  // namespace uatest
