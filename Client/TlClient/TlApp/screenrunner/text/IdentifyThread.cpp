/*
 * Puts an identify overlay on screen, either a PC's host name and address or a display number, and
 * takes it down when its time is up. ShowCommon runs the sequence for both services and leaves
 * building the overlay to the subclass's CreateOverlay. PollHandler compares elapsed ticks with
 * the duration and hides through the same path as an explicit hide. One recursive mutex guards the
 * state that callers and the poll handler share. Start and SetBuilder belong before a show:
 * without a builder it fails, and without a poll thread no timer is set.
 */
#include "text/IdentifyThread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <graphsmith/IdentifyText.h>
#include <graphsmith/MediaBuilder.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>
#include <platform/Time.h>

namespace {

constexpr int kInfinite = -1;

}  // namespace

IdentifyService::IdentifyService(const char* name, uint32_t showMs)
    : m_name(name), m_showMs(showMs), m_tick([] { return plat::TickCount(); }) {}

IdentifyService::~IdentifyService() = default;

// Writes one "<class>::<op>" line; the display-number service also writes it to the log.
#define ID_LOG(fmt, ...)                                                                               \
  do {                                                                                                 \
    if (m_showMs == IdentifyNumberThread::kShowMs)                                                     \
      plat::LdLogWriter::Printf("IdentifyNumberThread", __LINE__, 5, fmt, m_name, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    else                                                                                               \
      plat::DebugPrintf(fmt, m_name, __LINE__ __VA_OPT__(, ) __VA_ARGS__);                             \
  } while (0)

bool IdentifyService::Start() {
  auto poll = std::make_unique<PollThread>();
  plat::DebugPrintf("[Debug] %s::Start()-#%d:\n", m_name, __LINE__);
  if (!poll->Start(this)) {
    plat::DebugPrintf("%s::Start()-#%d: Can't create instance.\n", m_name, __LINE__);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pPollThread = std::move(poll);
  return true;
}

// Takes the thread out under the lock but stops it after the lock is released. PollHandler needs
// the same lock, so a Stop that waited for a running handler while holding it would deadlock. A
// second call finds null and does nothing.
void IdentifyService::StopPoll() {
  std::unique_ptr<PollThread> poll;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    poll = std::move(m_pPollThread);
  }
  if (poll) poll->Stop();
}

void IdentifyService::SetBuilder(graphsmith::MediaBuilder* builder) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pBuilder = builder;
}

bool IdentifyService::IsShowing() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_bShowing;
}

// Works with nothing on screen too. If the layer can't be deleted, it returns before
// DeleteOverlay, so the overlay object stays and the next CreateOverlay reuses it. Both paths
// clear m_bShowing.
bool IdentifyService::HideIdentifyScreen() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_pPollThread) m_pPollThread->SetPollingTime(kInfinite);
  if (m_pBuilder != nullptr) {
    if (FAILED(m_pBuilder->DeleteIdentLayer())) {
      ID_LOG("%s::HideIdentifyScreen-#%d: [ERROR] Can't delete Ident Layer\n");
      m_bShowing = false;
      return false;
    }
    ID_LOG("%s::HideIdentifyScreen-#%d: [DEBUG] Success DeleteIdentLayer\n");
  }
  DeleteOverlay();
  m_bShowing = false;
  return true;
}

bool IdentifyService::ShowCommon() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Taking down the previous overlay first gives a repeated show the current settings and a full
  // duration. This nested call locks m_lock again, hence the recursive mutex.
  HideIdentifyScreen();
  if (m_pBuilder == nullptr) {
    ID_LOG("%s::ShowIdentify()-#%d: No MediaBuilder.\n");
    return false;
  }
  bool ok = CreateOverlay(m_pBuilder);
  // CreateOverlay fails in two ways. Without a layer it drops the overlay, and the show ends here.
  // If a later step fails the overlay stays, so the timer is still set to remove it and false is
  // returned at the end.
  if (!ok && !HasOverlay()) return false;  // the identify layer could not be made: no timer
  ID_LOG(ok ? "%s::ShowIdentify()-#%d: [DEBUG] Success ShowIdentifyScreen \n"
            : "%s::ShowIdentify()-#%d: [DEBUG] Fail ShowIdentifyScreen \n");
  m_dwShown = Now();
  if (m_pPollThread) {
    m_pPollThread->SetPollingTime(kShownPollMs);
    ID_LOG("%s::ShowIdentify()-#%d: [DEBUG] Set Timer \n");
    m_bShowing = true;
  }
  return ok;
}

uint32_t IdentifyService::PollHandler() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Unsigned subtraction survives the wrap of the tick counter: shown at 0xFFFFFF00 and polled at
  // 0x100, the difference is 0x200, or 512 ms. With polling set to 500 ms, the overlay goes at the
  // first poll at or past the limit, not exactly on it.
  if (m_bShowing && Now() - m_dwShown >= m_showMs) {
    ID_LOG("====== [Debug] %s::PollHandler-#%d: SHOW_IDENTIFY_DURATION is passed.\n");
    HideIdentifyScreen();
  }
  return 0;
}

