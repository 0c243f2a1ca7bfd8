/*
 * Takes a playlist from a JSON description to a finished content and checks each stage. A Python
 * script turns the JSON into the binary record, _LmMsgScheduleObj::Read decodes its bytes, and
 * RtTllHelper::ParsePlaylistFromServer joins the decoded record with a layout template into a
 * TlRtContent, which is compared with literal values. Record and template must both exist before
 * the parse, and the fixture keeps their files in one temporary repository. The last test calls
 * the delay and text conversions directly, without a record.
 */
#include <layoutcore/LmMsgScheduleObj.h>
#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "LayoutTestEnv.h"

namespace fs = std::filesystem;

namespace {

// The file names are fixed, so a second call of Record or Template overwrites the files of the
// first. The bytes Record returns are a copy and outlive that.
class PlaylistTest : public ::testing::Test {
 protected:
  LayoutTestEnv env_;

  // The record written by the independent writer from a JSON description.
  std::vector<uint8_t> Record(const std::string& json) {
    const fs::path in = env_.Repo() / "items.json";
    const fs::path out = env_.Repo() / "record.bin";
    // The unnamed stream closes at the end of this statement, so the JSON is on disk before the
    // script opens it.
    std::ofstream(in) << json;
    const std::string cmd = "python3 '" + (TestSource() / "tests" / "playlist_writer.py").string() +
                            "' '" + in.string() + "' '" + out.string() + "'";
    // ASSERT macros need a void function, so a failing script is only reported here, with its
    // command, and the helper goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string bytes = ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  // The default grid has eight places, enough to hold VM005, where the 2x1 wall of the template
  // has two.
  std::string Template(const std::string& grid = "width=\"4\" height=\"2\"") {
    std::string t = ReadFile(TestSource() / "tests" / "fixtures" / "wall2x1.tlt");
    // 20 is the length of the text searched for. If the template lost that text, find would give
    // npos and replace would throw.
    t.replace(t.find("width=\"2\" height=\"1\""), 20, grid);
    env_.WriteLayout("t.tlt", t);
    return (env_.Repo() / "t.tlt").string();
  }
};

// In the raw string each double backslash is a JSON escape, so the record holds single ones. The
// items differ on purpose: full, relative and bare paths, effect names in other case or of another
// family, effects left out, and an option 7 and a direction 9 that have no text.
const char* kItems = R"({"items": [
  {"path": "D:\\Media\\C\\4711\\Clip.AVI", "guid": "6d1e0a52-97c4-4d0b-9c3f-1a2b3c4d5e6f", "play": 30000,
   "in": {"name": "Qel_Fx_Push2::PushMe", "duration": 3, "option": 1, "step": 500, "direction": 0, "div": 4},
   "out": {"name": "Qel_Fx_Reveal2::Blocks", "duration": 2, "option": 1, "step": 500, "direction": 1, "div": 2}},
  {"path": "D:\\Media\\C\\4712\\Logo.PNG", "guid": "g2", "play": 10000,
   "in": {"name": "qel_fx_reveal2::blocks", "duration": 1, "option": 1, "step": 500, "direction": 2, "div": 1},
   "out": null},
  {"path": "D:\\Media\\C\\4713\\scan.tif", "guid": "g3", "play": 5000,
   "in": {"name": "Other::Fx", "duration": 1, "option": 1, "step": 500, "direction": 3, "div": 1},
   "out": {"name": "Other::Fx", "duration": 1, "option": 7, "step": 500, "direction": 9, "div": 1}},
  {"path": "Logo.gif", "guid": "g4", "play": 7000, "in": null, "out": null},
  {"path": "4714\\Intro.mp4", "guid": "g5", "play": 1000, "in": null, "out": null}
]})";

