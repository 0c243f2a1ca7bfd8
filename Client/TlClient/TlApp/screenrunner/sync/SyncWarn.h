#pragma once
// A warning about the wall that is worth one log line a minute, not one per datagram.
#include <cstdint>
#include <map>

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

// The same, one line a minute for each source: a host that keeps sending is named once a
// minute, and still does not hide another. At most kSources are remembered (a flood from
// many addresses would otherwise grow the list): the one warned longest ago makes room.
class SyncWarnPerSource {
 public:
  static constexpr size_t kSources = 64;
  bool Due(uint32_t source, uint32_t now) {
    auto it = m_last.find(source);
    if (it != m_last.end()) {
      if (now - it->second < SyncWarn::kEveryMs) return false;
      it->second = now;
      return true;
    }
    if (m_last.size() >= kSources) {
      auto oldest = m_last.begin();
      for (auto i = m_last.begin(); i != m_last.end(); ++i)
        if (now - i->second > now - oldest->second) oldest = i;
      m_last.erase(oldest);
    }
    m_last.emplace(source, now);
    return true;
  }

 private:
  std::map<uint32_t, uint32_t> m_last;  // source address -> when it was last named
};

}  // namespace wallsync
