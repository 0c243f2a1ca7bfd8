/*
 * Exercises the layout tree from the content root down to scenes, screens, groups, sources and
 * effects, along with the monitor and switcher. Small helpers build scenes and groups that carry
 * just a number; tests move them into a content, which owns them and hands out raw pointers.
 * Refused input is judged by the return value and often by the state left behind. Clone tests fill
 * an object, copy it and read the copy back. The lock tests register their own mutexes as the host
 * locks and time calls against a thread that holds one.
 */
#include <layoutcore/TlRtContent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include <platform/DebugOut.h>
#include <settingstore/HostLocks.h>

namespace {

std::unique_ptr<TlRtScene> SceneNo(short no) {
  auto s = std::make_unique<TlRtScene>();
  s->SetNo(no);
  return s;
}

std::unique_ptr<TlRtMediaContents> GroupId(short id) {
  auto g = std::make_unique<TlRtMediaContents>();
  g->SetMediaContentsID(id);
  return g;
}

// ---- Content root ----

TEST(TlRtContentTest, ScenesAndCurrentPosition) {
  TlRtContent c;
  // With no scenes there is no current one, and the position reads -1. The first scene added
  // becomes current at position 0.
  EXPECT_EQ(c.GetCurrentScene(), nullptr);
  EXPECT_EQ(c.GetCurrentScenePosition(), -1);
  EXPECT_FALSE(c.AddScene(nullptr));
  ASSERT_TRUE(c.AddScene(SceneNo(2)));
  EXPECT_EQ(c.GetCurrentScenePosition(), 0);
  EXPECT_EQ(c.GetCurrentScene(), c.GetSceneAt(0));
  ASSERT_TRUE(c.AddScene(SceneNo(2)));
  ASSERT_TRUE(c.AddScene(SceneNo(5)));
  EXPECT_EQ(c.GetScene(2), c.GetSceneAt(0));  // the first scene numbered 2
  EXPECT_EQ(c.GetScene(5), c.GetSceneAt(2));
  EXPECT_EQ(c.GetScene(9), nullptr);
  // The rows run in order on one content with three scenes, so each starts from the position the
  // row before left. Position 1 is taken, then -1 and 3 are refused and leave it at 1.
  struct {
    short pos;
    short result;
    short after;
  } const moves[] = {{1, 1, 1}, {-1, -1, 1}, {3, -1, 1}, {2, 2, 2}, {0, 0, 0}};
  for (const auto& m : moves) {
    EXPECT_EQ(c.SetCurrentScenePosition(m.pos), m.result) << m.pos;
    EXPECT_EQ(c.GetCurrentScenePosition(), m.after) << m.pos;
  }
  EXPECT_EQ(c.GetSceneAt(-1), nullptr);
  EXPECT_EQ(c.GetSceneAt(3), nullptr);
}

TEST(TlRtContentTest, GroupsById) {
  TlRtContent c;
  EXPECT_EQ(c.GetMediaContentsAt(0), nullptr);
  // The ids 7 and 3 differ from the positions 0 and 1, so a lookup that mixed up id and position
  // would show.
  ASSERT_TRUE(c.AddMediaContents(GroupId(7)));
  ASSERT_TRUE(c.AddMediaContents(GroupId(3)));
  EXPECT_FALSE(c.AddMediaContents(nullptr));
  EXPECT_EQ(c.GetMediaContentsSize(), 2);
  EXPECT_EQ(c.GetMediaContents(3), c.GetMediaContentsAt(1));
  EXPECT_EQ(c.GetMediaContents(4), nullptr);
  EXPECT_EQ(c.GetMediaContentsAt(2), nullptr);
  EXPECT_EQ(c.GetMediaContentsAt(-1), nullptr);
}

// Digits fill the bytes from the high nibble on. In "a-b" the a goes to the high nibble of byte 0,
// the hyphen steps back to it, and b overwrites it, giving B0. In the full id the hyphens follow
// whole bytes, so they change nothing.
TEST(TlRtContentTest, ContentIdBytes) {
  struct Case {
    const char* id;
    const char* hex;
  } const cases[] = {
      {"a1b2c3d4-e5f6-a7b8-c9d0-E1F2A3B4C5D6", "A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D6"},
      {"0a1b", "0A1B0000000000000000000000000000"},
      // A hyphen goes back to the high nibble of the same byte; other characters are skipped.
      {"a-b", "B0000000000000000000000000000000"},
      {"zz12", "12000000000000000000000000000000"},
      // More digits than 16 bytes hold: the rest is ignored, nothing is written past them.
      {"ffffffffffffffffffffffffffffffffffffffffffffffff", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  TlRtContent c;
  // Sixteen FF bytes are set first so that leftovers show: "0a1b" fills two bytes and the other
  // fourteen must read zero.
  ASSERT_TRUE(c.SetContentID("ffffffff-ffff-ffff-ffff-ffffffffffff"));
  for (const Case& k : cases) {
    ASSERT_TRUE(c.SetContentID(k.id)) << k.id;
    TlRtContent::ContentIdBytes bytes{};
    ASSERT_TRUE(c.GetContentIDInHex(bytes));
    std::string hex;
    for (uint8_t b : bytes) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", b);
      hex += h;
    }
    EXPECT_EQ(hex, k.hex) << k.id;  // nothing of the earlier id is left
  }
  std::string out = "kept";
  TlRtContent empty;
  // Reading an unset id returns 0 and leaves the caller's string as it was, so callers must look
  // at the result before using the text.
  EXPECT_EQ(empty.GetContentID(out), 0);
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(empty.SetContentID(""));
}

TEST(TlRtContentTest, TextFieldsAndFlags) {
  TlRtContent c;
  std::string out;
  // A field holds its capacity less the terminator; a longer text is cut.
  EXPECT_TRUE(c.SetVmID("VM0012345"));
  // Nine characters went in and seven are kept, so the field has room for eight with its
  // terminator. The result is the length of the text.
  EXPECT_EQ(c.GetVmID(out), 7);
  EXPECT_EQ(out, "VM00123");
  // An empty text is refused rather than clearing the field: the seven characters are still there
  // on the next read.
  EXPECT_FALSE(c.SetVmID(""));
  EXPECT_EQ(c.GetVmID(out), 7);
  // Boundary refuses sizes below 1 and keeps the old one.
  EXPECT_TRUE(c.SetBoundary(3840, 2160));
  EXPECT_FALSE(c.SetBoundary(0, 1080));
  EXPECT_EQ(c.GetBoundary(), (RtSize{3840, 2160}));
  // The result tells whether a text was given, not what the flag became: "yes" returns true and
  // sets the flag to false. Case is ignored. The empty text comes last, after "TRUE", to show that
  // a refused call keeps the flag.
  struct {
    const char* text;
    bool result;
    bool fill;
  } const fills[] = {{"True", true, true}, {"tRUE", true, true}, {"False", true, false},
                     {"yes", true, false}, {"TRUE", true, true},  {"", false, true}};
  for (const auto& f : fills) {
    EXPECT_EQ(c.SetNaturalFill(f.text), f.result) << f.text;
    EXPECT_EQ(c.IsNaturalFill(), f.fill) << f.text;
  }
  EXPECT_EQ(c.GetWallID(), -1);
  EXPECT_EQ(c.GetContentType(), RT_CONTENT_NONE);
}

TEST(TlRtContentTest, CloneIsDeepAndCopesWithMissingParts) {
  TlRtContent a;
  a.SetContentID("a1b2c3d4-e5f6-a7b8-c9d0-E1F2A3B4C5D6");
  a.SetName("Lobby");
  a.SetWallID(12);
  a.SetTLRowSize(2);
  a.SetTLColSize(3);
  a.SetRegularForm(true);
  a.SetContentType(RT_CONTENT_PLAYLIST);
  auto mon = std::make_unique<TlRtMonitor>();
  mon->SetID("MON-1");
  mon->SetModel(std::make_unique<TlRtMonitorModel>());
  mon->GetModel()->SetName("Panel");
  a.SetMonitor(std::move(mon));
  auto g = GroupId(4);
  auto src = std::make_unique<TlRtMediaSource>();
  src->SetType("Image");
  src->SetFilename("poster.png");
  // The source goes in before the group is moved into the content, because g is null after that
  // move.
  g->AddMediaSource(std::move(src));
  a.AddMediaContents(std::move(g));
  a.AddScene(SceneNo(1));
  a.AddScene(SceneNo(2));
  // Adding the first scene already makes position 0 current, so 1 is chosen to prove that the
  // clone copies the position.
  a.SetCurrentScenePosition(1);

  TlRtContent b;
  ASSERT_TRUE(b.CloneFrom(a));
  std::string out;
  b.GetName(out);
  EXPECT_EQ(out, "Lobby");
  EXPECT_EQ(b.GetWallID(), 12);
  EXPECT_EQ(b.GetTLRowSize(), 2);
  EXPECT_EQ(b.GetTLColSize(), 3);
  EXPECT_TRUE(b.IsRegularForm());
  EXPECT_EQ(b.GetContentType(), RT_CONTENT_PLAYLIST);
  EXPECT_EQ(b.GetCurrentScenePosition(), 1);
  // A different address shows that the monitor was copied and not shared, as both contents own
  // theirs.
  ASSERT_NE(b.GetMonitor(), a.GetMonitor());
  ASSERT_NE(b.GetMonitor()->GetModel(), nullptr);
  ASSERT_NE(b.GetMediaContents(4), nullptr);
  b.GetMediaContents(4)->GetMediaSource(0)->GetFilename(out);
  EXPECT_EQ(out, "poster.png");
  // The original has no switcher, and the clone must not make one up.
  EXPECT_EQ(b.GetMatrixSwitcher(), nullptr);
  TlRtContent::ContentIdBytes x{}, y{};
  a.GetContentIDInHex(x);
  b.GetContentIDInHex(y);
  EXPECT_EQ(x, y);
  // A content without monitor or switcher clones without crashing.
  TlRtContent bare, copy;
  EXPECT_TRUE(copy.CloneFrom(bare));
  EXPECT_EQ(copy.GetMonitor(), nullptr);
}

// ---- Monitor and switcher ----

TEST(TlRtMonitorTest, SwitcherDefaultsAndOutputs) {
  TlRtMatrixSwitcher sw;
  EXPECT_EQ(sw.GetPort(), 23);
  std::string out = "x";
  // An unset switcher name still returns 1 and overwrites the string with an empty one, unlike an
  // unset content id, which returns 0 and leaves the string alone.
  EXPECT_EQ(sw.GetName(out), 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(sw.SetName("MX"));
  EXPECT_FALSE(sw.SetName(""));
  sw.GetName(out);
  EXPECT_EQ(out, "MX");
  MsOutputList* list = nullptr;
  EXPECT_EQ(sw.GetOutputList(list), 0);
  EXPECT_EQ(list, nullptr);
  auto outs = std::make_unique<MsOutputList>(MsOutputList{{"o1", 1, "Out 1"}});
  // Ownership moves into the switcher below, so the address is kept here to show that
  // GetOutputList hands out the held list itself and not a copy.
  MsOutputList* raw = outs.get();
  EXPECT_FALSE(sw.SetOutputList(nullptr));
  EXPECT_TRUE(sw.SetOutputList(std::move(outs)));
  EXPECT_EQ(sw.GetOutputList(list), 1);
  EXPECT_EQ(list, raw);
  TlRtMatrixSwitcher bare, clone;
  // The clone gets an empty list even though bare has none, so the result goes from 0 for an
  // original without a list to 1 for its clone.
  clone.CloneFrom(bare);
  EXPECT_EQ(clone.GetOutputList(list), 1);
  EXPECT_TRUE(list->empty());
}

TEST(TlRtMonitorTest, CloneOwnsItsModel) {
  auto original = std::make_unique<TlRtMonitor>();
  original->SetID("M");
  original->SetAngle(90);
  original->SetModel(std::make_unique<TlRtMonitorModel>());
  original->GetModel()->SetName("Panel");
  original->GetModel()->SetBezelWidth(3);
  TlRtMonitor clone;
  clone.CloneFrom(*original);
  // The original is destroyed before the clone is read, so a model shared between the two would be
  // a dangling pointer here.
  original.reset();
  ASSERT_NE(clone.GetModel(), nullptr);
  std::string name;
  clone.GetModel()->GetName(name);
  EXPECT_EQ(name, "Panel");
  EXPECT_EQ(clone.GetModel()->GetBezelWidth(), 3);
  EXPECT_EQ(clone.GetAngle(), 90);
}

// ---- Media ----

TEST(TlRtMediaTest, SourceTypes) {
  // Names match exactly and with case, and several types have two names, such as "Quorvel" and "PC
  // Screen". A refused text does not leave the type alone: it becomes MST_UNKNOWN, which is
  // distinct from the MST_NONE of a source whose type was not set.
  struct {
    const char* text;
    bool result;
    MediaSourceType type;
  } const cases[] = {
      {"Image", true, MST_IMAGE},
      {"Video", true, MST_VIDEO},
      {"Quorvel", true, MST_QUORVEL},
      {"PC Screen", true, MST_QUORVEL},
      {"StreamRepeater", true, MST_STREAMREPEATER},
      {"IP Camera", true, MST_STREAMREPEATER},
      {"InputSource", true, MST_INPUTSOURCE},
      {"Source", true, MST_INPUTSOURCE},
      {"Flash", true, MST_FLASH},
      {"Web", true, MST_WEB},
      {"Content Stream", true, MST_CONTENTSTREAM},
      {"Matrix Switcher Input", true, MST_MATRIXSWITCHER},
      {"image", false, MST_UNKNOWN},
      // The length and first letter of a name, but not the name.
      {"Imagf", false, MST_UNKNOWN},
      {"Sourcf", false, MST_UNKNOWN},
      {"Audio", false, MST_UNKNOWN},
      {"", false, MST_UNKNOWN},
  };
  for (const auto& c : cases) {
    TlRtMediaSource s;
    EXPECT_EQ(s.GetType(), MST_NONE);
    EXPECT_EQ(s.SetType(c.text), c.result) << c.text;
    EXPECT_EQ(s.GetType(), c.type) << c.text;
  }
}

TEST(TlRtMediaTest, ResolutionAndCurrentSource) {
  std::vector<std::string> lines;
  // The sink writes into the local lines vector, so it has to be taken off before that vector goes
  // away.
  plat::SetDebugSink([&](std::string_view l) { lines.emplace_back(l); });
  TlRtMediaContents g;
  EXPECT_FALSE(g.SetResolution(0, 0, 0, 1080));
  plat::SetDebugSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TlRtMediaContents::SetResolution()-#"), std::string::npos);
  EXPECT_NE(lines[0].find("Invalid Size[0, 1080]"), std::string::npos);
  // Just the width and height are checked for size; a negative left edge is accepted, as for an
  // area that starts outside the wall.
  EXPECT_TRUE(g.SetResolution(-100, 0, 1920, 1080));
  EXPECT_EQ(g.GetResolution(), (_MediaContentsResolution{-100, 0, 1920, 1080}));
  EXPECT_EQ(g.GetCurrentMediaSource(), nullptr);
  ASSERT_TRUE(g.AddMediaSource(std::make_unique<TlRtMediaSource>()));
  EXPECT_EQ(g.GetCurrentMediaSource(), g.GetMediaSource(0));
  // Position 1 equals the number of sources and is refused; the current source stays at 0.
  EXPECT_EQ(g.SetCurrentSourcePosition(1), -1);
  EXPECT_EQ(g.GetCurrentSourcePosition(), 0);
  EXPECT_EQ(g.GetMediaSource(-1), nullptr);
  EXPECT_FALSE(g.AddMediaSource(nullptr));
}

// Sources added together land as added one by one: in order, a missing one passed over,
// the first made current; an empty list changes nothing.
TEST(TlRtMediaTest, SourcesAddedTogether) {
  TlRtMediaContents g;
  g.SetSize(3);
  std::vector<std::unique_ptr<TlRtMediaSource>> none;
  g.AddMediaSources(none);
  EXPECT_EQ(g.GetMediaSourceCount(), 0);
  EXPECT_EQ(g.GetCurrentSourcePosition(), -1);
  std::vector<std::unique_ptr<TlRtMediaSource>> list;
  // The empty name marks the place where a null source goes into the list.
  for (const char* name : {"a", "", "b"}) {
    if (!*name) {
      list.push_back(nullptr);
      continue;
    }
    list.push_back(std::make_unique<TlRtMediaSource>());
    list.back()->SetName(name);
  }
  g.AddMediaSources(list);
  // The call takes the sources out of the caller's list and leaves it empty, null entry included,
  // which lets the list be used again below.
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(g.GetMediaSourceCount(), 2);
  std::string name;
  g.GetMediaSource(0)->GetName(name);
  EXPECT_EQ(name, "a");
  g.GetMediaSource(1)->GetName(name);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(g.GetCurrentSourcePosition(), 0);
  // The current source is moved off 0 so that a later add that reset it would be noticed.
  EXPECT_EQ(g.SetCurrentSourcePosition(1), 1);
  list.push_back(std::make_unique<TlRtMediaSource>());
  g.AddMediaSources(list);
  EXPECT_EQ(g.GetMediaSourceCount(), 3);
  EXPECT_EQ(g.GetCurrentSourcePosition(), 1);  // a current source stays current
}

TEST(TlRtMediaTest, EffectDependencies) {
  TlRtMediaSource s;
  // Adding takes the effect direction first and the VmID second, while the lookup takes them the
  // other way round. Both are strings, so swapping them still compiles. The lookup ignores case in
  // both.
  ASSERT_TRUE(s.AddEffectDependency("In", "VM003", 500));
  int delay = -7;
  EXPECT_TRUE(s.GetEffectDependency("vm003", "in", delay));
  EXPECT_EQ(delay, 500);
  // The value -7 is not a stored delay, so finding it again proves that a failed lookup leaves the
  // output untouched.
  delay = -7;
  EXPECT_FALSE(s.GetEffectDependency("VM003", "Out", delay));
  EXPECT_EQ(delay, -7);
  EXPECT_FALSE(s.AddEffectDependency("In", "", 1));
  EXPECT_FALSE(s.AddEffectDependency("", "VM001", 1));
  EXPECT_EQ(s.GetEffectDependencyCount(), 1);
  // The table holds 256 entries; the next one is refused, not written past it.
  for (int i = 1; i < TlRtMediaSource::kMaxEffectDependencies; ++i)
    ASSERT_TRUE(s.AddEffectDependency("Out", "VM" + std::to_string(i), i));
  EXPECT_FALSE(s.AddEffectDependency("Out", "VM999", 1));
  // One "In" entry plus the 255 "Out" entries from the loop make 256. The refused call does not
  // change the count.
  EXPECT_EQ(s.GetEffectDependencyCount(), 256);
  // The first few entries live in the source and move with the rest when the table grows;
  // every entry reads back in order, from the source and from a clone of it.
  TlRtMediaSource few, copyFew, copyAll;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(few.AddEffectDependency("In", "VM" + std::to_string(i), i));
  ASSERT_TRUE(copyFew.CloneFrom(few));
  ASSERT_TRUE(copyAll.CloneFrom(s));
  // Entry 0 is the "In" entry for VM003, so the loop's entry i sits at index i. The loop added
  // "VM3", a different key, and the lookup of VM003 still finds the delay of 500.
  for (const TlRtMediaSource* t : {&s, &copyAll}) {
    ASSERT_EQ(t->EffectDependencies().size(), 256u);
    EXPECT_EQ(t->EffectDependencies()[0].vmid.Str(), "VM003");
    for (int i = 1; i < 256; ++i) {
      EXPECT_EQ(t->EffectDependencies()[i].vmid.Str(), "VM" + std::to_string(i));
      EXPECT_EQ(t->EffectDependencies()[i].delay, i);
    }
    EXPECT_TRUE(t->GetEffectDependency("VM003", "In", delay));
    EXPECT_EQ(delay, 500);
  }
  for (const TlRtMediaSource* t : {&few, &copyFew}) {
    ASSERT_EQ(t->GetEffectDependencyCount(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(t->GetEffectDependency("VM" + std::to_string(i), "IN", delay));
      EXPECT_EQ(delay, i);
    }
  }
}

TEST(TlRtMediaTest, CloneKeepsKindSettingsAndEffects) {
  TlRtMediaSource pic;
  pic.SetType("Image");
  pic.SetFilename("poster.png");
  pic.SetFileID("f-1");
  pic.SetStartTime(5);
  pic.SetDuration(10000);
  pic.SetIndex(3);
  auto in = std::make_unique<TlRtMediaEffect>();
  in->SetName("Qel_Fx_Push2::PushMe");
  in->SetDuration(800);
  pic.SetInEffect(std::move(in));
  pic.AddEffectDependency("In", "VM002", 250);
  TlRtMediaSource clone;
  ASSERT_TRUE(clone.CloneFrom(pic));
  std::string out;
  EXPECT_EQ(clone.GetType(), MST_IMAGE);
  EXPECT_EQ(clone.GetFilename(out), 10);
  EXPECT_EQ(out, "poster.png");
  EXPECT_EQ(clone.GetDuration(), 10000u);
  EXPECT_EQ(clone.GetIndex(), 3);
  ASSERT_NE(clone.GetInEffect(), nullptr);
  // The addresses differ because the clone owns its own effect; the duration below shows that the
  // contents came along.
  EXPECT_NE(clone.GetInEffect(), pic.GetInEffect());
  EXPECT_EQ(clone.GetInEffect()->GetDuration(), 800u);
  EXPECT_EQ(clone.GetOutEffect(), nullptr);  // none to copy
  int delay = 0;
  EXPECT_TRUE(clone.GetEffectDependency("VM002", "In", delay));
  EXPECT_EQ(delay, 250);
  TlRtMediaEffect fresh;
  // An effect whose delay direction was not set reports length 0.
  EXPECT_EQ(fresh.GetDelayDirection(out), 0);
}

// ---- Scenes and screens ----

TEST(TlRtSceneTest, CompletionAcrossTheTickWrap) {
  TlRtScene s;
  s.SetPlayTime(1000);
  // At tick 500 the scene has run 296 + 500 = 796 ms, short of its 1000. At tick 800 it has run
  // 1096 ms and is complete, although both ticks are numerically smaller than the start.
  s.SetStartedTime(0xFFFFFFFFu - 295);  // 296 ms before the counter wraps to 0
  EXPECT_FALSE(s.IsComplete(500));
  EXPECT_TRUE(s.IsComplete(800));
  s.SetStartedTimeAndSkipNextSendSceneSync(100);
  EXPECT_EQ(s.GetStartedTime(), 100u);
  // Asking clears the mark, so the second call returns false. A caller that needs the answer twice
  // must keep it.
  EXPECT_TRUE(s.IsSkipSendSceneSync());
  EXPECT_FALSE(s.IsSkipSendSceneSync());
}

TEST(TlRtSceneTest, NumbersAndSyncGroups) {
  TlRtScene s;
  EXPECT_TRUE(s.SetNo(4));
  // A refused 0 still changes the scene: the number drops from 4 to 0, so the old one cannot be
  // relied on after a false result.
  EXPECT_FALSE(s.SetNo(0));
  EXPECT_EQ(s.GetNo(), 0);
  EXPECT_FALSE(s.SetNo(-1));
  EXPECT_EQ(s.GetNo(), 0);
  for (int i = 0; i < 3; ++i) s.AddSyncGroupId(2);
  s.AddSyncGroupId(5);
  EXPECT_EQ(s.GetSyncGroupIdCount(2), 3);
  EXPECT_EQ(s.GetSyncGroupIdCount(5), 1);
  // An id that was not added gives -1 rather than 0, so a caller that adds up counts must test for
  // it first.
  EXPECT_EQ(s.GetSyncGroupIdCount(7), -1);
  s.ReleaseSyncGroupIdCount();
  EXPECT_EQ(s.GetSyncGroupIdCount(2), -1);
  EXPECT_EQ(s.GetScreen(-1), nullptr);
  EXPECT_EQ(s.GetScreen(0), nullptr);
}

TEST(TlRtSceneTest, ModifyScreenByGroup) {
  TlRtScene s;
  // Two screens share id 4, and both must change. The screen with id 0 is there to show that it
  // stays untouched even when the given screen has id 0 too.
  for (short mcid : {0, 4, 4, 6}) {
    auto screen = std::make_unique<TlRtScreen>();
    screen->SetMediaContentsID(mcid);
    screen->SetName("keep");
    // This start time differs from the one in the given screen, so copying it over would show.
    screen->SetStartTime(11);
    s.AddScreen(std::move(screen));
  }
  TlRtScreen from;
  from.SetMediaContentsID(0);
  from.SetDuration(999);
  EXPECT_FALSE(s.ModifyScreen(&from));  // id 0 never matches
  EXPECT_EQ(s.GetScreen(0)->GetDuration(), 0u);
  from.SetMediaContentsID(4);
  from.SetZOrder(9);
  from.SetSourceWidth(0.5f);
  from.SetDestinationHeight(540);
  from.SetContentRotationAngle(270);
  EXPECT_TRUE(s.ModifyScreen(&from));
  for (short i : {1, 2}) {
    const TlRtScreen* t = s.GetScreen(i);
    EXPECT_EQ(t->GetDuration(), 999u);
    EXPECT_EQ(t->GetZOrder(), 9);
    EXPECT_FLOAT_EQ(t->GetSourceWidth(), 0.5f);
    EXPECT_EQ(t->GetDestinationHeight(), 540);
    EXPECT_EQ(t->GetContentRotationAngle(), 270);
    EXPECT_EQ(t->GetStartTime(), 11u);  // not taken over
  }
  EXPECT_EQ(s.GetScreen(3)->GetDuration(), 0u);
  EXPECT_FALSE(s.ModifyScreen(nullptr));
}

TEST(TlRtSceneTest, ScreenCloneHasOutputList) {
  TlRtScreen a;
  a.SetName("A");
  a.SetZOrder(3);
  a.SetSourceHeight(0.25f);
  TlRtScreen b;
  // Cloning gives the copy an empty output list, while the original, which had none, still returns
  // 0 at the end.
  b.CloneFrom(a);
  RtOutputIdList* list = nullptr;
  EXPECT_EQ(b.GetOutputList(list), 1);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(b.GetZOrder(), 3);
  EXPECT_FLOAT_EQ(b.GetSourceHeight(), 0.25f);
  EXPECT_EQ(a.GetOutputList(list), 0);
}

// ---- Host locks ----

class HostLockTest : public ::testing::Test {
 protected:
  std::recursive_mutex scenes_, groups_, sources_;
  void SetUp() override { HostLocks::Register(scenes_, groups_, sources_); }
  // The registered mutexes are members of this fixture, so the registry must let go of them before
  // the fixture is destroyed.
  void TearDown() override { HostLocks::Reset(); }
};

// True when fn finishes while another thread holds lock.
template <typename Fn>
bool RunsWhileHeld(std::recursive_mutex& lock, Fn fn) {
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard g(lock);
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait fn could get to the lock before the holder does and look as if it did not
  // need it.
  held.get_future().wait();
  // The async policy forces a thread of its own. A deferred call would not start during the timed
  // wait and would be taken for a blocked one.
  auto done = std::async(std::launch::async, fn);
  // A blocked fn costs the full 200 ms. One that is merely slower than that also counts as
  // blocked, so fn should be a short lookup.
  bool finished = done.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  // The lock must be released before waiting for fn, because a blocked fn cannot finish until the
  // holder lets go.
  release.set_value();
  done.wait();
  holder.join();
  return finished;
}

TEST_F(HostLockTest, ContentLocksCanBeTurnedOffButNotTheSourcesLock) {
  TlRtContent c;
  c.AddScene(SceneNo(1));
  auto g = GroupId(1);
  g->AddMediaSource(std::make_unique<TlRtMediaSource>());
  c.AddMediaContents(std::move(g));
  // With the flag at its default, a lookup of a scene or a group waits for its host lock.
  EXPECT_FALSE(RunsWhileHeld(scenes_, [&] { c.GetScene(1); }));
  EXPECT_FALSE(RunsWhileHeld(groups_, [&] { c.GetMediaContents(1); }));
  c.SetUseCriticalSection(false);
  EXPECT_TRUE(RunsWhileHeld(scenes_, [&] { c.GetScene(1); }));
  EXPECT_TRUE(RunsWhileHeld(groups_, [&] { c.GetMediaContents(1); }));
  // The group is fetched beforehand, so the timed call needs nothing but the sources lock. It
  // still blocks, since the flag on the content does not reach that lock.
  TlRtMediaContents* group = c.GetMediaContents(1);
  EXPECT_FALSE(RunsWhileHeld(sources_, [&] { group->GetMediaSource(0); }));
}

}  // namespace
