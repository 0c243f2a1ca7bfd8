// Three players in three network namespaces on one bridge: the clock election after a
// simultaneous start and after the master is killed, scene changes on the master's tick,
// a player behind the others pulled forward, and a PC whose tick count wraps. The players
// are this program itself, re-run with the wall sync core over a content of a few scenes.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/Bytes.h>
#include <platform/Time.h>
#include <wallsim/Observer.h>
#include <wallsim/Wall.h>

#include "FakeScenes.h"
#include "sync/StateLogger.h"
#include "sync/WallSync.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace wallsync {
namespace {

constexpr const char* kPlayerEnv = "TILORA_SYNC_TEST_PLAYER";
// In a player's data root: how long its scene changes take (ms).
constexpr const char* kLagFile = "scene_lag_ms";

#define SKIP_WITHOUT_ROOT() \
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why

// The player's content: scenes of fixed play times; a lag makes each scene change take that
// long (a slow media start), and a move of the current scene's start is reported. The lag is
// read from the file lagFile at each change, so a test can slow a player down once it knows
// which one is not the master.
class PlayerScenes : public FakeScenes {
 public:
  PlayerScenes(std::vector<uint32_t> times, fs::path lagFile)
      : FakeScenes(std::move(times)), lagged_(this, std::move(lagFile)) {
    change_ = &lagged_;
  }
  // The change stamps the scene's start itself: every stamp that comes here is a move.
  void SetSceneStartedTime(int index, uint32_t tick) override {
    uint32_t old = Started(index);
    FakeScenes::SetSceneStartedTime(index, tick);
    int32_t delta = static_cast<int32_t>(tick - old);
    if (index == GetCurrentScenePosition() && delta < 0) {
      std::printf("CATCHUP %d delta=%d since=%u\n", index, delta, plat::TickCount() - lagged_.changeTick.load());
      std::fflush(stdout);
    }
  }

 private:
  // The fake's change after the lag; the scene starts when the lag is over.
  struct LaggedChange : ISceneChange {
    LaggedChange(FakeScenes* scenes, fs::path file) : scenes(scenes), lagFile(std::move(file)) {}
    bool ChangeScene(const SceneChangeOrder& order, uint32_t* started) override {
      int lagMs = 0;
      if (std::ifstream in(lagFile); in) in >> lagMs;
      if (lagMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lagMs));
      bool ok = scenes->OwnChange()->ChangeScene(order, started);
      changeTick = plat::TickCount();
      std::printf("CHANGE %d %d tick=%u\n", order.from, order.to, changeTick.load());
      std::fflush(stdout);
      return ok;
    }
    FakeScenes* scenes;
    fs::path lagFile;
    std::atomic<uint32_t> changeTick{0};
  };
  LaggedChange lagged_;
};

std::vector<uint32_t> ParseTimes(const char* s) {
  std::vector<uint32_t> out;
  std::stringstream in(s ? s : "3000,3000,3000");
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(static_cast<uint32_t>(std::stoul(part)));
  return out;
}

