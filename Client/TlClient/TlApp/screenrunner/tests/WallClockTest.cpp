// The wall clock with real players on simulated PCs (tools/wallsim): a player that is
// killed and started again holds nobody back; a killed master is replaced by exactly one
// new master within two ticks while the scenes keep their times; and a stream of datagrams of other kinds on the
// clock port, sent by a host that runs no player, leaves the wall's schedule alone, as do
// ticks and scene datagrams that name another sender than the host that sent them. Who
// is master is read from the players' own output ("Sending Sync Clock"), when each player
// changed scene from its "Scene changing from a to b" lines, and the gaps between ticks
// from the clock datagrams on the wall's bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include <wallsim/Observer.h>

#include "tests/WallMediaRig.h"

namespace wallclock {
namespace {

using namespace wallmedia;
using RealClock = std::chrono::system_clock;  // the bridge observer's clock

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(RealClock::now().time_since_epoch()).count();
}

constexpr const char* kTickLine = "Sending Sync Clock";
constexpr const char* kChangeLine = "Scene changing from ";
constexpr int64_t kMs = 1000000;
constexpr int64_t kTickMs = 1000;
// A late tick or a late read of a player's output on a loaded machine.
constexpr int64_t kSlackMs = 700;

struct Line {
  size_t pc;
  int64_t ns;  // when this test read it
  std::string text;
};

// Players on the first PCs of a wall: started, killed and told to play one by one, with
// the lines of their output that matter here read as they are written.
class ClockWall {
 public:
  ClockWall(int pcs, int players, const std::string& layout) : wall_(Options(pcs)), players_(players) {
    if (!wall_.Error().empty()) return;
    for (int i = 0; i < players; ++i) Seed(wall_.pc(i), layout);
    children_.resize(players);
    offsets_.resize(players);
    reader_ = std::thread([this] { Read(); });
  }
  ~ClockWall() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (auto& c : children_)
      if (c) c->Kill(SIGTERM);
    for (auto& c : children_) {
      if (!c) continue;
      c->Wait(30s);
      const std::string out = c->Output();
      for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << out.substr(out.find(report));
    }
  }
  wallsim::Wall& W() { return wall_; }
  const std::string& Error() const { return wall_.Error(); }
  int Players() const { return players_; }

  bool Start(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    children_[i] = wall_.pc(i).Start({Bin("screenrunner").string(), "restart"}, {"TILORA_HEADLESS=1"});
    offsets_[i] = 0;
    return children_[i] != nullptr;
  }
  void Kill(size_t i) {
    std::unique_ptr<wallsim::Child> c;
    {
      std::lock_guard<std::mutex> g(lock_);
      c = std::move(children_[i]);
    }
    if (!c) return;
    c->Kill(SIGKILL);
    c->Wait(10s);
  }
  bool Up(size_t i) { return Output(i).find("START WITH") != std::string::npos; }
  bool Play(size_t i) { return SendToPlayer(wall_.pc(i), layoutfiles::PlayMessage("L1", "media.tll", 0, "VM001")); }
  std::string Output(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return children_[i] ? children_[i]->Output() : std::string();
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  // When each of the given players last sent a tick, as its output tells; the player that
  // did so last and no longer than 1.5 ticks ago, or -1.
  int Master() {
    std::vector<Line> all = Lines();
    const int64_t now = NowNs();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->text.find(kTickLine) != std::string::npos)
        return now - it->ns < (kTickMs + kTickMs / 2) * kMs ? static_cast<int>(it->pc) : -1;
    return -1;
  }

