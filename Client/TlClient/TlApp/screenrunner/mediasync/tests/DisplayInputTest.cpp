// Display inputs and matrix-switcher inputs loaded by the media step: the parameter text
// each builds, the request a display's control service receives for it on its port, and
// a refused source that is not taken as loaded.
#include <atomic>
#include <thread>

#include <routerhub/CMatSwitchMgr.h>

#include "DisplayStandIn.h"
#include "MediaRig.h"
#include "mediasync/MediaPlayControl.h"

namespace {

using namespace mstest;
using mediasync::MediaPlayControl;

using Display = DisplayStandIn;

// Checks the texts without a display or a player, by calling the static functions of
// MediaPlayControl directly.
TEST(DisplayInputText, CodesAndParameterTexts) {
  struct {
    const char* name;
    int code;
  } codes[] = {{"HDMI2 Source", 35}, {"hdmi2 source", 35}, {"DVI Source", 24}, {"DisplayPort Source", 37},
               {"PC Source", 0},     {"Unknown", 0}};
  // Case doesn't matter in the names. An unknown name gives 0, the same as "PC Source", so 0 alone
  // doesn't tell the two apart.
  for (const auto& c : codes) EXPECT_EQ(MediaPlayControl::GetInputSourceCode(c.name), c.code) << c.name;

  auto content = MakeContent({{1, {{"Source", ""}}}}, {{}}, 60000);
  content->SetNaturalFill("False");
  TlRtScreen* screen = content->GetSceneAt(0)->GetScreen(0);
  screen->SetDestinationTLPositionX(2);
  screen->SetDestinationTLPositionY(3);
  // This 5 returns as the fourth number of the full text, "1 1 35 5 33"; the third, 35, is the
  // input's code.
  screen->SetSourceTLPosition(5);
  TlRtMediaSource* src = content->GetMediaContents(1)->GetMediaSource(0);
  struct {
    const char* name;
    bool wall;
    bool on;
    const char* text;
  } cases[] = {{"HDMI Source", true, true, "1 1 35 5 33"},
               {"HDMI Source", true, false, "33"},
               {"HDMI Source", false, false, ""},
               {"pc source", true, false, "20"}};
  for (const auto& c : cases) {
    // All rows share one source, so each sets the name and both flags, and nothing carries over
    // from the row before.
    src->SetInputName(c.name);
    src->SetTilora(c.wall);
    src->SetTiloraOnOff(c.on);
    // With the wall setting on and switched on, the text has five numbers; switched off, only one
    // is left; without the wall setting it is empty. "pc source" gives "20" although its input
    // code is 0, so the text isn't always built from that code.
    EXPECT_EQ(MediaPlayControl::InputParamText(src, screen, content.get()), c.text) << c.name << c.wall << c.on;
  }
  // Matrix-switcher inputs take the code from the layout's switcher type.
  auto sw = std::make_unique<TlRtMatrixSwitcher>();
  sw->SetName("Lobby switcher");
  sw->SetType("dvi source");
  content->SetMatrixSwitcher(std::move(sw));
  src->SetMSTilora(true);
  src->SetMSTiloraOnOff(false);
  // The type's lower case makes no difference here either: "dvi source" gives 24, the code that
  // the table above expects for "DVI Source".
  EXPECT_EQ(MediaPlayControl::MatrixParamText(src, screen, content.get()), "24");
  content->GetMatrixSwitcher()->SetType("PC Source");
  // For "PC Source" the expected text is "33", not the input code 0.
  EXPECT_EQ(MediaPlayControl::MatrixParamText(src, screen, content.get()), "33");
}

class DisplayStepTest : public ::testing::Test {
 protected:
  // A loopback address of its own, so the fixed control port is free for this test.
  static constexpr const char* kDisplay = "127.0.37.1";
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", "10.0.0.1");
    player_->sync.SetOwnAddress(kDisplay);
    player_->sync.SetMatSwitchMgr(&mgr_);
  }
  // The player holds a pointer to mgr_, so it is destroyed while mgr_ still exists.
  void TearDown() override { player_.reset(); }
  bool Step() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    // Makes the scene look as if it had started a second ago, before the report for it is handled.
    player_->content->GetSceneAt(0)->SetStartedTime(plat::TickCount() - 1000);
    return player_->sync.PlayNextMedia(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, 0, "10.0.0.2"));
  }
  // 0 means that the screen has no loaded source. The content is read under the player's lock, as
  // in Step.
  uint32_t RenderingId() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID();
  }
  Scratch scratch_;
  CMatSwitchMgr mgr_;
  std::unique_ptr<Player> player_;
};

