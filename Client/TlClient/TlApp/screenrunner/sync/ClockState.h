#pragma once
// The sending flag of the wall clock: true while this player is (or claims to be) the
// clock master. The clock caster sets and clears it, the sync clock reads it. Holding the
// flag is not enough to tick: a player with nothing to play, or one that has only just
// started and may not yet have heard a running master, stays quiet.
#include <atomic>
#include <cstdint>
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

  // Content, a single media or a ticker in play: a master without any would tick scenes
  // nobody announces, and the wall would stand still.
  void SetPlayable(bool on) { m_bPlayable.store(on); }
  bool IsPlayable() const { return m_bPlayable.load(); }
  // No tick goes out before `tick` (the clock's start-up listening time).
  void HoldUntil(uint32_t tick) {
    m_nHoldUntil.store(tick);
    m_bHeld.store(true);
  }
  bool IsHeld(uint32_t now) const {
    // Signed difference: right across the wrap of the tick count.
    return m_bHeld.load() && static_cast<int32_t>(now - m_nHoldUntil.load()) < 0;
  }
  // Whether this player's ticks go out now.
  bool MaySend(uint32_t now) const { return IsSending() && IsPlayable() && !IsHeld(now); }
  // A tick of this player went out: the wall may run on its time.
  void SetTicked() { m_bTicked.store(true); }
  bool HasTicked() const { return m_bTicked.load(); }

 private:
  std::atomic<bool> m_bSending{true};
  std::atomic<bool> m_bPlayable{false};
  std::atomic<bool> m_bHeld{false};
  std::atomic<bool> m_bTicked{false};
  std::atomic<uint32_t> m_nHoldUntil{0};
  std::mutex m_lock;
  std::function<void()> m_onClaim;
};

}  // namespace wallsync
