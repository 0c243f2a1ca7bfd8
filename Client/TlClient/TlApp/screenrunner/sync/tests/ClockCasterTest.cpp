// The wall clock in one process: what a player announces on each tick. Time is a counter
// the test moves, except where the ticks come over a real socket.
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

// Scene announcements of one player driven tick by tick.
class SceneTickTest : public ::testing::Test {
 protected:
  SceneTickTest() : p("10.9.0.1", &now) {}
  void SetUp() override {
    now = 100000;
    scenes.SetCurrent(0, 100000);
    p.caster.SetContent(&scenes, nullptr);
    p.caster.Resume();
  }
  // One tick of the given master at now + ms.
  void Tick(uint32_t ms, const char* master = "10.9.0.1") {
    now += ms;
    EXPECT_TRUE(p.caster.ProcClock(InetAddr(master)));
  }
  std::atomic<uint32_t> now{100000};
  Player p;
  FakeScenes scenes{{3000, 5000, 4000}, {false, true, false}};
};

TEST_F(SceneTickTest, FirstFourTicksAfterNewContentAnnounceNoScene) {
  for (int i = 0; i < 4; ++i) Tick(100);
  EXPECT_TRUE(p.Scenes().empty());
  // Each of them tells the wall this player plays.
  EXPECT_EQ(p.Presence().size(), 4u);
  for (const _SyncPacket& q : p.Presence()) {
    EXPECT_EQ(q.type, TLC_SCENE_SYNC);
    EXPECT_EQ(InetText(q.sender), "10.9.0.1");
  }
  Tick(100);
  EXPECT_EQ(p.Presence().size(), 4u);
  std::vector<_SyncPacket> s = p.Scenes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].type, TLC_SCENE_SYNC);
  EXPECT_EQ(s[0].sceneIndex, 0);
  EXPECT_EQ(s[0].valueA, 500u);
  EXPECT_EQ(s[0].valueB, 2500u);
  EXPECT_EQ(s[0].wallId, 7);
  EXPECT_EQ(InetText(s[0].sender), "10.9.0.1");
}

TEST_F(SceneTickTest, MasterAnnouncesTheNextVisibleSceneOthersSayNothing) {
  for (int i = 0; i < 5; ++i) Tick(100);
  Tick(2600);  // 3100 ms: scene 0 ended; scene 1 is hidden
  _SyncPacket last = p.Scenes().back();
  EXPECT_EQ(last.sceneIndex, 2);
  EXPECT_EQ(last.valueA, ~0ULL);
  EXPECT_EQ(last.valueB, ~0ULL);
  EXPECT_EQ(scenes.Started(2), now.load());
  Tick(100, "10.9.0.2");  // still ended on a player that is not the master
  last = p.Scenes().back();
  EXPECT_EQ(last.sceneIndex, -1);
  EXPECT_EQ(last.valueA, ~0ULL);
}

TEST_F(SceneTickTest, SceneChangedWhileTheTickLooksAheadKeepsTheChangesStart) {
  // A scene datagram handled on the wall sync's thread changes to scene 2, 40 ms after this
  // tick read the clock, while the tick is finding the scene after the one that ended.
  for (int i = 0; i < 5; ++i) Tick(100);
  scenes.ChangeWhenLookedUp(2, now + 2600 + 40);
  Tick(2600);
  EXPECT_EQ(scenes.Started(2), now + 40) << "the tick's earlier stamp replaced the change's";
  EXPECT_EQ(p.Scenes().back().sceneIndex, 2);
}

TEST_F(SceneTickTest, OneVisibleSceneStartsAgain) {
  FakeScenes one{{1000, 1000}, {true, false}};
  one.SetCurrent(1, now);
  p.caster.SetContent(&one, nullptr);
  for (int i = 0; i < 5; ++i) Tick(100);
  Tick(600);
  EXPECT_EQ(p.Scenes().back().sceneIndex, 1);
  EXPECT_EQ(p.Scenes().back().valueA, ~0ULL);
}

TEST_F(SceneTickTest, EditModeSendsEditSyncEveryTickAndNeverAdvances) {
  p.caster.SetEditMode(true);
  Tick(100);
  Tick(5000);  // past the play time: no advance in edit mode
  std::vector<_SyncPacket> s = p.Scenes();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].type, TLC_EDIT_SYNC);
  EXPECT_EQ(s[1].sceneIndex, 0);
  EXPECT_EQ(s[1].valueA, 0u);
  EXPECT_EQ(s[1].valueB, 5100u);
  p.caster.SetEditMode(false);
  Tick(1);  // the tick counter did not move in edit mode: still silent
  EXPECT_EQ(p.Scenes().size(), 2u);
}

