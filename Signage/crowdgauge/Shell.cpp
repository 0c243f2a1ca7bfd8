/*
 * Runs audience measuring on the player's messages: a mode message starts or stops a capture
 * thread, which feeds camera pictures to the face engine and to the preview. The engine reports
 * into the record book, and a timer on the event loop flushes the book to the database. Each
 * capture thread has a CaptureRun of its own, so a new run can begin even if an old thread has not
 * come back yet. Work that arises on the GTK thread is posted to the loop.
 */
#include "Shell.h"

#include "CamWizard.h"

#include <ctime>
#include <vector>

#include <opencv2/core.hpp>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>
#include <manager/UAEngine.h>

#include "AudienceDb.h"
#include "EngineHold.h"

namespace cg {

#define SH_LOG(level) LdLogWriter(".\\CrowdgaugeWnd", __LINE__, level)

namespace {

// The engine's callback is a plain function: it reaches the one window of the process.
std::atomic<RecordBook*> g_book{nullptr};
// Reports that come before a window has set g_book, or after its destructor cleared it, are
// dropped.
void OnEngineReport(UAReport* report) {
  RecordBook* book = g_book.load();
  if (book != nullptr) book->OnReport(report);
}

const char* ModeName(int engineMode) {
  switch (engineMode) {
    case 0: return "AUDIENCE_OPER_MODE";
    case 1: return "TRAFFIC_OPER_MODE";
    case 2: return "AUDIENCE_TRAFFIC_OPER_MODE";
    default: return "off";
  }
}

}  // namespace

// Maps the mode used in messages and settings to the engine's own: 2 becomes 0 (audience), 3
// becomes 2 (both). Anything else, 0 included, gives -1, which means off.
int EngineModeOf(uint64_t mode) {
  switch (mode) {
    case 1: return 1;
    case 2: return 0;
    case 3: return 2;
    default: return -1;
  }
}

CrowdgaugeWnd::CrowdgaugeWnd(plat::EventLoop& loop, ExitFn exitFn)
    : loop_(loop), exit_(std::move(exitFn)), clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {
  // _Exit runs no destructors or exit handlers, so Shutdown stops the capture before calling
  // exit_.
  if (!exit_) exit_ = [](int code) { std::_Exit(code); };
  window_ = plat::BusWindow::Create(kWindowTitle, [this](const plat::WindowMessage& m) { return OnMessage(m); },
                                    &loop_);
  if (!window_) {
    SH_LOG(LDLOG_LEVEL_ERROR)("AMS : LUMETRA_E_WNDNAME_AMAGENT wnd create failed");
    return;
  }
  book_.Clear();
  g_book.store(&book_);
  // The handler runs on the GTK thread, so it posts the shutdown to the loop instead of stopping
  // threads there.
  preview_.SetCloseHandler([this] { loop_.Post([this] { Shutdown("AMS : recv WM_CLOSE"); }); });
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  long mode = cfg->GetAMSMode();
  if (mode == -1) {
    cfg->SetAMSMode(3);
    cfg->SetAMSAttTime(3000);
    mode = 3;
  }
  // The stored mode takes the same path as a message from the player; posted has to be true, or
  // OnMessage would ignore it.
  loop_.Post([this, mode] {
    plat::WindowMessage m;
    m.msg = UM_AMS_MODE;
    m.wParam = static_cast<uint64_t>(mode);
    m.posted = true;
    OnMessage(m);
  });
  // No desktop: the window stays where the bus keeps it; topmost is a desktop matter.
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : CrowdgaugeWnd::CrowdgaugeWnd() created.");
}

CrowdgaugeWnd::~CrowdgaugeWnd() {
  alive_ = false;
  if (window_) {
    loop_.Invoke([this] {
      AMSDestoryThread();
      window_.reset();
    });
  }
  if (capture_.joinable()) capture_.join();
  // Threads left behind by a stop still use this window until they end.
  while (liveCaptures_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RecordBook* self = &book_;
  g_book.compare_exchange_strong(self, nullptr);
}

void CrowdgaugeWnd::SetClock(std::function<int64_t()> clock) {
  clock_ = clock;
  book_.SetClock(std::move(clock));
}

int64_t CrowdgaugeWnd::OnMessage(const plat::WindowMessage& m) {
  // The player posts its messages; the same messages sent are not acted on.
  if (!m.posted) return 0;
  switch (m.msg) {
    case UM_AMS_MODE: {
      const int engineMode = EngineModeOf(m.wParam);
      SH_LOG(LDLOG_LEVEL_INFO)("AMS : crowdgauge recv UM_AMS_MODE : %s", ModeName(engineMode));
      LoCConfig::GetInstance(0)->SetAMSMode(static_cast<long>(m.wParam));
      // Set before the thread starts, since AMStart reads it. AMSCreateThread ends a running
      // capture first, so repeating the same mode restarts measuring.
      engineMode_ = engineMode;
      if (engineMode == -1) AMSDestoryThread();
      else AMSCreateThread();
      break;
    }
    case UM_AMS_SHOW_INST_SCREEN:
    case UM_AMS_SHOW_PREVIEW:
      if (engineMode_ == -1) break;
      SH_LOG(LDLOG_LEVEL_INFO)(m.msg == UM_AMS_SHOW_INST_SCREEN ? "AMS : recv UM_AMS_SHOW_INST_SCREEN"
                                                                 : "AMS : recv UM_AMS_SHOW_PREVIEW");
      AMSDestoryThread();
      // The wizard runs on the preview's GTK thread; measuring starts again once it closed.
      if (preview_.Start()) {
        OpenCamWizard(m.msg == UM_AMS_SHOW_INST_SCREEN ? kWizardInstall : kWizardPreview,
                      [this] { loop_.Post([this] { AMSCreateThread(); }); });
      } else {
        AMSCreateThread();
      }
      break;
    case UM_AMS_DELETE:
      SH_LOG(LDLOG_LEVEL_TRACE)("AMS : recv UM_AMS_DELETE");
      // Just a flag: the next timer flush hands it to FlushRecords.
      purgeRequest_ = true;
      break;
    case WM_DESTROY:
      Shutdown("AMS : recv WM_DESTROY");
      break;
    case WM_CLOSE:
      Shutdown("AMS : recv WM_CLOSE");
      break;
    case WM_QUIT:
      Shutdown("AMS : recv WM_QUIT");
      break;
    case plat::kWmTimer:
      if (m.wParam == kFlushTimer) ReportAMSDataToDatabase();
      break;
    default:
      break;
  }
  return 0;
}

void CrowdgaugeWnd::Shutdown(const char* why) {
  SH_LOG(LDLOG_LEVEL_INFO)("%s", why);
  alive_ = false;
  AMSDestoryThread();
  exit_(kExitCode);
}

void CrowdgaugeWnd::AMSCreateThread() {
  if (capture_.joinable()) AMSDestoryThread();
  const bool found = check_.Check();
  // A missing camera does not stop the start: CaptureLoop checks again until one appears.
  if (!found) SH_LOG(LDLOG_LEVEL_ERROR)("AMS : CheckDravikCamera fail");
  LoCConfig::GetInstance(0)->SetAMSCam(found ? 1 : 0);
  auto run = std::make_shared<CaptureRun>();
  // Counted before the thread exists, so the destructor's wait cannot miss it; the catch takes it
  // back.
  ++liveCaptures_;
  try {
    capture_ = std::thread([this, run] { CaptureLoop(run); });
  } catch (const std::exception&) {
    --liveCaptures_;
    SH_LOG(LDLOG_LEVEL_ERROR)("AMS : AMSCreateThread pThread NULL");
    return;
  }
  run_ = run;
  loop_.SetTimer(kFlushTimer, kFlushPeriodMs);
  if (LoCConfig::GetInstance(0)->GetAMSShow() != 0) {
    shown_ = true;
    // Kept on top only for the value 1.
    if (preview_.Start()) preview_.Show(true, LoCConfig::GetInstance(0)->GetAMSShow() == 1);
  }
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : AMSCreateThread");
}

// Asks the run to end, waits up to kCaptureStopLimitMs in 5 ms steps, then joins or detaches the
// thread. It also works with no run, as when an off message or Shutdown finds nothing measuring.
void CrowdgaugeWnd::AMSDestoryThread() {
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : entry AMSDestoryThread");
  loop_.KillTimer(kFlushTimer);
  if (run_) run_->run = 0;
  if (capture_.joinable()) {
    // The thread notices within one picture (a read takes at most a second). One that is
    // still busy then is left to end alone: its engine start is no longer the latest, so
    // it cannot stop the engine of a later run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureStopLimitMs);
    while (!run_->done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (run_->done) {
      capture_.join();
    } else {
      SH_LOG(LDLOG_LEVEL_ERROR)("AMS : capture thread still busy after %d ms; left to end alone", kCaptureStopLimitMs);
      capture_.detach();
    }
  }
  run_.reset();
  // Reset here because AMStop leaves the shared flag alone once its run is over; by then it may
  // belong to a later run.
  engineStarted_ = false;
  shown_ = false;
  preview_.Show(false);
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : exit AMSDestoryThread");
}

void CrowdgaugeWnd::WaitRunning(const CaptureRun& run, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Sleeps in 10 ms steps, so a stop does not have to wait out the whole delay.
  while (Running(run) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A failed start is tried once more, after stopping whatever engine runs and waiting half a
// second. If that fails too, the run goes on without the engine until the camera is opened again.
void CrowdgaugeWnd::AMStart(CaptureRun& run) {
  UAStartParam p{};
  p.width = kFrameWidth;
  p.height = kFrameHeight;
  p.mode = static_cast<uint32_t>(engineMode_.load());
  p.gaFlagA = 1;
  p.gaFlagB = 1;
  p.reportPeriod = 300;
  auto wanted = [this, &run] { return Running(run); };
  EngineStartResult r = EngineStart(p, &OnEngineReport, wanted);
  if (r.skipped) return;
  if (r.startRc != 0) {
    SH_LOG(LDLOG_LEVEL_ERROR)("AMS : OPSE_UAStart 1st FAIL! : %x", r.startRc);
    EngineStopAny(wanted);
    WaitRunning(run, 500);
    r = EngineStart(p, &OnEngineReport, wanted);
    if (r.skipped) return;
    if (r.startRc != 0) {
      SH_LOG(LDLOG_LEVEL_ERROR)("AMS : OPSE_UAStart 2nd FAIL! : %x", r.startRc);
      return;
    }
  }
  // Kept before the callback is checked, so AMStop can stop an engine that started but took no
  // callback.
  run.ticket = r.ticket;
  if (r.callbackRc != 0) {
    SH_LOG(LDLOG_LEVEL_ERROR)("AMS : OPSE_UASetCallbackForEvent FAIL! : %x", r.callbackRc);
    return;
  }
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : AM Engine Start. %s", ModeName(engineMode_.load()));
  run.engineStarted = true;
  if (Running(run)) engineStarted_ = true;
}

void CrowdgaugeWnd::AMStop(CaptureRun& run) {
  // Only the engine this run started; a later start's engine is not ours to stop.
  EngineStop(run.ticket);
  run.ticket = 0;
  if (run.engineStarted && Running(run)) engineStarted_ = false;
  run.engineStarted = false;
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : AMStop.");
}

void CrowdgaugeWnd::CaptureLoop(std::shared_ptr<CaptureRun> runPtr) {
  CaptureRun& run = *runPtr;
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : Start AMS ThreadFunc");
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  const bool showGender = cfg->GetAMSShowGender() != 0;
  const bool show = cfg->GetAMSShow() != 0;
  const long limit = cfg->GetAMSLimit();
  std::vector<uint8_t> frame(kNv12Bytes);
  FrameSource camera;
  bool open = false;
  cv::Mat picture;
  auto wanted = [this, &run] { return Running(run); };
  while (Running(run)) {
    if (!open) {
      const bool found = check_.Check();
      LoCConfig::GetInstance(0)->SetAMSCam(found ? 1 : 0);
      if (!found || !camera.Open(wanted)) {
        WaitRunning(run, retryMs_);
        continue;
      }
      open = true;
      AMStart(run);
    }
    bool ok = false;
    try {
      ok = camera.Read(picture);
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      SH_LOG(LDLOG_LEVEL_TRACE)("AMS : Exception occured. try_get_camFrame.");
      // A failed read stops the engine and goes back to the camera check. A video file's end also
      // comes here, so the file starts over.
      camera.Release();
      open = false;
      AMStop(run);
      continue;
    }
    try {
      // Mirrors left to right before both uses, so the engine and the preview see the same
      // picture.
      cv::flip(picture, picture, 1);
    } catch (const std::exception&) {
      SH_LOG(LDLOG_LEVEL_TRACE)("AMS : Exception occured. try_flip.");
      camera.Release();
      open = false;
      AMStop(run);
      continue;
    }
    // ToNV12 needs packed 864 x 486 BGR rows. A picture of another size skips the engine but can
    // still be shown, since Present resizes it.
    if (run.engineStarted && Running(run) && picture.cols == kFrameWidth && picture.rows == kFrameHeight &&
        picture.type() == CV_8UC3 && picture.isContinuous()) {
      std::fill(frame.begin(), frame.end(), 0);
      ToNV12(frame.data(), picture.data);
      OPSE_CallBackCamera(frame.data(), static_cast<int>(frame.size()));
      ++framesFed_;
    }
    if (show && Running(run)) {
      try {
        // Drawn after the engine has had its copy, so the frames and texts are not analysed.
        DrawBoxes(picture, book_.PreviewCopy(), limit, showGender);
      } catch (const std::exception&) {
      }
      preview_.Present(picture);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.run = 0;
  camera.Release();
  AMStop(run);
  SH_LOG(LDLOG_LEVEL_INFO)("AMS : Stop AMS ThreadFunc");
  // AMSDestoryThread waits for done before it joins. The count must drop last: at zero the
  // destructor may go on, and nothing of this window may be used after that.
  run.done = true;
  --liveCaptures_;
}

void CrowdgaugeWnd::ReportAMSDataToDatabase() {
  if (flushCount_++ % 30 == 0) SH_LOG(LDLOG_LEVEL_TRACE)("AMS : ReportAMSDataToDatabase Enter");
  std::string folder;
  LoCConfig::GetInstance(0)->GetPopPath(folder);
  // Copied once so that the pause and the resume agree even if the flag changes during the flush.
  const bool started = engineStarted_;
  FlushRecords(book_, folder, purgeRequest_, clock_(), [started] { if (started) OPSE_UAPause(); },
               [started] { if (started) OPSE_UAResume(); });
  // Set anew after the flush, so the next period counts from its end.
  loop_.KillTimer(kFlushTimer);
  loop_.SetTimer(kFlushTimer, kFlushPeriodMs);
}

}  // namespace cg
