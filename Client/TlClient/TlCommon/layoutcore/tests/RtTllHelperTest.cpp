/*
 * Reads an XML wall layout and many altered copies of it through RtTllHelper::ParseTLL and checks
 * the TlRtContent that comes out, from the chosen monitor down to the values of single screens.
 * Most tests alter the fixture text with Edit, hand it to Parse, which writes it into a temporary
 * repository and reads it, and then look at content_, which holds the result of the latest Parse.
 * Edit changes the first match only, so the order of elements in the fixture decides which
 * monitor, scene or screen a test touches. Two tests read the fixture directory itself, one
 * against stored dumps and one against the geometry of the whole wall.
 */
#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <platform/DebugOut.h>

#include "LayoutTestEnv.h"
#include "TreeDump.h"

namespace fs = std::filesystem;

namespace {

fs::path Fixtures() { return TestSource() / "tests" / "fixtures"; }

std::string Fixture2x2() { return ReadFile(Fixtures() / "wall2x2.tll"); }

// Pointers taken out of content_, such as sources and screens, die with the next Parse, which
// replaces the object; tests that parse again must fetch them again.
class RtTllHelperTest : public ::testing::Test {
 protected:
  LayoutTestEnv env_;
  RtTllHelper helper_;
  void SetUp() override { helper_.SetRepositDirectroy(env_.Repo().string()); }

  // Parses text as a layout of the repository; the content is kept for the checks. Short
  // layouts are searched node by node and long ones through the element index the load
  // builds, so each text is read again grown long by a comment after its root element:
  // both reads must agree.
  bool Parse(const std::string& text, const std::string& vmid, bool all = false,
             const std::string& devId = "") {
    // The grown text goes first and the plain one second, so t.tll holds the plain layout when
    // Parse returns and content_ comes from it.
    env_.WriteLayout("t.tll", text + "\n<!--" + std::string(5000, 'x') + "-->\n");
    TlRtContent grown;
    const bool grownOk = helper_.ParseTLL("t.tll", vmid, &grown, devId, all);
    env_.WriteLayout("t.tll", text);
    // A new object for each call keeps values of an earlier layout out of the checks. It is
    // replaced on a failed parse too, and MonitorChoice relies on that when it reads the VmID
    // after a failure.
    content_ = std::make_unique<TlRtContent>();
    const bool ok = helper_.ParseTLL("t.tll", vmid, content_.get(), devId, all);
    EXPECT_EQ(grownOk, ok) << "a long layout reads as its short self";
    // The trees are compared only when both reads succeeded; for a failed read only the result has
    // to agree.
    if (ok && grownOk) EXPECT_EQ(DumpContent(grown), DumpContent(*content_));
    return ok;
  }
  std::unique_ptr<TlRtContent> content_;
};

// Replaces the first occurrence of from in text (the fixture must hold it).
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A text that is not found is reported above and the input comes back unchanged; without this
  // test replace would throw on npos.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(RtTllHelperTest, FixtureWallMatchesGoldenDumpsForEveryPc) {
  // Only the presence of the variable counts, so an empty value switches the update on as well.
  const bool update = std::getenv("TL_UPDATE_GOLDEN") != nullptr;
  // A helper of its own, because this test reads the fixture directory and not the temporary
  // repository that helper_ is set to.
  RtTllHelper helper;
  helper.SetRepositDirectroy(Fixtures().string());
  for (const char* vm : {"VM001", "VM002", "VM003", "VM004"}) {
    // The configuration has to name the same PC as the call: out effects are shortened by the
    // delay of the PC named there, and the dump would change with it.
    env_.SetConfigVmid(vm);
    TlRtContent content;
    ASSERT_TRUE(helper.ParseTLL("wall2x2.tll", vm, &content, "", false)) << vm;
    const fs::path golden = Fixtures() / "golden" / (std::string("wall2x2_") + vm + ".txt");
    const std::string dump = DumpContent(content);
    // With the update on, the comparison below reads back what was just written and cannot differ,
    // so the new dumps have to be checked by eye. The stream closes with this statement, before
    // the file is read.
    if (update) std::ofstream(golden, std::ios::binary) << dump;
    EXPECT_EQ(dump, ReadFile(golden)) << vm;
  }
}

