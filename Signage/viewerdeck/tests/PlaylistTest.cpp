/*
 * Loads small playlists into an element and checks the items, mode flags and players that come out
 * of them. The parsing test calls ConstructFileList directly and compares both lists, without
 * drawing. The other two also start the element through SlideHost and draw frames, so they show
 * what a missing list or an item without a player does to the screen. The host has to exist before
 * an element starts, because it registers the player types that file extensions are matched
 * against.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../LqxRAVAreda.h"
#include "SlideHost.h"

namespace {

using vdtest::Files;
using vdtest::SlideHost;

// The defaults describe an item whose XML gives nothing but a file name, so each expected item
// spells out only what differs. Content id, name and effects have to be set by hand.
AMS_SLIDE_ITEM It(const char* file, int64_t duration = 0, int targeted = 0, const char* gender = "", const char* age = "") {
  AMS_SLIDE_ITEM i;
  i.strFilePath = file;
  i.nDuration = duration;
  i.bTargeted = targeted;
  i.strGender = gender;
  i.strAge = age;
  return i;
}

// Tag names and the values target and true match in any case, but yes does not count as true, and
// content nested below another element is skipped. A duration is read from its leading digits
// after blanks: 5000ms gives 5000, ms5000 gives 0, and a number too large for 64 bits stops at
// INT64_MAX.
TEST(PlaylistTest, FileToItems) {
  SlideHost host;
  const struct Case {
    const char* name;
    const char* xml;
    bool targeted, direct;
    // Expected content of both lists, in file order; a freshly read playlist has not been
    // reordered yet.
    std::vector<AMS_SLIDE_ITEM> items;
  } cases[] = {
      {"flags and three items",
       "<anything><ams_type>TARGET</ams_type><ams_direct>True</ams_direct>"
       "<content><content_id>id1</content_id><content_name>one</content_name><duration>5000</duration>"
       "<file_name>a.png</file_name><effect_in>fade</effect_in><effect_out>wipe</effect_out></content>"
       "<content><file_name>b.mp4</file_name></content><content><file_name>c.jpg</file_name></content></anything>",
       true, true,
       {[] {
          AMS_SLIDE_ITEM i = It("a.png", 5000);
          i.strContentID = "id1";
          i.strContentName = "one";
          i.strEffectIn = "fade";
          i.strEffectOut = "wipe";
          return i;
        }(),
        It("b.mp4"), It("c.jpg")}},
      {"gender alone makes an item targeted; names without case; others ignored",
       "<r><AMS_TYPE>other</AMS_TYPE><ams_direct>yes</ams_direct><Content><FILE_NAME>f.png</FILE_NAME>"
       "<Gender>female</Gender><unknown>x</unknown></Content><note><content><file_name>no</file_name></content></note></r>",
       false, false,
       {It("f.png", 0, 1, "female")}},
      {"targeted and age",
       "<r><content><file_name>t.png</file_name><targeted>TRUE</targeted></content>"
       "<content><file_name>u.png</file_name><targeted>no</targeted></content>"
       "<content><file_name>v.png</file_name><age>20-29</age></content></r>",
       false, false,
       {It("t.png", 0, 1), It("u.png"), It("v.png", 0, 1, "", "20-29")}},
      {"duration digits",
       "<r><content><duration>5000ms</duration></content><content><duration>ms5000</duration></content>"
       "<content><duration> 42</duration></content><content><duration>99999999999999999999999</duration></content></r>",
       false, false,
       {It("", 5000), It(""), It("", 42), It("", INT64_MAX)}},
      {"a later child overwrites",
       "<r><content><file_name>x.png</file_name><file_name>y.png</file_name></content></r>", false, false, {It("y.png")}},
  };
  // One element goes through all cases, so each load must also reset what the last one set: the
  // first case turns both flags on and the second expects both off.
  LqxRAVAreda e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = vdtest::WriteFile("case.xml", c.xml);
    // Read twice: each item once.
    e.ConstructFileList(path.c_str());
    e.ConstructFileList(path.c_str());
    EXPECT_EQ(e.IsTargetedMode(), c.targeted);
    EXPECT_EQ(e.IsDirectMode(), c.direct);
    EXPECT_EQ(e.WorkingList(), c.items);
    EXPECT_EQ(e.BaseList(), c.items);
  }
}

TEST(PlaylistTest, ExtensionToTypeAndMissingFiles) {
  SlideHost host(/*officeAndPdf=*/true);
  const auto path = vdtest::WriteFile("types.xml",
                                      "<r><ams_type>target</ams_type><content><file_name>a.png</file_name><duration>3000</duration></content>"
                                      "<content><file_name>clip.mkv</file_name><duration>3000</duration></content></r>");
  auto e = std::make_unique<LqxRAVAreda>();
  ASSERT_GE(e->SetFolderPath(path.string()), 0);
  host.Start(e.get());
  // Image comes first for .PNG although Video claims it too; .PPT is outside the filter
  // although Office claims it; no Flash type is offered by this host.
  const struct {
    // An empty type means that no player is found. The extension comes from the last part of the
    // path, so dir.v2/file has none although its folder contains a dot.
    const char* file;
    const char* type;
  } cases[] = {{"clip.mkv", "Video"}, {"/d/x.y/CLIP.MkV", "Video"}, {"a.png", "Image"}, {"b.Jpeg", "Image"},
               {"s.wmv", "Office"},   {"t.ts", "Pdf"},               {"deck.ppt", ""},     {"doc.pdf", ""},
               {"noext", ""},         {"a.swf", ""},                 {"dir.v2/file", ""}};
  for (const auto& c : cases) EXPECT_EQ(e->FindAvailableElem(c.file), c.type) << c.file;
  host.Frame(e.get(), 100);
  EXPECT_EQ(SlideHost::Showing(e.get()), "a.png");
  // a.png started at 100 with 3000 ms, so at 3200 its time is over and the .mkv item is shown by
  // the Video player.
  host.Frame(e.get(), 3200);
  EXPECT_EQ(SlideHost::Showing(e.get()), "clip.mkv");

  // A missing playlist empties both lists and nothing plays; the mode flags stay.
  ASSERT_GE(e->SetFolderPath((vdtest::Root() / "missing.xml").string()), 0);
  // The failed load still returns success from SetFolderPath, so callers have to look at the lists
  // to notice it.
  EXPECT_TRUE(e->WorkingList().empty());
  EXPECT_TRUE(e->BaseList().empty());
  EXPECT_TRUE(e->IsTargetedMode());
  host.Stop(e.get());
  // Starting again with empty lists must work: frames are drawn, nothing is shown and an event is
  // turned down.
  host.Start(e.get());
  host.Run(e.get(), 100, 1000);
  EXPECT_EQ(SlideHost::Showing(e.get()), "");
  EXPECT_FALSE(e->OnAMSEvent(1));
  // A null path changes nothing.
  e->ConstructFileList(nullptr);
}

