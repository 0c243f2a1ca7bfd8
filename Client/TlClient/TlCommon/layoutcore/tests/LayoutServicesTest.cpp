// What the wall player uses of the layout tree: group sizes it steps through, scene
// copies it counts sync groups on, effect copies, and the host lock pairs it takes while
// other threads clone and edit the same tree.
#include <layoutcore/TlRtContent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/DebugOut.h>
#include <settingstore/HostLocks.h>

namespace {

std::unique_ptr<TlRtMediaSource> Picture(const std::string& name, uint32_t inMs) {
  auto s = std::make_unique<TlRtMediaSource>();
  s->SetType("Image");
  s->SetName(name);
  s->SetDuration(5000);
  auto in = std::make_unique<TlRtMediaEffect>();
  in->SetName("Qel_Fx_Push2::PushMe");
  in->SetDelayDirection("L2R");
  in->SetDuration(inMs);
  s->SetInEffect(std::move(in));
  return s;
}

TEST(LayoutServicesTest, GroupSizeIsTheNumberOfSourcesHeld) {
  // The layout declared three sources; the reader kept one.
  TlRtMediaContents g;
  g.SetSize(3);
  EXPECT_EQ(g.GetSize(), 0);
  ASSERT_TRUE(g.AddMediaSource(Picture("a", 100)));
  EXPECT_EQ(g.GetSize(), 1);
  EXPECT_EQ(g.GetDeclaredSize(), 3);
  EXPECT_EQ(g.SetCurrentSourcePosition(1), -1);  // not below the size
  // The player's loop over a group stays on sources that exist.
  for (short i = 0; i < g.GetSize(); ++i) EXPECT_NE(g.GetMediaSource(i), nullptr) << i;
  TlRtMediaContents copy;
  ASSERT_TRUE(copy.CloneFrom(g));
  EXPECT_EQ(copy.GetSize(), 1);
  EXPECT_EQ(copy.GetDeclaredSize(), 3);
}

TEST(LayoutServicesTest, SceneCopyKeepsItsSyncGroups) {
  TlRtScene scene;
  scene.SetNo(2);
  for (short group : {2, 2, 5, 2}) {
    auto screen = std::make_unique<TlRtScreen>();
    screen->SetSyncGroupID(group);
    scene.AddScreen(std::move(screen));
    scene.AddSyncGroupId(group);
  }
  scene.AddSyncGroupId(5);  // a screen of another PC of the wall
  scene.SetStartedTimeAndSkipNextSendSceneSync(77);

  TlRtScene copy;
  ASSERT_TRUE(copy.CloneFrom(scene));
  EXPECT_EQ(copy.GetSyncGroupIdCount(2), 3);
  EXPECT_EQ(copy.GetSyncGroupIdCount(5), 2);
  EXPECT_EQ(copy.GetSyncGroupIdCount(7), -1);
  EXPECT_EQ(copy.GetStartedTime(), 77u);
  // The skip is reported once, by the scene that was told.
  EXPECT_FALSE(copy.IsSkipSendSceneSync());
  EXPECT_TRUE(scene.IsSkipSendSceneSync());
  // The copy's records are its own.
  scene.ReleaseSyncGroupIdCount();
  EXPECT_EQ(copy.GetSyncGroupIdCount(2), 3);
  // Cloned again over old records, it holds the new ones only.
  TlRtScene other;
  other.AddSyncGroupId(9);
  ASSERT_TRUE(copy.CloneFrom(other));
  EXPECT_EQ(copy.GetSyncGroupIdCount(9), 1);
  EXPECT_EQ(copy.GetSyncGroupIdCount(2), -1);

  // A cloned content carries them too.
  TlRtContent content, contentCopy;
  auto s = std::make_unique<TlRtScene>();
  s->AddSyncGroupId(4);
  s->AddSyncGroupId(4);
  content.AddScene(std::move(s));
  ASSERT_TRUE(contentCopy.CloneFrom(content));
  EXPECT_EQ(contentCopy.GetSceneAt(0)->GetSyncGroupIdCount(4), 2);
}

TEST(LayoutServicesTest, EffectsCopyAsPlainRecords) {
  TlRtMediaEffect e;
  e.SetName("Fade In");
  e.SetOption("soft");
  e.SetDelayDirection("T2B");
  e.SetDuration(1200);
  e.SetDiv(4);
  auto same = [](const TlRtMediaEffect& a, const TlRtMediaEffect& b) {
    std::string x, y;
    for (auto get : {&TlRtMediaEffect::GetName, &TlRtMediaEffect::GetOption,
                     &TlRtMediaEffect::GetDelayDirection}) {
      x.clear();
      y.clear();
      if ((a.*get)(x) != (b.*get)(y) || x != y) return false;
    }
    return a.GetDuration() == b.GetDuration() && a.GetDiv() == b.GetDiv();
  };
  TlRtMediaEffect copied(e);
  TlRtMediaEffect assigned;
  assigned = e;
  TlRtMediaEffect cloned;
  ASSERT_TRUE(cloned.CloneFrom(e));
  std::vector<TlRtMediaEffect> kept{e, e};  // an effect runner's own copies
  for (const TlRtMediaEffect* c : {&copied, &assigned, &cloned, &kept[0], &kept[1]})
    EXPECT_TRUE(same(*c, e));
  // Copies do not follow the original.
  e.SetName("Push");
  e.SetDuration(1);
  std::string name;
  copied.GetName(name);
  EXPECT_EQ(name, "Fade In");
  EXPECT_EQ(assigned.GetDuration(), 1200u);
}

// ---- The host locks as the player takes them ----

class PlayerLocksTest : public ::testing::Test {
 protected:
  std::recursive_mutex scenes_, groups_, sources_;
  void SetUp() override {
    plat::SetDebugEnabled(false);
    HostLocks::Register(scenes_, groups_, sources_);
  }
  void TearDown() override { HostLocks::Reset(); }

