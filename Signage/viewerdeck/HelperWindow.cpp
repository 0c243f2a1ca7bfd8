/*
 * Carries an audience code from the window bus to an element. The window procedure stores the
 * code, and the timer offers it to the current target until the target accepts it. The first open
 * starts the loop, then the window and the timer; the last close takes the window down before the
 * loop. One mutex guards the code and the target, the other the window's life, and opening and
 * closing never hold both at once.
 */
#include "HelperWindow.h"

#include <memory>
#include <mutex>

#include <ldutil/LdLogWriter.h>
#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

#include "LqxRAVAreda.h"

namespace viewerdeck {
namespace {

constexpr uint32_t kTimerId = 1;
constexpr uint32_t kTimerMs = 1000;

// "RAVAredaWndMutex": the pending code and the event call.
std::mutex g_wndMutex;
uint32_t g_pending = kNoAudienceCode;
RAVAredaEventHandler* g_target = nullptr;

// The window's life; never taken by the window's own handlers.
std::mutex g_lifeMutex;
int g_holders = 0;
std::unique_ptr<plat::EventLoop> g_loop;
std::unique_ptr<plat::BusWindow> g_window;

int64_t WindowProc(const plat::WindowMessage& m) {
  if (m.msg == UM_AMS_AUDIENCE_INFO) {
    std::lock_guard<std::mutex> g(g_wndMutex);
    // A newer code replaces one not yet accepted; without a target the code is dropped.
    if (g_target != nullptr) g_pending = static_cast<uint32_t>(m.wParam);
  }
  return 0;
}

void OnTimer(uint32_t id) {
  if (id != kTimerId) return;
  std::lock_guard<std::mutex> g(g_wndMutex);
  if (g_pending != kNoAudienceCode && g_target != nullptr) {
    // The element is called with the window mutex held and takes its own lock inside, so nobody
    // may call into this file while holding an element's lock. A false result keeps the code for
    // the next tick.
    if (g_target->OnAMSEvent(g_pending)) g_pending = kNoAudienceCode;
  }
}

}  // namespace

void OpenHelperWindow(RAVAredaEventHandler* element) {
  {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    // The holder counts even when the loop or the window fails to start, so opens and closes stay
    // paired.
    if (g_holders++ == 0) {
      g_loop = std::make_unique<plat::EventLoop>();
      g_loop->SetTimerProc(OnTimer);
      if (!g_loop->Start()) {
        LdLogWriter(".\\LqxRAVAreda", __LINE__, LDLOG_LEVEL_ERROR)("RAVAredaHelperWindow : no message loop");
      } else {
        g_window = plat::BusWindow::Create(kHelperWindowTitle, WindowProc, g_loop.get());
        if (!g_window)
          LdLogWriter(".\\LqxRAVAreda", __LINE__, LDLOG_LEVEL_ERROR)(
              "RAVAredaHelperWindow : title held by another program, no audience messages");
        g_loop->SetTimer(kTimerId, kTimerMs);
      }
    }
  }
  std::lock_guard<std::mutex> g(g_wndMutex);
  // The newest element takes over; closing it later does not bring the earlier one back.
  g_target = element;
}

void CloseHelperWindow(RAVAredaEventHandler* element) {
  {
    std::lock_guard<std::mutex> g(g_wndMutex);
    // Taking the mutex waits for an event call in progress, so afterwards no further call reaches
    // this element.
    if (g_target == element) g_target = nullptr;
  }
  std::lock_guard<std::mutex> life(g_lifeMutex);
  // The teardown below waits for the loop's thread while holding the life mutex, which is why the
  // handlers must not take it.
  if (g_holders <= 0 || --g_holders > 0) return;
  if (g_loop) {
    // The window is taken down on its loop's thread, then the loop ends.
    if (!g_loop->Invoke([] { g_window.reset(); })) g_window.reset();
    g_loop.reset();
  }
  g_window.reset();
}

uint32_t PendingAudienceCode() {
  std::lock_guard<std::mutex> g(g_wndMutex);
  return g_pending;
}

RAVAredaEventHandler* EventTarget() {
  std::lock_guard<std::mutex> g(g_wndMutex);
  return g_target;
}

}  // namespace viewerdeck