 private:
  static wallsim::WallOptions Options(int pcs) {
    wallsim::WallOptions o;
    o.pcs = pcs;
    return o;
  }
  // Follows every player's output file, keeping the tick and scene-change lines.
  void Read() {
    std::vector<std::string> partial(players_);
    std::vector<std::filesystem::path> files(players_);
    while (!stop_) {
      for (int i = 0; i < players_; ++i) {
        std::filesystem::path file;
        size_t from = 0;
        {
          std::lock_guard<std::mutex> g(lock_);
          if (!children_[i]) continue;
          file = children_[i]->OutputFile();
          from = offsets_[i];
        }
        if (file != files[i]) {
          files[i] = file;
          partial[i].clear();
        }
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (chunk.empty()) continue;
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> g(lock_);
        if (!children_[i] || children_[i]->OutputFile() != file) continue;
        offsets_[i] = from + chunk.size();
        partial[i] += chunk;
        size_t start = 0, end = 0;
        while ((end = partial[i].find('\n', start)) != std::string::npos) {
          std::string line = partial[i].substr(start, end - start);
          if (line.find(kTickLine) != std::string::npos || line.find(kChangeLine) != std::string::npos)
            lines_.push_back({static_cast<size_t>(i), now, line});
          start = end + 1;
        }
        partial[i].erase(0, start);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  wallsim::Wall wall_;
  int players_;
  std::mutex lock_;
  std::vector<std::unique_ptr<wallsim::Child>> children_;
  std::vector<size_t> offsets_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

struct Change {
  int64_t ns;
  int to;
  std::string line;
};

// The scene changes each player made, from `fromNs` on. A change may be told by more than
// one part of the player: the lines of one change come within a second.
std::vector<std::vector<Change>> Changes(const std::vector<Line>& lines, int players, int64_t fromNs = 0) {
  std::vector<std::vector<Change>> out(players);
  for (const Line& l : lines) {
    size_t at = l.text.find(kChangeLine);
    int a = 0, b = 0;
    if (l.ns < fromNs || at == std::string::npos ||
        std::sscanf(l.text.c_str() + at, "Scene changing from %d to %d", &a, &b) != 2)
      continue;
    std::vector<Change>& v = out[l.pc];
    if (!v.empty() && v.back().to == b && l.ns - v.back().ns < 1000 * kMs) continue;
    v.push_back({l.ns, b, l.text});
  }
  return out;
}

// Every scene a player showed between two of its changes in [fromNs, toNs] ran its time, to
// within a tick: a scene ends on the first tick at or after its end. The changes checked.
int ExpectScenesOnTime(const std::vector<Change>& v, const std::vector<int>& sceneMs, int64_t fromNs, int64_t toNs,
                       const std::string& who) {
  int checked = 0;
  for (size_t k = 1; k < v.size(); ++k) {
    if (v[k - 1].ns < fromNs || v[k].ns > toNs) continue;
    const int64_t ran = (v[k].ns - v[k - 1].ns) / kMs;
    const int due = sceneMs.at(static_cast<size_t>(v[k - 1].to));
    EXPECT_GT(ran, due - kSlackMs) << who << ": scene " << v[k - 1].to << " cut short\n  " << v[k - 1].line << "\n  "
                                   << v[k].line;
    EXPECT_LT(ran, due + kTickMs + kSlackMs) << who << ": scene " << v[k - 1].to << " held on";
    ++checked;
  }
  return checked;
}

std::string Layout(const std::vector<int>& sceneMs) {
  const char* files[] = {"red.bmp", "green.bmp", "blue.bmp"};
  std::vector<SceneSpec> scenes;
  for (size_t i = 0; i < sceneMs.size(); ++i) scenes.push_back({sceneMs[i], {{files[i % 3], sceneMs[i]}}});
  return ScenesLayout(scenes);
}

// Starts the players, tells each to play (`late` a while after the others, so that it finds
// a master) and waits until every one changed scene once.
void StartWall(ClockWall& w, int late = -1) {
  for (int i = 0; i < w.Players(); ++i) ASSERT_TRUE(w.Start(i));
  ASSERT_TRUE(Until([&] {
    for (int i = 0; i < w.Players(); ++i)
      if (!w.Up(i)) return false;
    return true;
  }, 60s)) << w.Output(0);
  for (int i = 0; i < w.Players(); ++i)
    if (i != late) {
      ASSERT_TRUE(w.Play(i));
    }
  if (late >= 0) {
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(w.Play(late));
  }
  ASSERT_TRUE(Until([&] {
    auto c = Changes(w.Lines(), w.Players());
    return std::all_of(c.begin(), c.end(), [](const auto& v) { return !v.empty(); });
  }, 30s)) << w.Output(0);
}

// Clock datagrams on the bridge: (time, sender field in host order).
std::vector<std::pair<int64_t, uint32_t>> Ticks(const std::vector<wallsim::SyncDatagram>& got) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (const auto& d : got)
    if (d.dstPort == 20001 && d.data.size() == 49 && d.data[0] == 0x81) {
      uint32_t s = 0;
      std::memcpy(&s, d.data.data() + 29, 4);
      out.emplace_back(d.ns, ntohl(s));
    }
  return out;
}

uint32_t HostOrder(const std::string& addr) {
  in_addr a{};
  ::inet_pton(AF_INET, addr.c_str(), &a);
  return ntohl(a.s_addr);
}

// A player killed mid-scene and started again, not the master and with a lower address
// than the master: the others keep changing scene on the layout's times while it is down,
// while it is up without a layout and after it was told to play; it never sends the clock,
// and once playing it changes scene with the others.
TEST(WallClockTest, RestartedPlayerHoldsNobodyBackAndJoinsTheRunningScene) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int> sceneMs = {3000, 3000, 3000};
  ClockWall w(3, 3, Layout(sceneMs));
  ASSERT_TRUE(w.Error().empty()) << w.Error();
  // The first PC (the lowest address) joins a running wall, so another one is master: it
  // is the one killed and started again, and must not take the clock on its return.
  StartWall(w, 0);
  int master = -1;
  ASSERT_TRUE(Until([&] { return (master = w.Master()) >= 0; }, 5s));
  EXPECT_NE(master, 0) << "the late player took the clock";
  const size_t back = master == 0 ? 2 : 0;
  const size_t other = 3 - back - static_cast<size_t>(master);
  std::this_thread::sleep_for(1500ms);  // mid-scene
  const int64_t killedNs = NowNs();
  w.Kill(back);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(w.Start(back));
  ASSERT_TRUE(Until([&] { return w.Up(back); }, 30s)) << w.Output(back);
  const int64_t upNs = NowNs();
  // Up without a layout for two scenes' time, then told to play two seconds into a scene 1
  // of the wall's: a player that played the layout from its own first scene would show
  // scene 0, and change to 1 when the wall is past it.
  std::this_thread::sleep_for(6s);
  const int64_t waitNs = NowNs();
  ASSERT_TRUE(Until([&] {
    const std::vector<Change> v = Changes(w.Lines(), 3, waitNs)[master];
    return std::any_of(v.begin(), v.end(), [](const Change& c) { return c.to == 1; });
  }, 12s)) << "the wall never changed to scene 1";
  std::this_thread::sleep_for(2s);
  const int64_t playNs = NowNs();
  ASSERT_TRUE(w.Play(back));
  std::this_thread::sleep_for(12s);
  const int64_t endNs = NowNs();

  std::vector<Line> lines = w.Lines();
  auto changes = Changes(lines, 3, killedNs - 4000 * kMs);
  for (size_t pc : {static_cast<size_t>(master), other}) {
    int n = ExpectScenesOnTime(changes[pc], sceneMs, killedNs - 4000 * kMs, endNs, "PC " + std::to_string(pc));
    std::printf("PC %zu: %d scenes ran their time across the other's kill and restart\n", pc, n);
    // From 4 s before the kill to the end, 25 s or more: scenes of 3 s and at most a tick more.
    EXPECT_GE(n, 5) << "PC " << pc;
  }
  // The returning player never took the clock, and the clock stays with the master. On a
  // busy machine the third PC may stand in while the master's ticks lapse (it claims after a
  // tick and a half without one); it hands the clock back to the master's lower address.
  std::optional<size_t> lastTicker;
  for (const Line& l : lines) {
    if (l.ns < upNs - 2000 * kMs || l.text.find(kTickLine) == std::string::npos) continue;
    EXPECT_NE(l.pc, back) << "the returning player (PC " << l.pc << ") sent the clock";
    if (l.pc != static_cast<size_t>(master)) std::printf("PC %zu stood in for the master\n", l.pc);
    lastTicker = l.pc;
  }
  EXPECT_EQ(lastTicker, std::optional<size_t>(static_cast<size_t>(master))) << "the master did not keep the clock";
  // Told to play, it first shows the scene the wall is on, however long its load took on a
  // busy machine; from then on it changes to the scene the others change to, within a tick
  // of them.
  const std::vector<Change>& mine = changes[back];
  int joined = 0;
  bool first = true;
  for (const Change& c : mine) {
    if (c.ns < playNs) continue;
    if (first) {
      // A scene the wall showed within a tick before this change, and not before the play
      // command (a line's late read widens both ends): the report it followed may be a
      // tick old on a loaded machine, and the load may cross the wall's next change.
      first = false;
      std::set<int> shown;
      int before = -1;
      const int64_t since = std::max(playNs - kSlackMs * kMs, c.ns - (kTickMs + kSlackMs) * kMs);
      for (const Change& o : changes[master]) {
        if (o.ns <= since) before = o.to;
        else if (o.ns <= c.ns + kSlackMs * kMs) shown.insert(o.to);
      }
      shown.insert(before);
      std::string seen;
      for (int k : shown) seen += " " + std::to_string(k);
      std::printf("the returning player first showed scene %d %lld ms after its play command (the wall:%s)\n", c.to,
                  static_cast<long long>((c.ns - playNs) / kMs), seen.c_str());
      EXPECT_TRUE(shown.count(c.to)) << "the returning player started on scene " << c.to
                                     << ", which the wall did not show then";
      continue;
    }
    bool with = false;
    for (const Change& o : changes[master])
      with = with || (o.to == c.to && std::llabs(o.ns - c.ns) < (kTickMs + kSlackMs) * kMs);
    EXPECT_TRUE(with) << "the returning player changed to scene " << c.to << " on its own";
    joined += with;
  }
  std::printf("the returning player changed scene %d times with the wall\n", joined);
  EXPECT_GE(joined, 2);
}

// Every change a player made from a scene to the same scene, from `fromNs` on: a wall of
// scenes that are all visible never starts a scene again on purpose.
std::vector<std::string> Restarts(const std::vector<Line>& lines, size_t pc, int64_t fromNs) {
  std::vector<std::string> out;
  for (const Line& l : lines) {
    size_t at = l.text.find(kChangeLine);
    int a = 0, b = 0;
    if (l.pc != pc || l.ns < fromNs || at == std::string::npos ||
        std::sscanf(l.text.c_str() + at, "Scene changing from %d to %d", &a, &b) != 2)
      continue;
    if (a == b) out.push_back(l.text);
  }
  return out;
}

// The master killed five times; each time it is started again and told to play, so the
// wall keeps three players. Exactly one other player takes the clock, its first tick within
// two tick periods of the old master's last, and ticks without a second gap; on every
// player still running, the scene that played across the kill ends within a tick of its
// time, the scene changes stay together, and no scene starts again.
TEST(WallClockTest, KilledMasterIsReplacedByOneMasterWithoutASecondGap) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int> sceneMs = {3000, 3000, 3000};
  ClockWall w(3, 3, Layout(sceneMs));
  ASSERT_TRUE(w.Error().empty()) << w.Error();
  wallsim::Observer obs(w.W());
  ASSERT_TRUE(obs.Error().empty()) << obs.Error();
  StartWall(w);
  std::vector<std::pair<int64_t, uint32_t>> ticks;
  auto collect = [&] {
    auto t = Ticks(obs.Take());
    ticks.insert(ticks.end(), t.begin(), t.end());
  };
  int64_t worstGap = 0, worstTick = 0, worstSpread = 0;
  int collisions = 0, checkedScenes = 0;
  int pending = -1;  // the killed player, started again and to be told to play
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int master = -1;
    ASSERT_TRUE(Until([&] { return (master = w.Master()) >= 0 && master != pending; }, 8s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 * round));  // somewhere in a tick
    collect();
    const uint32_t old = HostOrder(w.W().pc(master).Address());
    const int64_t killedNs = NowNs();
    w.Kill(master);
    if (pending >= 0) {
      ASSERT_TRUE(w.Play(pending));
    }
    // The scene that played at the kill ends, and the next one runs its time, under the new
    // master.
    std::this_thread::sleep_for(8s);
    collect();
    const int64_t roundEndNs = NowNs();
    int64_t lastOld = 0;
    for (auto& [ns, s] : ticks)
      if (s == old && ns <= killedNs + 50 * kMs) lastOld = std::max(lastOld, ns);
    if (lastOld == 0) {
      std::string seen;
      for (auto& [ns, s] : ticks) seen += " " + wallsim::AddressText(s) + "@" + std::to_string((ns - killedNs) / kMs);
      FAIL() << "no tick of PC " << master << " before its kill; ticks:" << seen;
    }
    std::vector<std::pair<int64_t, uint32_t>> after;
    for (auto& t : ticks)
      if (t.first > killedNs + 50 * kMs) after.push_back(t);
    ASSERT_FALSE(after.empty()) << "no master after the kill";
    const uint32_t next = after.back().second;
    EXPECT_NE(next, old);
    const int64_t gap = (after.front().first - lastOld) / kMs;
    std::printf("round %d: PC %d killed; first tick of the new master %s %lld ms after the last one\n", round, master,
                wallsim::AddressText(next).c_str(), static_cast<long long>(gap));
    // Not before the old master's next tick was due; within two tick periods (a late one's
    // slack on a loaded machine).
    EXPECT_GT(gap, kTickMs);
    EXPECT_LT(gap, 2 * kTickMs + kSlackMs);
    // Exactly one new master, from its first tick on.
    int64_t prev = 0;
    for (auto& [ns, s] : after) {
      if (s != next) {
        ADD_FAILURE() << "a second master, " << wallsim::AddressText(s) << ", "
                      << (ns - after.front().first) / kMs << " ms after the first tick of " << wallsim::AddressText(next);
        ++collisions;
        continue;
      }
      if (prev != 0) {
        worstTick = std::max(worstTick, (ns - prev) / kMs);
        EXPECT_LT(ns - prev, (kTickMs + kSlackMs) * kMs) << "a second gap";
      }
      prev = ns;
    }
    worstGap = std::max(worstGap, gap);
    std::vector<size_t> alive;
    for (size_t i = 0; i < 3; ++i)
      if (static_cast<int>(i) != master && static_cast<int>(i) != pending) alive.push_back(i);
    const std::vector<Line> lines = w.Lines();
    // On every player still running: the scene that played across the kill, and those
    // after it, ran their time to within a tick; none started again.
    auto all = Changes(lines, 3, killedNs - 4000 * kMs);
    for (size_t pc : alive) {
      const std::string who = "PC " + std::to_string(pc);
      const std::vector<Change>& v = all[pc];
      bool across = false;
      for (size_t k = 1; k < v.size(); ++k) {
        if (v[k - 1].ns < killedNs && v[k].ns > killedNs) {
          across = true;
          std::printf("round %d: %s's scene %d across the kill ran %lld ms\n", round, who.c_str(), v[k - 1].to,
                      static_cast<long long>((v[k].ns - v[k - 1].ns) / kMs));
        }
      }
      EXPECT_TRUE(across) << who << ": the scene that played at the kill never ended";
      checkedScenes += ExpectScenesOnTime(v, sceneMs, killedNs - 4000 * kMs, roundEndNs, who);
      for (const std::string& r : Restarts(lines, pc, killedNs - 4000 * kMs))
        ADD_FAILURE() << who << " started its scene again: " << r;
    }
    // The players still running change scene within a tick of each other, from the new
    // master's first tick on.
    auto changes = Changes(lines, 3, after.front().first);
    ASSERT_GE(changes[alive[0]].size(), 1u) << "no scene change under the new master";
    for (const Change& c : changes[alive[0]])
      for (size_t k = 1; k < alive.size(); ++k) {
        int64_t best = INT64_MAX;
        for (const Change& o : changes[alive[k]])
          if (o.to == c.to) best = std::min<int64_t>(best, std::llabs(o.ns - c.ns));
        EXPECT_LT(best, kTickMs * kMs) << "scene " << c.to;
        if (best != INT64_MAX) worstSpread = std::max(worstSpread, best / kMs);
      }
    // The killed player comes back; it is told to play in the next round.
    ASSERT_TRUE(w.Start(master));
    ASSERT_TRUE(Until([&] { return w.Up(master); }, 30s)) << w.Output(master);
    // Long enough to hear the new master (a player that never heard one takes the clock
    // as soon as it is told to play, as on a wall's first start).
    std::this_thread::sleep_for(2500ms);
    pending = master;
    ticks.clear();
  }
  std::printf("worst silence %lld ms, worst tick interval of a new master %lld ms, %d simultaneous claims, "
              "scene changes at most %lld ms apart, %d scenes checked\n",
              static_cast<long long>(worstGap), static_cast<long long>(worstTick), collisions,
              static_cast<long long>(worstSpread), checkedScenes);
}

