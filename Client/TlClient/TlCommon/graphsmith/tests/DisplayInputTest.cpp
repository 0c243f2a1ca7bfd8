// Display-input and matrix-switcher sources switch a display through its control
// interface: a display on loopback records the requests.
#include <gtest/gtest.h>

#include "BuilderRig.h"
#include "FakeDisplay.h"

using namespace graphsmith;
using namespace gstest;

namespace {

const std::string kLoop = "127.0.0.1";
// The requests as the display sees them.
const std::string kWallOn = "GET /kpx?cmd=setd&id=0x8B&param1=5&param2=2&param3=2&param4=1&param5=1&param6=33 HTTP/1.0";
const std::string kWallOff = "GET /kpx?cmd=setd&id=0x8B&param1=5&param2=0&param3=0&param4=17&param5=1&param6=32 HTTP/1.0";
const std::string kInput7 = "GET /kpx?cmd=setd&id=0x14&param1=1&param2=7 HTTP/1.0";
const std::string kOwnInput = "GET /kpx?cmd=setd&id=0x14&param1=1&param2=32 HTTP/1.0";

using Lines = std::vector<std::string>;

TEST(DisplayInput, WallModeSwitchesTheWallSettingOnAndOff) {
  FakeDisplay display;
  BuilderRig r;
  DWORD id = 0;
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "2 2 1 1 33", true, id), S_OK);
  EXPECT_TRUE(display.Lines().empty());  // loading sends nothing
  ASSERT_EQ(r.b.Play(id), S_OK);
  EXPECT_EQ(display.Lines(), Lines{kWallOn});
  EXPECT_TRUE(r.b.IsRunning(id));
  // Deleting stops it: the wall setting off, and the source is never detached.
  EXPECT_EQ(r.b.DeleteSource(id, false), S_OK);
  EXPECT_EQ(display.Lines(), (Lines{kWallOn, kWallOff}));
  EXPECT_TRUE(r.wizard->detached.empty());
  EXPECT_EQ(r.b.GetSize(), 0);
}

TEST(DisplayInput, InputModeSelectsTheInputAndStopReturnsToOwnPicture) {
  FakeDisplay display;
  BuilderRig r;
  DWORD id = 0;
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "7", false, id), S_OK);
  ASSERT_EQ(r.b.Play(id), S_OK);
  ASSERT_EQ(r.b.Stop(id), S_OK);
  EXPECT_EQ(display.Lines(), (Lines{kInput7, kOwnInput}));
  EXPECT_FALSE(r.b.IsRunning(id));
}

TEST(DisplayInput, RefusedCommandsFailAndAWallStopIsRepeated) {
  FakeDisplay display;
  MediaSubGraph sg;
  ASSERT_EQ(sg.BuildAndRender(kLoop, display.Port(), "2 2 1 1 33", true), S_OK);
  display.SetReply(FakeDisplay::Refusing());
  EXPECT_EQ(sg.Run(), E_FAIL);
  EXPECT_EQ(sg.GetMediaState(), MEDST_Loaded);
  EXPECT_EQ(sg.Stop(false), E_FAIL);  // wall mode kept: the next stop says it again
  EXPECT_TRUE(sg.GetWallMode());
  display.SetReply(FakeDisplay::Accepting());
  EXPECT_EQ(sg.Stop(false), S_OK);
  EXPECT_FALSE(sg.GetWallMode());
  EXPECT_EQ(sg.GetMediaState(), MEDST_Stopped);
  EXPECT_EQ(sg.Stop(false), S_OK);  // out of wall mode: back to the display's own picture
  EXPECT_EQ(display.Lines(), (Lines{kWallOn, kWallOff, kWallOff, kOwnInput}));
}

TEST(DisplayInput, MatrixStopWithSwitcherStopSendsNothing) {
  FakeDisplay display;
  BuilderRig r;
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "2 2 1 1 33", true, 0, 4242), S_OK);
  MediaSubGraph* sg = nullptr;
  ASSERT_EQ(r.b.GetSubGraph(4242, &sg), S_OK);
  EXPECT_EQ(sg->GetMediaType(), MEDTP_MatrixSwitcher);
  ASSERT_EQ(r.b.Play(4242), S_OK);
  EXPECT_EQ(r.b.DeleteSource(4242, true), S_OK);
  EXPECT_EQ(display.Lines(), Lines{kWallOn});
  EXPECT_EQ(r.b.GetSize(), 0);

  // Without the switcher's stop the display is switched back as for a display input.
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "7", false, 0, 4243), S_OK);
  EXPECT_EQ(r.b.DeleteSource(4243, false), S_OK);
  EXPECT_EQ(display.Lines(), (Lines{kWallOn, kOwnInput}));
  EXPECT_TRUE(r.wizard->detached.empty());
}

TEST(DisplayInput, IdsComeFromTheCompositorOrFromTheTopOfTheRange) {
  FakeDisplay display;
  BuilderRig r;
  r.Mixer().nextId = 500;
  DWORD a = 0, b = 0;
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "7", false, a), S_OK);
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "8", false, b), S_OK);
  EXPECT_EQ(a, 500u);
  EXPECT_EQ(b, 501u);

  // No compositor: display inputs need none, and their ids stay clear of its ids.
  BuilderRig bare(false);
  DWORD c = 0, d = 0;
  ASSERT_EQ(bare.b.AddSource(kLoop, display.Port(), "7", false, c), S_OK);
  ASSERT_EQ(bare.b.AddSource(kLoop, display.Port(), "7", false, d), S_OK);
  EXPECT_EQ(c, 0xFFFFFFFFu);
  EXPECT_EQ(d, 0xFFFFFFFEu);
  ASSERT_EQ(bare.b.Play(d), S_OK);
  EXPECT_EQ(display.Lines(), Lines{kInput7});
}

TEST(DisplayInput, RebuildInPlaceKeepsTheIdUnderTheListLock) {
  FakeDisplay display;
  BuilderRig r;
  DWORD id = 0;
  ASSERT_EQ(r.b.AddSource(kLoop, display.Port(), "7", false, id), S_OK);
  HRESULT hr = r.b.WithSubGraph(id, [&](MediaSubGraph& sg) {
    return sg.BuildAndRender(kLoop, display.Port(), "2 2 1 1 33", true);
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(r.b.WithSubGraph(999, [](MediaSubGraph&) { return S_OK; }), E_FAIL);
  ASSERT_EQ(r.b.Play(id), S_OK);
  EXPECT_EQ(display.Lines(), Lines{kWallOn});
  MediaSubGraph* sg = nullptr;
  ASSERT_EQ(r.b.GetSubGraph(id, &sg), S_OK);
  EXPECT_EQ(sg->GetID(), id);
}

}  // namespace
