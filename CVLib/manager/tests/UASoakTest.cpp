// Frames at 30 per second from a capture thread that stops and restarts the engine, a
// window thread that pauses and resumes it, and a scripted core that checks the frame
// code of every frame it is given. UA_SOAK_SECONDS sets the length: 60 s in the thread
// sanitizer build, a few seconds elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <manager/CUAManager.h>
#include <manager/UAEngine.h>

#include "ScriptedCore.h"

using namespace uatest;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultSeconds = 60;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kDefaultSeconds = 60;
#else
constexpr int kDefaultSeconds = 4;
#endif
#else
constexpr int kDefaultSeconds = 4;
#endif

std::atomic<int> g_reports{0};
std::atomic<int> g_badReports{0};
void OnReport(UAReport* r) {
  ++g_reports;
  if (r == nullptr || r->valid != 1 || r->audienceCount < 1 || r->audience == nullptr || r->audience[0].id != 42) {
    ++g_badReports;
  }
}

UAStartParam Param(uint32_t mode) {
  UAStartParam p{};
  p.width = kWidth;
  p.height = kHeight;
  p.mode = mode;
  p.gaFlagA = p.gaFlagB = 1;
  p.reportPeriod = 300;
  return p;
}

}  // namespace

TEST(EngineSoak, FramesPauseResumeStopRestart) {
  int seconds = kDefaultSeconds;
  if (const char* s = std::getenv("UA_SOAK_SECONDS")) seconds = std::max(1, std::atoi(s));
  WorkFolder work;
  // Period 0: a report with every pass, so the callback runs as often as it can.
  work.WriteConfig(StandardConfig("AIA_REPORT_PERIOD = 0\n"));
  UAConfigRestoreDefaults();
  CoreScript::Get().Clear();
  {
    UAAudienceRecord viewer{};
    viewer.id = 42;
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    CoreScript::Get().liveAudience.push_back(viewer);
  }
  UAEngineHooks h;
  h.makePass = MakeScriptedCore;
  UASetEngineHooks(h);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> done{false};
  std::atomic<int> starts{0};
  std::atomic<int> pauses{0};
  std::atomic<int> accepted{0};

  std::thread window([&] {
    while (!done) {
      std::this_thread::sleep_for(170ms);
      OPSE_UAPause();
      ++pauses;
      std::this_thread::sleep_for(40ms);
      OPSE_UAResume();
    }
  });

  std::thread capture([&] {
    uint32_t code = 1;
    int frameInRun = 0;
    uint32_t mode = 0;
    bool running = false;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      if (!running) {
        UAStartParam p = Param(mode++ % 3);
        if (OPSE_UAStart(&p) == 0) {
          OPSE_UASetCallbackForEvent(OnReport);
          running = true;
          ++starts;
          frameInRun = 0;
        }
      }
      std::vector<uint8_t> f = MakeFrame(code++);
      if (OPSE_CallBackCamera(f.data(), kFrameBytes) == 0) ++accepted;
      if (++frameInRun % 45 == 0) OPSE_CallBackCamera(nullptr, 0);
      if (frameInRun >= 100) {
        OPSE_UAStop();
        running = false;
      }
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
    OPSE_UAStop();
  });

  capture.join();
  done = true;
  window.join();
  UASetEngineHooks({});

  auto& s = CoreScript::Get();
  std::lock_guard<std::mutex> lock(s.m);
  // Loose floors: a loaded machine under a sanitizer runs far below 30 frames a second.
  EXPECT_GE(starts.load(), seconds >= 10 ? 2 : 1);
  EXPECT_GT(pauses.load(), 0);
  EXPECT_GT(s.passes.size(), static_cast<size_t>(seconds));
  EXPECT_EQ(s.torn, 0);
  EXPECT_EQ(s.destroyed, static_cast<int>(s.inits.size()));
  EXPECT_GT(g_reports.load(), 0);
  EXPECT_EQ(g_badReports.load(), 0);
  // Only ever a newer frame: none analysed twice, none older than one already seen.
  for (size_t i = 1; i < s.passes.size(); ++i) EXPECT_GT(s.passes[i].code, s.passes[i - 1].code);
  std::printf("soak %d s: %d starts, %d pauses, %d frames accepted, %zu passes, %d reports\n", seconds,
              starts.load(), pauses.load(), accepted.load(), s.passes.size(), g_reports.load());
}
