// The wall clock's election in one process: players that hear each other settle on one
// master, replace a killed one in the order of their addresses, and a player with nothing
// to play stays out. Time is a counter the test moves, except where wall time is read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <vector>

#include "ClockTestPlayer.h"
#include "FakeScenes.h"
#include "sync/ClockCaster.h"
#include "sync/SyncClock.h"
#include "sync/SyncPacket.h"

#include <platform/Time.h>

namespace wallsync {
namespace {

using namespace clocktest;

// A wall of players in simulated time: each sends its clock tick while its flag is up, on
// its own phase and at once after a claim, and polls its election on its own phase. With
// `announce`, every player announces its scene on each tick it hears, as players with
// scenes to play do, so every player knows who is on the wall.
class SimWall {
 public:
  explicit SimWall(int n, unsigned seed, bool announce = false) : announce_(announce) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> phase(0, 999);
    for (int i = 0; i < n; ++i) {
      std::string a = "10.9.0." + std::to_string(i + 1);
      addrs_.push_back(a);
      players_.push_back(std::make_unique<Player>(addrs_.back().c_str(), &now_));
      players_.back()->GiveSomethingToPlay();
      players_.back()->pollPhase = phase(rng);
      players_.back()->clockPhase = phase(rng);
    }
    now_ = 1000000;
  }
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; ++t) {
      now_.fetch_add(1);
      uint32_t now = now_.load();
      // Ticks due in the same millisecond cross on the wire: each is sent before any is heard.
      std::vector<Player*> due;
      for (auto& p : players_) {
        if (!p->alive) continue;
        bool tick = static_cast<int>(now % 1000) == p->clockPhase || p->claimed;
        p->claimed = false;
        if (tick && p->state.MaySend(now)) due.push_back(p.get());
      }
      for (Player* p : due) Broadcast(*p, now);
      for (auto& p : players_)
        if (p->alive && static_cast<int>(now % ClockCaster::kPollMs) == p->pollPhase % ClockCaster::kPollMs)
          p->caster.PollHandler();
    }
  }
  void Broadcast(Player& from, uint32_t now) {
    ticks_.push_back({now, InetAddr(from.addr)});
    SyncBytes b = ClockTick(from.addr.c_str(), now);
    for (auto& p : players_)
      if (p->alive) p->caster.ServiceHandler(b.data(), static_cast<int>(b.size()), from.addr, 0);
    if (!announce_) return;
    for (auto& q : players_)
      for (auto& p : players_)
        if (q->alive && p->alive) p->caster.NotePeer(InetAddr(q->addr));
  }
  std::vector<int> Masters() {
    std::vector<int> m;
    for (size_t i = 0; i < players_.size(); ++i)
      if (players_[i]->alive && players_[i]->state.MaySend(now_.load())) m.push_back(static_cast<int>(i));
    return m;
  }
  Player& At(int i) { return *players_[i]; }
  uint32_t Now() { return now_.load(); }
  // Every tick sent: when, and by whom.
  std::vector<std::pair<uint32_t, uint32_t>>& Sent() { return ticks_; }

 private:
  bool announce_;
  std::vector<std::pair<uint32_t, uint32_t>> ticks_;
  std::atomic<uint32_t> now_{0};
  std::vector<std::string> addrs_;
  std::vector<std::unique_ptr<Player>> players_;
};

// Runs until one master stays for 10 s; the time it took, or 0 when it never settled.
uint32_t Settle(SimWall& wall, uint32_t limitMs) {
  uint32_t start = wall.Now();
  int stable = 0;
  int last = -1;
  while (wall.Now() - start < limitMs) {
    wall.Run(100);
    std::vector<int> m = wall.Masters();
    if (m.size() == 1 && m[0] == last) {
      if (++stable >= 100) return wall.Now() - start - 10000;
    } else {
      stable = 0;
      last = m.size() == 1 ? m[0] : -1;
    }
  }
  return 0;
}

TEST(ClockCasterTest, ElectionSettlesOnOneMasterAndReplacesAKilledOne) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    SimWall wall(3, seed);
    EXPECT_EQ(wall.Masters().size(), 3u);  // everyone starts as a sender
    uint32_t took = Settle(wall, 120000);
    ASSERT_GT(took, 0u) << "no single master within 120 s of simulated time";
    std::printf("seed %u: one master after %u ms of simulated time\n", seed, took);
    std::vector<int> m = wall.Masters();
    ASSERT_EQ(m.size(), 1u);
    wall.At(m[0]).alive = false;
    took = Settle(wall, 120000);
    ASSERT_GT(took, 0u) << "no new master after the first was killed";
    std::printf("seed %u: new master %u ms after the kill\n", seed, took);
    std::vector<int> again = wall.Masters();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], m[0]);
  }
}