TEST_F(SceneTickTest, SceneEndsOnTimeAcrossTheTickWrap) {
  now = 0xFFFFF000u;
  scenes.SetCurrent(0, now);
  p.caster.SetContent(&scenes, nullptr);
  for (int i = 0; i < 5; ++i) Tick(500);  // 2500 ms, past the wrap
  EXPECT_EQ(p.Scenes().back().valueA, 2500u);
  EXPECT_EQ(p.Scenes().back().sceneIndex, 0);
  Tick(600);
  EXPECT_EQ(p.Scenes().back().sceneIndex, 2);
  EXPECT_EQ(p.Scenes().back().valueA, ~0ULL);
}

TEST_F(SceneTickTest, IgnoreClockAndSingleMedia) {
  p.caster.SetIgnoreClock(true);
  EXPECT_FALSE(p.caster.ProcClock(InetAddr("10.9.0.1")));
  p.caster.SetIgnoreClock(false);
  p.caster.SetSingleMediaMode(true, 3);
  for (int i = 0; i < 6; ++i) Tick(100);
  EXPECT_TRUE(p.Scenes().empty());
  ASSERT_FALSE(p.sent.empty());
  for (const Sent& s : p.sent) {
    EXPECT_EQ(s.port, 20003);
    EXPECT_EQ(s.p.type, TLC_POSITION_SYNC);
  }
}

// The media step moved the running scene's start: only that scene's next report is dropped.
TEST_F(SceneTickTest, SkipFlagDropsOneReportOfTheRunningScene) {
  for (int i = 0; i < 5; ++i) Tick(100);
  ASSERT_EQ(p.Scenes().size(), 1u);
  scenes.RaiseSkip(0);
  Tick(100);
  EXPECT_EQ(p.Scenes().size(), 1u);
  EXPECT_EQ(p.Presence().size(), 5u) << "four silent ticks and the skipped report";
  Tick(100);
  ASSERT_EQ(p.Scenes().size(), 2u);
  EXPECT_EQ(p.Scenes().back().valueA, 700u);
}

