// The one face-analysis engine of the process, taken in turn by measuring and by the
// camera wizard. Every start hands out a ticket and a stop with an older ticket leaves the
// engine alone, so a thread that was left behind and ends late cannot stop, or start
// over, the engine a later start owns.
#pragma once

#include <cstdint>
#include <functional>

#include <manager/UAEngine.h>

namespace cg {

struct EngineStartResult {
  bool skipped = false;  // no longer wanted: the engine was not touched
  int startRc = 0;       // OPSE_UAStart
  int callbackRc = 0;    // OPSE_UASetCallbackForEvent, after a start that worked
  uint64_t ticket = 0;   // non-zero after a start that worked
};

// OPSE_UAStart and then the callback, unless wanted() (asked under the engine's turn)
// says the caller's run is over.
EngineStartResult EngineStart(const UAStartParam& p, UAEventCallback cb, const std::function<bool()>& wanted);
// OPSE_UAStop when ticket is the latest start; true when it stopped the engine.
bool EngineStop(uint64_t ticket);
// OPSE_UAStop of whatever engine runs, unless wanted() says the caller's run is over.
void EngineStopAny(const std::function<bool()>& wanted);

}  // namespace cg