TEST_F(RtTllHelperTest, FourPcsCoverTheWholePicture) {
  // Scene 1 plays one group across the wall: the four source rectangles tile it exactly.
  RtTllHelper helper;
  helper.SetRepositDirectroy(Fixtures().string());
  double area = 0;
  // Each entry is x, y, width and height as fractions of the whole picture.
  std::vector<std::array<float, 4>> rects;
  for (const char* vm : {"VM001", "VM002", "VM003", "VM004"}) {
    TlRtContent content;
    ASSERT_TRUE(helper.ParseTLL("wall2x2.tll", vm, &content, "", false));
    const TlRtScene* scene = content.GetScene(1);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->GetScreenCount(), 1) << vm;
    const TlRtScreen* s = scene->GetScreen(0);
    rects.push_back({s->GetSourcePositionX(), s->GetSourcePositionY(), s->GetSourceWidth(),
                     s->GetSourceHeight()});
    // The PC of MON-1, for example, shows 0.5 by 0.5 of the picture and adds 0.25.
    area += double(s->GetSourceWidth()) * s->GetSourceHeight();
    EXPECT_EQ(s->GetDestinationWidth(), content.GetMonitor()->GetWidth());
    EXPECT_EQ(s->GetDestinationHeight(), content.GetMonitor()->GetHeight());
  }
  // An area of 1 alone proves little, as an overlap could make up for a gap. Together with the
  // checks below, that no two rectangles overlap and that each lies between 0 and 1, it means the
  // picture is covered exactly once.
  EXPECT_DOUBLE_EQ(area, 1.0);
  for (size_t i = 0; i < rects.size(); ++i) {
    for (size_t j = i + 1; j < rects.size(); ++j) {
      const auto& a = rects[i];
      const auto& b = rects[j];
      // The smaller right edge minus the larger left edge. For 0 to 0.5 and 0.5 to 1 this is 0.5 -
      // 0.5 = 0, so neighbours that only touch do not count as overlapping; both w and h must be
      // positive for that.
      const float w = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
      const float h = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
      EXPECT_FALSE(w > 0 && h > 0) << "rectangles " << i << " and " << j << " overlap";
    }
    EXPECT_GE(rects[i][0], 0.f);
    EXPECT_GE(rects[i][1], 0.f);
    EXPECT_LE(rects[i][0] + rects[i][2], 1.f);
    EXPECT_LE(rects[i][1] + rects[i][3], 1.f);
  }
}


// ---- Reader edge cases, each an edit of the fixture ----

struct Edits {
  // Pairs of old and new text, applied in this order, each to the result of the one before.
  std::vector<std::pair<std::string, std::string>> list;
  std::string Apply(std::string text) const {
    for (const auto& [from, to] : list) text = Edit(text, from, to);
    return text;
  }
};

// The two MapID elements serve as anchors: a DevID put directly in front of one lands in the same
// monitor entry.
const std::string kMon1Map = "<MapID>VM001</MapID>";
const std::string kMon2Map = "<MapID>VM002</MapID>";

// A monitor is looked for by device id if one is given, otherwise by MapID. A candidate that lacks
// its position or has an unusable model is passed over for the next one of the same device, and
// with no monitor left the parse fails.
TEST_F(RtTllHelperTest, MonitorChoice) {
  struct Case {
    const char* what;
    Edits edits;
    const char* vmid;
    const char* devId;
    bool ok;
    const char* monitor;  // chosen monitor id, "" for none
    // A monitor found by device id brings its own MapID, so VM009 passed in becomes VM002.
    // Otherwise the text passed in stays as it was spelled, as vm003 does.
    const char* contentVmid;
  };
  // The edits hit the first match in the layout, so the PositionX and the Height removed here are
  // those met first, which must belong to the first monitor and its model.
  const Case cases[] = {
      {"device id wins over the VmID passed in",
       {{{kMon2Map, "<DevID>DEV-B</DevID>" + kMon2Map}}}, "VM009", "dev-b", true, "MON-2", "VM002"},
      {"MapID without DevID, any case", {}, "vm003", "", true, "MON-3", "vm003"},
      {"model without name: no monitor, scenes fail",
       {{{"<Name>PanelA55</Name>", ""}}}, "VM001", "", false, "", "VM001"},
      {"monitor without PositionX is passed over for the next of that device",
       {{{kMon1Map, "<DevID>DEV-X</DevID>" + kMon1Map},
         {"<PositionX>0</PositionX>", ""},
         {kMon2Map, "<DevID>DEV-X</DevID>" + kMon2Map}}},
       "VM001", "DEV-X", true, "MON-2", "VM002"},
      {"bad resolution drops the model, next monitor of the device taken",
       {{{kMon1Map, "<DevID>D</DevID>" + kMon1Map},
         {"<Width>1920</Width>\n\t\t\t\t\t<Height>1080</Height>", "<Width>1920</Width>"},
         {kMon2Map, "<DevID>D</DevID>" + kMon2Map}}},
       "VM001", "D", true, "MON-2", "VM002"},
      {"no MonitorMap", {{{"<MonitorMap>", "<MonitorMapX>"}, {"</MonitorMap>", "</MonitorMapX>"}}},
       "VM001", "", false, "", "VM001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.edits.Apply(Fixture2x2()), c.vmid, false, c.devId), c.ok) << c.what;
    std::string id, vmid;
    // Without a monitor the id stays empty, which is what the table expects for such rows.
    if (content_->GetMonitor()) content_->GetMonitor()->GetID(id);
    EXPECT_EQ(id, c.monitor) << c.what;
    content_->GetVmID(vmid);
    EXPECT_EQ(vmid, c.contentVmid) << c.what;
  }
}

TEST_F(RtTllHelperTest, OptionalHeadAndSwitcher) {
  // Without Boundary the parse goes on with none; WallID is read when present.
  ASSERT_TRUE(Parse(Edit(Edit(Fixture2x2(), "<Boundary>", "<Bound>"), "</Boundary>", "</Bound>"),
                    "VM001"));
  EXPECT_EQ(content_->GetBoundary(), (RtSize{0, 0}));
  // -1 stands for a layout without a WallID.
  EXPECT_EQ(content_->GetWallID(), -1);
  ASSERT_TRUE(Parse(Edit(Fixture2x2(), "<NaturalFill>", "<WallID> 42x</WallID><NaturalFill>"),
                    "VM001"));
  // The leading blank is skipped and the number ends at the x, so " 42x" reads as 42.
  EXPECT_EQ(content_->GetWallID(), 42);
  // No switcher map, or one that needs a password and has none: no switcher, parse goes on.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"MatrixSwitcherMap>", "SwitcherMapX>"},
                                {"<Password>fixture-pass</Password>", ""},
                                {"<Output id=\"o1\" name=\"Out 1\">1</Output>", "<Output id=\"o1\" name=\"Out 1\"/>"}}) {
    std::string text = Fixture2x2();
    // Every occurrence is replaced, as the opening and the closing tag both end in
    // MatrixSwitcherMap>. The loop ends only because no replacement contains the text it replaces.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    ASSERT_TRUE(Parse(text, "VM001")) << from;
    EXPECT_EQ(content_->GetMatrixSwitcher(), nullptr) << from;
  }
  // Authority off: level and password are not needed.
  ASSERT_TRUE(Parse(Edit(Edit(Fixture2x2(), "<UseAuthority>TRUE", "<UseAuthority>FALSE"),
                         "<Password>fixture-pass</Password>", ""),
                    "VM001"));
  // The same password removed while authority was on cost the whole switcher above; here the
  // switcher stays and the password is empty.
  ASSERT_NE(content_->GetMatrixSwitcher(), nullptr);
  std::string pw;
  content_->GetMatrixSwitcher()->GetPassword(pw);
  EXPECT_EQ(pw, "");
}

