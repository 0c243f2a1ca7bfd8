// The player's scene change on the layout locator's content: the wall sync's change
// through the scene source, scenes that carry the running sources on, the old scene's
// media and picture-stream receivers stopped, proof of play of what a change cuts off, and
// the notice of a layout that starts over.
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <picstream/StreamReceiver.h>

#include "LocatorRig.h"
#include "locator/LocatorSceneSource.h"
#include "locator/LocatorSyncParts.h"
#include "locator/SceneChange.h"
#include "mediasync/MediaSync.h"
#include "mediasync/PopExcuter.h"
#include "sync/ClockCaster.h"

namespace {

using namespace locatortest;

TEST_F(LocatorRig, WallSyncChangesScenesThroughTheSceneSource) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  SceneChange change(&locator_, nullptr, nullptr);
  LocatorSceneSource source(&locator_, &change);
  ASSERT_EQ(source.GetSceneCount(), 2);
  wallsync::SceneInfo info;
  ASSERT_TRUE(source.GetScene(1, &info));
  EXPECT_EQ(info.number, 2);
  EXPECT_EQ(info.playTimeMs, 60000u);
  EXPECT_FALSE(source.GetScene(2, &info));
  EXPECT_FALSE(source.GetScene(-1, &info));
  EXPECT_EQ(source.GetContentID(), "c0ffee00-0000-0000-0000-000000000001");
  EXPECT_FALSE(source.IsServerPlaylist());
  wallsync::ISceneChange* wall = source.GetSceneChange();
  ASSERT_EQ(wall, &change);
  ASSERT_TRUE(wall->ChangeScene({0, 1, false}, nullptr));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
  EXPECT_EQ(builder_.GetSize(), 1) << "the old scene's source is gone";
  EXPECT_FALSE(wall->ChangeScene({1, 7, false}, nullptr));
  EXPECT_FALSE(wall->ChangeScene({1, 70000, false}, nullptr));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
}

// A scene that carries on takes over the running sources of the scene before it, one per
// sync group, at most 31 of them: with 32 the change fails, the old scene plays on and the
// clock's ticks are let through again.
TEST_F(LocatorRig, CarryOnSceneTakesUpToThirtyOneRunningSources) {
  for (int n : {31, 32}) {
    SCOPED_TRACE(std::to_string(n) + " screens");
    std::vector<ScreenDef> screens;
    for (int k = 0; k < n; ++k) screens.push_back({1 + k % 3, 0, (k % 8) * 240, (k / 8) * 270, 240, 270});
    std::string x = Layout(kGroups, {{1, false, screens}, {2, false, screens}});
    // Sync group k + 1 for screen k in both scenes; the second scene carries on.
    for (int k = 0, at = 0; k < 2 * n; ++k) {
      const std::string any = "<SyncGroupId>-1</SyncGroupId>";
      at = static_cast<int>(x.find(any, static_cast<size_t>(at)));
      ASSERT_GE(at, 0);
      x.replace(static_cast<size_t>(at), any.size(), "<SyncGroupId>" + std::to_string(k % n + 1) + "</SyncGroupId>");
    }
    const size_t second = x.find("<Scene no=\"2\"");
    ASSERT_NE(second, std::string::npos);
    x.replace(x.find("<Continue>FALSE</Continue>", second), std::strlen("<Continue>FALSE</Continue>"),
              "<Continue>TRUE</Continue>");
    WriteLayout("L1", "carry.tll", x);
    locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
    ASSERT_TRUE(locator_.LoadContents("L1", "carry.tll"));
    ASSERT_TRUE(locator_.Dispose(0));
    ASSERT_EQ(builder_.GetSize(), n);
    wallsync::ClockCaster caster;
    SceneChange change(&locator_, nullptr, &caster);
    LocatorSceneSource source(&locator_, &change);
    const bool changed = change.ChangeScene({0, 1, false}, nullptr);
    EXPECT_FALSE(caster.IsIgnoreClock());
    EXPECT_EQ(builder_.GetSize(), n) << "nothing is stopped";
    std::vector<uint32_t> before, after;
    {
      std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
      for (short i : {0, 1}) {
        TlRtScene* scene = locator_.GetContent()->GetSceneAt(i);
        ASSERT_NE(scene, nullptr);
        for (short k = 0; k < scene->GetScreenCount(); ++k)
          (i == 0 ? before : after).push_back(scene->GetScreen(k)->GetRenderingID());
      }
    }
    if (n == 31) {
      ASSERT_TRUE(changed);
      EXPECT_EQ(source.GetCurrentScenePosition(), 1);
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(before[k], 0u) << k;
        EXPECT_NE(after[k], 0u) << k;
      }
      EXPECT_TRUE(Shows(0.05f, 0.05f, kRed));
    } else {
      EXPECT_FALSE(changed);
      EXPECT_EQ(source.GetCurrentScenePosition(), 0);
      for (int k = 0; k < n; ++k) EXPECT_NE(before[k], 0u) << k;
    }
    locator_.SetSync(&sync_);
    ASSERT_TRUE(locator_.StopPlayingContents());
  }
}