// An item that no player can show still takes its turn in the list. It becomes the current file
// and uses up its duration while the slide before it stays on screen.
TEST(PlaylistTest, AnItemWithoutAPlayerKeepsThePreviousSlide) {
  SlideHost host;
  const auto path = vdtest::WriteFile("gap.xml",
                                      "<r><content><file_name>a.png</file_name><duration>2000</duration></content>"
                                      "<content><file_name>deck.ppt</file_name><duration>2000</duration></content>"
                                      "<content><file_name>b.png</file_name><duration>2000</duration></content></r>");
  LqxRAVAreda e;
  e.SetFolderPath(path.string());
  host.Start(&e);
  host.Frame(&e, 100);
  host.Frame(&e, 2200);
  // CurrentFile follows the position in the list and Showing follows the surface, so the two
  // differ while deck.ppt has its turn.
  EXPECT_EQ(e.CurrentFile(), "deck.ppt");
  EXPECT_EQ(SlideHost::Showing(&e), "a.png");
  // deck.ppt took over at 2200 and had its full 2000 ms, so 4300 is past its end and b.png
  // appears.
  host.Frame(&e, 4300);
  EXPECT_EQ(SlideHost::Showing(&e), "b.png");
  // The item is passed over on screen but stays in the list, so it gets its turn again in the next
  // round.
  EXPECT_EQ(Files(e.WorkingList()), "a.png,deck.ppt,b.png");
  host.Stop(&e);
}

}  // namespace
