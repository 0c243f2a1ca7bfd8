// The engine's C interface. The plain family addresses the process-wide instance; the Ex
// family addresses instances its caller holds, checked against those it was given.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "CUAManager.h"
#include "UAEngine.h"
#include "UALog.h"

namespace {

constexpr const char* kVersion = "A-BEXOLMAT-1000.0(2015-02-24)";

// Serialises starts and stops; held while a stop joins the engine thread.
std::mutex g_controlLock;
// Guards the instance pointers below; held only briefly.
std::mutex g_lock;
// The instance the plain functions address. An Ex start puts its instance here as well, so one
// manager can sit both here and in g_exInstances.
std::shared_ptr<CUAManager> g_single;
std::vector<std::shared_ptr<CUAManager>> g_exInstances;
std::atomic<bool> g_started{false};
std::atomic<int32_t> g_cameraCallbackValue{0};

// Returns a shared copy, so the manager stays alive while the caller uses it even if another
// thread forgets it meanwhile.
std::shared_ptr<CUAManager> Single() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_single;
}

// Compares addresses only: a handle that matches no held instance yields null without ever being
// dereferenced.
std::shared_ptr<CUAManager> Find(CUAManager* instance) {
  if (instance == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_single.get() == instance) return g_single;
  for (auto& p : g_exInstances) {
    if (p.get() == instance) return p;
  }
  return nullptr;
}

// Pass a copy the caller owns, not g_single itself: the reset would empty the argument before the
// erase looks for it. That copy also keeps the manager alive for the Stop that follows.
void Forget(const std::shared_ptr<CUAManager>& inst) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_single == inst) g_single.reset();
  g_exInstances.erase(std::remove(g_exInstances.begin(), g_exInstances.end(), inst), g_exInstances.end());
}

std::shared_ptr<CUAManager> Construct(int width, int height) {
  try {
    return std::make_shared<CUAManager>(width, height);
  } catch (const std::bad_alloc&) {
    UA_LOG("engine instance cannot be created !!!\n");
    return nullptr;
  }
}

// A value above 0x7fffffff would turn negative in the cast, so it becomes 0 instead.
int Dimension(uint32_t v) { return v > 0x7fffffffu ? 0 : static_cast<int>(v); }

}  // namespace

std::shared_ptr<CUAManager> UASingleInstance() { return Single(); }

extern "C" {

const char* OPSE_UAGetVersion(void) { return kVersion; }

int OPSE_UAStart(const UAStartParam* param) {
  if (param == nullptr) return UA_ERR_BAD_ARGUMENT;
  // Lock order is g_controlLock first, then g_lock, never the reverse.
  std::lock_guard<std::mutex> control(g_controlLock);
  std::shared_ptr<CUAManager> inst;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    inst = g_single;
  }
  if (!inst) {
    inst = Construct(Dimension(param->width), Dimension(param->height));
    if (!inst) return UA_ERR_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_lock);
    g_single = inst;
  }
  // An instance already in place is started again only when it is stopped; in any other state it
  // is refused and left untouched.
  if (inst->State() != UA_STATE_STOPPED) return UA_ERR_NOT_STOPPED;
  // Keeps OPSE_CallBackCamera dropping frames until the engine thread has been created.
  g_started = false;
  int result = inst->UAInitialize(param);
  if (result == 0 && !inst->CreateUAThread()) result = UA_ERR_BAD_ARGUMENT;
  if (result != 0) {
    // Nothing of a failed start stays behind: the next start begins afresh.
    Forget(inst);
    inst->Stop();
    return UA_ERR_BAD_ARGUMENT;
  }
  UA_LOG("Version = %s\n", kVersion);
  g_started = true;
  return 0;
}

int OPSE_UAStop(void) {
  std::shared_ptr<CUAManager> inst = Single();
  // This test must come before g_controlLock is taken. A stop joins the engine thread, so a
  // callback that got further would wait for itself, or for a lock whose holder is waiting for it.
  if (inst && inst->OnEngineThread()) {
    UA_LOG("the engine cannot be stopped from its own callback !!!\n");
    return UA_RET_STOP;
  }
  g_started = false;
  std::lock_guard<std::mutex> control(g_controlLock);
  // Looked up again under g_controlLock, because another start or stop may have changed the
  // instance while this call waited.
  inst = Single();
  if (inst) {
    Forget(inst);
    inst->Stop();
  }
  return UA_RET_STOP;
}