// The second scene of a layout carries on (its continue flag set).
std::string CarryOnSecond(std::string x) {
  const size_t second = x.find("<Scene no=\"2\"");
  if (second == std::string::npos) return x;
  const std::string plain = "<Continue>FALSE</Continue>";
  x.replace(x.find(plain, second), plain.size(), "<Continue>TRUE</Continue>");
  return x;
}

// A carrying-on scene whose screen has no sync group shows the source of the scene before,
// which had none either.
TEST_F(LocatorRig, CarryOnSceneWithoutSyncGroupShowsTheCarriedSource) {
  WriteLayout("L1", "carry.tll", CarryOnSecond(Layout(kGroups, kTwoScenes)));
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  ASSERT_TRUE(locator_.LoadContents("L1", "carry.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  wallsync::ClockCaster caster;
  SceneChange change(&locator_, nullptr, &caster);
  LocatorSceneSource source(&locator_, &change);
  ASSERT_TRUE(change.ChangeScene({0, 1, false}, nullptr));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
  EXPECT_EQ(builder_.GetSize(), 1) << "the red source runs on";
  EXPECT_TRUE(Near(At(0.5f, 0.5f), kRed)) << "the carrying-on scene's screen is empty";
  locator_.SetSync(&sync_);
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// The sync parts of a player whose media sync plays the scenes: the media step, not the
// locator, loads a scene's sources.
class MediaStepSync : public FakeSync {
 public:
  bool StartsScenes() const override { return true; }
};

// Gives every screen of the current scene a builder source, as the media step does when
// it loads the scene: the group's picture for a picture, red for any other kind. The ids
// in screen order.
std::vector<uint32_t> LoadSceneAsTheMediaStep(LayoutLocator& locator, graphsmith::MediaBuilder& builder,
                                              const fs::path& contents) {
  std::vector<uint32_t> ids;
  std::lock_guard<std::recursive_mutex> g(locator.ContentLock());
  TlRtContent* content = locator.GetContent();
  TlRtScene* scene = content != nullptr ? content->GetCurrentScene() : nullptr;
  if (scene == nullptr) return ids;
  for (short k = 0; k < scene->GetScreenCount(); ++k) {
    TlRtScreen* screen = scene->GetScreen(k);
    TlRtMediaContents* group = content->GetMediaContents(screen->GetMediaContentsID());
    TlRtMediaSource* source = group != nullptr ? group->GetCurrentMediaSource() : nullptr;
    std::string name = "red.bmp";
    if (source != nullptr && source->GetType() == MST_IMAGE) source->GetFilename(name);
    graphsmith::DWORD id = 0;
    if (builder.AddSource((contents / "media" / name).string(), id, 0, false, 100) < 0) continue;
    builder.Play(id);
    screen->SetRenderingID(id);
    if (source != nullptr) source->SetFlagMedLoaded(true);
    ids.push_back(id);
  }
  return ids;
}

// The wall's scene change stops a picture stream of the old scene with its receiver, not at
// the media step's next sweep.
TEST_F(LocatorRig, SceneChangeStopsTheOldScenesPictureStreamReceivers) {
  std::string x = Layout(kGroups, kTwoScenes);
  const size_t red = x.find("<MediaSource name=\"p\" type=\"Image\" typeGUID=\"g-1\"");
  ASSERT_NE(red, std::string::npos);
  x.replace(red, x.find("</MediaSource>", red) + std::strlen("</MediaSource>") - red,
            "<MediaSource name=\"cam\" type=\"StreamRepeater\" typeGUID=\"g-1\"><IPAddress>0.0.0.0</IPAddress>"
            "<Port>45001</Port><StartTime>0</StartTime><Duration>60000</Duration></MediaSource>");
  WriteLayout("L1", "stream.tll", x);
  MediaStepSync media;
  picstream::StreamReceiverManager receivers;
  RigSyncBack back{locator_, sync_};
  locator_.SetReceivers(&receivers);
  locator_.SetSync(&media);
  ASSERT_TRUE(locator_.LoadContents("L1", "stream.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  {
    std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
    TlRtMediaContents* group = locator_.GetContent()->GetMediaContents(1);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->GetCurrentMediaSource()->GetType(), MST_STREAMREPEATER);
  }
  const std::vector<uint32_t> ids = LoadSceneAsTheMediaStep(locator_, builder_, contents_);
  ASSERT_EQ(ids.size(), 1u);
  auto receiver = std::make_unique<picstream::StreamReceiver>();
  receiver->key = ids[0];
  ASSERT_EQ(receivers.AddReceiver(std::move(receiver)), 1);

  SceneChange change(&locator_, nullptr, nullptr);
  ASSERT_TRUE(change.ChangeScene({0, 1, false, false}, nullptr));
  EXPECT_EQ(receivers.FindReceiver(ids[0]), nullptr) << "the old scene's receiver runs on";
  EXPECT_EQ(receivers.Count(), 0u);
  EXPECT_FALSE(builder_.GetMediaState(ids[0], nullptr)) << "the stream's source is gone";
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// Scene control changes scene as the wall does: the screens it cuts off leave their
// proof-of-play records.
TEST_F(LocatorRig, SceneControlsSceneChangeLeavesProofOfPlayOfTheScreensItCutsOff) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  mediasync::MediaSync media(std::make_unique<mediasync::PopExcuter>(root_ / "pop"));
  LocatorSyncParts parts(&locator_, nullptr, &media);
  RigSyncBack back{locator_, sync_};
  locator_.SetSync(&parts);
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  ASSERT_EQ(LoadSceneAsTheMediaStep(locator_, builder_, contents_).size(), 1u);

  SendUdp(port_, WallMessage(0x3004, SceneBody(2, {})));
  ASSERT_TRUE(WaitFor([&] { return locator_.GetCurrentScenePosition() == 1; }));
  ASSERT_TRUE(Settled());
  media.Pop().Step();
  std::string lines;
  for (const auto& f : fs::recursive_directory_iterator(root_ / "pop"))
    if (f.is_regular_file()) lines += ReadFile(f.path());
  // The day files are UTF-16: the picture's name with every other byte zero.
  std::string name;
  for (char c : std::string("red.bmp")) name += {c, '\0'};
  EXPECT_NE(lines.find(name), std::string::npos) << "no proof-of-play line of the red screen";
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// A layout's scene change back to its first scene, and only that one, sends the notice.
TEST_F(LocatorRig, LayoutRestartSendsTheLayoutsProofOfPlayNotice) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  RigSyncBack back{locator_, sync_};
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  auto helper = plat::BusWindow::Create(kSignageAgentHelperTitle, [](const plat::WindowMessage&) { return 0; });
  ASSERT_TRUE(helper);
  plat::SystemTime loaded;
  {
    std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
    loaded = locator_.GetContent()->GetTLLStartedTime();
  }
  std::this_thread::sleep_for(20ms);
  SceneChange change(&locator_, nullptr, nullptr);
  ASSERT_TRUE(change.ChangeScene({0, 1, false}, nullptr));
  {
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_TRUE(pops_.empty()) << "a notice for the change to the second scene";
  }
  ASSERT_TRUE(change.ChangeScene({1, 0, false}, nullptr));
  std::vector<std::vector<uint8_t>> got;
  {
    std::lock_guard<std::mutex> l(lock_);
    got = pops_;
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kProofOfPlayRecordSize);
  EXPECT_EQ(plat::ReadWideField(got[0].data(), 40), "c0ffee00-0000-0000-0000-000000000001");
  EXPECT_EQ(plat::ReadWideField(got[0].data() + 80, 260), "Test");
  EXPECT_EQ(plat::LoadU16(got[0].data() + 600 + 14), loaded.wMilliseconds);  // from the load on
  // The next notice covers the time from this one on.
  std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
  const plat::SystemTime now = locator_.GetContent()->GetTLLStartedTime();
  EXPECT_NE(std::tie(now.wSecond, now.wMilliseconds), std::tie(loaded.wSecond, loaded.wMilliseconds));
}

}  // namespace
