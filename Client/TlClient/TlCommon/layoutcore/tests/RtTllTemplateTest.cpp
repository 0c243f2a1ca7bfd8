/*
 * Checks how RtTllHelper::ParseTLT turns a wall template and a device id into a TlRtContent. The
 * tests take one fixture, swap pieces of its XML text, write the result into a temporary
 * repository and parse it for one monitor's device. What they compare is mostly the pattern
 * screen: its source is the monitor's share of the wall as fractions, its destination the matching
 * pixels on the display. RoundOff, which makes whole pixels, has its own table, including values
 * past the integer range.
 */
#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "LayoutTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Reads the fixture afresh on each call, so an edit made for one case can't leak into the next.
std::string Template() { return ReadFile(TestSource() / "tests" / "fixtures" / "wall2x1.tlt"); }

// Replaces only the first match, so a needle must carry enough neighbouring text to reach the
// second monitor; the needles ending in </MonitorMap> do this for the last one. Tabs and line
// breaks must match the fixture exactly. A needle that isn't found fails the test but returns the
// text unedited, and the test runs on.
std::string EditText(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The second monitor's element, to move it about.
const std::string kMonB = "<PositionX>1920</PositionX>";

class RtTllTemplateTest : public ::testing::Test {
 protected:
  LayoutTestEnv env_;
  std::unique_ptr<TlRtContent> content_;
  // Each call replaces content_, so don't keep a screen from Pattern across calls. ParseTLT gets
  // the full path here, not a name inside the repository.
  bool Parse(const std::string& text, const std::string& devId, const std::string& vmid = "VM999") {
    env_.WriteLayout("t.tlt", text);
    content_ = std::make_unique<TlRtContent>();
    content_->SetUseCriticalSection(false);  // as the agent reads templates
    RtTllHelper helper;
    return helper.ParseTLT((env_.Repo() / "t.tlt").string(), vmid, devId, content_.get());
  }
  // The first screen of the given scene, or null when the scene doesn't exist.
  const TlRtScreen* Pattern(short scene = 0) const {
    const TlRtScene* s = content_->GetSceneAt(scene);
    return s ? s->GetScreen(0) : nullptr;
  }
};

struct PatternCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> edits;
  // X, Y, width and height as fractions of the wall: the second monitor of a 3840 wide wall starts
  // at 1920 / 3840 = 0.5.
  float source[4];
  // X, Y, width and height in pixels of the display. X or Y is above zero when the wall covers
  // only a later part of the monitor, as with 540 for a monitor placed 540 above the top edge.
  int destination[4];
  // An unturned monitor is expected as 360, not 0; a monitor angle of 90 gives 360 - 90 = 270.
  int rotation;
};