  // Whether another thread could take lock right now.
  static bool Free(std::recursive_mutex& lock) {
    return std::async(std::launch::async, [&] {
             if (!lock.try_lock()) return false;
             lock.unlock();
             return true;
           }).get();
  }
};

TEST_F(PlayerLocksTest, EnterAndLeaveHoldTheHostLocks) {
  TlRtContent c;
  EXPECT_TRUE(c.IsUseCriticalSection());
  auto g = std::make_unique<TlRtMediaContents>();
  TlRtMediaContents* group = g.get();
  c.AddMediaContents(std::move(g));

  struct Pair {
    const char* what;
    std::recursive_mutex& lock;
    bool (*enter)(TlRtContent&, TlRtMediaContents&);
    void (*leave)(TlRtContent&, TlRtMediaContents&);
  };
  const Pair pairs[] = {
      {"scenes", scenes_, [](TlRtContent& x, TlRtMediaContents&) { return x.EnterScenesCS(); },
       [](TlRtContent& x, TlRtMediaContents&) { x.LeaveScenesCS(); }},
      {"media contents", groups_,
       [](TlRtContent& x, TlRtMediaContents&) { return x.EnterMedContsCS(); },
       [](TlRtContent& x, TlRtMediaContents&) { x.LeaveMedContsCS(); }},
      {"media sources", sources_,
       [](TlRtContent&, TlRtMediaContents& m) { return m.EnterMedSrcsCS(); },
       [](TlRtContent&, TlRtMediaContents& m) { m.LeaveMedSrcsCS(); }},
  };
  for (const Pair& p : pairs) {
    c.SetUseCriticalSection(true);
    ASSERT_TRUE(p.enter(c, *group)) << p.what;
    EXPECT_TRUE(p.enter(c, *group)) << p.what;  // re-entrant
    EXPECT_FALSE(Free(p.lock)) << p.what;
    p.leave(c, *group);
    EXPECT_FALSE(Free(p.lock)) << p.what;
    p.leave(c, *group);
    EXPECT_TRUE(Free(p.lock)) << p.what;

    // The flag turned off between Enter and Leave: the Leave still releases.
    ASSERT_TRUE(p.enter(c, *group));
    c.SetUseCriticalSection(false);
    p.leave(c, *group);
    EXPECT_TRUE(Free(p.lock)) << p.what;

    // With the flag off only the sources pair takes its lock.
    ASSERT_TRUE(p.enter(c, *group));
    EXPECT_EQ(Free(p.lock), &p.lock != &sources_) << p.what;
    p.leave(c, *group);
    EXPECT_TRUE(Free(p.lock)) << p.what;

    // A Leave without an Enter releases nothing it does not hold.
    p.leave(c, *group);
    EXPECT_TRUE(Free(p.lock)) << p.what;
  }

  // Locks registered anew between Enter and Leave: the Leave frees the lock taken.
  c.SetUseCriticalSection(true);
  ASSERT_TRUE(c.EnterScenesCS());
  HostLocks::Reset();
  c.LeaveScenesCS();
  EXPECT_TRUE(Free(scenes_));
  EXPECT_TRUE(Free(HostLocks::Scenes()));
}

// Three player threads walk the current scene and its groups under the host locks in the
// documented order (some under the host's own current-content lock first), each working
// on a private copy of the scene; one thread edits scenes and groups under the same
// locks; one clones and drops whole copies of the tree. Run under TSan, any access
// outside the locks or any lock taken out of order shows.
TEST_F(PlayerLocksTest, PlayerLockPatternWhileAnotherClonesAndEdits) {
  constexpr short kGroups = 4, kScenes = 3;
  constexpr int kRounds = 300;
  TlRtContent content;
  std::mutex currentContent;  // the host's own lock, always taken first
  for (short id = 1; id <= kGroups; ++id) {
    auto g = std::make_unique<TlRtMediaContents>();
    g->SetMediaContentsID(id);
    g->SetSize(2);
    g->AddMediaSource(Picture("a", 100));
    g->AddMediaSource(Picture("b", 200));
    content.AddMediaContents(std::move(g));
  }
  for (short no = 1; no <= kScenes; ++no) {
    auto s = std::make_unique<TlRtScene>();
    s->SetNo(no);
    s->SetPlayTime(1000);
    for (short id = 1; id <= kGroups; ++id) {
      auto screen = std::make_unique<TlRtScreen>();
      screen->SetMediaContentsID(id);
      screen->SetSyncGroupID(id);
      s->AddScreen(std::move(screen));
      s->AddSyncGroupId(id);
    }
    content.AddScene(std::move(s));
  }

  std::atomic<bool> stop{false};
  std::atomic<long> stepped{0}, copies{0};
  std::atomic<int> failures{0};

  auto player = [&](int who) {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_lock<std::mutex> own(currentContent, std::defer_lock);
      if ((round + who) % 2 == 0) own.lock();
      TlRtScene copy;
      content.EnterScenesCS();
      if (TlRtScene* scene = content.GetCurrentScene()) copy.CloneFrom(*scene);
      content.EnterMedContsCS();
      for (short k = 0; k < copy.GetScreenCount(); ++k) {
        const TlRtScreen* screen = copy.GetScreen(k);
        if (copy.GetSyncGroupIdCount(screen->GetSyncGroupID()) < 1) ++failures;
        TlRtMediaContents* group = content.GetMediaContents(screen->GetMediaContentsID());
        if (!group) {
          ++failures;
          continue;
        }
        group->EnterMedSrcsCS();
        for (short i = 0; i < group->GetSize(); ++i) {
          TlRtMediaSource* src = group->GetMediaSource(i);
          if (!src || !src->GetInEffect()) {
            ++failures;
            continue;
          }
          TlRtMediaEffect effect = *src->GetInEffect();  // the effect runner's copy
          src->SetFlagMedLoaded(effect.GetDuration() > 0);
          ++stepped;
        }
        group->LeaveMedSrcsCS();
      }
      content.LeaveMedContsCS();
      content.LeaveScenesCS();
    }
  };