// A raised skip flag never swallows a scene change (the scene timer restarts either way, so a
// swallowed one left the old scene on screen a tick longer), and no flag outlives the change.
TEST(ClockCasterSkipTest, SceneChangeIsAnnouncedWhateverSkipFlagIsRaised) {
  struct Case {
    const char* name;
    std::vector<bool> hidden;
    int first;
    std::vector<int> raised;
    int next;
  };
  const Case cases[] = {
      {"flag of the ending scene", {false, true, false}, 0, {0}, 2},
      {"flag left on the next scene", {false, true, false}, 0, {2}, 2},
      {"both flags", {false, true, false}, 0, {0, 2}, 2},
      {"one visible scene starting again", {true, true, false}, 2, {2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> now{100000};
    Player p("10.9.0.1", &now);
    FakeScenes scenes{{3000, 5000, 4000}, c.hidden};
    scenes.SetCurrent(c.first, now);
    p.caster.SetContent(&scenes, nullptr);
    p.caster.Resume();
    auto tick = [&](uint32_t ms) {
      now += ms;
      EXPECT_TRUE(p.caster.ProcClock(InetAddr("10.9.0.1")));
    };
    for (int i = 0; i < 5; ++i) tick(100);
    ASSERT_EQ(p.Scenes().size(), 1u);
    for (int i : c.raised) scenes.RaiseSkip(i);
    SceneInfo first;
    ASSERT_TRUE(scenes.GetScene(c.first, &first));
    tick(first.playTimeMs);
    ASSERT_EQ(p.Scenes().size(), 2u);
    EXPECT_EQ(p.Scenes().back().sceneIndex, c.next);
    EXPECT_EQ(p.Scenes().back().valueA, ~0ULL);
    EXPECT_EQ(scenes.Started(c.next), now.load());
    // The scene sync changes the scene; its first report goes out.
    scenes.SetCurrent(c.next, now);
    tick(100);
    ASSERT_EQ(p.Scenes().size(), 3u);
    EXPECT_EQ(p.Scenes().back().sceneIndex, c.next);
    EXPECT_EQ(p.Scenes().back().valueA, 100u);
    for (int i : c.raised) EXPECT_FALSE(scenes.IsSkipSendSceneSync(i)) << "scene " << i;
  }
}

// Scenes whose screens report their groups, sources and positions.
class ReportingScenes : public FakeScenes {
 public:
  using FakeScenes::FakeScenes;
  bool GetSceneReport(int index, SceneReport* out) override {
    if (index != GetCurrentScenePosition()) return false;
    out->continueFlag = true;
    out->hasContentId = true;
    out->contentId.fill(0xAB);
    ScreenReport a;
    a.syncGroup = 4;
    a.mediaContentsId = 11;
    a.hasGroup = true;
    a.sourceIndex = 2;
    a.mediaState = 2;
    a.position = 123456789;
    ScreenReport noGroup = a;
    noGroup.mediaContentsId = 12;
    noGroup.hasGroup = false;
    ScreenReport unreadable = a;
    unreadable.mediaContentsId = 13;
    unreadable.positionKnown = false;
    out->screens = {a, noGroup, unreadable};
    return true;
  }
};

// Every tick reports each screen's participation, then each readable screen's source and
// position, and the ticker's datagram from the clock master's address; the single media's
// position datagram carries its builder position. While a content is being replaced the
// tick goes unreported.
TEST(ClockTickReportsTest, MediaAndTextReportsOfATick) {
  std::atomic<uint32_t> now{100000};
  Player p("10.9.0.1", &now);
  p.caster.SetReportGap(0);
  ReportingScenes scenes{{3000, 3000}};
  scenes.SetCurrent(0, now);
  p.caster.SetContent(&scenes, nullptr);
  p.caster.Resume();
  FakeText text;
  p.caster.SetTextReport(&text);
  auto tick = [&] {
    now += 100;
    SyncBytes b = ClockTick("10.9.0.2", now);
    EXPECT_TRUE(p.caster.ServiceHandler(b.data(), 49, "10.9.0.2", 0));
    ASSERT_TRUE(p.caster.WaitTickWork(10000));
  };
  tick();
  std::vector<_SyncPacket> media = p.On(20003), texts = p.On(20004);
  ASSERT_EQ(media.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(media[i].type, TLC_SOURCE_SYNC);
    EXPECT_EQ(media[i].mediaContentsId, 11 + static_cast<int>(i));
    EXPECT_EQ(media[i].syncGroup, 4);
    EXPECT_EQ(media[i].sceneIndex, 0);
    EXPECT_EQ(media[i].sceneFlag, 1);
    EXPECT_EQ(InetText(media[i].sender), "10.9.0.1");
  }
  EXPECT_EQ(media[3].type, TLC_MEDIA_SYNC);
  EXPECT_EQ(media[3].mediaContentsId, 11);
  EXPECT_EQ(media[3].sourceIndex, 2);
  EXPECT_EQ(media[3].mediaState, 2);
  EXPECT_EQ(media[3].valueA, 123456789u);
  EXPECT_EQ(media[3].wallId, 7);
  EXPECT_EQ(media[3].contentId[0], 0xAB);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].type, TLC_TEXT_SYNC);
  EXPECT_EQ(InetText(texts[0].sender), "10.9.0.2") << "the clock master's address";
  EXPECT_EQ(texts[0].wallId, 7);
  EXPECT_EQ(InetText(text.master), "10.9.0.2");

  // A content being replaced: neither its reports nor the ticker's.
  p.caster.SetIgnoreClock(true);
  {
    std::lock_guard<std::mutex> g(p.sentLock);
    p.sent.clear();
  }
  tick();
  EXPECT_TRUE(p.On(20003).empty());
  EXPECT_TRUE(p.On(20004).empty());
  p.caster.SetIgnoreClock(false);

  // No ticker playing: no text datagram.
  text.playing = false;
  tick();
  EXPECT_FALSE(p.On(20003).empty());
  EXPECT_TRUE(p.On(20004).empty());

  // Single media: its position from the builder.
  p.caster.SetSinglePositionSource([](uint32_t id) -> uint64_t { return id == 9 ? 777u : 0u; });
  p.caster.SetSingleMediaMode(true, 9);
  {
    std::lock_guard<std::mutex> g(p.sentLock);
    p.sent.clear();
  }
  tick();
  std::lock_guard<std::mutex> g(p.sentLock);
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0].p.type, TLC_POSITION_SYNC);
  EXPECT_EQ(p.sent[0].p.valueA, 777u);
}