// The turned cases work out like this: a 1920x1080 monitor at (1920, 1000) has its centre at
// (2880, 1540), so after a quarter turn it covers X 2340 to 3420 and Y 580 to 2500 of the wall. On
// the display, the same turn about (960, 540) gives X 420 and Y -420. With the monitor at Y 0 the
// turned span is -420 to 1500, of which 0 to 1500 lies inside the wall.
TEST_F(RtTllTemplateTest, PatternScreenGeometry) {
  const PatternCase cases[] = {
      {"second of two side by side", {}, {0.5f, 0, 0.5f, 1}, {0, 0, 1920, 1080}, 360},
      {"natural fill takes the bezels off",
       {{"<NaturalFill>False", "<NaturalFill>True"}},
       {1930.f / 3840, 10.f / 1080, 1900.f / 3840, 1060.f / 1080},
       {0, 0, 1920, 1080},
       360},
      {"a monitor beyond the wall's right edge shows only the overlap",
       {{kMonB, "<PositionX>2880</PositionX>"}},
       {0.75f, 0, 0.25f, 1},
       {0, 0, 960, 1080},
       360},
      {"a monitor above the wall's top edge",
       {{kMonB + "\n\t\t\t<PositionY>0</PositionY>", kMonB + "\n\t\t\t<PositionY>-540</PositionY>"}},
       {0.5f, 0, 0.5f, 0.5f},
       {0, 540, 1920, 540},
       360},
      // Turned a quarter inside a tall wall: the destination is given in the turned frame
      // (the display's rectangle turned about its centre), the renderer turns it by 270.
      // RoundOff moves the negative offset one pixel toward zero (-420 + 0.5, truncated).
      {"quarter turn inside the wall",
       {{"<Height>1080</Height>\n\t</Boundary>", "<Height>4000</Height>\n\t</Boundary>"},
        {kMonB + "\n\t\t\t<PositionY>0</PositionY>", kMonB + "\n\t\t\t<PositionY>1000</PositionY>"},
        {"<Angle>0</Angle>\n\t\t</Monitor>\n\t</MonitorMap>", "<Angle>90</Angle>\n\t\t</Monitor>\n\t</MonitorMap>"}},
       {2340.f / 3840, 580.f / 4000, 1080.f / 3840, 1920.f / 4000},
       {420, -419, 1080, 1920},
       270},
      // Cut by the wall's top edge: only the part inside the wall, in the same turned frame.
      {"quarter turn cut by the wall's edge",
       {{"<Height>1080</Height>\n\t</Boundary>", "<Height>2160</Height>\n\t</Boundary>"},
        {"<Angle>0</Angle>\n\t\t</Monitor>\n\t</MonitorMap>", "<Angle>90</Angle>\n\t\t</Monitor>\n\t</MonitorMap>"}},
       {2340.f / 3840, 0, 1080.f / 3840, 1500.f / 2160},
       {420, 0, 1080, 1500},
       270},
  };
  for (const PatternCase& c : cases) {
    std::string text = Template();
    for (const auto& [from, to] : c.edits) text = EditText(text, from, to);
    // The id is in upper case here and in lower case in the other tests; both must find the second
    // monitor.
    ASSERT_TRUE(Parse(text, "DEV-B")) << c.what;
    const TlRtScreen* s = Pattern(1);
    ASSERT_NE(s, nullptr) << c.what;
    // On a wall 3840 wide, 1e-4 is about 0.4 pixel, so an error of one whole pixel still fails.
    EXPECT_NEAR(s->GetSourcePositionX(), c.source[0], 1e-4) << c.what;
    EXPECT_NEAR(s->GetSourcePositionY(), c.source[1], 1e-4) << c.what;
    EXPECT_NEAR(s->GetSourceWidth(), c.source[2], 1e-4) << c.what;
    EXPECT_NEAR(s->GetSourceHeight(), c.source[3], 1e-4) << c.what;
    EXPECT_EQ(s->GetDestinationPositionX(), c.destination[0]) << c.what;
    EXPECT_EQ(s->GetDestinationPositionY(), c.destination[1]) << c.what;
    EXPECT_EQ(s->GetDestinationWidth(), c.destination[2]) << c.what;
    EXPECT_EQ(s->GetDestinationHeight(), c.destination[3]) << c.what;
    EXPECT_EQ(s->GetContentRotationAngle(), c.rotation) << c.what;
  }
}

TEST_F(RtTllTemplateTest, TemplateContent) {
  ASSERT_TRUE(Parse(Template(), "dev-b", "VM999"));
  std::string text;
  content_->GetVmID(text);
  EXPECT_EQ(text, "VM002");  // the chosen monitor's MapID, not the VmID passed in
  EXPECT_EQ(content_->GetMonitor()->ID(), "MON-B");
  EXPECT_EQ(content_->GetWallID(), 7);
  EXPECT_TRUE(content_->IsRegularForm());
  EXPECT_EQ(content_->GetTLColSize(), 2);
  EXPECT_EQ(content_->GetTLRowSize(), 1);
  // The pattern screen brings no media with it: the list stays empty and the screen's media id is
  // 0.
  EXPECT_EQ(content_->GetMediaContentsSize(), 0);
  ASSERT_EQ(content_->GetSceneCount(), 2);
  // The first scene plays a day less a second, its screen as long; the others keep theirs.
  EXPECT_EQ(content_->GetSceneAt(0)->GetPlayTime(), 86399000u);
  EXPECT_EQ(Pattern(0)->GetDuration(), 86399000u);
  EXPECT_EQ(content_->GetSceneAt(1)->GetPlayTime(), 20000u);
  const TlRtScreen* s = Pattern(1);
  // Ten days less a second, in milliseconds: (864000 - 1) * 1000. It does not follow the scene's
  // play time of 20000.
  EXPECT_EQ(s->GetDuration(), 863999000u);
  s->GetName(text);
  EXPECT_EQ(text, "SCENE1_SCREEN1");
  EXPECT_EQ(s->GetZOrder(), 0);
  EXPECT_EQ(s->GetSyncGroupID(), 1);
  EXPECT_EQ(s->GetMediaContentsID(), 0);
  EXPECT_EQ(s->GetResolPositionX(), 1920);
  EXPECT_EQ(s->GetResolWidth(), 1920);
  EXPECT_EQ(content_->GetSceneAt(1)->GetScreenSize(), 1);
  // The screen carries sync group 1, yet the scene answers -1 for that group, not a count of 1.
  EXPECT_EQ(content_->GetSceneAt(1)->GetSyncGroupIdCount(1), -1);
}