// ---- the PC's name and address ----

IdentifyThread::IdentifyThread() : IdentifyService("IdentifyThread", kShowMs) {}

// The poll has to stop here and not in the base destructor: PollHandler can reach the virtual
// DeleteOverlay, and by then the subclass and its overlay would be gone.
IdentifyThread::~IdentifyThread() {
  StopPoll();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pOverlay.reset();
}

bool IdentifyThread::SetConfiguration(std::string_view hostName, std::string_view bindAddr, int width, int height) {
  if (hostName.empty()) {
    plat::DebugPrintf("IdentifyThread::SetConfiguration()-#%d:Bad lpszHostName \n", __LINE__);
    return false;
  }
  if (bindAddr.data() == nullptr) {
    plat::DebugPrintf("IdentifyThread::SetConfiguration()-#%d:Bad lpszBindAdd \n", __LINE__);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // The limits count UTF-16 units, not bytes. Dotted IPv4 text is at most 15 units, four groups of
  // three digits and three dots, so it fits whole.
  m_szHostName = plat::TruncateUtf16Units(hostName, kMaxHostUnits);
  m_szAddress = plat::TruncateUtf16Units(bindAddr, kMaxAddressUnits);
  m_nWidth = width;
  m_nHeight = height;
  return true;
}

bool IdentifyThread::ShowIdentify() { return ShowCommon(); }

void IdentifyThread::DeleteOverlay() { m_pOverlay.reset(); }

bool IdentifyThread::CreateOverlay(graphsmith::MediaBuilder* builder) {
  if (!m_pOverlay) m_pOverlay = std::make_unique<graphsmith::IdentifyText>();
  std::shared_ptr<graphsmith::IMultiVMR9IdentifyLayer> layer;
  if (FAILED(builder->CreateIdentLayer(&layer)) || !layer) {
    plat::DebugPrintf("IdentifyThread::ShowIdentify()-#%d: Can't create instance.\n", __LINE__);
    m_pOverlay.reset();
    return false;
  }
  std::shared_ptr<graphsmith::IRenderDevice> device;
  if (auto engine = builder->GetRenderEngine()) engine->GetDevice(&device);
  // The chain stops at the first failing step but keeps m_pOverlay, which tells ShowCommon there
  // is something to take down. Without a render engine, device is passed on as null.
  bool ok = SUCCEEDED(m_pOverlay->SetIdentLayer(builder->GetWindow(), device, layer)) &&
            m_pOverlay->SetMessageData(kShowMs, m_szHostName, m_szAddress) &&
            SUCCEEDED(m_pOverlay->CreateMessage(m_nWidth, m_nHeight)) && m_pOverlay->SetRun(true);
  return ok;
}

// ---- the display number ----

IdentifyNumberThread::IdentifyNumberThread() : IdentifyService("IdentifyNumberThread", kShowMs) {}

IdentifyNumberThread::~IdentifyNumberThread() {
  StopPoll();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pOverlay.reset();
}

bool IdentifyNumberThread::SetConfiguration(std::string_view number, std::string_view, int width, int height) {
  // A view need not be null-terminated, and atoi needs that, hence the copy. "12abc" gives 12;
  // text with no leading number gives 0 and is still accepted.
  std::string t(number.substr(0, 32));
  SetNumber(std::atoi(t.c_str()), width, height);
  return true;
}

void IdentifyNumberThread::SetNumber(int number, int width, int height) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_nNumber = number;
  m_nWidth = width;
  m_nHeight = height;
}

bool IdentifyNumberThread::ShowIdentify() { return ShowCommon(); }

void IdentifyNumberThread::DeleteOverlay() { m_pOverlay.reset(); }

bool IdentifyNumberThread::CreateOverlay(graphsmith::MediaBuilder* builder) {
  if (!m_pOverlay) m_pOverlay = std::make_unique<graphsmith::IdentifyNumText>();
  std::shared_ptr<graphsmith::IMultiVMR9IdentifyLayer> layer;
  if (FAILED(builder->CreateIdentLayer(&layer)) || !layer) {
    plat::LdLogWriter::Printf("IdentifyNumberThread", __LINE__, 5,
                              "IdentifyNumberThread::ShowIdentify()-#%d: Can't create instance.\n", __LINE__);
    m_pOverlay.reset();
    return false;
  }
  std::shared_ptr<graphsmith::IRenderDevice> device;
  if (auto engine = builder->GetRenderEngine()) engine->GetDevice(&device);
  bool ok = SUCCEEDED(m_pOverlay->SetIdentLayer(builder->GetWindow(), device, layer)) &&
            m_pOverlay->SetMessageData(m_nNumber, kShowMs) && SUCCEEDED(m_pOverlay->CreateMessage(m_nWidth, m_nHeight)) &&
            m_pOverlay->SetRun(true);
  return ok;
}