// A group 2 whose sources are replaced by the given ones.
std::string WithGroup2Sources(const std::string& size, const std::string& sources) {
  std::string text = Fixture2x2();
  // Everything from the poster source to the end of its group is cut out, so the group then holds
  // just the sources given.
  size_t begin = text.find("<MediaSource name=\"poster\"");
  size_t end = text.find("</MediaContents>", begin);
  text.replace(begin, end - begin, sources);
  // The declared size is set apart from the sources, which lets a test make the two disagree. The
  // first Size of 2 in the layout has to be that of group 2.
  return Edit(text, "<Size>2</Size>", "<Size>" + size + "</Size>");
}

// Two rules act one after the other. The declared size must equal the number of MediaSource
// elements, or the whole group goes. Then each source that lacks a value its type needs is dropped
// alone, and the rest are numbered again from 0. Three elements with size 3, one of them without
// typeGUID, keep the group with two sources.
TEST_F(RtTllHelperTest, MediaSourcesKeptOrDropped) {
  const std::string image =
      R"(<MediaSource name="img" type="Image" typeGUID="g"><Filename FileID="f"><![CDATA[a.png]]></Filename><StartTime>0</StartTime><Duration>100</Duration></MediaSource>)";
  struct Case {
    const char* what;
    std::string size;
    std::string sources;
    int kept;  // sources in group 2, -1 when the group is dropped
    // MST_NONE in rows that keep no source is a filler and is not compared.
    MediaSourceType firstType;
  };
  // What a source needs depends on its type: an image needs FileID, StartTime and Duration, a
  // video its clip times, a content stream its StartTime but no Protocol, a web page no times at
  // all. Rows 6 and 10 are used by index after the loop, so new rows belong at the end.
  const Case cases[] = {
      {"size 3 with two sources drops the group", "3", image + image, -1, MST_NONE},
      {"a source without typeGUID is dropped, the others renumbered", "3",
       image + R"(<MediaSource name="x" type="Image"><Filename FileID="f">b</Filename><StartTime>0</StartTime><Duration>1</Duration></MediaSource>)" + image,
       2, MST_IMAGE},
      {"video with clip times and no StartTime is kept", "1",
       R"(<MediaSource name="v" type="Video" typeGUID="g"><Filename FileID="f">v.mp4</Filename><ClipStart>1</ClipStart><ClipEnd>2</ClipEnd></MediaSource>)",
       1, MST_VIDEO},
      {"video without ClipEnd is dropped", "1",
       R"(<MediaSource name="v" type="Video" typeGUID="g"><Filename FileID="f">v.mp4</Filename><ClipStart>1</ClipStart><MovieVolume>5</MovieVolume></MediaSource>)",
       0, MST_NONE},
      {"image without Duration is dropped", "1",
       R"(<MediaSource name="i" type="Image" typeGUID="g"><Filename FileID="f">i.png</Filename><StartTime>0</StartTime></MediaSource>)",
       0, MST_NONE},
      {"image without FileID is dropped", "1",
       R"(<MediaSource name="i" type="Image" typeGUID="g"><Filename>i.png</Filename><StartTime>0</StartTime><Duration>1</Duration></MediaSource>)",
       0, MST_NONE},
      {"unknown type read as a display input", "1",
       R"(<MediaSource name="a" type="Audio" typeGUID="g"><Filename>HDMI1</Filename><StartTime>0</StartTime><Duration>9</Duration><Effect direction="In" duration="5">X</Effect></MediaSource>)",
       1, MST_UNKNOWN},
      {"display input without Duration is dropped", "1",
       R"(<MediaSource name="a" type="Source" typeGUID="g"><Filename>HDMI1</Filename><StartTime>0</StartTime></MediaSource>)",
       0, MST_NONE},
      {"content stream without Protocol is kept", "1",
       R"(<MediaSource name="s" type="Content Stream" typeGUID="g"><IPAddress>239.0.0.1</IPAddress><Port>5004</Port><StartTime>0</StartTime><Duration>1</Duration></MediaSource>)",
       1, MST_CONTENTSTREAM},
      {"content stream without StartTime is dropped", "1",
       R"(<MediaSource name="s" type="Content Stream" typeGUID="g"><IPAddress>239.0.0.1</IPAddress><Port>5004</Port><Duration>1</Duration></MediaSource>)",
       0, MST_NONE},
      {"web page without times is kept", "1",
       R"(<MediaSource name="w" type="Web" typeGUID="g"><IPAddress>10.1.1.1</IPAddress><Port>80</Port></MediaSource>)",
       1, MST_WEB},
      {"switcher input without InputSource is dropped", "1",
       R"(<MediaSource name="m" type="Matrix Switcher Input" typeGUID="g"><StartTime>0</StartTime><Duration>1</Duration></MediaSource>)",
       0, MST_NONE},
  };
  for (const Case& c : cases) {
    // Losing a source or even the whole group does not fail the parse; the layout is still
    // accepted.
    ASSERT_TRUE(Parse(WithGroup2Sources(c.size, c.sources), "VM001")) << c.what;
    const TlRtMediaContents* g = content_->GetMediaContents(2);
    if (c.kept < 0) {
      EXPECT_EQ(g, nullptr) << c.what;
      // The other two groups are untouched by the loss of this one.
      EXPECT_EQ(content_->GetMediaContentsSize(), 2) << c.what;
      continue;
    }
    ASSERT_NE(g, nullptr) << c.what;
    EXPECT_EQ(g->GetMediaSourceCount(), c.kept) << c.what;
    // The declared size stays as written, while GetSize follows the sources kept: 3 against 2 in
    // the row without typeGUID.
    EXPECT_EQ(g->GetDeclaredSize(), std::stoi(c.size)) << c.what;
    EXPECT_EQ(g->GetSize(), c.kept) << c.what;  // what the player steps through
    for (short i = 0; i < g->GetMediaSourceCount(); ++i)
      EXPECT_EQ(g->GetMediaSource(i)->GetIndex(), i) << c.what;
    if (c.kept > 0) {
      EXPECT_EQ(g->GetMediaSource(0)->GetType(), c.firstType) << c.what;
    }
  }
  // The display input keeps no effect; the web page has start and duration 0.
  ASSERT_TRUE(Parse(WithGroup2Sources("1", cases[6].sources), "VM001"));
  EXPECT_EQ(content_->GetMediaContents(2)->GetMediaSource(0)->GetInEffect(), nullptr);
  // Row 10 is the web page.
  ASSERT_TRUE(Parse(WithGroup2Sources("1", cases[10].sources), "VM001"));
  EXPECT_EQ(content_->GetMediaContents(2)->GetMediaSource(0)->GetDuration(), 0u);
}

