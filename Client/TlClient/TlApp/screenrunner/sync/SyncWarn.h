#pragma once
// A warning about the wall that is worth one log line a minute, not one per datagram.
#include <cstdint>

namespace wallsync {

class SyncWarn {
 public:
  static constexpr uint32_t kEveryMs = 60000;
  // True when the warning should be logged now.
  bool Due(uint32_t now) {
    if (m_bEver && now - m_nLast < kEveryMs) return false;
    m_bEver = true;
    m_nLast = now;
    return true;
  }

 private:
  bool m_bEver = false;
  uint32_t m_nLast = 0;
};

}  // namespace wallsync