TEST_F(DisplayStepTest, DisplayInputSendsItsRequestToTheDisplay) {
  Display display(kDisplay, mediasync::kDisplayControlPort);
  // The port is fixed, so if something else holds it the test is skipped rather than failed.
  if (!display.Ok()) GTEST_SKIP() << "control port " << mediasync::kDisplayControlPort << " of " << kDisplay << " taken";
  auto content = MakeContent({{1, {{"Source", ""}}}}, {{}}, 60000);
  content->SetNaturalFill("False");
  TlRtScreen* screen = content->GetSceneAt(0)->GetScreen(0);
  screen->SetDestinationTLPositionX(2);
  screen->SetDestinationTLPositionY(3);
  screen->SetSourceTLPosition(5);
  TlRtMediaSource* src = content->GetMediaContents(1)->GetMediaSource(0);
  src->SetInputName("HDMI Source");
  src->SetTilora(true);
  src->SetTiloraOnOff(true);
  player_->SetContent(std::move(content));
  EXPECT_TRUE(Step());
  EXPECT_NE(RenderingId(), 0u);
  ASSERT_TRUE(WaitFor([&] { return !display.Lines().empty(); }));
  // The five numbers of "1 1 35 5 33" become param2 to param6, and param1 carries their count. A
  // text with one number, as further down, gives param1=1 and param2 alone.
  EXPECT_EQ(display.Lines()[0],
            "GET /kpx?cmd=setd&id=0x8B&param1=5&param2=1&param3=1&param4=35&param5=5&param6=33 HTTP/1.0");

  // A content move hides the screen with the wall setting off: the next start selects the
  // display's own picture.
  uint32_t id = RenderingId();
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    EXPECT_TRUE(player_->sync.PlayControl().SetInputSrcOutputRect(
        2, &player_->builder, id, player_->content.get(), player_->content->GetMediaContents(1)->GetMediaSource(0),
        kDisplay, 0, 3, 5, -1));
    // The same call with an id the builder never gave out has to fail, which shows that the
    // success above depends on the id.
    EXPECT_FALSE(player_->sync.PlayControl().SetInputSrcOutputRect(
        2, &player_->builder, id + 100, player_->content.get(),
        player_->content->GetMediaContents(1)->GetMediaSource(0), kDisplay, 0, 3, 5, -1));
  }
  ASSERT_EQ(player_->builder.Play(id), S_OK);
  // Two lines are needed before back() is read, or it would still return the first request.
  ASSERT_TRUE(WaitFor([&] { return display.Lines().size() >= 2; }));
  // The single number travels under id 0x14, while the five went under 0x8B.
  EXPECT_EQ(display.Lines().back(), "GET /kpx?cmd=setd&id=0x14&param1=1&param2=32 HTTP/1.0");
}

// Follows a matrix-switcher source through the same path: the wall setting is on but switched off,
// so the text is the single code of the switcher's type.
TEST_F(DisplayStepTest, MatrixSwitcherInputSelectsTheDisplaysInputUnderTheGroupsId) {
  Display display(kDisplay, mediasync::kDisplayControlPort);
  if (!display.Ok()) GTEST_SKIP() << "control port " << mediasync::kDisplayControlPort << " of " << kDisplay << " taken";
  auto content = MakeContent({{1, {{"Matrix Switcher Input", ""}}}}, {{}}, 60000);
  auto sw = std::make_unique<TlRtMatrixSwitcher>();
  sw->SetName("Lobby switcher");
  sw->SetType("DVI Source");
  content->SetMatrixSwitcher(std::move(sw));
  TlRtMediaSource* src = content->GetMediaContents(1)->GetMediaSource(0);
  src->SetMSTilora(true);
  src->SetMSTiloraOnOff(false);
  player_->SetContent(std::move(content));
  EXPECT_TRUE(Step());
  // The id is known beforehand, unlike the display input's, which is only checked for not being 0.
  EXPECT_EQ(RenderingId(), 1u) << "the group's id";
  ASSERT_TRUE(WaitFor([&] { return !display.Lines().empty(); }));
  // "DVI Source" has code 24, which arrives as the one parameter after its count.
  EXPECT_EQ(display.Lines()[0], "GET /kpx?cmd=setd&id=0x14&param1=1&param2=24 HTTP/1.0");
}

TEST_F(DisplayStepTest, RefusedMatrixSwitcherSourceIsNotTakenAsLoaded) {
  // Without the wall element the text is empty and the builder refuses the source.
  auto content = MakeContent({{1, {{"Matrix Switcher Input", ""}}}}, {{}}, 60000);
  auto sw = std::make_unique<TlRtMatrixSwitcher>();
  sw->SetName("Lobby switcher");
  sw->SetType("DVI Source");
  content->SetMatrixSwitcher(std::move(sw));
  player_->SetContent(std::move(content));
  // The refusal has to show in three places: the step reports false, the screen keeps rendering id
  // 0, and the builder holds no source.
  EXPECT_FALSE(Step());
  EXPECT_EQ(RenderingId(), 0u);
  EXPECT_EQ(player_->builder.GetSize(), 0);
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  // Calls the load directly, with 9 as the id, to show that the refusal comes from the load itself
  // and not only from the step around it. The lock is held because the call reads the player's
  // content.
  EXPECT_FALSE(player_->sync.PlayControl().LoadMatrixSwitcherSource(
      &player_->builder, player_->content->GetMediaContents(1)->GetMediaSource(0), &mgr_, kDisplay,
      player_->content->GetSceneAt(0)->GetScreen(0), player_->content.get(), 9));
}

}  // namespace