TEST_F(RtTllHelperTest, EffectsAndThisPcsDelays) {
  // Wraps the effects in an image that has all its required values, so only the effects decide the
  // outcome.
  auto source = [](const std::string& effects) {
    return R"(<MediaSource name="i" type="Image" typeGUID="g"><Filename FileID="f">i.png</Filename><StartTime>0</StartTime><Duration>1</Duration>)" +
           effects + "</MediaSource>";
  };
  // Two In effects: the second becomes the out effect; one without text is ignored.
  ASSERT_TRUE(Parse(WithGroup2Sources("1", source(R"(<Effect direction="In" duration="10">A</Effect><Effect direction="Out" duration="5"></Effect><Effect direction="in" duration="20" div="-3">B</Effect>)")),
                    "VM001"));
  const TlRtMediaSource* s = content_->GetMediaContents(2)->GetMediaSource(0);
  std::string text;
  ASSERT_NE(s->GetInEffect(), nullptr);
  ASSERT_NE(s->GetOutEffect(), nullptr);
  s->GetOutEffect()->GetName(text);
  EXPECT_EQ(text, "B");
  EXPECT_EQ(s->GetOutEffect()->GetDiv(), 0);  // a negative div becomes 0
  s->GetOutEffect()->GetOption(text);
  // An attribute that is left out reads as NONE; the empty attributes further down give no text at
  // all.
  EXPECT_EQ(text, "NONE");
  s->GetOutEffect()->GetDelayDirection(text);
  EXPECT_EQ(text, "NONE");

  // Present but empty is not missing: the option and direction stay unset (the player then
  // plays no transition), and a delay entry without a direction is not stored.
  ASSERT_TRUE(Parse(WithGroup2Sources("1", source(R"(<Effect direction="In" duration="10" option="" delayDirection="">A</Effect><EffectDependency><MonitorMapID direction="" delay="5">VM002</MonitorMapID><MonitorMapID delay="6">VM003</MonitorMapID></EffectDependency>)")),
                    "VM001"));
  s = content_->GetMediaContents(2)->GetMediaSource(0);
  ASSERT_NE(s->GetInEffect(), nullptr);
  // Emptied first, so that text from the checks above is not mistaken for an option.
  text.clear();
  EXPECT_EQ(s->GetInEffect()->GetOption(text), 0);
  EXPECT_EQ(s->GetInEffect()->GetDelayDirection(text), 0);
  // Of the two entries, the one with an empty direction is not stored. The one without the
  // attribute is, under the direction NONE, and is found by that name below.
  ASSERT_EQ(s->GetEffectDependencyCount(), 1);
  int delay = 0;
  EXPECT_TRUE(s->GetEffectDependency("VM003", "NONE", delay));
  EXPECT_EQ(delay, 6);

  // Long values are cut to their fields, never inside a character; a long direction is no
  // "In" however it starts.
  std::string longText;
  // The character takes two bytes in UTF-8, so 300 of them make 600 bytes, and a cut at an odd
  // byte would split one.
  for (int i = 0; i < 300; ++i) longText += "\u00e9";
  ASSERT_TRUE(Parse(WithGroup2Sources("1", source("<Effect direction=\"In" + longText +
                                                  "\" duration=\"10\" option=\"" + longText +
                                                  "\" delayDirection=\"" + longText +
                                                  "\">A</Effect>")),
                    "VM001"));
  s = content_->GetMediaContents(2)->GetMediaSource(0);
  EXPECT_EQ(s->GetInEffect(), nullptr);
  ASSERT_NE(s->GetOutEffect(), nullptr);
  s->GetOutEffect()->GetOption(text);
  // One unit of the field is kept for the terminator, and each of the others holds one character
  // of two bytes, hence the factor 2.
  EXPECT_EQ(text, longText.substr(0, 2 * (RtTllHelper::kTextUnits - 1)));
  s->GetOutEffect()->GetDelayDirection(text);
  EXPECT_EQ(text, longText.substr(0, 2 * (RtTllHelper::kTextUnits - 1)));
  EXPECT_EQ(s->GetOutEffect()->GetDuration(), 10u);

  // Each row gives an out effect of 1000 ms one delay entry and tells what is left of the duration
  // and which delay is stored.
  struct Case {
    const char* configVmid;  // "" = no configuration file
    const char* entryVmid;
    int delay;
    uint32_t outDuration;
    int stored;
  };
  // A delay of this PC is taken off the duration: 1000 - 300 = 700. A negative one adds, 1000 +
  // 300 = 1300, and is stored as 300. 5000 would go below zero, so the duration stops at 0 while
  // 5000 is stored. An entry for another PC, VM006, leaves the duration at 1000 and keeps its
  // sign. Without a configuration file VM999 counts as this PC, so 250 leaves 750 there, and the
  // entry for VM005 changes nothing.
  const Case cases[] = {
      {"VM005", "VM005", 300, 700, 300},   {"VM005", "vm005", -300, 1300, 300},
      {"VM005", "VM006", -300, 1000, -300}, {"VM005", "VM005", 5000, 0, 5000},
      {"", "VM999", 250, 750, 250},         {"", "VM005", 250, 1000, 250},
  };
  for (const Case& c : cases) {
    // Must come before Parse, which works out the duration. The PC meant by the delays is the one
    // of the configuration, not the VM001 passed to Parse.
    env_.SetConfigVmid(c.configVmid);
    const std::string deps = std::string(R"(<Effect direction="Out" duration="1000">F</Effect><EffectDependency><MonitorMapID direction="Out" delay=")") +
                             std::to_string(c.delay) + "\">" + c.entryVmid +
                             "</MonitorMapID></EffectDependency>";
    ASSERT_TRUE(Parse(WithGroup2Sources("1", source(deps)), "VM001"));
    const TlRtMediaSource* m = content_->GetMediaContents(2)->GetMediaSource(0);
    ASSERT_NE(m->GetOutEffect(), nullptr);
    EXPECT_EQ(m->GetOutEffect()->GetDuration(), c.outDuration) << c.configVmid << " " << c.delay;
    int stored = 0;
    // The entry is looked up under the spelling of the row; the stored delay can differ from the
    // one written when it belongs to this PC.
    EXPECT_TRUE(m->GetEffectDependency(c.entryVmid, "Out", stored));
    EXPECT_EQ(stored, c.stored) << c.configVmid << " " << c.delay;
  }
}