TEST_F(PlaylistTest, RecordFromTheIndependentWriter) {
  std::vector<uint8_t> bytes = Record(kItems);
  ASSERT_EQ(bytes.size(), _LmMsgScheduleObj::kSize);
  std::optional<_LmMsgScheduleObj> rec = _LmMsgScheduleObj::Read(bytes.data(), bytes.size());
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->itemCount, 5);

  TlRtContent content;
  RtTllHelper helper;
  ASSERT_TRUE(helper.ParsePlaylistFromServer(Template(), "VM005", "dev-b", &content, &*rec));
  TlRtMediaContents* g = content.GetMediaContents(0);
  ASSERT_NE(g, nullptr);
  std::string s;
  g->GetName(s);
  EXPECT_EQ(s, "PlaylistFromServer");
  EXPECT_EQ(g->GetSize(), 5);
  ASSERT_EQ(g->GetMediaSourceCount(), 5);

  // The play time lands in a different field by type: Clip.AVI with 30000 gets clipEnd 30000 and
  // duration 0, Logo.PNG with 10000 gets duration 10000 and clipEnd 0. A .tif counts as video
  // here. Option code 1 has no single text: it gives R2L for the first two in effects, but RotY
  // for the out effect of Clip.AVI and the in effect of scan.tif.
  struct Expect {
    const char* name;
    MediaSourceType type;
    const char* file;
    const char* fileId;
    uint32_t start, duration, clipEnd;
    const char* inOption;   // nullptr: no in effect; "": option unset
    const char* outOption;
  } const expected[] = {
      {"PlaylistContent_0", MST_VIDEO, "Clip.AVI", "4711", 0, 0, 30000, "R2L", "RotY"},
      {"PlaylistContent_1", MST_IMAGE, "Logo.PNG", "4712", 0, 10000, 0, "R2L", nullptr},
      {"PlaylistContent_2", MST_VIDEO, "scan.tif", "4713", 0, 0, 5000, "RotY", ""},
      {"PlaylistContent_3", MST_IMAGE, "Logo.gif", "", 0, 7000, 0, nullptr, nullptr},
      {"PlaylistContent_4", MST_VIDEO, "Intro.mp4", "4714", 0, 0, 1000, nullptr, nullptr},
  };
  for (short i = 0; i < 5; ++i) {
    const TlRtMediaSource* src = g->GetMediaSource(i);
    const Expect& e = expected[i];
    src->GetName(s);
    EXPECT_EQ(s, e.name);
    EXPECT_EQ(src->GetIndex(), i);
    EXPECT_EQ(src->GetType(), e.type) << e.name;
    // Emptied before the getter, so that text left over from the name cannot pass for a file name.
    s.clear();
    src->GetFilename(s);
    EXPECT_EQ(s, e.file) << e.name;
    s.clear();
    src->GetFileID(s);
    EXPECT_EQ(s, e.fileId) << e.name;
    EXPECT_EQ(src->GetStartTime(), e.start) << e.name;
    EXPECT_EQ(src->GetDuration(), e.duration) << e.name;
    EXPECT_EQ(src->GetClipEnd(), e.clipEnd) << e.name;
    if (e.type == MST_VIDEO) {
      // The JSON gives no volume; a video from a playlist plays at 100.
      EXPECT_EQ(src->GetVolume(), 100);
    }
    for (auto [effect, option] : {std::pair{src->GetInEffect(), e.inOption},
                                  std::pair{src->GetOutEffect(), e.outOption}}) {
      if (!option) {
        EXPECT_EQ(effect, nullptr) << e.name;
        continue;
      }
      ASSERT_NE(effect, nullptr) << e.name;
      s.clear();
      effect->GetOption(s);
      EXPECT_EQ(s, option) << e.name;
    }
  }
  // 3 seconds last 3000 ms; on the 4x2 grid VM005 sits at (2, 1): in from the top 1000,
  // out from the right 500; div and direction come from the record.
  const TlRtMediaSource* first = g->GetMediaSource(0);
  EXPECT_EQ(first->GetInEffect()->GetDuration(), 3000u);
  EXPECT_EQ(first->GetInEffect()->GetDiv(), 4);
  first->GetInEffect()->GetDelayDirection(s);
  EXPECT_EQ(s, "T2B");
  // The player asks for this PC's delay by the transition, "In" or "Out", in any case.
  int delay = -1;
  EXPECT_TRUE(first->GetEffectDependency("vm005", "in", delay));
  EXPECT_EQ(delay, 1000);
  EXPECT_TRUE(first->GetEffectDependency("VM005", "Out", delay));
  EXPECT_EQ(delay, 500);
  EXPECT_FALSE(first->GetEffectDependency("VM005", "T2B", delay));
  EXPECT_EQ(first->GetEffectDependencyCount(), 2);
  // An unknown direction code leaves the delay direction unset; the transition still gets
  // its entry, with no delay.
  const TlRtMediaSource* third = g->GetMediaSource(2);
  EXPECT_EQ(third->GetOutEffect()->GetDelayDirection(s), 0);
  EXPECT_EQ(third->GetEffectDependencyCount(), 2);
  // Set back to -1, so the 0 expected below must have been written by the call.
  delay = -1;
  EXPECT_TRUE(third->GetEffectDependency("VM005", "Out", delay));
  EXPECT_EQ(delay, 0);

  // The template's scenes with their pattern screens, showing group 0 across the wall.
  ASSERT_EQ(content.GetSceneCount(), 2);
  // 86399000 ms is 23:59:59, one second short of a day.
  EXPECT_EQ(content.GetSceneAt(0)->GetPlayTime(), 86399000u);
  EXPECT_EQ(content.GetSceneAt(1)->GetScreen(0)->GetMediaContentsID(), 0);
  // The content carries VM002 although VM005 was passed in; the delays above were still worked out
  // for VM005.
  content.GetVmID(s);
  EXPECT_EQ(s, "VM002");
}