// The master killed at every point of its tick period. On a wall whose players announce
// their scenes, the lowest address among the others takes the clock as soon as the master's
// next tick is half a period late (within one poll), and it is the only one to claim.
// Players that announce nothing (a single media) keep the 5 s rule: one of them claims
// within one poll of it and is the only master from its first tick on, whichever claimed
// first or whether two claimed in the same instant.
TEST(ClockCasterTest, KilledMasterIsReplacedByOneMasterWithoutASecondGap) {
  struct Case {
    bool announce;
    uint32_t silentMoreThan;  // the old master's last tick to the new master's first
    uint32_t silentAtMost;
  };
  const uint32_t successor = 1000 + 1000 / 2;
  for (const Case& c : {Case{true, successor, successor + ClockCaster::kPollMs + 1},
                        Case{false, ClockCaster::kClockValidMs, ClockCaster::kClockValidMs + ClockCaster::kPollMs + 1}}) {
    SCOPED_TRACE(c.announce ? "players announce their scenes" : "nothing announced");
    int shared = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(seed);
      SimWall wall(3, seed, c.announce);
      // Two players polling in the same millisecond claim together when the rule allows it.
      if (seed % 4 == 0) wall.At(2).pollPhase = wall.At(1).pollPhase = wall.At(0).pollPhase;
      ASSERT_GT(Settle(wall, 30000), 0u);
      std::vector<int> m = wall.Masters();
      ASSERT_EQ(m.size(), 1u);
      wall.Run(seed * 37 % 1000);
      wall.At(m[0]).alive = false;
      const uint32_t killed = wall.Now();
      uint32_t lastOld = 0;
      for (auto& [t, s] : wall.Sent())
        if (s == InetAddr(wall.At(m[0]).addr)) lastOld = t;
      wall.Sent().clear();
      wall.Run(20000);
      ASSERT_FALSE(wall.Sent().empty());
      const uint32_t first = wall.Sent().front().first;
      const uint32_t master = wall.Sent().back().second;
      EXPECT_GT(first - lastOld, c.silentMoreThan);
      EXPECT_LE(first - lastOld, c.silentAtMost);
      EXPECT_LT(first - killed, c.silentAtMost + 1000);
      if (c.announce) {
        // The wall's successor: the lowest address of the players left.
        const int lowest = m[0] == 0 ? 1 : 0;
        EXPECT_EQ(InetText(master), wall.At(lowest).addr);
      }
      uint32_t prev = first;
      for (auto& [t, s] : wall.Sent()) {
        if (s != master) {
          // A claim in the same instant: one tick, then the lower address alone.
          EXPECT_EQ(t, first);
          ++shared;
          continue;
        }
        EXPECT_LE(t - prev, 1000u) << "a second gap";
        prev = t;
      }
      std::vector<int> again = wall.Masters();
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(InetAddr(wall.At(again[0]).addr), master);
    }
    if (c.announce)
      EXPECT_EQ(shared, 0) << "two players claimed the clock at once";
    else
      EXPECT_GT(shared, 0) << "no case of two claims at once";
  }
}

