/*
 * Runs the in and out effects of one loaded source on a thread of its own, and keeps the list of
 * such runners. RunEffect stores the wanted kind, wakes the thread and waits for the start signal;
 * PollHandler takes that kind, runs it under m_lock and clears m_bRunning. Fades step the source's
 * alpha here, while other names are handed to the builder in one call. Setup must come before
 * RunEffect, which does nothing without a builder and a thread. EffecterManager owns the runners
 * and finds them by rendering ID.
 */
#include "mediasync/MediaEffecter.h"

#include <chrono>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <platform/DebugOut.h>
#include <platform/Time.h>

namespace mediasync {

using namespace graphsmith;

namespace {

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

MediaEffecter::~MediaEffecter() {
  // Raised first so that a fade leaves its loop at the next step; otherwise the lock below would
  // come free only after the whole fade.
  m_bAbort.store(true);
  if (m_pThread) m_pThread->Stop();
  // A run still in progress holds the lock.
  std::lock_guard<std::mutex> g(m_lock);
  m_pThread.reset();
}

bool MediaEffecter::Setup(const TlRtMediaEffect* in, const TlRtMediaEffect* out, graphsmith::MediaBuilder* builder) {
  if (builder == nullptr) return false;
  {
    // RunIn and RunOut read these pointers under the same lock, so a new setup waits for a run in
    // progress. The effects are copied, and a second call swaps them but keeps the thread.
    std::lock_guard<std::mutex> g(m_lock);
    m_pBuilder = builder;
    m_pIn = in ? std::make_unique<TlRtMediaEffect>(*in) : nullptr;
    m_pOut = out ? std::make_unique<TlRtMediaEffect>(*out) : nullptr;
  }
  if (m_pThread) return true;
  m_pThread = std::make_unique<PollThread>();
  m_pThread->SetPollingTime(-1);
  if (!m_pThread->Start(this)) {
    m_pThread.reset();
    return false;
  }
  return true;
}

void MediaEffecter::RunEffect(int kind) {
  if (m_pBuilder == nullptr || !m_pThread) return;
  if (m_bRunning.load()) {
    plat::DebugOut(kind == 1 ? "\tAPPLYING IN EFFECT..\n" : kind == 2 ? "\tAPPLYING OUT EFFECT..\n"
                                                                      : "\tAPPLYING INVALID EFFECT..\n");
    return;
  }
  m_nKind.store(kind);
  m_bRunning.store(true);
  if (!m_bInPending.load() && !m_bOutPending.load()) {
    m_bRunning.store(false);
    return;
  }
  // Reset before the wake-up: the other way round, a quick run could signal its start first and
  // have the signal wiped, leaving the caller to wait out the timeout.
  m_started.Reset();
  m_pThread->WakeUpThread();
  m_started.Wait(kStartWaitMs);
}

uint32_t MediaEffecter::PollHandler() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bAbort.store(false);
  // A run is taken once: a wake-up left over from the thread's start runs nothing.
  int kind = m_nKind.exchange(0);
  bool faded = false;
  bool ran = false;
  if (kind == 1) {
    faded = RunIn();
    m_bInPending.store(false);
    ran = true;
  } else if (kind == 2) {
    faded = RunOut();
    m_bOutPending.store(false);
    ran = true;
  } else if (m_bRunning.load()) {
    plat::DebugOut("\tNO EFFECTER..\n");
  }
  bool aborted = m_bAbort.load();
  m_bRunning.store(false);
  // A fade has signalled its start before its first step. Other effects, and runs that found no
  // usable effect, signal here so that RunEffect need not wait out its timeout.
  if (ran && !faded) m_started.Set();
  if (aborted) m_finished.Set();
  return 0;
}

bool MediaEffecter::Faded(const std::string& name, bool in) {
  if (name == "Qel_Fx_FlyOn::Dissolve") return true;
  return in ? name == "Fade In" : name == "Fade Out";
}

void MediaEffecter::Redraw() {
  if (auto w = m_pBuilder->GetWizard()) w->Redraw();
}

bool MediaEffecter::RunIn() {
  std::string name;
  if (m_pBuilder == nullptr || !m_pIn || m_pIn->GetName(name) <= 0) return false;
  plat::DebugOut("STARTING IN EFFECT..\n");
  if (!Faded(name, true)) {
    m_pBuilder->DoInEffect(m_nRenderingID, plat::TickCount());
    return false;
  }
  uint32_t d = m_pIn->GetDuration();
  m_started.Set();
  // Takes 52 steps, the last two (100 and 102) at full alpha. A duration of 1000 sleeps 20 ms a
  // step, about 1040 ms in all; below 50 the division gives 0 and the steps follow without a
  // pause.
  for (int i = 0; i <= 102 && !m_bAbort.load(); i += 2) {
    if (i < 100) {
      if (m_pBuilder->SetAlpha(m_nRenderingID, i) < 0) break;
    } else {
      m_pBuilder->SetAlpha(m_nRenderingID, 100);
    }
    SleepMs(d / 50);
    Redraw();
  }
  m_pBuilder->DoInEffect(m_nRenderingID, plat::TickCount());
  return true;
}

bool MediaEffecter::RunOut() {
  std::string name;
  if (m_pBuilder == nullptr || !m_pOut || m_pOut->GetName(name) <= 0) return false;
  plat::DebugOut("STARTING OUT EFFECT..\n");
  uint32_t d = m_pOut->GetDuration();
  bool faded = Faded(name, false);
  if (faded) {
    m_started.Set();
    // Also 52 steps, with 0 and -2 both at alpha 0. A duration of 1500 sleeps 20 ms a step, so the
    // fade ends after about 1040 ms, inside the effect's duration.
    for (int a = 100; a >= -2 && !m_bAbort.load(); a -= 2) {
      if (a > 0) {
        if (m_pBuilder->SetAlpha(m_nRenderingID, a) < 0) break;
      } else {
        m_pBuilder->SetAlpha(m_nRenderingID, 0);
      }
      SleepMs(d / 75);
      Redraw();
    }
  } else {
    m_pBuilder->DoOutEffect(m_nRenderingID, plat::TickCount());
  }
  // Undoes ShortenOutEffect; a saved value of 0 means that nothing was shortened.
  if (m_nSavedOutDuration != 0 && d != m_nSavedOutDuration) m_pOut->SetDuration(m_nSavedOutDuration);
  return faded;
}

uint32_t MediaEffecter::GetOutDuration() {
  // Read without the run lock: a run only restores the duration at its end.
  return m_pOut ? m_pOut->GetDuration() : 0;
}

void MediaEffecter::ShortenOutEffect(uint32_t ms) {
  if (!m_pOut) return;
  m_nSavedOutDuration = m_pOut->GetDuration();
  m_pOut->SetDuration(ms);
}

void MediaEffecter::Abort() {
  if (!m_bRunning.load() || m_bAbort.load()) return;
  // Reset before the flag is raised, since the run may see the flag and signal its end at once.
  m_finished.Reset();
  m_bAbort.store(true);
  m_finished.Wait(kStartWaitMs);
}

EffecterManager::~EffecterManager() { Clear(); }

int EffecterManager::Add(std::unique_ptr<MediaEffecter> e) {
  if (!e || m_bClosed.load()) return -1;
  std::lock_guard<std::mutex> g(m_lock);
  m_list.push_back(std::move(e));
  // Gives the new length of the list, not an index; -1 means refused.
  return static_cast<int>(m_list.size());
}

// The list keeps ownership: the pointer is good only until Remove or Clear drops the entry.
MediaEffecter* EffecterManager::Find(uint32_t id) {
  if (id == 0 || m_bClosed.load()) return nullptr;
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& e : m_list)
    if (e->GetRenderingID() == id) return e.get();
  return nullptr;
}

bool EffecterManager::Remove(uint32_t id) {
  if (id == 0) return false;
  std::lock_guard<std::mutex> g(m_lock);
  for (auto it = m_list.begin(); it != m_list.end(); ++it) {
    if ((*it)->GetRenderingID() != id) continue;
    (*it)->Abort();
    m_list.erase(it);
    return true;
  }
  return false;
}

void EffecterManager::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_list.clear();
}

int EffecterManager::Count() {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(m_list.size());
}

}  // namespace mediasync