  auto editor = [&] {
    for (int round = 0; !stop.load(); ++round) {
      content.SetCurrentScenePosition(static_cast<short>(round % kScenes));
      content.EnterScenesCS();
      TlRtScene* scene = content.GetSceneAt(static_cast<short>(round % kScenes));
      scene->SetStartedTime(static_cast<uint32_t>(round));
      scene->AddSyncGroupId(static_cast<short>(1 + round % kGroups));
      content.EnterMedContsCS();
      TlRtMediaContents* group = content.GetMediaContents(static_cast<short>(1 + round % kGroups));
      group->EnterMedSrcsCS();
      if (round < 100) group->AddMediaSource(Picture("more", 50));
      group->SetCurrentSourcePosition(static_cast<short>(round % group->GetSize()));
      if (TlRtMediaSource* cur = group->GetCurrentMediaSource()) cur->SetRenderingID(round);
      group->LeaveMedSrcsCS();
      content.LeaveMedContsCS();
      content.LeaveScenesCS();
      std::this_thread::yield();
    }
  };

  auto cloner = [&] {
    while (!stop.load()) {
      TlRtContent copy;
      copy.CloneFrom(content);
      if (copy.GetSceneCount() != kScenes || copy.GetMediaContentsSize() != kGroups) ++failures;
      ++copies;
      std::this_thread::yield();
    }
  };

  std::thread edit(editor), clone(cloner);
  std::vector<std::thread> players;
  for (int who = 0; who < 3; ++who) players.emplace_back(player, who);
  for (auto& t : players) t.join();
  while (copies.load() == 0) std::this_thread::yield();  // at least one whole copy
  stop = true;
  edit.join();
  clone.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(stepped.load(), 3L * kRounds * kGroups * 2);
  EXPECT_GE(copies.load(), 1);
  // Every lock is free again.
  EXPECT_TRUE(Free(scenes_));
  EXPECT_TRUE(Free(groups_));
  EXPECT_TRUE(Free(sources_));
}

}  // namespace