// A content whose every read waits while it is held, as the player's content is while a
// media of it loads.
class HeldScenes : public ReportingScenes {
 public:
  using ReportingScenes::ReportingScenes;
  void Hold(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    held_ = on;
    cv_.notify_all();
  }
  // Waits until a read waits for the content (false after timeoutMs).
  bool WaitForReader(int timeoutMs) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return waiting_ > 0; });
  }
  int Reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }
  bool GetScene(int index, SceneInfo* out) override {
    Wait();
    return ReportingScenes::GetScene(index, out);
  }
  bool GetSceneReport(int index, SceneReport* out) override {
    Wait();
    {
      std::lock_guard<std::mutex> g(lock_);
      ++reports_;
    }
    return ReportingScenes::GetSceneReport(index, out);
  }

 private:
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(g, [&] { return !held_; });
    --waiting_;
  }
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  int reports_ = 0;
};

// Ticks over a real socket to a player whose content is held for seconds by a media that
// loads: the ticks that come meanwhile are still heard. A lower master's tick silences this
// player's clock at once, and the ticker's report goes out on it, naming that master; once
// the content is free the content's part runs for the newest tick only, not for every tick
// that came while it was held.
TEST(ClockTickReportsTest, AHeldContentKeepsNeitherTheElectionNorTheTickersReportWaiting) {
  // The content and the ticker outlive the player's threads.
  HeldScenes scenes{{60000}};
  FakeText text;
  Player p("127.0.0.3", nullptr);
  p.caster.SetReportGap(0);
  p.caster.SetTickPeriod(1000);
  scenes.SetCurrent(0, plat::TickCount());
  p.caster.SetContent(&scenes, nullptr);
  p.caster.Resume();
  p.caster.SetTextReport(&text);
  ASSERT_TRUE(p.state.MaySend(plat::TickCount())) << "a master with something to play";
  const int port = p.caster.GetLocalPort();
  ASSERT_GT(port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each tick from the address it names (the loopback takes any of 127/8).
  auto send = [&](const char* sender) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = InetAddr(sender);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    SyncBytes b = ClockTick(sender, plat::TickCount());
    EXPECT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
    ::close(fd);
  };
  auto textsNaming = [&](const char* master) {
    int n = 0;
    for (const _SyncPacket& t : p.On(20004)) n += InetText(t.sender) == master;
    return n;
  };
  auto until = [](const std::function<bool()>& done, int ms) {
    for (int waited = 0; !done(); waited += 10) {
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };

  // This player's own tick, taken while the content is held: its content work waits.
  scenes.Hold(true);
  send("127.0.0.3");
  ASSERT_TRUE(scenes.WaitForReader(10000)) << "the tick's content work never came";
  EXPECT_TRUE(until([&] { return textsNaming("127.0.0.3") == 1; }, 5000)) << "the ticker's report of its own tick";

  // A lower master's ticks meanwhile (the held content stays held up to 5 s, then is let go).
  send("127.0.0.1");
  const bool silenced = until([&] { return !p.state.IsSending(); }, 5000);
  const bool reported = until([&] { return textsNaming("127.0.0.1") == 1; }, 2000);
  // The other contender's tick of the same second: no master of its own, no report.
  send("127.0.0.3");
  send("127.0.0.1");
  const bool both = until([&] { return textsNaming("127.0.0.1") == 2; }, 2000);
  const uint32_t master = text.master.load();
  const int textsOfContender = textsNaming("127.0.0.3");
  scenes.Hold(false);
  EXPECT_TRUE(silenced) << "a lower master's tick went unheard while the content was held";
  EXPECT_TRUE(reported) << "no ticker report on the master's tick while the content was held";
  EXPECT_TRUE(both) << "the master's second tick";
  EXPECT_EQ(InetText(master), "127.0.0.1") << "the master the ticker takes datagrams of";
  EXPECT_EQ(textsOfContender, 1) << "a report on the higher contender's tick";
  EXPECT_EQ(InetText(p.caster.GetClockMaster()), "127.0.0.1");

  // Free again: the held tick's work ends, then the newest tick's; the two before it are
  // passed over.
  ASSERT_TRUE(p.caster.WaitTickWork(10000));
  EXPECT_EQ(scenes.Reports(), 2 * 2) << "two ticks' content work (two report reads each)";
}

}  // namespace
}  // namespace wallsync