int OPSE_UAPause(void) {
  if (auto inst = Single()) inst->Pause();
  return UA_RET_PAUSE;
}

int OPSE_UAResume(void) {
  if (auto inst = Single()) inst->Resume();
  return UA_RET_RESUME;
}

int OPSE_UASetCallbackForEvent(UAEventCallback callback) {
  auto inst = Single();
  if (!inst) return UA_ERR_BAD_ARGUMENT;
  inst->SetCallback(callback);
  return 0;
}

int OPSE_CallBackCamera(const unsigned char* frame, int length) {
  // Only OPSE_UAStart raises this flag, so with nothing but an Ex start so far the call returns 0
  // although g_single is set.
  if (!g_started) return 0;
  auto inst = Single();
  if (!inst || inst->State() == UA_STATE_PAUSED) return 0;
  return inst->HandFrame(frame, length);
}

int OPSE_UASetTrafficRect(void) { return 0; }

int OPSE_SetCameraCallbackFunction(const int32_t* value) {
  if (value != nullptr) g_cameraCallbackValue = *value;
  return 0;
}

void OPSE_SetCore(int) {}

// Builds a new instance on each call and makes it the plain one too, so the plain functions then
// address the latest Ex start.
int OPSE_UAStartEx(const UAStartParam* param, CUAManager** out) {
  UA_LOG("Version = %s\n", kVersion);
  if (param == nullptr || out == nullptr) return UA_ERR_BAD_ARGUMENT;
  std::lock_guard<std::mutex> control(g_controlLock);
  auto inst = Construct(Dimension(param->width), Dimension(param->height));
  if (!inst) return UA_ERR_BAD_ARGUMENT;
  std::shared_ptr<CUAManager> replaced;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // A plain instance replaced here is reachable by no call any more: it is stopped below.
    if (g_single && std::find(g_exInstances.begin(), g_exInstances.end(), g_single) == g_exInstances.end()) {
      replaced = g_single;
    }
    g_single = inst;
    g_exInstances.push_back(inst);
  }
  // Runs after g_lock is released: the stop joins the engine thread, and a callback on that thread
  // may itself need g_lock to find its instance.
  if (replaced) replaced->Stop();
  replaced.reset();
  *out = inst.get();
  int result = inst->UAInitialize(param);
  if (result == 0 && !inst->CreateUAThread()) result = UA_ERR_BAD_ARGUMENT;
  // A failed start clears the handle, so the caller is not left with one that Find no longer
  // knows.
  if (result != 0) {
    *out = nullptr;
    Forget(inst);
    inst->Stop();
    return UA_ERR_BAD_ARGUMENT;
  }
  return 0;
}

// Returns 0 whether the instance was stopped, unknown or refused; only the log tells the last two
// apart.
int OPSE_UAStopEx(CUAManager* instance) {
  if (instance == nullptr) return 0;
  auto inst = Find(instance);
  if (!inst) {
    UA_LOG("stop of an unknown engine instance ignored\n");
    return 0;
  }
  if (inst->OnEngineThread()) {
    UA_LOG("the engine cannot be stopped from its own callback !!!\n");
    return 0;
  }
  std::lock_guard<std::mutex> control(g_controlLock);
  Forget(inst);
  inst->Stop();
  return 0;
}

int OPSE_UASetCallbackForEventEx(CUAManager* instance, UAEventCallback callback) {
  auto inst = Find(instance);
  if (!inst) return UA_ERR_BAD_ARGUMENT;
  inst->SetCallback(callback);
  return 0;
}

// Returns 0 in every case; unlike the plain function it drops the result of HandFrame.
int OPSE_CallBackCameraEx(CUAManager* instance, const unsigned char* frame, int length) {
  auto inst = Find(instance);
  if (inst && inst->State() != UA_STATE_PAUSED) inst->HandFrame(frame, length);
  return 0;
}

int OPSE_UASetTrafficRectEx(CUAManager* instance, const int32_t rect[4]) {
  auto inst = Find(instance);
  if (inst && rect != nullptr) inst->SetTrafficRect(rect);
  return 0;
}

int OPSE_UAGetEngineStatusEx(void) { return 0; }

}  // extern "C"