// The order of the clock's successors: only players heard announcing their scenes within
// the last three periods count, the silent master not among them; each one before this
// player adds a period; a player not heard keeps the 5 s rule.
TEST(ClockCasterTest, SuccessorsWaitInTheOrderOfTheirAddresses) {
  std::atomic<uint32_t> now{100000};
  Player p("10.9.0.5", &now);
  p.GiveSomethingToPlay();
  p.caster.SetTickPeriod(1000);
  EXPECT_EQ(p.caster.ClaimAfterMs(), ClockCaster::kClockValidMs) << "not heard on the wall";
  SyncBytes t = ClockTick("10.9.0.1", now);
  p.caster.ServiceHandler(t.data(), 49, "10.9.0.1", 0);
  for (const char* a : {"10.9.0.1", "10.9.0.5", "10.9.0.9"}) p.caster.NotePeer(InetAddr(a));
  EXPECT_EQ(p.caster.ClaimAfterMs(), 1500u) << "the master left out, this player is first";
  p.caster.NotePeer(InetAddr("10.9.0.3"));
  p.caster.NotePeer(InetAddr("10.9.0.4"));
  EXPECT_EQ(p.caster.ClaimAfterMs(), 3500u) << "two before it";
  // A twelfth before it: no longer than the 5 s rule.
  for (int i = 0; i < 12; ++i) p.caster.NotePeer(InetAddr("10.8.0." + std::to_string(i + 1)));
  EXPECT_EQ(p.caster.ClaimAfterMs(), ClockCaster::kClockValidMs);
  // Three periods later only those heard again count.
  now += 3001;
  p.caster.NotePeer(InetAddr("10.9.0.5"));
  p.caster.NotePeer(InetAddr("10.9.0.4"));
  EXPECT_EQ(p.caster.ClaimAfterMs(), 2500u);
  // The claim itself: silent for its time, then the flag.
  SyncBytes t2 = ClockTick("10.9.0.1", now);
  p.caster.ServiceHandler(t2.data(), 49, "10.9.0.1", 0);
  EXPECT_FALSE(p.state.IsSending());
  now += 2500;
  p.caster.NotePeer(InetAddr("10.9.0.5"));
  p.caster.NotePeer(InetAddr("10.9.0.4"));
  p.caster.PollHandler();
  EXPECT_FALSE(p.state.IsSending()) << "claimed before its turn";
  now += 1;
  p.caster.PollHandler();
  EXPECT_TRUE(p.state.IsSending());
  // The table keeps at most its size of players: the rest wait as players not heard.
  Player q("10.9.0.200", &now);
  for (int i = 0; i < ClockCaster::kMaxPeers; ++i)
    q.caster.NotePeer(InetAddr("10.8." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)));
  q.caster.NotePeer(InetAddr("10.9.0.200"));
  EXPECT_EQ(q.caster.ClaimAfterMs(), ClockCaster::kClockValidMs);
}

// Scenes start at the instant of the tick they change on, unless the tick stood in for a
// silent master, half a period or more after its instant: they then start when it came.
// Real wall time: a case whose times a loaded machine moved across a bound is told, not
// judged.
TEST(ClockCasterTest, ASceneStartsWhenAStandInTickCame) {
  constexpr int64_t kMsNs = 1000000;
  std::atomic<uint32_t> now{100000};
  Player p("10.9.0.5", &now);
  p.caster.SetTickPeriod(1000);
  int judged = 0;
  for (int lateMs : {100, 600}) {
    SCOPED_TRACE(lateMs);
    const int64_t t = plat::WallNs();
    const int64_t target = t - t % (1000 * kMsNs) + 1000 * kMsNs + lateMs * kMsNs;
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - plat::WallNs()));
    SyncBytes tick = ClockTick("10.9.0.1", now);
    const int64_t before = plat::WallNs();
    p.caster.ServiceHandler(tick.data(), 49, "10.9.0.1", 0);
    const int64_t after = plat::WallNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t q0 = plat::WallNs();
    const uint32_t ago = now - p.caster.TickOfLastTick(now);
    const int64_t q1 = plat::WallNs();
    const int64_t instant = TickGrid(before, 1000);
    const bool standIn = before - instant >= 500 * kMsNs;
    if (TickGrid(after, 1000) != instant || TickGrid(q1, 1000) != instant || standIn != (after - instant >= 500 * kMsNs)) {
      std::printf("late %d ms: the times crossed a bound on this machine; not judged\n", lateMs);
      continue;
    }
    EXPECT_EQ(standIn, lateMs == 600);
    const int64_t fromEarliest = standIn ? before : instant;
    const int64_t fromLatest = standIn ? after : instant;
    EXPECT_GE(ago, static_cast<uint32_t>((q0 - fromLatest) / kMsNs));
    EXPECT_LE(ago, static_cast<uint32_t>((q1 - fromEarliest) / kMsNs + 1));
    ++judged;
  }
  std::printf("%d of 2 cases judged\n", judged);
}

