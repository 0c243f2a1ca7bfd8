#include "EngineHold.h"

#include <mutex>

namespace cg {
namespace {

// Held across each engine call, so a check of the ticket and the call it allows are one step.
std::mutex g_turn;
uint64_t g_holder = 0;
uint64_t g_issued = 0;

}  // namespace

EngineStartResult EngineStart(const UAStartParam& p, UAEventCallback cb, const std::function<bool()>& wanted) {
  EngineStartResult r;
  std::lock_guard<std::mutex> g(g_turn);
  if (wanted && !wanted()) {
    r.skipped = true;
    return r;
  }
  r.startRc = OPSE_UAStart(&p);
  if (r.startRc != 0) return r;
  r.ticket = ++g_issued;
  g_holder = r.ticket;
  r.callbackRc = OPSE_UASetCallbackForEvent(cb);
  return r;
}

bool EngineStop(uint64_t ticket) {
  std::lock_guard<std::mutex> g(g_turn);
  if (ticket == 0 || ticket != g_holder) return false;
  OPSE_UAStop();
  g_holder = 0;
  return true;
}

void EngineStopAny(const std::function<bool()>& wanted) {
  std::lock_guard<std::mutex> g(g_turn);
  if (wanted && !wanted()) return;
  OPSE_UAStop();
  g_holder = 0;
}

}  // namespace cg