// The player: runs only when re-run by the tests below inside a PC of the wall.
TEST(WallNetnsTest, DISABLED_Player) {
  const char* addr = std::getenv(kPlayerEnv);
  if (addr == nullptr) GTEST_SKIP() << "runs only as a player of the namespace tests";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fs::path root = std::getenv("TILORA_ROOT");
  PlayerScenes scenes(ParseTimes(std::getenv("SYNC_SCENES")), root / kLagFile);
  fs::create_directories(root / "d" / "Lumetra" / "log");
  WallSyncSettings s;
  s.bindAddr = addr;
  s.baseDir = "D:\\Lumetra";
  WallSync sync;
  ASSERT_TRUE(sync.Start(s));
  std::printf("START tick=%u\n", plat::TickCount());
  std::fflush(stdout);
  scenes.SetCurrent(0, plat::TickCount());
  sync.SetContent(&scenes, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  sync.Stop();
  std::printf("STOPPED\n");
  std::fflush(stdout);
}

struct Tick {
  int64_t ns;
  uint32_t sender;
};

// Clock datagrams: the sender field of each.
std::vector<Tick> Ticks(const std::vector<wallsim::SyncDatagram>& got) {
  std::vector<Tick> out;
  for (const auto& d : got)
    if (d.dstPort == 20001 && d.data.size() == 49 && d.data[0] == 0x81)
      out.push_back({d.ns, plat::LoadU32(d.data.data() + 29)});
  return out;
}

class WallRun {
 public:
  explicit WallRun(const wallsim::WallOptions& opt) : wall_(opt) {}
  bool Ok() { return wall_.Error().empty(); }
  const std::string& Error() { return wall_.Error(); }
  void StartAll(const std::map<size_t, std::vector<std::string>>& extraEnv = {}) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    for (size_t i = 0; i < wall_.Size(); ++i) {
      std::vector<std::string> env = {std::string(kPlayerEnv) + "=" + wall_.pc(i).Address(), "TILORA_DEBUG=0",
                                      "SYNC_SCENES=" + scenes_};
      if (auto it = extraEnv.find(i); it != extraEnv.end()) env.insert(env.end(), it->second.begin(), it->second.end());
      players_.push_back(wall_.pc(i).Start(
          {self.string(), "--gtest_filter=WallNetnsTest.DISABLED_Player", "--gtest_also_run_disabled_tests"}, env));
      ASSERT_NE(players_.back(), nullptr);
    }
  }
  // Collects datagrams for ms; everything is kept in all_.
  std::vector<wallsim::SyncDatagram> Collect(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
    std::vector<wallsim::SyncDatagram> got = observer_->Take();
    all_.insert(all_.end(), got.begin(), got.end());
    return got;
  }
  // Waits until one sender alone sends the clock for `stable`; its address (host order of
  // the field's bytes), or 0 after the limit.
  uint32_t WaitOneMaster(std::chrono::seconds limit, std::chrono::seconds stable, uint32_t not_ = 0) {
    auto end = Clock::now() + limit;
    uint32_t master = 0;
    auto since = Clock::now();
    while (Clock::now() < end) {
      std::vector<Tick> ticks = Ticks(Collect(500ms));
      std::set<uint32_t> senders;
      for (const Tick& t : ticks) senders.insert(t.sender);
      if (senders.size() == 1 && *senders.begin() != not_) {
        if (*senders.begin() != master) {
          master = *senders.begin();
          since = Clock::now();
        } else if (Clock::now() - since >= stable) {
          return master;
        }
      } else if (!senders.empty()) {
        master = 0;
      }
    }
    return 0;
  }
  void MakeObserver() { observer_ = std::make_unique<wallsim::Observer>(wall_); }
  wallsim::Observer& Obs() { return *observer_; }
  wallsim::Wall& W() { return wall_; }
  wallsim::Child& Player(size_t i) { return *players_.at(i); }
  size_t IndexOf(uint32_t field) {
    for (size_t i = 0; i < wall_.Size(); ++i)
      if (InetAddr(wall_.pc(i).Address()) == field) return i;
    return wall_.Size();
  }
  std::vector<wallsim::SyncDatagram>& All() { return all_; }
  std::string scenes_ = "3000,3000,3000";

 private:
  wallsim::Wall wall_;
  std::unique_ptr<wallsim::Observer> observer_;
  std::vector<std::unique_ptr<wallsim::Child>> players_;
  std::vector<wallsim::SyncDatagram> all_;
};

struct Change {
  int to;
  uint32_t tick;
};

// The scene changes a player made, in order, with its tick count at each.
std::vector<Change> Changes(const std::string& out) {
  std::vector<Change> v;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int from = 0, to = 0;
    unsigned tick = 0;
    if (std::sscanf(line.c_str(), "CHANGE %d %d tick=%u", &from, &to, &tick) == 3) v.push_back({to, tick});
  }
  return v;
}

// The players changed to the same scenes in the same order, each change on every player
// within half a clock period of the others (so on the same master tick); with tick counts
// that are not comparable (clock offsets), only the order. The number of changes all made.
int ExpectChangesInStep(std::vector<std::vector<Change>> all, bool compareTicks, int* maxApartMs = nullptr) {
  size_t n = all[0].size();
  for (const auto& v : all) n = std::min(n, v.size());
  for (size_t k = 0; k < n; ++k) {
    for (size_t p = 1; p < all.size(); ++p) {
      EXPECT_EQ(all[p][k].to, all[0][k].to) << "change " << k << " of player " << p;
      if (compareTicks) {
        int32_t d = static_cast<int32_t>(all[p][k].tick - all[0][k].tick);
        EXPECT_LT(std::abs(d), 500) << "change " << k << " of player " << p << " " << d << " ms apart";
        if (maxApartMs != nullptr) *maxApartMs = std::max(*maxApartMs, std::abs(d));
      }
    }
  }
  return static_cast<int>(n);
}

