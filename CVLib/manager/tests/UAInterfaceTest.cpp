// The engine's C interface driven as the audience program drives it, with a scripted core
// behind the pass seam and 864 x 486 frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "EngineFixture.h"

using namespace uatest;
using namespace std::chrono_literals;

// Every cell of the state table, with its result code, the state after it and its log
// line. A failed start leaves no instance behind, so its row is the "none" row and a
// retry needs no stop.
TEST_F(EngineInterface, StateTable) {
  // One cell: the state to set up, the call to make, and what must follow. passRuns tells whether
  // the call leads to a pass; a null log means the output is not checked.
  struct Cell {
    const char* state;
    const char* action;
    int result;
    const char* after;
    bool passRuns;
    const char* log;
  };
  const Cell cells[] = {
      {"none", "start", 0, "running", false, "Version = A-BEXOLMAT-1000.0(2015-02-24)\n"},
      {"none", "pause", 0x200, "none", false, nullptr},
      {"none", "resume", 0x400, "none", false, nullptr},
      {"none", "frame", 0, "none", false, nullptr},
      {"none", "null-frame", 0, "none", false, nullptr},
      {"none", "stop", 0x300, "none", false, nullptr},
      {"running", "start", 0x500, "running", false, nullptr},
      {"running", "pause", 0x200, "paused", false, nullptr},
      {"running", "resume", 0x400, "running", false, nullptr},
      {"running", "frame", 0, "running", true, nullptr},
      {"running", "null-frame", 3, "running", false, nullptr},
      {"running", "stop", 0x300, "none", false, nullptr},
      {"paused", "start", 0x500, "paused", false, nullptr},
      {"paused", "pause", 0x200, "paused", false, nullptr},
      {"paused", "resume", 0x400, "running", false, nullptr},
      {"paused", "frame", 0, "paused", false, nullptr},
      {"paused", "null-frame", 0, "paused", false, nullptr},
      {"paused", "stop", 0x300, "none", false, nullptr},
      {"failed", "start", 0, "running", false, "pthread_create(CUAManager) Success!\n"},
      {"failed", "pause", 0x200, "none", false, nullptr},
      {"failed", "resume", 0x400, "none", false, nullptr},
      {"failed", "frame", 0, "none", false, nullptr},
      {"failed", "stop", 0x300, "none", false, nullptr},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::string(c.state) + " / " + c.action);
    // Clearing resets the pass count, so the WaitPasses(1) in BringUp waits for this cell's own
    // pass.
    CoreScript::Get().Clear();
    const std::string state = c.state;
    if (state == "running" || state == "paused") {
      BringUp();
      if (state == "paused") {
        ASSERT_EQ(OPSE_UAPause(), 0x200);
      }
    } else if (state == "failed") {
      StderrCapture err;
      UAStartParam bad = param_;
      // A mode the engine refuses: the start gives 0x100 and its message, and the state seen
      // afterwards is "none".
      bad.mode = 3;
      ASSERT_EQ(OPSE_UAStart(&bad), 0x100);
      EXPECT_NE(err.Text().find("]UAMode setting failed !!!\n"), std::string::npos);
    }
    ASSERT_EQ(Observe(), state == "failed" ? "none" : state);
    const size_t passesBefore = CoreScript::Get().PassCount();
    const size_t initsBefore = CoreScript::Get().inits.size();
    // Code 2 tells this frame from the fixture's, which has code 1.
    std::vector<uint8_t> next = MakeFrame(2);
    // No cell expects -1, so a misspelt action name in the table fails instead of passing
    // unnoticed.
    int result = -1;
    std::string log;
    {
      // Covers the action alone, so messages from bringing the engine up cannot satisfy the log
      // check.
      StderrCapture err;
      const std::string action = c.action;
      if (action == "start") result = OPSE_UAStart(&param_);
      if (action == "pause") result = OPSE_UAPause();
      if (action == "resume") result = OPSE_UAResume();
      if (action == "frame") result = OPSE_CallBackCamera(next.data(), kFrameBytes);
      if (action == "null-frame") result = OPSE_CallBackCamera(nullptr, kFrameBytes);
      if (action == "stop") result = OPSE_UAStop();
      log = err.Text();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Observe(), c.after);
    if (c.log != nullptr) {
      EXPECT_NE(log.find(std::string("[UA/Fatal] [")), std::string::npos) << log;
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (c.passRuns) {
      // A pass that must come can be waited for. One that must not come can only be given time,
      // hence the fixed 100 ms in the other branch.
      EXPECT_TRUE(CoreScript::Get().WaitPasses(passesBefore + 1));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(CoreScript::Get().PassCount(), passesBefore);
    }
    if (state == "running" && std::string(c.action) == "start") {
      // The running engine is left alone: no second initialisation.
      EXPECT_EQ(CoreScript::Get().inits.size(), initsBefore);
    }
    // Brings each cell back to "none", which the next one relies on. After cells that already
    // ended there it is a second, harmless stop.
    OPSE_UAStop();
    EXPECT_EQ(Observe(), "none");
  }
}