TEST_F(RtTllHelperTest, ScenesAndScreens) {
  // A Screen whose ID differs in case only is not this PC's, unless all screens are asked.
  const std::string lower = Edit(Fixture2x2(), "<ID>MON-1</ID>\n\t\t\t\t<Z-Order>0", "<ID>mon-1</ID>\n\t\t\t\t<Z-Order>0");
  ASSERT_TRUE(Parse(lower, "VM001"));
  EXPECT_EQ(content_->GetScene(1)->GetScreenCount(), 0);
  // GetScreenSize keeps the number of the layout, 4, while GetScreenCount counts the screens kept
  // for this PC.
  EXPECT_EQ(content_->GetScene(1)->GetScreenSize(), 4);
  ASSERT_TRUE(Parse(lower, "VM001", true));
  // When all screens are asked for, the monitor ID is not compared, so the lower case one is kept
  // as well.
  EXPECT_EQ(content_->GetScene(1)->GetScreenCount(), 4);
  EXPECT_EQ(content_->GetScene(2)->GetScreenCount(), 5);

  // Scene count must match SceneSize; a SceneSize beyond 16 bits is refused, not wrapped.
  EXPECT_FALSE(Parse(Edit(Fixture2x2(), "<SceneSize>3", "<SceneSize>2"), "VM001"));
  // 65539 is 65536 + 3, so cut to 16 bits it would be 3, the right number of scenes, and the
  // layout would pass unnoticed.
  EXPECT_FALSE(Parse(Edit(Fixture2x2(), "<SceneSize>3", "<SceneSize>65539"), "VM001"));
  // A McID beyond 16 bits costs only that screen.
  ASSERT_TRUE(Parse(Edit(Fixture2x2(), "<McID>1</McID>", "<McID>65537</McID>"), "VM001"));
  // 65537 would wrap to 1, the group the screen had before, so a count of 0 shows that the value
  // was refused and not cut.
  EXPECT_EQ(content_->GetScene(1)->GetScreenCount(), 0);

  // Destination given by display-control position only: the screen stays.
  const std::string first = "<Destination>\n\t\t\t\t\t<PositionX>0</PositionX>";
  // PositionX of the first Destination is replaced, not just removed. With neither of the two
  // positions the screen would be dropped, as a row of the next test shows.
  ASSERT_TRUE(Parse(Edit(Fixture2x2(), first, "<Destination>\n\t\t\t\t\t<RBXTLPositionX>4</RBXTLPositionX>"), "VM001"));
  ASSERT_EQ(content_->GetScene(1)->GetScreenCount(), 1);
  EXPECT_EQ(content_->GetScene(1)->GetScreen(0)->GetDestinationTLPositionX(), 4);
  RtOutputIdList* outs = nullptr;
  // A screen without outputs returns 0 here.
  EXPECT_EQ(content_->GetScene(1)->GetScreen(0)->GetOutputList(outs), 0);
  // No Source at all: dropped.
  ASSERT_TRUE(Parse(Edit(Edit(Fixture2x2(), "<Source>", "<Src>"), "</Source>", "</Src>"), "VM001"));
  // Only the first Source of the layout was renamed, that of the MON-1 screen in scene 1, the one
  // screen this PC has there.
  EXPECT_EQ(content_->GetScene(1)->GetScreenCount(), 0);
  // A screen with a name but no Z-Order: added with the screen defaults.
  ASSERT_TRUE(Parse(Edit(Fixture2x2(), "<Z-Order>0</Z-Order>\n\t\t\t\t<StartTime>0</StartTime>\n\t\t\t\t<Duration>30000",
                         "<StartTime>0</StartTime>\n\t\t\t\t<Duration>30000"),
                    "VM001"));
  const TlRtScreen* d = content_->GetScene(1)->GetScreen(0);
  ASSERT_NE(d, nullptr);
  // The McID and duration written in the layout are not taken over once Z-Order is gone: ids are
  // -1, times and sizes 0.
  EXPECT_EQ(d->GetMediaContentsID(), -1);
  EXPECT_EQ(d->GetSyncGroupID(), -1);
  EXPECT_EQ(d->GetDuration(), 0u);
  EXPECT_EQ(d->GetDestinationWidth(), 0);
  // A scene without its no attribute is dropped and uses up no index.
  ASSERT_TRUE(Parse(Edit(Fixture2x2(), "<Scene no=\"2\"", "<Scene"), "VM001"));
  EXPECT_EQ(content_->GetSceneCount(), 2);
  // Scenes 1 and 3 remain and get the indexes 0 and 1; GetScene looks up by the no attribute,
  // GetIndex tells the place.
  EXPECT_EQ(content_->GetScene(3)->GetIndex(), 1);
}