TEST(WallNetnsTest, OneMasterSameTickAndANewMasterAfterAKill) {
  SKIP_WITHOUT_ROOT();
  wallsim::WallOptions opt;
  opt.pcs = 3;
  WallRun run(opt);
  ASSERT_TRUE(run.Ok()) << run.Error();
  run.MakeObserver();
  ASSERT_TRUE(run.Obs().Error().empty()) << run.Obs().Error();
  auto t0 = Clock::now();
  run.StartAll();
  uint32_t master = run.WaitOneMaster(40s, 3s);
  ASSERT_NE(master, 0u) << "no single clock master";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0 - 3s);
  std::printf("election after a simultaneous start: one master (%s) within %lld ms\n", InetText(master).c_str(),
              static_cast<long long>(took.count()));
  RecordProperty("election_ms", static_cast<int>(took.count()));

  // Scene changes: 3 s scenes, so a few changes in 10 s.
  run.Collect(9s);
  wallsim::WallReport r = wallsim::Analyze(run.All());
  std::printf("%s\n", wallsim::ReportText(r).c_str());
  int apart = 0;
  int inStep = ExpectChangesInStep({Changes(run.Player(0).Output()), Changes(run.Player(1).Output()),
                                    Changes(run.Player(2).Output())},
                                   true, &apart);
  EXPECT_GE(inStep, 2);
  std::printf("%d scene changes, players at most %d ms apart\n", inStep, apart);

  size_t mi = run.IndexOf(master);
  ASSERT_LT(mi, 3u);
  auto t1 = Clock::now();
  run.Player(mi).Kill(SIGKILL);
  run.Player(mi).Wait(5s);
  uint32_t next = run.WaitOneMaster(40s, 3s, master);
  ASSERT_NE(next, 0u) << "no new master after the kill";
  EXPECT_NE(next, master);
  auto took2 = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1 - 3s);
  std::printf("after the master was killed: one new master (%s) within %lld ms\n", InetText(next).c_str(),
              static_cast<long long>(took2.count()));

  // The play-state file of a player carries its content and scene.
  size_t other = (mi + 1) % 3;
  std::ifstream in(run.W().pc(other).DataRoot() / "d" / "Lumetra" / "log" / "playstate.log", std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  PlayStateRecord rec;
  ASSERT_TRUE(rec.Decode(b.data(), b.size()));
  EXPECT_EQ(b.size(), kPlayStateRecordSize);
  EXPECT_EQ(rec.contentId, "0123ABCD-0000-1111-2222-333344445555");
  EXPECT_GE(rec.sceneIndex, 1);  // scene numbers start at 1
}