// A player with nothing to play (no content, single media or ticker) neither ticks nor claims,
// and one that has just started holds its first tick long enough to hear a running master.
TEST(ClockCasterTest, NothingToPlayNeverTicksAndANewPlayerYieldsToARunningMaster) {
  std::atomic<uint32_t> now{5000};
  // Outlives the players: their tick work reads it on threads of their own until they end.
  FakeScenes scenes{{3000}};
  Player p("10.9.0.1", &now);
  p.caster.SetContent(nullptr, nullptr);
  EXPECT_FALSE(p.state.MaySend(now));
  SyncBytes b = ClockTick("10.9.0.2", now);
  p.caster.ServiceHandler(b.data(), 49, "10.9.0.2", 0);
  EXPECT_FALSE(p.state.IsSending());
  now += 7000;
  p.caster.PollHandler();
  EXPECT_FALSE(p.state.IsSending()) << "claimed the clock with nothing to play";
  p.caster.SetContent(&scenes, nullptr);
  p.caster.PollHandler();
  EXPECT_TRUE(p.state.IsSending());
  EXPECT_TRUE(p.state.MaySend(now));
  p.caster.SetContent(nullptr, nullptr);
  EXPECT_FALSE(p.state.MaySend(now));
  // A ticker alone is something to play: seen on the next election poll.
  FakeText text;
  p.caster.SetTextReport(&text);
  p.caster.PollHandler();
  EXPECT_TRUE(p.state.MaySend(now));
  text.playing = false;
  p.caster.PollHandler();
  EXPECT_FALSE(p.state.MaySend(now));
  p.caster.SetTextReport(nullptr);

  // Just started, lower address than the running master, and with something to play: the
  // master's tick during the hold still silences it.
  Player q("10.9.0.1", &now);
  q.caster.SetContent(&scenes, nullptr);
  q.state.HoldUntil(now + 1500);
  EXPECT_FALSE(q.state.MaySend(now));
  SyncBytes m = ClockTick("10.9.0.3", now);
  q.caster.ServiceHandler(m.data(), 49, "10.9.0.3", 0);
  now += 1600;
  EXPECT_FALSE(q.state.MaySend(now));
  EXPECT_FALSE(q.state.IsSending());
}

TEST(ClockCasterTest, PlayerAloneKeepsSending) {
  SimWall wall(1, 9);
  wall.Run(20000);
  EXPECT_EQ(wall.Masters(), std::vector<int>{0});
  EXPECT_EQ(wall.At(0).caster.GetSenderCount(), 1);
}

TEST(ClockCasterTest, SenderListIsBoundedAndStillSilencesTheMaster) {
  std::atomic<uint32_t> now{5000};
  Player p("10.9.0.1", &now);
  for (int i = 0; i < 300; ++i) {
    std::string a = "10.8." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    SyncBytes b = ClockTick(a.c_str(), now);
    p.caster.ServiceHandler(b.data(), static_cast<int>(b.size()), a, 0);
  }
  EXPECT_EQ(p.caster.GetSenderCount(), ClockCaster::kMaxSenders);
  EXPECT_FALSE(p.state.IsSending());
  // The 251st and later are still heard as other players.
  p.state.SetSending(true);
  SyncBytes b = ClockTick("10.7.7.7", now);
  p.caster.ServiceHandler(b.data(), static_cast<int>(b.size()), "10.7.7.7", 0);
  EXPECT_FALSE(p.state.IsSending());
}

TEST(ClockCasterTest, TicksOfOtherWallsAndMalformedDatagramsAreIgnored) {
  std::atomic<uint32_t> now{5000};
  Player p("10.9.0.5", &now);
  SyncBytes other = ClockTick("10.9.0.2", now, 8);
  SyncBytes good = ClockTick("10.9.0.2", now);
  std::vector<uint8_t> low(good.begin(), good.end());
  low[0] = 0x01;
  p.caster.ServiceHandler(other.data(), 49, "10.9.0.2", 0);
  p.caster.ServiceHandler(good.data(), 48, "10.9.0.2", 0);
  p.caster.ServiceHandler(low.data(), 49, "10.9.0.2", 0);
  p.caster.ServiceHandler(nullptr, 0, "0.0.0.0", 0);
  // Other kinds of this wall on the clock port are no clock.
  for (uint8_t kind : {0x80, 0x82, 0x83, 0x86, 0x89, 0xFF}) {
    std::vector<uint8_t> k(good.begin(), good.end());
    k[0] = kind;
    p.caster.ServiceHandler(k.data(), 49, "10.9.0.2", 0);
  }
  EXPECT_TRUE(p.state.IsSending());
  EXPECT_EQ(p.caster.GetSenderCount(), 0);
  p.caster.ServiceHandler(good.data(), 49, "10.9.0.2", 0);
  EXPECT_FALSE(p.state.IsSending());
}

TEST(ClockCasterTest, ElectionIsRightAcrossTheTickWrap) {
  std::atomic<uint32_t> now{0xFFFFF000u};
  Player p("10.9.0.5", &now);
  p.GiveSomethingToPlay();
  SyncBytes b = ClockTick("10.9.0.2", now);
  p.caster.ServiceHandler(b.data(), 49, "10.9.0.2", 0);
  EXPECT_FALSE(p.state.IsSending());
  now = 0x00000100u;  // 4352 ms later, past the wrap: still valid
  p.caster.PollHandler();
  EXPECT_FALSE(p.state.IsSending());
  now = 0x00000800u;  // 6144 ms later: the master is gone
  p.caster.PollHandler();
  EXPECT_TRUE(p.state.IsSending());
}

}  // namespace
}  // namespace wallsync