// A host on the wall's subnet that runs no player broadcasts 49-byte datagrams of the
// scene kind, with the wall's id, to the clock port ten times a second: the wall keeps
// its master and its scene times.
TEST(WallClockTest, OtherKindsOnTheClockPortLeaveTheScheduleAlone) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int> sceneMs = {3000, 3000, 3000};
  ClockWall w(4, 3, Layout(sceneMs));
  ASSERT_TRUE(w.Error().empty()) << w.Error();
  wallsim::Observer obs(w.W());
  ASSERT_TRUE(obs.Error().empty()) << obs.Error();
  StartWall(w);
  // The wall's id, as its ticks carry it.
  std::vector<wallsim::SyncDatagram> got;
  ASSERT_TRUE(Until([&] {
    for (auto& d : obs.Take())
      if (d.dstPort == 20001 && d.data.size() == 49 && d.data[0] == 0x81) got.push_back(d);
    return !got.empty();
  }, 5s));
  std::vector<uint8_t> forged(49, 0);
  forged[0] = 0x82;
  forged[17] = got[0].data[17];
  forged[18] = got[0].data[18];
  in_addr host{};
  ::inet_pton(AF_INET, w.W().pc(3).Address().c_str(), &host);
  std::memcpy(forged.data() + 29, &host.s_addr, 4);
  int fd = -1;
  w.W().pc(3).RunInside([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(20001);
  ::inet_pton(AF_INET, w.W().BroadcastAddress().c_str(), &to.sin_addr);
  const int64_t fromNs = NowNs();
  int sent = 0;
  for (auto end = Clock::now() + 12s; Clock::now() < end; std::this_thread::sleep_for(100ms))
    sent += ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 49;
  ::close(fd);
  const int64_t toNs = NowNs();
  EXPECT_GT(sent, 100);
  auto ticks = Ticks(obs.Take());
  int64_t prev = fromNs, worst = 0;
  for (auto& [ns, s] : ticks) {
    if (ns < fromNs || ns > toNs) continue;
    worst = std::max(worst, (ns - prev) / kMs);
    prev = ns;
  }
  worst = std::max(worst, (toNs - prev) / kMs);
  std::printf("%d foreign datagrams; the longest time without a tick %lld ms\n", sent, static_cast<long long>(worst));
  EXPECT_LT(worst, kTickMs + kSlackMs);
  auto changes = Changes(w.Lines(), 3, fromNs - 4000 * kMs);
  for (size_t pc = 0; pc < 3; ++pc) {
    int n = ExpectScenesOnTime(changes[pc], sceneMs, fromNs - 4000 * kMs, toNs, "PC " + std::to_string(pc));
    std::printf("PC %zu: %d scenes ran their time during the stream\n", pc, n);
    EXPECT_GE(n, 3) << "PC " << pc;
  }
}

// A host on the subnet that runs no player writes other addresses into the sender field: a
// tick naming an address lower than every player's (once, then every 4 s), and scene
// datagrams naming the master with an elapsed time near the end of every scene (each
// second). The datagram's sender field is not the address it came from: the wall keeps its
// master, its ticks and its scene times.
TEST(WallClockTest, DatagramsNamingAnotherSenderLeaveTheScheduleAlone) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int> sceneMs = {3000, 3000, 3000};
  ClockWall w(4, 3, Layout(sceneMs));
  ASSERT_TRUE(w.Error().empty()) << w.Error();
  wallsim::Observer obs(w.W());
  ASSERT_TRUE(obs.Error().empty()) << obs.Error();
  StartWall(w);
  std::vector<wallsim::SyncDatagram> got;
  ASSERT_TRUE(Until([&] {
    for (auto& d : obs.Take())
      if (d.dstPort == 20001 && d.data.size() == 49 && d.data[0] == 0x81) got.push_back(d);
    return !got.empty();
  }, 5s));
  const int16_t wallId = static_cast<int16_t>(got[0].data[17] | got[0].data[18] << 8);
  uint32_t master = 0;
  std::memcpy(&master, got[0].data.data() + 29, 4);
  const uint32_t lowest = wallsync::InetAddr("1.1.1.1");
  ASSERT_LT(ntohl(lowest), HostOrder(w.W().pc(0).Address()));
  auto send = [&](int port, const wallsync::_SyncPacket& p) {
    const wallsync::SyncBytes b = p.Encode();
    return BroadcastFrom(w.W(), w.W().pc(3), port, b.data(), b.size());
  };
  const int64_t fromNs = NowNs();
  int ticks = 0, scenes = 0;
  const auto start = Clock::now();
  for (int second = 0; second < 16; ++second) {
    if (second % 4 == 0) {
      wallsync::_SyncPacket tick;
      tick.type = wallsync::TLC_CLOCK_SYNC;
      tick.wallId = wallId;
      tick.sender = lowest;
      tick.valueB = 0;
      ticks += send(20001, tick);
    }
    for (int16_t scene = 0; scene < 3; ++scene) {
      wallsync::_SyncPacket sc;
      sc.type = wallsync::TLC_SCENE_SYNC;
      sc.wallId = wallId;
      sc.sceneIndex = scene;
      sc.sender = master;
      sc.valueA = 2800;  // 200 ms before the scene's end
      sc.valueB = 200;
      scenes += send(20002, sc);
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
  const int64_t toNs = NowNs();
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(scenes, 48);
  int64_t prev = fromNs, worst = 0;
  int forgedHeard = 0;
  for (auto& [ns, s] : Ticks(obs.Take())) {
    if (ns < fromNs || ns > toNs) continue;
    if (s == ntohl(lowest)) {
      ++forgedHeard;
      continue;
    }
    worst = std::max(worst, (ns - prev) / kMs);
    prev = ns;
  }
  worst = std::max(worst, (toNs - prev) / kMs);
  std::printf("%d forged ticks (%d seen on the bridge), %d forged scene datagrams; the longest time without a "
              "player's tick %lld ms\n",
              ticks, forgedHeard, scenes, static_cast<long long>(worst));
  EXPECT_LT(worst, kTickMs + kSlackMs);
  auto changes = Changes(w.Lines(), 3, fromNs - 4000 * kMs);
  for (size_t pc = 0; pc < 3; ++pc) {
    int n = ExpectScenesOnTime(changes[pc], sceneMs, fromNs - 4000 * kMs, toNs, "PC " + std::to_string(pc));
    std::printf("PC %zu: %d scenes ran their time under the forged datagrams\n", pc, n);
    EXPECT_GE(n, 3) << "PC " << pc;
  }
  for (size_t pc = 0; pc < 3; ++pc)
    EXPECT_NE(w.Output(pc).find("names 1.1.1.1 as its sender: dropped"), std::string::npos) << w.Output(pc);
}

}  // namespace
}  // namespace wallclock