// Separates two outcomes: a template that is refused (false), and one that is accepted but whose
// scenes have no pattern screen because nothing of the monitor can be shown. In the far end case,
// 2147483000 + 1920 would pass INT_MAX (2147483647) in int arithmetic.
TEST_F(RtTllTemplateTest, RefusedTemplates) {
  struct {
    const char* what;
    std::string text;
    const char* devId;
    bool ok;
    int screens;  // screens of the first scene when ok
  } const cases[] = {
      {"no WallID", EditText(Template(), "<WallID>7</WallID>", ""), "dev-a", false, 0},
      {"no monitor of this device", Template(), "dev-z", false, 0},
      {"the device's only monitor has no Model",
       EditText(EditText(Template(), "<Model>", "<Modelx>"), "</Model>", "</Modelx>"), "dev-a", false, 0},
      {"no grid size", EditText(Template(), " width=\"2\" height=\"1\"", ""), "dev-a", false, 0},
      {"zero-sized wall: scenes without a pattern screen",
       EditText(Template(), "<Width>3840</Width>", "<Width>0</Width>"), "dev-a", true, 0},
      {"zero-sized monitor", EditText(Template(), "<Width>1920</Width>\n\t\t\t<Height>1080</Height>",
                                  "<Width>0</Width>\n\t\t\t<Height>1080</Height>"),
       "dev-a", true, 0},
      {"monitor wholly outside the wall", EditText(Template(), kMonB, "<PositionX>9000</PositionX>"),
       "dev-b", true, 0},
      // Values at the ends of the integer range come from outside: no overflow, no picture.
      {"monitor at the far end of the integer range",
       EditText(Template(), kMonB, "<PositionX>2147483000</PositionX>"), "dev-b", true, 0},
      {"monitor at the near end of the integer range",
       EditText(Template(), kMonB, "<PositionX>-2147483000</PositionX>"), "dev-b", true, 0},
      {"angle at the end of the integer range",
       EditText(Template(), "<Angle>0</Angle>\n\t\t</Monitor>\n\t</MonitorMap>",
            "<Angle>-2147483648</Angle>\n\t\t</Monitor>\n\t</MonitorMap>"),
       "dev-b", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, c.devId), c.ok) << c.what;
    if (c.ok) {
      // Stops before GetSceneAt(0) is used on a content without scenes.
      ASSERT_GE(content_->GetSceneCount(), 1) << c.what;
      EXPECT_EQ(content_->GetSceneAt(0)->GetScreenCount(), c.screens) << c.what;
    }
  }
  TlRtContent content;
  RtTllHelper helper;
  EXPECT_FALSE(helper.ParseTLT("", "VM001", "dev-a", &content));
  EXPECT_FALSE(helper.ParseTLT((env_.Repo() / "missing.tlt").string(), "VM001", "dev-a", &content));
}

// The expected values follow from adding 0.5 and cutting toward zero: -1.6 becomes -1.1 and then
// -1, where std::round would give -2. Destination offsets such as -419 depend on this.
TEST(RtTllRoundOffTest, Table) {
  const struct {
    float in;
    int out;
  } cases[] = {{2.5f, 3}, {-0.4f, 0}, {-1.6f, -1}, {1919.5f, 1920}, {-0.5f, 0}, {0.49f, 0}};
  for (const auto& c : cases) EXPECT_EQ(RtTllHelper::RoundOff(c.in), c.out) << c.in;
  // Beyond the integer range the result stays at its end.
  EXPECT_EQ(RtTllHelper::RoundOff(1e20f), INT_MAX);
  EXPECT_EQ(RtTllHelper::RoundOff(-1e20f), INT_MIN);
  // NaN compares false with both limits, and converting it to int is undefined, so it needs an
  // answer of its own.
  EXPECT_EQ(RtTllHelper::RoundOff(std::numeric_limits<float>::quiet_NaN()), 0);
}

// The needle runs on to the ID MON-B so that only the second monitor's model changes. INT_MAX has
// no exact float and becomes 2147483648, one past the range, so both sizes must come back held at
// INT_MAX.
TEST_F(RtTllTemplateTest, HugeResolutionStaysInRange) {
  // A display model claiming an absurd resolution scales past the integer range.
  std::string text = EditText(Template(), "<Resolution><Width>1920</Width><Height>1080</Height></Resolution>\n\t\t\t\t<PanelSize><Width>1210</Width><Height>680</Height></PanelSize>\n\t\t\t\t<BezelSize><LeftRight>10</LeftRight><TopBottom>10</TopBottom></BezelSize>\n\t\t\t</Model>\n\t\t\t<ID>MON-B</ID>",
                          "<Resolution><Width>2147483647</Width><Height>2147483647</Height></Resolution>\n\t\t\t\t<PanelSize><Width>1210</Width><Height>680</Height></PanelSize>\n\t\t\t\t<BezelSize><LeftRight>10</LeftRight><TopBottom>10</TopBottom></BezelSize>\n\t\t\t</Model>\n\t\t\t<ID>MON-B</ID>");
  ASSERT_TRUE(Parse(text, "dev-b"));
  const TlRtScreen* s = Pattern(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetDestinationWidth(), INT_MAX);
  EXPECT_EQ(s->GetDestinationHeight(), INT_MAX);
}

}  // namespace