TEST_F(EngineInterface, FrameLengthIsChecked) {
  BringUp();
  struct Row {
    int length;
    int result;
  };
  // A frame needs at least 864 * 486 * 3 / 2 = 629,856 bytes. One byte less is refused, the exact
  // size and 16 bytes more are taken.
  const Row rows[] = {{kFrameBytes - 1, 0x100}, {0, 0x100}, {-1, 0x100}, {kFrameBytes, 0}, {kFrameBytes + 16, 0}};
  std::vector<uint8_t> big = MakeFrame(7);
  // Gives the longest row real memory behind its length; the added bytes are zero and lie past the
  // coded frame.
  big.resize(kFrameBytes + 16);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    const size_t before = CoreScript::Get().PassCount();
    StderrCapture err;
    EXPECT_EQ(OPSE_CallBackCamera(big.data(), r.length), r.result);
    if (r.result == 0) {
      EXPECT_TRUE(CoreScript::Get().WaitPasses(before + 1));
      // Lets the thread get back to waiting before the next row sends its frame.
      ASSERT_TRUE(WaitIdle());
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(CoreScript::Get().PassCount(), before);
    }
    if (r.length == kFrameBytes - 1) {
      EXPECT_NE(err.Text().find("frame of 629855 bytes refused: 629856 expected"), std::string::npos);
    }
  }
}

TEST_F(EngineInterface, FrameBeforeTheThreadBegins) {
  std::atomic<bool> gate{false};
  UAEngineHooks h;
  h.makePass = MakeScriptedCore;
  // Holds the engine's thread back until the gate opens, so the gap between a successful start and
  // a live thread lasts as long as the test needs. The body is copied into the thread, because the
  // hook's parameter is gone once the hook returns.
  h.startThread = [&gate](std::function<void()> body) {
    return std::thread([&gate, body] {
      while (!gate) std::this_thread::sleep_for(1ms);
      body();
    });
  };
  UASetEngineHooks(h);
  ASSERT_EQ(OPSE_UAStart(&param_), 0);
  // The start has succeeded, but nobody is there to take the frame: 0x100, not the 0 of an
  // accepted one.
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0x100);
  // The thread reads this local variable, so the gate has to open before the test returns.
  gate = true;
  ASSERT_TRUE(WaitAlive());
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
  EXPECT_TRUE(CoreScript::Get().WaitPasses(1));
}

TEST_F(EngineInterface, CallbackRegistration) {
  // Without an instance there is nothing to register with.
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback1), 0x100);
  // A period of 0 makes a report due at each pass, so callbacks can be counted against frames.
  work_.WriteConfig(StandardConfig("AIA_REPORT_PERIOD = 0\n"));
  BringUp();
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback2), 0);
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback1), 0);  // replaces the first
  EXPECT_EQ(OPSE_UASetCallbackForEvent(nullptr), 0);    // keeps the second
  EXPECT_EQ(g_cb2.load(), 0);
  for (uint32_t code = 10; code < 14; ++code) {
    std::vector<uint8_t> f = MakeFrame(code);
    const size_t before = CoreScript::Get().PassCount();
    ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
    ASSERT_TRUE(CoreScript::Get().WaitPasses(before + 1));
    ASSERT_TRUE(WaitIdle());
  }
  // Four frames give at least four reports. They go to Callback1, since the null registration did
  // not remove it, and Callback2 was replaced before any frame came.
  EXPECT_GE(g_cb1.load(), 4);
  EXPECT_EQ(g_cb2.load(), 0);
  // A stop forgets the callback: the next start reports to nobody until one registers.
  OPSE_UAStop();
  // Set to zero after the stop, so that calls from the first run do not count against the second.
  g_cb1 = 0;
  BringUp();
  std::vector<uint8_t> f = MakeFrame(20);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  EXPECT_EQ(g_cb1.load(), 0);
}



