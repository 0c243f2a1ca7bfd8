#pragma once
// The sending flag of the wall clock: true while this player is (or claims to be) the
// clock master. The clock caster sets and clears it, the sync clock reads it.
#include <atomic>
#include <functional>
#include <mutex>

namespace wallsync {

class ClockState {
 public:
  bool IsSending() const { return m_bSending.load(); }
  void SetSending(bool on) { m_bSending.store(on); }
  // A claim sends its first tick at once: a claimant silent for up to a tick period lets
  // the other players claim too, and the wall would never settle on one master.
  void Claim() {
    m_bSending.store(true);
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> g(m_lock);
      wake = m_onClaim;
    }
    if (wake) wake();
  }
  void SetOnClaim(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(m_lock);
    m_onClaim = std::move(fn);
  }

 private:
  std::atomic<bool> m_bSending{true};
  std::mutex m_lock;
  std::function<void()> m_onClaim;
};

}  // namespace wallsync
