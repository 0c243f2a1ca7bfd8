/*
 * Runs test code inside a simulated PC's namespace, aborting the program if it cannot enter.
 */
#include "Netns.h"

#include <cstdio>
#include <cstdlib>

namespace tltest {

void NetnsPair::RunIn(const wallsim::Pc& pc, const std::function<void()>& fn) {
  if (!pc.RunInside(fn)) {
    std::fprintf(stderr, "cannot enter namespace %s\n", pc.Netns().c_str());
    std::abort();
  }
}

}  // namespace tltest