TEST_F(EngineInterface, ExFamily) {
  CUAManager* inst = nullptr;
  EXPECT_EQ(OPSE_UAStartEx(nullptr, &inst), 0x100);
  EXPECT_EQ(OPSE_UAStartEx(&param_, nullptr), 0x100);
  UAStartParam bad = param_;
  bad.mode = 7;
  EXPECT_EQ(OPSE_UAStartEx(&bad, &inst), 0x100);
  // The refused starts have written no instance, so the pointer is still null.
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(Observe(), "none");

  ASSERT_EQ(OPSE_UAStartEx(&param_, &inst), 0);
  ASSERT_NE(inst, nullptr);
  // The Ex call hands out the address of the one shared instance, not a second engine.
  EXPECT_EQ(UASingleInstance().get(), inst);
  ASSERT_TRUE(WaitAlive());
  // The started flag belongs to the plain family: its frames are ignored here.
  const size_t before = CoreScript::Get().PassCount();
  // Answers 0 although the frame is dropped, so only the unchanged pass count shows it.
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CoreScript::Get().PassCount(), before);
  EXPECT_EQ(OPSE_UASetCallbackForEventEx(nullptr, Callback1), 0x100);
  EXPECT_EQ(OPSE_UASetCallbackForEventEx(inst, Callback1), 0);
  const int32_t rect[4] = {10, 20, 300, 200};
  EXPECT_EQ(OPSE_UASetTrafficRectEx(inst, rect), 0);
  // A null rectangle is accepted and changes nothing: the last one the core saw is still the one
  // set before it.
  EXPECT_EQ(OPSE_UASetTrafficRectEx(inst, nullptr), 0);
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, frame_.data(), kFrameBytes), 0);
  // The rectangles are looked at only after a pass has run, and under the lock that the core holds
  // when it adds one.
  ASSERT_TRUE(CoreScript::Get().WaitPasses(before + 1));
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    ASSERT_FALSE(CoreScript::Get().rects.empty());
    EXPECT_EQ(CoreScript::Get().rects.back(), (std::array<int32_t, 4>{10, 20, 300, 200}));
  }
  // Here a null frame gives 0, where OPSE_CallBackCamera on a running engine gives 3.
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, nullptr, 0), 0);
  EXPECT_EQ(OPSE_UAGetEngineStatusEx(), 0);
  EXPECT_EQ(OPSE_UAStopEx(nullptr), 0);
  int notAnInstance = 0;
  // The address holds no CUAManager, so the call has to answer 0 without using it as one.
  EXPECT_EQ(OPSE_UAStopEx(reinterpret_cast<CUAManager*>(&notAnInstance)), 0);
  EXPECT_EQ(OPSE_UAStopEx(inst), 0);
  EXPECT_EQ(Observe(), "none");
  // inst now points to a stopped engine. It may still be passed in, but the test must not
  // dereference it.
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, frame_.data(), kFrameBytes), 0);  // gone: ignored

  // The same text that the start writes to the log in the state table.
  EXPECT_STREQ(OPSE_UAGetVersion(), "A-BEXOLMAT-1000.0(2015-02-24)");
  EXPECT_EQ(OPSE_UASetTrafficRect(), 0);
  const int32_t v = 5;
  EXPECT_EQ(OPSE_SetCameraCallbackFunction(&v), 0);
  EXPECT_EQ(OPSE_SetCameraCallbackFunction(nullptr), 0);
  OPSE_SetCore(1);
}

// The shell's answer to a failed start: stop, wait, start again.
TEST_F(EngineInterface, ShellRetryAfterFailedStart) {
  // Makes the core's Initialize return false, which the start reports as 0x100.
  CoreScript::Get().failInit = true;
  EXPECT_EQ(OPSE_UAStart(&param_), 0x100);
  EXPECT_EQ(OPSE_UAStop(), 0x300);
  // Cleared before the second start, which builds a new core that reads the flag again.
  CoreScript::Get().failInit = false;
  EXPECT_EQ(OPSE_UAStart(&param_), 0);
  EXPECT_EQ(Observe(), "running");
}

namespace {
// Stays at -1 until the callback has run, so a callback that was never called cannot look like a
// result.
std::atomic<int> g_stopFromCallback{-1};
void StoppingCallback(UAReport*) { g_stopFromCallback = OPSE_UAStop(); }
}  // namespace

// A host that stops the engine from inside its callback would wait for itself: refused.
TEST_F(EngineInterface, StopFromTheCallbackIsRefused) {
  work_.WriteConfig(StandardConfig("AIA_REPORT_PERIOD = 0\n"));
  BringUp();
  // Registered after BringUp, so the first pass does not call it and the next frame does.
  ASSERT_EQ(OPSE_UASetCallbackForEvent(StoppingCallback), 0);
  StderrCapture err;
  std::vector<uint8_t> f = MakeFrame(5);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  // Pass 1 came from BringUp. Pass 2 is noted after its records were collected, so the wait also
  // covers the callback's stop attempt.
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  ASSERT_TRUE(WaitIdle());
  // 0x300 is also what a successful stop returns. The refusal shows in the log line and in the
  // engine still running.
  EXPECT_EQ(g_stopFromCallback.load(), 0x300);
  EXPECT_NE(err.Text().find("cannot be stopped from its own callback"), std::string::npos);
  EXPECT_EQ(Observe(), "running");
  // Frames still go in.
  const size_t before = CoreScript::Get().PassCount();
  f = MakeFrame(6);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  // A further pass shows that the thread outlived the refused stop and still takes frames.
  EXPECT_TRUE(CoreScript::Get().WaitPasses(before + 1));
}