// On a wall without regular form the grid gives no delays: no dependency entries are made, and the
// record's div and direction give way to 1 and L2R. The first item shows it, as its div 4 and T2B
// of the test above are gone here.
TEST_F(PlaylistTest, IrregularWallAndEmptyPlaylist) {
  std::optional<_LmMsgScheduleObj> rec;
  std::vector<uint8_t> bytes = Record(kItems);
  rec = _LmMsgScheduleObj::Read(bytes.data(), bytes.size());
  ASSERT_TRUE(rec);
  std::string path = Template();
  std::string text = ReadFile(path);
  // 19 is the length of the text replaced, from the bracket before True to the end of the closing
  // tag.
  text.replace(text.find(">True</RegularForm>"), 19, ">False</RegularForm>");
  std::ofstream(path) << text;
  TlRtContent content;
  RtTllHelper helper;
  ASSERT_TRUE(helper.ParsePlaylistFromServer(path, "VM005", "dev-a", &content, &*rec));
  std::string s;
  for (short i = 0; i < content.GetMediaContents(0)->GetMediaSourceCount(); ++i) {
    const TlRtMediaSource* src = content.GetMediaContents(0)->GetMediaSource(i);
    EXPECT_EQ(src->GetEffectDependencyCount(), 0);
    if (const TlRtMediaEffect* e = src->GetInEffect()) {
      EXPECT_EQ(e->GetDiv(), 1);
      e->GetDelayDirection(s);
      EXPECT_EQ(s, "L2R");
    }
  }
  bytes = Record(R"({"items": []})");
  rec = _LmMsgScheduleObj::Read(bytes.data(), bytes.size());
  ASSERT_TRUE(rec);
  TlRtContent empty;
  // Template() starts from the fixture again, which undoes the RegularForm edit made above.
  ASSERT_TRUE(helper.ParsePlaylistFromServer(Template(), "VM001", "dev-a", &empty, &*rec));
  // An empty playlist still makes group 0, so the screens that show it have a group to refer to.
  EXPECT_EQ(empty.GetMediaContents(0)->GetSize(), 0);
  EXPECT_EQ(empty.GetMediaContents(0)->GetMediaSourceCount(), 0);
  EXPECT_EQ(empty.GetSceneAt(1)->GetScreenCount(), 1);
}

TEST_F(PlaylistTest, HostileRecords) {
  // A count above the range and one below zero must both be refused when the record is read,
  // before the count can drive a loop over the items.
  for (const char* json : {R"({"count": 201, "items": []})", R"({"count": -1, "items": []})"}) {
    std::vector<uint8_t> bytes = Record(json);
    EXPECT_FALSE(_LmMsgScheduleObj::Read(bytes.data(), bytes.size())) << json;
  }
  // Asks the writer for a path of 520 units, which fills the field and leaves no room for a
  // terminator.
  std::vector<uint8_t> bytes = Record(R"({"items": [{"raw_path_units": 520, "play": 1}]})");
  EXPECT_FALSE(_LmMsgScheduleObj::Read(bytes.data(), bytes.size() - 1));
  EXPECT_FALSE(_LmMsgScheduleObj::Read(nullptr, 0));
  std::optional<_LmMsgScheduleObj> rec = _LmMsgScheduleObj::Read(bytes.data(), bytes.size());
  ASSERT_TRUE(rec);
  // A path without its terminator ends at its field, the GUID field after it is its own.
  EXPECT_EQ(rec->items[0].path, std::string(520, 'A'));
  EXPECT_EQ(rec->items[0].typeGuid, "");
  // The right play time shows that the fields behind the full path are still read from their own
  // places.
  EXPECT_EQ(rec->items[0].playTimeMs, 1);
  TlRtContent content;
  RtTllHelper helper;
  EXPECT_TRUE(helper.ParsePlaylistFromServer(Template(), "VM001", "dev-a", &content, &*rec));
  // Without a record the parse must fail, even with a content that an earlier call has filled.
  EXPECT_FALSE(helper.ParsePlaylistFromServer(Template(), "VM001", "dev-a", &content, nullptr));
}

TEST(PlaylistDelayTest, GetMyDelayTable) {
  TlRtContent grid;
  grid.SetTLColSize(4);
  grid.SetTLRowSize(2);
  const struct {
    // With a step of 500, code 0 costs VM005 two steps, codes 1 and 2 one step and code 3 none.
    // The unknown code 9 also gives 0, so a delay of 0 does not tell whether the code was known.
    int code;
    int delay;
  } cases[] = {{0, 1000}, {1, 500}, {2, 500}, {3, 0}, {9, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(RtTllHelper::GetMyDelay(c.code, 500, &grid, "VM005"), c.delay) << c.code;
  TlRtContent flat;  // no rows: no delay rather than a division by zero
  EXPECT_EQ(RtTllHelper::GetMyDelay(0, 500, &flat, "VM005"), 0);
  // 6 still has a text and 7 has none, which is why the out effect of scan.tif above ends with its
  // option unset.
  EXPECT_EQ(RtTllHelper::ConvertEffectOption2String(6).value_or(""), "L2R");
  EXPECT_FALSE(RtTllHelper::ConvertEffectOption2String(7));
  EXPECT_FALSE(RtTllHelper::ConvertEffectDelayDirection2String(-1));
}

}  // namespace