// A screen's values, each as the search by name from the screen (or from its rectangle's
// element) finds it: the first in document order, any depth, any case.
TEST_F(RtTllHelperTest, ScreenValuesFoundByName) {
  // The values of the first MON-1 screen exactly as the fixture writes them, tabs and line breaks
  // included. It must match to the character, since Edit looks for it as a whole.
  const std::string block =
      "<ID>MON-1</ID>\n\t\t\t\t<Z-Order>0</Z-Order>\n\t\t\t\t<StartTime>0</StartTime>\n\t\t\t\t"
      "<Duration>30000</Duration>\n\t\t\t\t<McID>1</McID>\n\t\t\t\t<SyncGroupId>1</SyncGroupId>"
      "\n\t\t\t\t<Resolution>\n\t\t\t\t\t<PositionX>0</PositionX>\n\t\t\t\t\t<PositionY>0"
      "</PositionY>\n\t\t\t\t\t<Width>3840</Width>\n\t\t\t\t\t<Height>2160</Height>\n\t\t\t\t"
      "</Resolution>\n\t\t\t\t<Angle>0</Angle>\n\t\t\t\t<Source>\n\t\t\t\t\t<PositionX>0.00000000"
      "</PositionX>\n\t\t\t\t\t<PositionY>0.00000000</PositionY>\n\t\t\t\t\t<Width>0.50000000"
      "</Width>\n\t\t\t\t\t<Height>0.50000000</Height>\n\t\t\t\t</Source>\n\t\t\t\t<Destination>"
      "\n\t\t\t\t\t<PositionX>0</PositionX>\n\t\t\t\t\t<PositionY>0</PositionY>\n\t\t\t\t\t<Width>"
      "1920</Width>\n\t\t\t\t\t<Height>1080</Height>\n\t\t\t\t</Destination>";
  // The same values without white space, so that the edits of the rows stay short. The edited body
  // takes the place of block.
  const std::string body =
      "<ID>MON-1</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>30000</Duration>"
      "<McID>1</McID><SyncGroupId>1</SyncGroupId><Resolution><PositionX>0</PositionX>"
      "<PositionY>0</PositionY><Width>3840</Width><Height>2160</Height></Resolution>"
      "<Angle>0</Angle><Source><PositionX>0.00000000</PositionX><PositionY>0.00000000"
      "</PositionY><Width>0.50000000</Width><Height>0.50000000</Height></Source><Destination>"
      "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height>"
      "</Destination>";
  // The result for an unedited body. The -1 after each slash means that no position for display
  // control was given.
  const std::string plain =
      "start 0 dur 30000 mc 1 sync 1 angle 0 res 0,0,3840,2160 src 0,0,0.5,0.5/-1 "
      "dst 0,0,1920,1080/-1,-1";
  struct Case {
    const char* what;
    Edits edits;  // of body
    // Asks for the screens of all monitors, as the flag of Parse does.
    bool all;
    std::string want;  // "" when the screen is dropped
  };
  // In the row with a Source inside Resolution, that Source comes first in the text, so the screen
  // takes 0.75,0,1,1 from it. Resolution's own search also meets those values first: 0.75 read as
  // a whole number is 0, then 0, 1 and 1. In the row without Width, reading stops there, so the
  // Height of 2160 is not reached and both stay 0. A Destination without PositionX costs the whole
  // screen, even though other elements have one.
  const Case cases[] = {
      {"as written", {}, false, plain},
      {"names in another case",
       {{{"<ID>MON-1</ID>", "<id>MON-1</id>"},
         {"<SyncGroupId>1</SyncGroupId>", "<SYNCGROUPID>2</SYNCGROUPID>"},
         {"<Width>3840</Width>", "<wIDTH>3841</wIDTH>"},
         {"<Destination>", "<DESTINATION>"},
         {"</Destination>", "</DESTINATION>"}}},
       false,
       "start 0 dur 30000 mc 1 sync 2 angle 0 res 0,0,3841,2160 src 0,0,0.5,0.5/-1 "
       "dst 0,0,1920,1080/-1,-1"},
      {"repeated: the first wins",
       {{{"<Duration>30000</Duration>", "<Duration>30000</Duration><Duration>5</Duration>"},
         {"<Height>2160</Height>", "<Height>2160</Height><Height>7</Height>"},
         {"<Source>", "<Source><PositionX>0.25</PositionX>"},
         {"<Angle>0</Angle>", "<Angle>0</Angle><Resolution><PositionX>9</PositionX></Resolution>"}}},
       true,
       "start 0 dur 30000 mc 1 sync 1 angle 0 res 0,0,3840,2160 src 0.25,0,0.5,0.5/-1 "
       "dst 0,0,1920,1080/-1,-1"},
      {"nested: found at any depth, first in document order",
       {{{"<Resolution>", "<Resolution><Angle>90</Angle>"},
         {"<Destination>", "<Destination><Box><PositionX>5</PositionX></Box>"}}},
       false,
       "start 0 dur 30000 mc 1 sync 1 angle 90 res 0,0,3840,2160 src 0,0,0.5,0.5/-1 "
       "dst 5,0,1920,1080/-1,-1"},
      {"a Source inside Resolution is the screen's, and Resolution's values are in it",
       {{{"<Resolution>",
          "<Resolution><Source><PositionX>0.75</PositionX><PositionY>0</PositionY><Width>1"
          "</Width><Height>1</Height></Source>"}}},
       true,
       "start 0 dur 30000 mc 1 sync 1 angle 0 res 0,0,1,1 src 0.75,0,1,1/-1 "
       "dst 0,0,1920,1080/-1,-1"},
      {"a rectangle stops at its first missing value",
       {{{"<Width>3840</Width>", ""}}},
       false,
       "start 0 dur 30000 mc 1 sync 1 angle 0 res 0,0,0,0 src 0,0,0.5,0.5/-1 "
       "dst 0,0,1920,1080/-1,-1"},
      {"a value missing in Destination is not taken from elsewhere",
       {{{"<Destination><PositionX>0</PositionX>", "<Destination>"}}}, true, ""},
      {"the screen's ID after everything else",
       {{{"<ID>MON-1</ID>", ""}, {"</Destination>", "</Destination><ID>MON-1</ID>"}}},
       false, plain},
      {"no SyncGroupId", {{{"<SyncGroupId>1</SyncGroupId>", ""}}}, false,
       "start 0 dur 30000 mc 1 sync -1 angle 0 res 0,0,3840,2160 src 0,0,0.5,0.5/-1 "
       "dst 0,0,1920,1080/-1,-1"},
      {"no McID", {{{"<McID>1</McID>", ""}}}, true, ""},
      {"no ID", {{{"<ID>MON-1</ID>", ""}}}, true, ""},
      {"positions for display control, each in its own rectangle",
       {{{"</Source>", "<RBXTLPosition>5</RBXTLPosition><RBXTLPositionX>8</RBXTLPositionX></Source>"},
         {"</Destination>",
          "<RBXTLPosition>6</RBXTLPosition><RBXTLPositionX>3</RBXTLPositionX><RBXTLPositionY>4"
          "</RBXTLPositionY></Destination>"}}},
       false,
       "start 0 dur 30000 mc 1 sync 1 angle 0 res 0,0,3840,2160 src 0,0,0.5,0.5/5 "
       "dst 0,0,1920,1080/3,4"},
  };
  for (const Case& c : cases) {
    const std::string text = Edit(Fixture2x2(), block, c.edits.Apply(body));
    ASSERT_TRUE(Parse(text, "VM001", c.all)) << c.what;
    // Stays empty when the screen was dropped, which is how such rows match their empty want.
    std::string got;
    const TlRtScene* scene = content_->GetScene(1);
    ASSERT_NE(scene, nullptr) << c.what;
    for (short i = 0; i < scene->GetScreenCount(); ++i) {
      const TlRtScreen* s = scene->GetScreen(i);
      std::string name;
      s->GetName(name);
      // With all screens asked for, the scene also holds those of the other monitors; only the
      // edited one is compared.
      if (name != "Video MON-1") continue;
      char line[256];
      // %g leaves out trailing zeros, so 0.50000000 in the layout appears as 0.5. The size passed
      // in limits the text to the buffer.
      std::snprintf(line, sizeof line,
                    "start %u dur %u mc %d sync %d angle %d res %d,%d,%d,%d src %g,%g,%g,%g/%d "
                    "dst %d,%d,%d,%d/%d,%d",
                    s->GetStartTime(), s->GetDuration(), s->GetMediaContentsID(),
                    s->GetSyncGroupID(), s->GetContentRotationAngle(), s->GetResolPositionX(),
                    s->GetResolPositionY(), s->GetResolWidth(), s->GetResolHeight(),
                    s->GetSourcePositionX(), s->GetSourcePositionY(), s->GetSourceWidth(),
                    s->GetSourceHeight(), s->GetSourceTLPosition(), s->GetDestinationPositionX(),
                    s->GetDestinationPositionY(), s->GetDestinationWidth(),
                    s->GetDestinationHeight(), s->GetDestinationTLPositionX(),
                    s->GetDestinationTLPositionY());
      got = line;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// A name is found in any case and with either kind of slash, but only below the repository. Names
// that climb out of it, start at the root or carry a drive letter are refused, like a layout that
// does not exist.
TEST_F(RtTllHelperTest, LayoutNamesStayInTheRepository) {
  env_.WriteLayout("wall2x2.tll", Fixture2x2());
  env_.WriteLayout("Sub/Wall.tll", Fixture2x2());
  struct {
    const char* name;
    bool ok;
  } const cases[] = {
      {"wall2x2.tll", true},
      {"WALL2X2.TLL", true},
      {"sub\\WALL.tll", true},
      {"..\\..\\etc\\passwd", false},
      {"../t.tll", false},
      {"/etc/passwd", false},
      {"C:\\x.tll", false},
      {"missing.tll", false},
  };
  for (const auto& c : cases) {
    TlRtContent content;
    EXPECT_EQ(helper_.ParseTLL(c.name, "VM001", &content, "", false), c.ok) << c.name;
  }
  // The path lookup refuses the name by itself, before any file is read.
  EXPECT_FALSE(helper_.ResolveLayoutPath("..\\..\\etc\\passwd"));
  TlRtContent content;
  EXPECT_FALSE(helper_.ParseTLL("", "VM001", &content, "", false));
  // The layout exists and parses in the table above, so only the empty VmID can cause the failure
  // here; the same holds for the null content below.
  EXPECT_FALSE(helper_.ParseTLL("wall2x2.tll", "", &content, "", false));
  EXPECT_FALSE(helper_.ParseTLL("wall2x2.tll", "VM001", nullptr, "", false));
}

TEST_F(RtTllHelperTest, PasswordNeverReachesTheLog) {
  std::string log;
  // The sink holds a reference to the local log, so it must be taken out again before this test
  // returns.
  plat::SetDebugSink([&](std::string_view l) { log += l; });
  // EXPECT and not ASSERT: an ASSERT would leave the test on failure, skip the reset below and
  // leave the sink pointing to a string that is gone.
  EXPECT_TRUE(Parse(Fixture2x2(), "VM001"));
  plat::SetDebugSink({});
  EXPECT_EQ(log.find("fixture-pass"), std::string::npos);
  // Proves that ParseTLL did write to the log; with an empty log the check above would pass
  // without testing a thing.
  EXPECT_NE(log.find("RtTllHelper::ParseTLL()-#"), std::string::npos);
}

}  // namespace
