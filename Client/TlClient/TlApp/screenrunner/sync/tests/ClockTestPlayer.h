#pragma once
// The clock caster's tests: one player in one process, its broadcasts taken by a tap, and
// the clock ticks and tickers it hears.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/ClockCaster.h"
#include "sync/SyncPacket.h"
#include "sync/TextReport.h"

namespace wallsync::clocktest {

struct Sent {
  int port;
  _SyncPacket p;
};

// One player: its sending flag, its clock caster and what it broadcast. `now` null: the
// real tick count.
struct Player {
  explicit Player(const char* addr, std::atomic<uint32_t>* now) : addr(addr) {
    if (now != nullptr) caster.SetTickSource([now] { return now->load(); });
    caster.SetWallID(7);
    caster.SetOwnAddress(addr);
    caster.SetClockState(&state);
    // The ticker's report leaves on the listener's thread, the rest of a tick on the
    // caster's own.
    caster.SetTap([this](int port, const uint8_t* d, int len) {
      Sent s{port, {}};
      s.p.Decode(d, static_cast<size_t>(len));
      std::lock_guard<std::mutex> g(sentLock);
      sent.push_back(s);
      return len;
    });
    EXPECT_TRUE(caster.OpenSenders(20002, 20003, 20004));
    // The election counts time only once the clock listener runs.
    EXPECT_TRUE(caster.StartUnicast("127.0.0.1", 0));
    state.SetOnClaim([this] { claimed = true; });
  }
  // Something to play (a single media: no scenes to announce), for the election's own tests.
  void GiveSomethingToPlay() { caster.SetSingleMediaMode(true, 1); }
  std::vector<_SyncPacket> On(int port) {
    std::lock_guard<std::mutex> g(sentLock);
    std::vector<_SyncPacket> out;
    for (const Sent& s : sent)
      if (s.port == port) out.push_back(s.p);
    return out;
  }
  // The scene datagrams, and those that only tell the wall this player plays (no scene
  // decision, no time).
  std::vector<_SyncPacket> Scenes() { return SceneKind(false); }
  std::vector<_SyncPacket> Presence() { return SceneKind(true); }
  std::vector<_SyncPacket> SceneKind(bool presence) {
    std::vector<_SyncPacket> out;
    for (const _SyncPacket& p : On(20002))
      if ((p.sceneIndex == -1 && p.valueA == 0 && p.valueB == 0) == presence) out.push_back(p);
    return out;
  }
  std::string addr;
  ClockState state;
  // Before the caster: its threads may still send while it stops.
  std::mutex sentLock;
  std::vector<Sent> sent;
  ClockCaster caster;
  bool claimed = false;
  bool alive = true;
  int pollPhase = 0;
  int clockPhase = 0;
};

inline SyncBytes ClockTick(const char* sender, uint32_t now, int16_t wall = 7) {
  _SyncPacket p;
  p.type = TLC_CLOCK_SYNC;
  p.wallId = wall;
  p.sender = InetAddr(sender);
  p.valueB = now;
  return p.Encode();
}

// A ticker that reports a fixed datagram and id.
class FakeText : public ITextReport {
 public:
  bool BuildTextSync(int16_t wallId, uint32_t sender, SyncBytes* out) override {
    if (!playing) return false;
    _SyncPacket t;
    t.type = TLC_TEXT_SYNC;
    t.wallId = wallId;
    t.sender = sender;
    t.valueA = 42;
    *out = t.Encode();
    return true;
  }
  bool GetPlayingTextID(std::string* id) override {
    *id = playing ? "TXT-1" : "";
    return playing;
  }
  void SetClockMaster(uint32_t m) override { master = m; }
  std::atomic<bool> playing{true};
  std::atomic<uint32_t> master{0};
};

}  // namespace wallsync::clocktest
