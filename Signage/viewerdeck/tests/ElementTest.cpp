/*
 * Exercises the media slide element directly, built with new instead of through the plug-in entry
 * points, and checks what it offers once constructed, how its tag maps answer, and that two
 * playing elements do not disturb each other. Default values are read before slide times and type
 * names are changed, because the later checks work on the same element and each starts from what
 * the one before left. Playback runs through SlideHost: a list path is set, the element is
 * started, frames are drawn at chosen times, and the visible item is compared by its label.
 */
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../LqxRAVAreda.h"
#include "SlideHost.h"

namespace {

using vdtest::SlideHost;

// A new element starts with a reference count of zero and these tests take no reference on it, so
// the pointer deletes it directly instead of calling Release.
struct Released {
  void operator()(LqxRAVAreda* e) const { delete e; }
};
using Element = std::unique_ptr<LqxRAVAreda, Released>;

// The host is made before the element because the in-effect names checked further down come from
// the host and are already in the property's list once the element is constructed.
TEST(ElementTest, IdentityPropertiesAndTypeNameRules) {
  SlideHost host;
  Element e(new LqxRAVAreda());
  EXPECT_EQ(e->GetObjTypeName(), "RAVAreda");
  EXPECT_EQ(e->GetDisplayTypeName(), "Media Slide");
  EXPECT_EQ(GuidToString(e->GetClassTypeID()), "{0BDCE3A1-68E9-4B91-B0CA-C1C6701BE034}");
  EXPECT_EQ(e->GetModuleName(), "viewerdeck.Dll");
  EXPECT_EQ(e->DesignTypes(), (std::vector<int>{1, 8, 128, 1024, 512}));

  const std::string category = "Media Slide\nSets the default properties of RAVAreda.";
  struct Prop {
    LqPropID id;
    std::string name;
    int mean;
    std::string value;
    bool visible;
    // An index of -1 is what a property starts with, so of these three the folder path alone has
    // been given a place, 3.
    int index;
  } props[] = {
      {RT_FILEPATH, "RAVAreda file path\nRAVAreda file path", 12, "", false, -1},
      {RT_FOLDERPATH, "Folder\nSelect the media contained in the specified folder.", 16, "", true, 3},
      {LqxRAVAreda::SLIDE_TIME_ID, "Slide Time\nSets the time interval between slides.", 3, "00:00:05.00", true, -1},
  };
  for (const Prop& p : props) {
    SCOPED_TRACE(p.name);
    const LqProperty* q = e->SearchProperty(p.id);
    // Stops the test for a missing property, since the checks after it dereference the pointer.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->GetName(), p.name);
    EXPECT_EQ(q->GetMeanType(), p.mean);
    EXPECT_EQ(q->Value(), p.value);
    EXPECT_EQ(q->IsVisible(), p.visible);
    EXPECT_EQ(q->GetIndex(), p.index);
    EXPECT_EQ(q->GetCategoryName(), category);
  }
  EXPECT_EQ(e->SearchProperty(RT_FILEPATH)->GetListItem(0), "RAVAreda (*.FTP, *.CIFS)|*.FTP;*.CIFS||");
  // Seven tabs and a space stand between most parts of the expected filter. The text is compared
  // character by character, so its uneven spots count too: nothing separates the M1V part from the
  // M2P part, the pattern is written *.M1v, and a space precedes the bar after the MKV label.
  const std::string t7 = "\t\t\t\t\t\t\t ";
  EXPECT_EQ(e->SearchProperty(RT_FOLDERPATH)->GetListItem(0),
            "Image (*.BMP, *.GIF, *.JPG, *.JPEG, *.PNG)|*.BMP;*.GIF;*.JPG;*.JPEG;*.PNG|" + t7 +
                "Image (*.WMF, *.EMF, *.TIF, *.TIFF)|*.WMF;*.EMF;*.TIF;*.TIFF|" + t7 +
                "Video (*.AVI, *.MPG, *.MPEG, *.MP4, *.WMV)|*.AVI;*.MPG;*.MPEG;*.MP4;*.WMV|" + t7 +
                "Video (*.ASF, *.ASX, *.FLV, *.MOV, *.VOB, *.RM)|*.ASF;*.ASX;*.FLV;*.MOV;*.VOB;*.RM|" + t7 +
                "Video (*.TS, *.TP, *.TRP, *.TSP)|*.TS;*.TP;*.TRP;*.TSP|" + t7 + "Video (*.M1V)|*.M1v|" +
                "Video (*.M2P, *.M2T, *.M2V)|*.M2P;*.M2T;*.M2V|" + t7 + "Video (*.M4T, *.M4V, *.MKV) |*.M4T;*.M4V;*.MKV||");
  std::set<std::string> exts;
  // The return value equals the number of extensions put into the set. They are upper case with
  // their dot, so the *.M1v of the filter appears here as .M1V.
  EXPECT_EQ(e->GetSupportFileExts(&exts), 31);
  EXPECT_EQ(exts, (std::set<std::string>{".BMP", ".GIF", ".JPG", ".JPEG", ".PNG", ".WMF", ".EMF", ".TIF",
                                         ".TIFF", ".AVI", ".MPG", ".MPEG", ".MP4", ".WMV", ".ASF", ".ASX",
                                         ".FLV", ".MOV", ".VOB", ".RM", ".TS", ".TP", ".TRP", ".TSP",
                                         ".M1V", ".M2P", ".M2T", ".M2V", ".M4T", ".M4V", ".MKV"}));

  // In-effects: the host's effect names, the repeat settings hidden.
  EXPECT_EQ(e->SearchProperty(RT_EFFECT_IN_NAME)->GetListItem(1), "Basic::Wipe");
  EXPECT_EQ(e->SearchProperty(RT_EFFECT_IN_DURATION)->GetCategoryName(), category);
  EXPECT_TRUE(e->SearchProperty(RT_EFFECT_IN_DIRECTION)->IsVisible());
  for (const LqPropID* id : {&RT_EFFECT_IN_REPEAT_COUNT, &RT_EFFECT_IN_REPEAT_PERIOD, &RT_EFFECT_IN_REPEAT_POLICY})
    EXPECT_FALSE(e->SearchProperty(*id)->IsVisible());

  // Slide time within 1 s .. 23:59:59.99.
  const struct {
    unsigned ms;
    bool taken;
    const char* value;
  } slides[] = {{999, false, "00:00:05.00"},
                {1000, true, "00:00:01.00"},
                {86399990, true, "23:59:59.99"},
                {86400000, false, "23:59:59.99"},
                {7250, true, "00:00:07.25"}};
  // The rows run in order on one element, and a refused time leaves the value of the row before.
  // 999 ms is under the minimum and keeps the default of 5 s; 86400000 ms is a full day and keeps
  // 23:59:59.99, which 86399990 ms had just set. 7250 ms becomes 7 s and 25 hundredths.
  for (const auto& s : slides) {
    SCOPED_TRACE(s.ms);
    EXPECT_EQ(e->SetSlideTime(s.ms) >= 0, s.taken);
    EXPECT_EQ(e->GetPropValue(LqxRAVAreda::SLIDE_TIME_ID), s.value);
  }

  // Type names: another name clears the display name, an empty one changes nothing.
  const struct {
    const char* set;
    const char* type;
    const char* display;
  } names[] = {{"Other", "Other", ""}, {"", "Other", ""}, {nullptr, "Other", ""}, {"RAVAreda", "RAVAreda", "Media Slide"}};
  // These rows also build on each other: the empty and the null name come after "Other" and must
  // leave it in place with its cleared display name. The last row shows that the element's own
  // type name brings the display name back.
  for (const auto& n : names) {
    e->SetObjTypeName(n.set);
    EXPECT_EQ(e->GetObjTypeName(), n.type);
    EXPECT_EQ(e->GetDisplayTypeName(), n.display);
  }
}

TEST(ElementTest, TagMaps) {
  Element e(new LqxRAVAreda());
  // Caller's own maps.
  LqTagNameMap byId;
  LqTagIDMap byTag;
  // An entry planted beforehand shows that the caller's tag map is emptied before it is filled,
  // not merely added to.
  byTag["stale"] = RT_ORDER;
  e->InitPropTagNames(&byId, &byTag);
  EXPECT_EQ(byTag.count("stale"), 0u);
  EXPECT_EQ(byId.at(NULL_PROPERTY_TAG_ID), "");

  // The class-wide maps.
  e->InitPropTagNames(nullptr, nullptr);
  const struct {
    LqPropID id;
    const char* tag;
  } tags[] = {{RT_FILEPATH, "RAVAredaFile"},
              {RT_FOLDERPATH, "SelectedFolder"},
              {LqxRAVAreda::SLIDE_TIME_ID, "SlideTime"},
              {RT_ORDER, "Order"},
              {NULL_PROPERTY_TAG_ID, ""}};
  // Each pair is looked up in both directions in the class-wide maps and once in the caller's map
  // filled earlier, so the two sets must agree.
  for (const auto& t : tags) {
    SCOPED_TRACE(t.tag);
    EXPECT_EQ(e->GetPropTagNameByID(t.id), t.tag);
    EXPECT_EQ(e->GetPropIDByTagName(t.tag), t.id);
    EXPECT_EQ(byId.at(t.id), t.tag);
  }
  EXPECT_EQ(GuidToString(e->GetPropIDByTagName("SlideTime")), "{E0E28BBF-D7FF-446A-95F5-5224C171E3FF}");
  // An unknown tag gives the null id and an id without a tag gives an empty name. The null
  // property's own entry gives the same answers, so a caller cannot tell the two cases apart.
  EXPECT_EQ(e->GetPropIDByTagName("NoSuchTag"), NULL_PROPERTY_TAG_ID);
  EXPECT_EQ(e->GetPropTagNameByID(RT_EFFECT_IN_NAME), "");

  // A class without maps answers with nothing.
  e->SetClassTypeID(GuidFromString("{11111111-2222-3333-4444-555555555555}"));
  EXPECT_EQ(e->GetPropIDByTagName("SlideTime"), NULL_PROPERTY_TAG_ID);
  EXPECT_EQ(e->GetPropTagNameByID(RT_FOLDERPATH), "");
}

TEST(ElementTest, TwoElementsKeepTheirOwnListsAndChildren) {
  SlideHost host;
  // The two lists differ in length and in file names, so any state shared between the elements
  // would show up as a wrong size or label.
  const auto p1 = vdtest::WriteFile("two1.xml", "<l><content><file_name>a.png</file_name><duration>5000</duration></content>"
                                                "<content><file_name>b.mp4</file_name><duration>5000</duration></content></l>");
  const auto p2 = vdtest::WriteFile("two2.xml", "<l><content><file_name>c.jpg</file_name><duration>3000</duration></content></l>");
  Element e1(new LqxRAVAreda()), e2(new LqxRAVAreda());
  ASSERT_GE(e1->SetFolderPath(p1.string()), 0);
  ASSERT_GE(e2->SetFolderPath(p2.string()), 0);
  host.Start(e1.get());
  host.Start(e2.get());
  // 100 ms lies within both first durations, 5000 and 3000 ms, so each element must still show the
  // first item of its list.
  host.Frame(e1.get(), 100);
  host.Frame(e2.get(), 100);
  EXPECT_EQ(e1->WorkingList().size(), 2u);
  EXPECT_EQ(e2->WorkingList().size(), 1u);
  EXPECT_EQ(SlideHost::Showing(e1.get()), "a.png");
  EXPECT_EQ(SlideHost::Showing(e2.get()), "c.jpg");
  EXPECT_NE(e1->CurrentChild(), e2->CurrentChild());
  // The copy has no children and no window of its own yet, but the same settings.
  Element copy(static_cast<LqxRAVAreda*>(e1->CopyTo()));
  // e1 is still playing when it is copied, so the null child means that running state is left
  // behind, not that there was none to take.
  EXPECT_EQ(copy->CurrentChild(), nullptr);
  EXPECT_EQ(copy->GetPropValue(RT_FOLDERPATH), p1.string());
  // Stopping one element drops its child and sets its index back to -1, while the other keeps
  // showing its item.
  host.Stop(e1.get());
  EXPECT_EQ(e1->CurrentChild(), nullptr);
  EXPECT_EQ(e1->CurrentIndex(), -1);
  EXPECT_EQ(SlideHost::Showing(e2.get()), "c.jpg");
}

}  // namespace