// One PC starts short of its tick wrap, another is slow to change scenes (600 ms): the
// wall passes the wrap in step, and the slow one is pulled forward, never within 2 s of
// its change. The slow one is chosen once the election has settled, among the PCs that
// are not the master (a slow master would pull the others instead).
TEST(WallNetnsTest, WallPassesATickWrapAndPullsASlowPlayerForward) {
  SKIP_WITHOUT_ROOT();
  // The wrap comes this long after the start; SYNC_WRAP_LEAD_S sets it (60 for the full run).
  const char* lead = std::getenv("SYNC_WRAP_LEAD_S");
  // Long enough for three players to start on a loaded machine under a sanitizer.
  auto before = std::chrono::seconds(lead ? std::atoi(lead) : 12);
  wallsim::WallOptions opt;
  opt.pcs = 3;
  opt.pc.resize(3);
  opt.pc[0].clockOffset = wallsim::OffsetBeforeTickWrap(before);
  auto t0 = Clock::now();
  WallRun run(opt);
  ASSERT_TRUE(run.Ok()) << run.Error();
  run.scenes_ = "5000,5000,5000";
  run.MakeObserver();
  run.StartAll();
  uint32_t master = run.WaitOneMaster(40s, 3s);
  ASSERT_NE(master, 0u) << "no single clock master";
  size_t mi = run.IndexOf(master);
  ASSERT_LT(mi, 3u);
  // Not the master, and not the wrapping PC when another is free.
  const size_t slowPc = mi == 2 ? 1 : 2;
  {
    std::ofstream lag(run.W().pc(slowPc).DataRoot() / kLagFile);
    lag << 600;
  }
  std::printf("master: PC %zu; slow: PC %zu\n", mi, slowPc);
  // The master must stay the master for the pull to go one way.
  auto sameMaster = [&] {
    for (const Tick& t : Ticks(run.All()))
      if (t.sender != master) return false;
    return true;
  };
  run.All().clear();
  // Until the wrapped PC made two changes after its wrap and the slow one was moved; the
  // move needs a tick on which the others' reports came before its own, so allow a few scenes.
  auto postWrap = [](const std::string& out) {
    int n = 0;
    for (const Change& c : Changes(out))
      if (c.tick < 0x10000000u) ++n;
    return n;
  };
  auto end = t0 + before + 40s;
  while (Clock::now() < t0 + before + 9s) run.Collect(500ms);
  while (Clock::now() < end && (postWrap(run.Player(0).Output()) < 2 ||
                                run.Player(slowPc).Output().find("CATCHUP") == std::string::npos))
    run.Collect(500ms);
  run.Collect(0ms);
  EXPECT_TRUE(sameMaster()) << "the clock master changed during the run";
  std::string out = run.Player(0).Output();
  // The wrapped PC kept changing scenes after its wrap.
  unsigned startTick = 0;
  size_t at = out.find("START tick=");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "START tick=%u", &startTick), 1) << out;
  EXPECT_GT(startTick, 0xFFFF0000u) << "the PC's clock did not start short of its wrap";
  int after = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned tick = 0;
    int from = 0, to = 0;
    if (std::sscanf(line.c_str(), "CHANGE %d %d tick=%u", &from, &to, &tick) == 3 && tick < 0x10000000u) ++after;
  }
  EXPECT_GE(after, 2) << out;
  int inStep = ExpectChangesInStep({Changes(out), Changes(run.Player(1).Output()), Changes(run.Player(2).Output())},
                                   false);
  EXPECT_GE(inStep, 2);

  // The slow PC is pulled forward by what it really lagged behind the other PC that is not
  // the wrapped one (their tick counts are comparable): its lag file's 600 ms, and more when
  // a loaded machine held its change up.
  const size_t refPc = slowPc == 1 ? 2 : 1;
  const std::vector<Change> refChanges = Changes(run.Player(refPc).Output());
  std::string slow = run.Player(slowPc).Output();
  std::istringstream slowLines(slow);
  int moves = 0;
  Change last{-1, 0};
  while (std::getline(slowLines, line)) {
    int index = 0, delta = 0, from = 0;
    unsigned since = 0, tick = 0;
    if (std::sscanf(line.c_str(), "CHANGE %d %d tick=%u", &from, &index, &tick) == 3) {
      last = {index, tick};
      continue;
    }
    if (std::sscanf(line.c_str(), "CATCHUP %d delta=%d since=%u", &index, &delta, &since) != 3) continue;
    ++moves;
    EXPECT_GE(since, SceneSync::kRecentChangeMs) << line;
    EXPECT_LE(delta, -400) << line;
    // The other PC's change to this scene, the last one before the slow PC's.
    int64_t lag = -1;
    for (const Change& c : refChanges)
      if (c.to == last.to && c.tick <= last.tick && last.tick - c.tick < 5000) lag = last.tick - c.tick;
    ASSERT_GE(lag, 0) << "no change of the other PC to scene " << last.to << "\n" << slow;
    EXPECT_NEAR(-delta, lag, 300) << line << ", the slow PC changed " << lag << " ms after the other";
    std::printf("slow PC moved %d ms, having changed %lld ms after the other\n", -delta, static_cast<long long>(lag));
  }
  EXPECT_GE(moves, 1) << slow;
  // The others are moved only when a loaded machine really held one of them up: by less
  // than a scene's length, where a wrap taken wrongly would move one by days.
  for (size_t i = 0; i < 3; ++i) {
    if (i == slowPc) continue;
    std::istringstream other(run.Player(i).Output());
    while (std::getline(other, line)) {
      int index = 0, delta = 0;
      unsigned since = 0;
      if (std::sscanf(line.c_str(), "CATCHUP %d delta=%d since=%u", &index, &delta, &since) != 3) continue;
      std::printf("PC %zu moved %d ms as well (a loaded machine)\n", i, -delta);
      EXPECT_LT(std::abs(delta), 2000) << "PC " << i << ": " << line;
      EXPECT_GE(since, SceneSync::kRecentChangeMs) << line;
    }
  }
}

}  // namespace
}  // namespace wallsync
